// The few operating-system services fxhost needs, behind one interface so the
// host's logic has a single code path: loading a plugin library and finding
// its symbols, process CPU time, whether stderr is a terminal, signals that
// would end the process on a failed write.
#pragma once

#include <string>
#include <vector>

namespace fxhost::platform {

// Loads a library with its symbols kept to itself (RTLD_LOCAL on POSIX).
// Null with `error` set on failure.
void* openLibrary(const std::string& path, std::string& error);
void* findSymbol(void* library, const char* name);
void closeLibrary(void* library);

// User plus system CPU time of this process, in seconds.
double processCpuSeconds();
// Threads of this process named exactly `name` (Linux: /proc; Windows: a
// Toolhelp snapshot and each thread's description); -1 where the system does
// not tell.
long threadsNamed(const char* name);
// All threads of this process; -1 when unknown.
long processThreads();
// The system thread ids of those named `name` (empty also where the system does not tell).
std::vector<unsigned long> threadIdsNamed(const char* name);
// The process's memory in bytes as the system counts it: Linux the resident
// set (VmRSS); Windows the private commit (GetProcessMemoryInfo's
// PrivateUsage, or PagefileUsage where that is 0), and `workingSet` its
// working set. -1 when unknown.
long long processMemoryBytes(long long* workingSet = nullptr);
bool stderrIsTerminal();
// A pipe reader that has gone away and a file-size limit (ulimit -f) must
// turn writes into errors that fxhost reports, not end the process silently
// (SIGPIPE and SIGXFSZ ignored; no-op where those signals do not exist).
void ignoreWriteSignals();

// The path to hand the loader for a plugin named on the command line. A bare
// file name ("VJZorvFX_Pinprint.so") makes the loader search the library
// path, not the current folder: when the current folder holds a file of that
// name, it is named as "./NAME" (".\\NAME" on Windows) so that this file is
// the one loaded. Any other path is returned unchanged.
std::string pluginLoadPath(const std::string& path);

}  // namespace fxhost::platform
