// Keeps this library loaded until the process ends. Called before a worker
// thread is started: a host may unload the plugin while a worker still runs,
// and the worker's code must stay mapped until it has returned.
#pragma once

namespace fx {

// Pins the module that contains this code, once per process for every kind of
// worker (analysis, depth); later calls return at once. Thread-safe. The
// outcome is not reported: without a pin, joining the workers before teardown
// is what keeps their code alive.
void pinModuleOnce();

}  // namespace fx
