// The few operating-system services fxhost needs, behind one interface so the
// host's logic has a single code path: loading a plugin library and finding
// its symbols, process CPU time, whether stderr is a terminal.
#pragma once

#include <string>

namespace fxhost::platform {

// Loads a library with its symbols kept to itself (RTLD_LOCAL on POSIX).
// Null with `error` set on failure.
void* openLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);

// User plus system CPU time of this process, in seconds.
double processCpuSeconds();
bool stderrIsTerminal();
// A pipe reader that has gone away must turn writes into errors, not end the
// process (no-op where there is no SIGPIPE).
void ignoreBrokenPipe();

}  // namespace fxhost::platform
