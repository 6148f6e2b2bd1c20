// Tests that crash on purpose, each in its own way, for check_crash_report.cmake:
// run one of them with --gtest_brief=1 and the output must name it. Not a
// suite of its own (every case ends the process).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace {

// No core file for a crash that was asked for.
void noCoreFile() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

volatile int* volatile gNowhere = nullptr;
volatile int gZero = 0;
void* gScratch[4];
volatile int gNumerator = 1000;
#if defined(__SANITIZE_THREAD__)
int gShared = 0;
#endif

}  // namespace

// Runs first, so that a report naming the last test that started is wrong.
TEST(CrashProbe, PassesBeforeTheCrash) {}

TEST(CrashProbe, NullWrite) {
    noCoreFile();
    *gNowhere = 1;
}

TEST(CrashProbe, Abort) {
    noCoreFile();
    std::abort();
}

TEST(CrashProbe, HeapCorruption) {
    noCoreFile();
    // glibc's allocator finds the block freed twice and aborts ("free():
    // double free detected"); AddressSanitizer reports it first.
    int* volatile block = static_cast<int*>(std::malloc(64));
    std::free(block);
    std::free(block);
}

TEST(CrashProbe, WriteAfterFree) {
    noCoreFile();
    // A write into a block after it was freed. glibc finds its lists of free
    // blocks broken only at a later free ("corrupted double-linked list",
    // "free(): corrupted unsorted chunks" and the like), far from the write,
    // and only where the heap's layout puts the block; under Electric Fence
    // (scripts/heap-check-efence.sh) the write itself faults and the stack
    // shows the writer; AddressSanitizer reports the write. Blocks above the
    // allocator's per-thread cache, with small ones between them.
    char* volatile freed = static_cast<char*>(std::malloc(4096));
    void* volatile gap = std::malloc(64);
    char* volatile other = static_cast<char*>(std::malloc(4096));
    void* volatile last = std::malloc(64);
    std::free(freed);
    // The freed block's second word links it back in the list of free blocks;
    // a valid address there, so that the allocator does not fault following it.
    *reinterpret_cast<void* volatile*>(freed + sizeof(void*)) = &gScratch;
    std::free(other);
    std::free(gap);
    std::free(last);
}

TEST(CrashProbe, IntegerDivisionByZero) {
    noCoreFile();
    volatile int quotient = gNumerator / gZero;
    (void)quotient;
}

TEST(CrashProbe, Trap) {
    noCoreFile();
    __builtin_trap();  // SIGILL on x86-64
}

TEST(CrashProbe, BusError) {
    noCoreFile();
    std::raise(SIGBUS);
}

TEST(CrashProbe, NullWriteInAnotherThread) {
    noCoreFile();
    std::thread([] { *gNowhere = 2; }).join();
}

TEST(CrashProbe, StackOverflow) {
    noCoreFile();
    struct Recurse {
        static int deeper(int depth) {
            volatile char frame[4096];
            frame[0] = static_cast<char>(depth);
            return deeper(depth + 1) + frame[0];
        }
    };
    EXPECT_EQ(Recurse::deeper(0), 0);
}

TEST(CrashProbe, AbortAtExit) {
    noCoreFile();
    std::atexit([] { std::abort(); });
}

// What the sanitizer of this build reports (the check runs it only there).
TEST(CrashProbe, SanitizerReport) {
    noCoreFile();
#if defined(__SANITIZE_ADDRESS__)
    int* volatile block = new int[4];
    delete[] block;
    EXPECT_EQ(block[1], 0);  // heap-use-after-free
#elif defined(__SANITIZE_THREAD__)
    std::thread other([] { gShared = 1; });
    gShared = 2;  // a data race with the thread's write
    other.join();
    EXPECT_NE(gShared, 0);
#else
    GTEST_FAIL() << "built without a sanitizer";
#endif
}

#if defined(__SANITIZE_ADDRESS__)
// The ASan build has UndefinedBehaviorSanitizer too, which does not recover.
TEST(CrashProbe, UndefinedBehaviour) {
    noCoreFile();
    volatile int big = 0x7fffffff;
    volatile int sum = big + 1;  // signed overflow
    (void)sum;
}
#endif
