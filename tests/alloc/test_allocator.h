// The global allocation functions of this test process, replaced: every call
// is counted, and a test can make one chosen allocation fail.
//
// Only allocations made directly by code linked into this executable (the
// plugin's own code, statically linked) can be made to fail. On Windows the
// allocator is linked into a test build of the plugin DLL instead (a module's
// operator new is its own there): allocations by code in that DLL count, the
// C++ runtime included, which is linked into it. The GL driver's
// compiler and the C++ runtime's shared library also call operator new, and
// most of that code is built without exceptions: a failure there would end
// the process instead of testing ours.
#pragma once

#include <cstdint>

namespace testalloc {

// Every operator new call in the process so far, on any thread.
long totalAllocations();

// Allocations by this executable's own code on the calling thread so far.
long ownAllocations();

// Blocks and bytes allocated minus those freed by the calling thread, through
// any form of operator new and delete: the change across a piece of code is
// what it still holds. Bytes as malloc_usable_size reports them, which may
// exceed the request by less than kUsableSlack per block (alignment and the
// allocator's smallest split), depending on where the block was placed.
long liveBlocksOnThisThread();
long liveBytesOnThisThread();
inline constexpr long kUsableSlack = 128;

// From now on, the n-th (1-based) allocation by this executable's own code on
// the calling thread throws std::bad_alloc; later ones succeed again.
void failNth(long n);
// Cancels a pending failure; true when the armed allocation already failed.
bool disarm();

}  // namespace testalloc
