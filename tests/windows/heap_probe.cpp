// heap_probe FAULT: damages the C runtime's heap on purpose, as a plugin's bug
// would, so that scripts/heap-check-dll.sh can show that its Wine heap checks
// report each kind (and that without them the program ends silently, status 0).
//   after-free   writes into a block of 64 bytes after freeing it (at byte 32:
//                past the links a heap keeps in a free block's first bytes,
//                so that an unchecked heap goes on as if nothing happened)
//   overrun      writes one byte past the end of a block of 61 bytes
//   double-free  frees a block twice
//   none         no fault: the checks must stay silent
// Blocks come from malloc, as every allocation of the DLL does (libstdc++'s
// operator new calls the C runtime's malloc, which takes them from a Windows
// heap with HeapAlloc). After the fault the program goes on allocating and
// freeing through operator new, as a host would, and ends with status 0
// unless the heap refuses it. It first prints the global flag the process
// runs with (RtlGetNtGlobalFlags), the flags of the C runtime's heap and its
// front end (a low-fragmentation heap would take small blocks past the checks).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The flags word Windows 10 and Wine keep in a heap's header (HEAP.Flags).
constexpr size_t kHeapFlagsOffset = 0x70;

unsigned long globalFlag() {
    using Fn = ULONG(WINAPI*)();
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    auto fn =
        ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetNtGlobalFlags"))) : nullptr;
    return fn ? fn() : 0;
}

// Ordinary work after the fault: blocks of many sizes made and freed, more
// frees than the heap delays (1024 in Wine's), some kept until the end.
void work() {
    std::vector<std::unique_ptr<char[]>> kept;
    for (int i = 0; i < 4096; ++i) {
        auto block = std::make_unique<char[]>(static_cast<size_t>(16 + (i * 37) % 2000));
        block[0] = static_cast<char>(i);
        if (i % 8 == 0) kept.push_back(std::move(block));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* fault = argc == 2 ? argv[1] : "";
    const auto crtHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    unsigned long heapFlags = 0;
    if (crtHeap) std::memcpy(&heapFlags, static_cast<const char*>(crtHeap) + kHeapFlagsOffset, sizeof heapFlags);
    ULONG frontEnd = 0;  // HeapCompatibilityInformation: 0 standard, 2 low-fragmentation heap
    HeapQueryInformation(crtHeap, HeapCompatibilityInformation, &frontEnd, sizeof frontEnd, nullptr);
    std::printf("heap_probe: global flag 0x%lx, C runtime heap flags 0x%lx, front end %lu\n", globalFlag(), heapFlags,
                frontEnd);
    std::fflush(stdout);

    // Faulty writes are volatile stores through pointers kept in volatile
    // variables: the compiler knows that a block it saw freed, or a byte past
    // one, is dead memory, and would drop a plain store (GCC 12 -O3 does).
    if (std::strcmp(fault, "after-free") == 0) {
        auto* block = static_cast<char*>(std::malloc(64));
        std::memset(block, 1, 64);
        volatile char* volatile stale = block;
        std::free(block);
        stale[32] = 42;
    } else if (std::strcmp(fault, "overrun") == 0) {
        auto* block = static_cast<char*>(std::malloc(61));
        std::memset(block, 1, 61);
        volatile char* volatile end = block + 61;
        *end = 42;
        std::free(block);
    } else if (std::strcmp(fault, "double-free") == 0) {
        void* block = std::malloc(64);
        void* volatile again = block;
        std::free(block);
        std::free(again);
    } else if (std::strcmp(fault, "none") != 0) {
        std::fprintf(stderr, "usage: heap_probe after-free|overrun|double-free|none\n");
        return 2;
    }
    std::printf("heap_probe: %s done\n", fault);
    std::fflush(stdout);
    work();
    std::printf("heap_probe: the heap went on working\n");
    return 0;
}
