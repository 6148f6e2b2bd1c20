/*
 * Hides the differences between Windows and POSIX systems behind one set of functions: loading a
 * library, measuring CPU time, asking about the terminal and keeping failed writes from ending the
 * process. openLibrary returns an opaque handle, or null with the reason in `error`; findSymbol
 * and closeLibrary take that handle back. Two further functions serve both sides and branch
 * inside: one settles where a bare plugin name points, the other counts threads by name.
 */
#include "platform.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#else
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#endif

#include <cstdio>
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
    // The first call only asks for the length, the second fills the buffer. Empty or unconvertible
    // text gives an empty string.
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string lastErrorText() {
    // Read before anything else, as later calls may overwrite it.
    const DWORD code = GetLastError();
    char* message = nullptr;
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
    // The first attempt needs a full path for its own-folder flag; a relative path gets its chance
    // here, with the usual search order.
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
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0.0;
    return seconds(kernel) + seconds(user);
}

bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void ignoreWriteSignals() {}

#else

void* openLibrary(const std::string& path, std::string& error) {
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the library's symbols out of later lookups by others.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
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

// With the signals ignored, a write to a closed pipe or past the size limit returns an error
// (EPIPE, EFBIG).
void ignoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

#endif

std::string pluginLoadPath(const std::string& path) {
#if defined(_WIN32)
    const char* const separators = "/\\:";
    const char* const here = ".\\";
#else
    const char* const separators = "/";
    const char* const here = "./";
#endif
    if (path.find_first_of(separators) != std::string::npos) return path;
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) ? here + path : path;
}

// Linux keeps at most 15 characters of a thread name, so a longer `name` matches nothing. -1 means
// the count is not available, unlike 0.
long threadsNamed(const char* name) {
#if defined(__linux__)
    long n = 0;
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        std::getline(comm, threadName);
        n += threadName == name ? 1 : 0;
    }
    return n;
#else
    (void)name;
    return -1;
#endif
}

}  // namespace fxhost::platform
