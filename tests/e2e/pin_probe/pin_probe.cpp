// A small loadable module carrying the plugin's pinning function, so a test
// can load it, pin it, unload it and look whether its code is still mapped.
// Built as a .so for the Linux suite and as a DLL for the check under Wine.
#include "fx/module_pin.h"

#if defined(_WIN32)
#define PROBE_EXPORT extern "C" __declspec(dllexport)
#else
#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

PROBE_EXPORT void pinProbePin() { fx::pinModuleOnce(); }

PROBE_EXPORT int pinProbeAnswer() { return 42; }
