// The plugin linked into the fuzzer: its entry points called directly, its
// own records' counts of live GL objects, its threads found by their name.
#include "fx/analysis_worker.h"
#include "platform.h"
#include "plugmain_target.h"

extern "C" ffgl::Value plugMain(uint32_t functionCode, ffgl::Value input, ffgl::InstanceHandle instance);
extern "C" void SetLogCallback(ffgl::LogCallback callback);

namespace fuzztarget {

bool load(std::string&) { return true; }

ffgl::Value plugMain(uint32_t functionCode, ffgl::Value input, ffgl::InstanceHandle instance) {
    return ::plugMain(functionCode, input, instance);
}

void SetLogCallback(ffgl::LogCallback callback) { ::SetLogCallback(callback); }

int liveGlObjects(fx::GlKind kind) { return fx::liveGlObjects(kind); }

long madeGlObjects(fx::GlKind kind) { return fx::madeGlObjects(kind); }

long workerThreads() { return fxhost::platform::threadsNamed(fx::kWorkerThreadName); }

}  // namespace fuzztarget
