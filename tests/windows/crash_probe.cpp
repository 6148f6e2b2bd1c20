// Writes through a null pointer: scripts/test-windows.sh runs it to show that
// under its Wine set-up a crashing program ends at once, with a failing exit
// status, instead of waiting in Wine's debugger.
#include <cstdio>

int main() {
    std::printf("crash_probe: writing through a null pointer\n");
    std::fflush(stdout);
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
