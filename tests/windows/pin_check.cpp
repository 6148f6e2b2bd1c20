// pin_check PROBE_DLL: the Windows side of the pinning check. Loads two copies
// of the probe DLL, pins one (from 8 threads at once), frees both, and checks
// that FreeLibrary unloaded only the unpinned copy. Exit status 0 when it did.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using AnswerFn = int (*)();
using PinFn = void (*)();

bool loaded(const void* address) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module) != 0;
}

// Loads `path`, pins it from `threads` threads (0: not at all), frees it and
// reports whether its code is still loaded.
int run(const std::string& path, int threads, bool expectLoaded) {
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) {
        std::printf("FAIL cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return 1;
    }
    auto answer = reinterpret_cast<AnswerFn>(reinterpret_cast<void*>(GetProcAddress(lib, "pinProbeAnswer")));
    auto pin = reinterpret_cast<PinFn>(reinterpret_cast<void*>(GetProcAddress(lib, "pinProbePin")));
    if (!answer || !pin) {
        std::printf("FAIL %s lacks the probe's exports\n", path.c_str());
        return 1;
    }
    std::vector<std::thread> pinning;
    for (int i = 0; i < threads; ++i) pinning.emplace_back(pin);
    for (auto& t : pinning) t.join();
    FreeLibrary(lib);
    const bool still = loaded(reinterpret_cast<const void*>(answer));
    const bool ok = still == expectLoaded && (!still || answer() == 42);
    std::printf("%s %s: pinned from %d thread(s), after FreeLibrary %s\n", ok ? "ok  " : "FAIL", path.c_str(),
                threads, still ? "still loaded" : "unloaded");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pin_check PROBE_DLL\n");
        return 2;
    }
    const std::string probe = argv[1];
    // Two copies: once pinned, a module stays for the life of the process.
    const std::string unpinned = probe + ".unpinned.dll", pinned = probe + ".pinned.dll";
    if (!CopyFileA(probe.c_str(), unpinned.c_str(), FALSE) || !CopyFileA(probe.c_str(), pinned.c_str(), FALSE)) {
        std::printf("FAIL cannot copy %s\n", probe.c_str());
        return 1;
    }
    int failures = run(unpinned, 0, false);
    failures += run(pinned, 8, true);
    return failures ? 1 : 0;
}
