// What the plugMain fuzzer drives and watches: the plugin's two exported
// entry points, the GL objects the plugin owns, its analysis threads and its
// fault seams.
// plugmain_target_linked.cpp has the plugin linked in (the libFuzzer build and
// the replay on Linux); tests/windows/plugmain_target_dll.cpp loads the DLL a
// host loads, with its GL calls and threads observed from outside.
#pragma once

#include <cstdint>
#include <string>

#include "fx/fault_injection.h"
#include "fx/gl_resources.h"
#include "plugin/ffgl_abi.h"

namespace fuzztarget {

// Before the first call, on the thread that will drive the plugin. False with
// `error` set when the plugin or its observation cannot be set up.
bool load(std::string& error);

ffgl::Value plugMain(uint32_t functionCode, ffgl::Value input, ffgl::InstanceHandle instance);
void SetLogCallback(ffgl::LogCallback callback);

// GL objects of one kind that the plugin made and has not deleted.
int liveGlObjects(fx::GlKind kind);
// GL objects of one kind that the plugin made since it was loaded.
long madeGlObjects(fx::GlKind kind);
// The plugin's analysis threads alive now.
long workerThreads();

// The plugin's fault seams (fx/fault_injection.h), where this build of the
// plugin has a way in: false for the DLL a host loads, which exports nothing
// but its entry points (the calls below then do nothing and count nothing).
bool faultsAvailable();
void armFault(fx::faults::Fault fault, int times);
void armProgramFault(const char* pass, fx::faults::ProgramStep step, size_t logLength);
void disarmFaults();
long long faultsTaken(fx::faults::Fault fault);
long long programFaultsTaken(fx::faults::ProgramStep step);

}  // namespace fuzztarget
