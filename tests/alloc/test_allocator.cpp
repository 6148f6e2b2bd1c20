#include "test_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <malloc.h>

// Bounds of this executable's code, from the GNU linker.
extern "C" char __executable_start;
extern "C" char etext;

namespace {

std::atomic<long> allTotal{0};
thread_local long ownCount = 0;
thread_local long failAt = 0;  // value of ownCount that fails; 0 = none
thread_local bool failed = false;
thread_local long liveBlocks = 0;
thread_local long liveBytes = 0;

bool fromThisExecutable(const void* caller) {
    const auto* at = static_cast<const char*>(caller);
    return at >= &__executable_start && at < &etext;
}

// Counts the call; throws when it is the one armed to fail.
void countCall(const void* caller) {
    allTotal.fetch_add(1, std::memory_order_relaxed);
    if (!fromThisExecutable(caller)) return;
    ++ownCount;
    if (failAt != 0 && ownCount == failAt) {
        failAt = 0;
        failed = true;
        throw std::bad_alloc();
    }
}

[[gnu::noinline]] void* allocate(std::size_t size, const void* caller) {
    countCall(caller);
    if (void* p = std::malloc(size ? size : 1)) {
        ++liveBlocks;
        liveBytes += static_cast<long>(malloc_usable_size(p));
        return p;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void* allocateAligned(std::size_t size, std::align_val_t align, const void* caller) {
    countCall(caller);
    const auto alignment = static_cast<std::size_t>(align);
    // aligned_alloc wants a multiple of the alignment; free releases it.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, rounded)) {
        ++liveBlocks;
        liveBytes += static_cast<long>(malloc_usable_size(p));
        return p;
    }
    throw std::bad_alloc();
}

// Out of line, so the compiler does not pair an inlined free with the
// operator new at a call site and warn about a mismatch that is not one.
[[gnu::noinline]] void release(void* p) noexcept {
    if (p != nullptr) {
        --liveBlocks;
        liveBytes -= static_cast<long>(malloc_usable_size(p));
    }
    std::free(p);
}

}  // namespace

namespace testalloc {

long totalAllocations() { return allTotal.load(std::memory_order_relaxed); }
long ownAllocations() { return ownCount; }
long liveBlocksOnThisThread() { return liveBlocks; }
long liveBytesOnThisThread() { return liveBytes; }

void failNth(long n) {
    failed = false;
    failAt = n > 0 ? ownCount + n : 0;
}

bool disarm() {
    failAt = 0;
    return failed;
}

}  // namespace testalloc

// Every form of the global allocation functions is replaced, so that nothing
// allocated by one family (the GL driver's compiler uses the aligned and
// nothrow forms) is freed by another.
void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align, __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align, __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, align, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
    return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
