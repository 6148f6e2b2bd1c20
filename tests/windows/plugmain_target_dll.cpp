// The plugMain fuzzer's target under Windows: VJZorvFX_Pinprint.dll loaded as
// a host loads it (LoadLibrary, GetProcAddress), its GL objects counted at its
// opengl32.dll imports, the threads it starts (its analysis threads: it starts
// no others) held until they end. The DLL
// comes from PINPRINT_PLUGIN (default: VJZorvFX_Pinprint.dll on the search path).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>

#include "dll_observer.h"
#include "plugmain_target.h"

namespace fuzztarget {
namespace {

ffgl::PlugMainFn entry = nullptr;
ffgl::SetLogCallbackFn setLog = nullptr;

}  // namespace

bool load(std::string& error) {
    const char* path = std::getenv("PINPRINT_PLUGIN");
    if (!path || !*path) path = "VJZorvFX_Pinprint.dll";
    HMODULE dll = LoadLibraryA(path);
    if (!dll) {
        error = std::string("LoadLibrary(") + path + ") failed, error " + std::to_string(GetLastError());
        return false;
    }
    entry = reinterpret_cast<ffgl::PlugMainFn>(reinterpret_cast<void*>(GetProcAddress(dll, "plugMain")));
    setLog = reinterpret_cast<ffgl::SetLogCallbackFn>(reinterpret_cast<void*>(GetProcAddress(dll, "SetLogCallback")));
    if (!entry || !setLog) {
        error = std::string(path) + " lacks plugMain or SetLogCallback";
        return false;
    }
    return dllobserver::watch(dll, error);
}

ffgl::Value plugMain(uint32_t functionCode, ffgl::Value input, ffgl::InstanceHandle instance) {
    return entry(functionCode, input, instance);
}

void SetLogCallback(ffgl::LogCallback callback) { setLog(callback); }

int liveGlObjects(fx::GlKind kind) { return dllobserver::liveGlObjects(kind); }

long madeGlObjects(fx::GlKind kind) { return dllobserver::madeGlObjects(kind); }

long workerThreads() { return dllobserver::threadsRunning(); }

}  // namespace fuzztarget
