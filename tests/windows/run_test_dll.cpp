// run_test_dll SUITE_DLL [gtest options]: loads a test suite built as a DLL
// and runs it; exit status is the suite's.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: run_test_dll SUITE_DLL [gtest options]\n");
        return 2;
    }
    HMODULE suite = LoadLibraryA(argv[1]);
    if (!suite) {
        std::fprintf(stderr, "run_test_dll: cannot load %s (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    using RunFn = int (*)(int, char**);
    const auto run = reinterpret_cast<RunFn>(reinterpret_cast<void*>(GetProcAddress(suite, "pinprintRunTests")));
    if (!run) {
        std::fprintf(stderr, "run_test_dll: %s has no pinprintRunTests\n", argv[1]);
        return 1;
    }
    // The suite sees its own name first, then the options.
    argv[1] = argv[0];
    return run(argc - 1, argv + 1);
}
