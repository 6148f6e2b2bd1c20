// The main of every Google Test program here. Besides running the tests it
// makes a crash name the test it happened in: with --gtest_brief=1 Google
// Test prints nothing for a test until it ends, so a process killed by a
// signal, an abort (glibc's heap checks included) or a sanitizer's report
// would otherwise leave no clue which of hundreds of tests was running.
//
// A listener keeps the name of the running test in static memory; handlers of
// the fatal signals and the sanitizers' death callback write one line
//     *** crashed in test Suite.Name (SIGSEGV)
// to stderr with write(2) alone (async-signal-safe), then let the crash go on
// as it would have: the handler that was installed before (the sanitizer's,
// or the default one that ends the process) gets the same signal. After a
// signal the handler also writes the crashing thread's stack (a sanitizer
// prints its own): for an abort of the allocator it names the code that
// freed, so a rare crash seen once says where to look.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

// Where the process is, as the handlers read it.
enum Phase : int { kBeforeTests, kChanging, kInTest, kBetweenTests, kAfterTests };

constexpr std::size_t kNameCapacity = 1024;
char gName[kNameCapacity];  // the running (or last) test, "Suite.Name", not terminated
std::atomic<std::size_t> gNameLength{0};
std::atomic<int> gPhase{kBeforeTests};
std::atomic<bool> gReported{false};

void writeText(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void writeName() {
    const std::size_t length = gNameLength.load(std::memory_order_acquire);
    if (length > 0) (void)!::write(STDERR_FILENO, gName, length);
}

// One line for the first crash of the process; a second thread that crashes
// meanwhile, or the sanitizer's callback after its signal, adds nothing.
void report(const char* cause) {
    if (gReported.exchange(true)) return;
    switch (gPhase.load(std::memory_order_acquire)) {
    case kInTest:
        writeText("\n*** crashed in test ");
        writeName();
        break;
    case kBetweenTests:
        writeText("\n*** crashed outside any test (a suite's set-up or tear-down), after the test ");
        writeName();
        break;
    case kAfterTests:
        writeText("\n*** crashed at exit, after the last test ");
        writeName();
        break;
    case kChanging:
        writeText("\n*** crashed between two tests, after ");
        writeName();
        break;
    default: writeText("\n*** crashed before the first test"); break;
    }
    writeText(" (");
    writeText(cause);
    writeText(")\n");
}

// The crashing thread's stack, one frame a line ("object(symbol+offset)
// [address]"; addr2line -f -e OBJECT OFFSET names a frame without a
// symbol). backtrace() was called once at start, so that the unwinder is
// loaded and the handler does not allocate.
void writeStack() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    writeText("*** stack of the crashing thread:\n");
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

class RunningTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override { remember(test, kInTest); }
    void OnTestEnd(const ::testing::TestInfo& test) override { remember(test, kBetweenTests); }

    static void remember(const ::testing::TestInfo& test, Phase phase) {
        gPhase.store(kChanging, std::memory_order_release);
        std::size_t length = 0;
        for (const char* part : {test.test_suite_name(), ".", test.name()})
            for (const char* c = part; *c && length < kNameCapacity; ++c) gName[length++] = *c;
        gNameLength.store(length, std::memory_order_release);
        gPhase.store(phase, std::memory_order_release);
    }
};

struct FatalSignal {
    int number;
    const char* name;
    struct sigaction previous;
};
FatalSignal gSignals[] = {
    {SIGSEGV, "SIGSEGV", {}}, {SIGABRT, "SIGABRT", {}}, {SIGBUS, "SIGBUS", {}},
    {SIGFPE, "SIGFPE", {}},   {SIGILL, "SIGILL", {}},
};

void onFatalSignal(int number, siginfo_t* info, void*) {
    for (FatalSignal& s : gSignals) {
        if (s.number != number) continue;
        if (!gReported.load()) {
            report(s.name);
            writeStack();
        }
        sigaction(number, &s.previous, nullptr);
        // A signal that was sent (abort, kill, raise) is sent again, and
        // arrives once this handler returns. A fault (si_code > 0) comes
        // again by itself: returning runs the faulting instruction again.
        if (info->si_code <= 0) raise(number);
        return;
    }
}

void onSanitizerDeath() { report("sanitizer report above"); }

// A sanitizer runtime (ASan, UBSan, TSan) calls its death callback after it
// printed a fatal report, before it ends the process. GCC links UBSan as a
// library of its own beside ASan's, each with its own callback: every loaded
// object that defines the setter gets ours.
using SetDeathCallback = void (*)(void (*)());
int setDeathCallbackIn(dl_phdr_info* object, std::size_t, void*) {
    void* handle = dlopen(object->dlpi_name[0] ? object->dlpi_name : nullptr, RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return 0;
    if (void* setter = dlsym(handle, "__sanitizer_set_death_callback"))
        reinterpret_cast<SetDeathCallback>(setter)(onSanitizerDeath);
    dlclose(handle);
    return 0;
}

void installCrashReport() {
    // The main thread's handler must run even when a stack overflow is the
    // crash. A sanitizer may have set an alternate stack already.
    static char alternateStack[1 << 16];
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        stack_t stack{};
        stack.ss_sp = alternateStack;
        stack.ss_size = sizeof alternateStack;
        sigaltstack(&stack, nullptr);
    }
    for (FatalSignal& s : gSignals) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(s.number, &action, &s.previous);
    }
    void* warmUp[1];
    (void)backtrace(warmUp, 1);
    dl_iterate_phdr(setDeathCallbackIn, nullptr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new RunningTest);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    installCrashReport();
    const int result = RUN_ALL_TESTS();
    gPhase.store(kAfterTests, std::memory_order_release);
    return result;
}
