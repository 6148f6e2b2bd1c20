#include "test_allocator.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include <malloc.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// This module's image: the DLL the allocator is linked into, with the C++
// runtime, which is linked statically.
extern "C" IMAGE_DOS_HEADER __ImageBase;
#else
// Bounds of this executable's code, from the GNU linker.
extern "C" char __executable_start;
extern "C" char etext;
#endif

namespace {

#if defined(_WIN32)
const char* codeStart() { return reinterpret_cast<const char*>(&__ImageBase); }
const char* codeEnd() {
    // The headers lie past the DOS header the linker names, in the same image.
    const uintptr_t base = reinterpret_cast<uintptr_t>(&__ImageBase);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<uintptr_t>(__ImageBase.e_lfanew));
    return codeStart() + nt->OptionalHeader.SizeOfImage;
}

// The C runtime has no aligned_alloc and no malloc_usable_size for blocks of
// every alignment: each block gets a header of one alignment unit in front,
// holding its size and that unit, and everything comes from _aligned_malloc.
constexpr std::size_t kMinAlign = 16;

void* rawAllocate(std::size_t size, std::size_t alignment) {
    alignment = std::max(alignment, kMinAlign);
    auto* raw = static_cast<char*>(_aligned_malloc(size + alignment, alignment));
    if (!raw) return nullptr;
    auto* header = reinterpret_cast<std::size_t*>(raw + alignment) - 2;
    header[0] = size;
    header[1] = alignment;
    return raw + alignment;
}
std::size_t usableSize(void* p) { return reinterpret_cast<std::size_t*>(p)[-2]; }
void rawFree(void* p) {
    if (p) _aligned_free(static_cast<char*>(p) - reinterpret_cast<std::size_t*>(p)[-1]);
}
#else
const char* codeStart() { return &__executable_start; }
const char* codeEnd() { return &etext; }
void* rawAllocate(std::size_t size, std::size_t alignment) {
    if (alignment == 0) return std::malloc(size);
    // aligned_alloc wants a multiple of the alignment; free releases it.
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
std::size_t usableSize(void* p) { return malloc_usable_size(p); }
void rawFree(void* p) { std::free(p); }
#endif

std::atomic<long> allTotal{0};
thread_local long ownCount = 0;
thread_local long failAt = 0;  // value of ownCount that fails; 0 = none
thread_local bool failed = false;
thread_local long liveBlocks = 0;
thread_local long liveBytes = 0;

bool fromThisExecutable(const void* caller) {
    const auto* at = static_cast<const char*>(caller);
    return at >= codeStart() && at < codeEnd();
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
    if (void* p = rawAllocate(size ? size : 1, 0)) {
        ++liveBlocks;
        liveBytes += static_cast<long>(usableSize(p));
        return p;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void* allocateAligned(std::size_t size, std::align_val_t align, const void* caller) {
    countCall(caller);
    if (void* p = rawAllocate(std::max<std::size_t>(size, 1), static_cast<std::size_t>(align))) {
        ++liveBlocks;
        liveBytes += static_cast<long>(usableSize(p));
        return p;
    }
    throw std::bad_alloc();
}

// Out of line, so the compiler does not pair an inlined free with the
// operator new at a call site and warn about a mismatch that is not one.
[[gnu::noinline]] void release(void* p) noexcept {
    if (p != nullptr) {
        --liveBlocks;
        liveBytes -= static_cast<long>(usableSize(p));
    }
    rawFree(p);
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
