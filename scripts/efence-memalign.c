/* Aligned allocation for programs run under Electric Fence (heap-check-efence.sh).
 * Electric Fence 2.2 replaces malloc, free and memalign but not posix_memalign
 * or aligned_alloc: a block from glibc's posix_memalign then reaches Electric
 * Fence's free ("address not from malloc"). Preloaded before Electric Fence,
 * these two hand every aligned request to its memalign. */
#include <errno.h>
#include <stddef.h>

void* memalign(size_t alignment, size_t size);

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* block = memalign(alignment, size ? size : 1);
    if (!block) return ENOMEM;
    *out = block;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size ? size : 1); }
