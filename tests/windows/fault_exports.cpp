// The plugin's fault seams (fx/fault_injection.h) exported from a test build
// of the DLL, VJZorvFX_Pinprint_faults.dll, so that the plugMain fuzzer's
// replay under Wine can arm them (tests/windows/plugmain_target_dll.cpp). The
// DLL a host loads is built without this file and exports only its entry
// points.
#include <cstddef>

#include "fx/fault_injection.h"

using fx::faults::Fault;
using fx::faults::ProgramStep;

namespace {

bool validFault(int fault) { return fault >= 0 && fault < static_cast<int>(Fault::kCount); }
bool validStep(int step) { return step >= 0 && step < static_cast<int>(ProgramStep::kCount); }

}  // namespace

extern "C" __declspec(dllexport) void pinprintArmFault(int fault, int times) {
    if (validFault(fault)) fx::faults::arm(static_cast<Fault>(fault), times);
}

extern "C" __declspec(dllexport) void pinprintArmProgramFault(const char* pass, int step, size_t logLength) {
    if (pass && validStep(step)) fx::faults::armProgram(pass, static_cast<ProgramStep>(step), logLength);
}

extern "C" __declspec(dllexport) void pinprintDisarmFaults() { fx::faults::disarm(); }

extern "C" __declspec(dllexport) long long pinprintFaultsTaken(int fault) {
    return validFault(fault) ? fx::faults::taken(static_cast<Fault>(fault)) : 0;
}

extern "C" __declspec(dllexport) long long pinprintProgramFaultsTaken(int step) {
    return validStep(step) ? fx::faults::takenProgram(static_cast<ProgramStep>(step)) : 0;
}
