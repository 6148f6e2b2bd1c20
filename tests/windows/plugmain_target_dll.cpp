// The plugMain fuzzer's target under Windows: VJZorvFX_Pinprint.dll loaded as
// a host loads it (LoadLibrary, GetProcAddress), its GL objects counted at its
// opengl32.dll imports, the threads it starts (its analysis threads: it starts
// no others) held until they end. The DLL
// comes from PINPRINT_PLUGIN (default: VJZorvFX_Pinprint.dll on the search path).
// Its fault seams are reached only in the test build that exports them
// (VJZorvFX_Pinprint_faults.dll, fault_exports.cpp); the DLL a host loads has
// none, and the fuzzer's fault actions then do nothing.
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

// fault_exports.cpp's functions, null in the DLL a host loads.
void (*armExport)(int, int) = nullptr;
void (*armProgramExport)(const char*, int, size_t) = nullptr;
void (*disarmExport)() = nullptr;
long long (*takenExport)(int) = nullptr;
long long (*takenProgramExport)(int) = nullptr;

template <class Fn>
void lookUp(HMODULE dll, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
}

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
    lookUp(dll, "pinprintArmFault", armExport);
    lookUp(dll, "pinprintArmProgramFault", armProgramExport);
    lookUp(dll, "pinprintDisarmFaults", disarmExport);
    lookUp(dll, "pinprintFaultsTaken", takenExport);
    lookUp(dll, "pinprintProgramFaultsTaken", takenProgramExport);
    return dllobserver::watch(dll, error);
}

ffgl::Value plugMain(uint32_t functionCode, ffgl::Value input, ffgl::InstanceHandle instance) {
    return entry(functionCode, input, instance);
}

void SetLogCallback(ffgl::LogCallback callback) { setLog(callback); }

int liveGlObjects(fx::GlKind kind) { return dllobserver::liveGlObjects(kind); }

long madeGlObjects(fx::GlKind kind) { return dllobserver::madeGlObjects(kind); }

long workerThreads() { return dllobserver::threadsRunning(); }

bool faultsAvailable() { return armExport && armProgramExport && disarmExport && takenExport && takenProgramExport; }

void armFault(fx::faults::Fault fault, int times) {
    if (faultsAvailable()) armExport(static_cast<int>(fault), times);
}

void armProgramFault(const char* pass, fx::faults::ProgramStep step, size_t logLength) {
    if (faultsAvailable()) armProgramExport(pass, static_cast<int>(step), logLength);
}

void disarmFaults() {
    if (faultsAvailable()) disarmExport();
}

long long faultsTaken(fx::faults::Fault fault) { return faultsAvailable() ? takenExport(static_cast<int>(fault)) : 0; }

long long programFaultsTaken(fx::faults::ProgramStep step) {
    return faultsAvailable() ? takenProgramExport(static_cast<int>(step)) : 0;
}

}  // namespace fuzztarget
