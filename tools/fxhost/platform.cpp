/*
 * Implements the same set of system services twice, once on the Windows API and once on POSIX
 * calls with Linux's /proc. pluginLoadPath prepares a command-line path for openLibrary, whose
 * handle then goes to findSymbol and finally to closeLibrary. The remaining functions are
 * independent queries about the process, its threads and its memory, and they report what they
 * cannot find out as a value (-1, 0 or an empty list) instead of throwing for it.
 * ignoreWriteSignals changes the signal handling of the whole process.
 */
#include "platform.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <io.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fxhost::platform {

#if defined(_WIN32)

namespace {

// Command-line arguments arrive in the ANSI code page; so do the paths the C
// runtime opens, so the library path is converted from the same code page.
std::wstring widen(const std::string& text) {
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and empty text gives 0 and thus an empty result.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string lastErrorText() {
    // Read before any other call, since a later API call may overwrite the thread's last error.
    const DWORD code = GetLastError();
    char* message = nullptr;
    // The system allocates the message, hence the LocalFree below. Inserts are ignored because no
    // arguments are supplied for placeholders such as %1.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPSTR>(&message), 0, nullptr);
    std::string text = n && message ? std::string(message, n) : "error " + std::to_string(code);
    if (message) LocalFree(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

double seconds(const FILETIME& t) {
    // FILETIME counts 100-nanosecond units.
    const unsigned long long ticks = (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return static_cast<double>(ticks) * 1e-7;
}

}  // namespace

void* openLibrary(const std::string& path, std::string& error) {
    // The library's own folder first for its dependencies, as hosts load plugins.
    HMODULE lib = LoadLibraryExW(widen(path).c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // The search flag for the library's own folder needs a fully qualified path, so a relative one
    // such as .\NAME is loaded by this second attempt with the standard search. The error text
    // then comes from this attempt.
    if (!lib) lib = LoadLibraryW(widen(path).c_str());
    if (!lib) error = lastErrorText();
    return reinterpret_cast<void*>(lib);
}

void* findSymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }

double processCpuSeconds() {
    FILETIME created, exited, kernel, user;
    // A failed query reads as 0 seconds, which a caller cannot tell from a process that has used
    // no time.
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    return seconds(kernel) + seconds(user);
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void ignoreWriteSignals() {}

#else

void* openLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW resolves the library's symbols here, so a missing function shows up as a load error
    // and not in the middle of a later call.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        // dlerror may return null, and a std::string must not be built from a null pointer.
        error = why ? why : "unknown error";
    }
    return lib;
}

void* findSymbol(void* library, const char* name) { return dlsym(library, name); }

void closeLibrary(void* library) { dlclose(library); }

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

void ignoreWriteSignals() {
    // With the signal ignored, writing to a closed pipe fails with EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Likewise, writing past the file-size limit fails with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
}

#endif

std::string pluginLoadPath(const std::string& path) {
#if defined(_WIN32)
    // The colon covers drive-relative names: "C:fx.dll" already says where to look and must not
    // get a prefix.
    const char* const separators = "/\\:";
    const char* const here = ".\\";
#else
    const char* const separators = "/";
    const char* const here = "./";
#endif
    if (path.find_first_of(separators) != std::string::npos) return path;
    std::error_code ec;
    // The error_code overload does not throw; a file that cannot be examined counts as absent, and
    // the name goes to the loader unchanged.
    return std::filesystem::is_regular_file(path, ec) ? here + path : path;
}

long threadsNamed(const char* name) {
#if defined(_WIN32)
    // threadIdsNamed returns an empty list both for no match and for a system without thread
    // descriptions, so the second case is told apart here to give -1 instead of 0.
    if (!GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")) return -1;
#endif
#if defined(__linux__) || defined(_WIN32)
    return static_cast<long>(threadIdsNamed(name).size());
#else
    (void)name;
    return -1;
#endif
}

std::vector<unsigned long> threadIdsNamed(const char* name) {
    std::vector<unsigned long> ids;
#if defined(__linux__)
    std::error_code ignored;
    // Each entry of this folder is named after a thread id, which is where the number pushed below
    // comes from.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        // A thread may end between the listing and this open; the name then stays empty and does
        // not match an ordinary `name`. Linux keeps at most 15 bytes of a thread's name, so a
        // longer `name` finds nothing.
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        if (threadName == name) ids.push_back(std::stoul(task.path().filename().string()));
    }
#elif defined(_WIN32)
    // GetThreadDescription exists from Windows 10 1607 on; looked up so that
    // older systems still run the host.
    using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up once, on the first call, and kept for the later ones.
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!describe) return ids;
    const std::wstring wanted = widen(name);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    // Thread32First fails unless the structure's size is filled in first.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // A thread snapshot covers the whole system whatever process id is passed, so other
        // processes' threads are skipped here.
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        // The thread may have ended since the snapshot was taken.
        if (!thread) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(describe(thread, &description)) && description) {
            if (wanted == description) ids.push_back(entry.th32ThreadID);
            // The description is allocated for the caller, who frees it whether or not the name
            // matched.
            LocalFree(description);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
#else
    (void)name;
#endif
    return ids;
}

long processThreads() {
#if defined(_WIN32)
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    long n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    // Counts by owner, because the snapshot lists the threads of all processes.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        n += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    CloseHandle(snapshot);
    return n;
#else
    std::error_code ignored;
    long n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) ++n;
    // An iteration error gives -1 and not the partial count.
    return ignored ? -1 : n;
#endif
}

long long processMemoryBytes(long long* workingSet) {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    // The kernel32 form: no psapi.dll import.
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters))
        return -1;
    if (workingSet) *workingSet = static_cast<long long>(counters.WorkingSetSize);
    // Windows fills both with the commit charge; Wine 8 leaves PrivateUsage 0
    // and gives the process's private pages in use as PagefileUsage.
    return static_cast<long long>(counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the 6 characters of "VmRSS:"; atoll passes over the blanks and stops at the
            // unit. The kernel counts in units of 1024 bytes, so "VmRSS: 2048 kB" becomes 2097152.
            const long long bytes = std::atoll(line.c_str() + 6) * 1024;
            if (workingSet) *workingSet = bytes;
            return bytes;
        }
    // Reached when the file cannot be opened or has no such line; `workingSet` is then left as it
    // was.
    return -1;
#endif
}

}  // namespace fxhost::platform
