#include "test_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

// Bounds of this executable's code, from the GNU linker.
extern "C" char __executable_start;
extern "C" char etext;

namespace {

std::atomic<long> allTotal{0};
thread_local long ownCount = 0;
thread_local long failAt = 0;  // value of ownCount that fails; 0 = none
thread_local bool failed = false;

bool fromThisExecutable(const void* caller) {
    const auto* at = static_cast<const char*>(caller);
    return at >= &__executable_start && at < &etext;
}

[[gnu::noinline]] void* allocate(std::size_t size, const void* caller) {
    allTotal.fetch_add(1, std::memory_order_relaxed);
    if (fromThisExecutable(caller)) {
        ++ownCount;
        if (failAt != 0 && ownCount == failAt) {
            failAt = 0;
            failed = true;
            throw std::bad_alloc();
        }
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// Out of line, so the compiler does not pair an inlined free with the
// operator new at a call site and warn about a mismatch that is not one.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

namespace testalloc {

long totalAllocations() { return allTotal.load(std::memory_order_relaxed); }
long ownAllocations() { return ownCount; }

void failNth(long n) {
    failed = false;
    failAt = n > 0 ? ownCount + n : 0;
}

bool disarm() {
    failAt = 0;
    return failed;
}

}  // namespace testalloc

void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The nothrow forms too: a library that allocates with them (LLVM inside the
// GL driver) frees with the plain delete above, so both must come from here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size ? size : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
