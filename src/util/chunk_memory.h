// Large blocks of memory straight from the system, for storage that is
// walked at random.
//
// The block map holds an entry for every header the node knows (millions);
// on the heap in small pieces, each load of the block index pays a page
// fault every few entries and every walk over the entries misses the
// translation cache at nearly every step. These blocks are aligned to huge
// pages and advised to be backed by them where the kernel grants it, and
// can be backed ahead of use from another thread.
//
// Ownership: the caller owns a block from AllocateChunk until FreeChunk.
//
// Thread safety: the functions keep no state; PopulateMemory may run beside
// threads that read and write the memory.
//
// Errors: AllocateChunk throws std::bad_alloc, as operator new does; the
// rest never fail (advice the system cannot follow is dropped).
#ifndef TARNVALE_UTIL_CHUNK_MEMORY_H
#define TARNVALE_UTIL_CHUNK_MEMORY_H

#include <cstddef>

// Zeroed memory of `bytes` (rounded up to pages) straight from the system,
// aligned to a huge page and advised to be backed by huge pages when it is
// at least one; for storage that is walked at random. Throws std::bad_alloc.
void* AllocateChunk(size_t bytes);
// Gives back what AllocateChunk(bytes) returned, with the same `bytes`.
void FreeChunk(void* chunk, size_t bytes) noexcept;
// Has the system back the whole pages within [begin, begin + bytes) now, as
// writes would, without writing: the page faults (and the zeroing) are
// taken on the calling thread, which may run beside threads that use the
// memory. Advice only: nothing happens where the system cannot.
void PopulateMemory(void* begin, size_t bytes) noexcept;

#endif  // TARNVALE_UTIL_CHUNK_MEMORY_H
