// The plugin linked into the fuzzer: its entry points called directly, its
// own records' counts of live GL objects, its threads found by their name,
// its fault seams armed directly.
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

bool faultsAvailable() { return true; }

void armFault(fx::faults::Fault fault, int times) { fx::faults::arm(fault, times); }

void armProgramFault(const char* pass, fx::faults::ProgramStep step, size_t logLength) {
    fx::faults::armProgram(pass, step, logLength);
}

void disarmFaults() { fx::faults::disarm(); }

long long faultsTaken(fx::faults::Fault fault) { return fx::faults::taken(fault); }

long long programFaultsTaken(fx::faults::ProgramStep step) { return fx::faults::takenProgram(step); }

}  // namespace fuzztarget
