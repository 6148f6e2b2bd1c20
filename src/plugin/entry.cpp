// The library's only two exported symbols.
#include "plugin/ffgl_abi.h"
#include "plugin/ffgl_kit.h"
#include "plugin/log_queue.h"

#if defined(_WIN32)
#define PINPRINT_EXPORT extern "C" __declspec(dllexport)
#else
#define PINPRINT_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
// Set the log queue up while the library loads, before any host call.
[[maybe_unused]] fx::LogQueue& kLogAtLoad = fx::processLog();
}  // namespace

PINPRINT_EXPORT ffgl::Value plugMain(uint32_t functionCode, ffgl::Value input, ffgl::InstanceHandle instance) {
    return ffgl::dispatch(functionCode, input, instance);
}

PINPRINT_EXPORT void SetLogCallback(ffgl::LogCallback callback) { fx::processLog().setCallback(callback); }
