// What a program leaves in the heap blocks it gives back. A test binary that
// links test/lib/freed_block_watch.cpp has its global operator new and
// delete replaced (by malloc and free), and while a watch is on, every block
// freed through operator delete, on any thread, is searched for the watched
// bytes before it goes.
//
// Thread safety: one watch at a time; the search itself runs on whichever
// thread frees.
#ifndef TARNVALE_TEST_LIB_FREED_BLOCK_WATCH_H
#define TARNVALE_TEST_LIB_FREED_BLOCK_WATCH_H

#include <cstddef>
#include <cstdint>

namespace testlib {

// Longest run of bytes a watch can look for.
constexpr size_t MAX_WATCHED_BYTES = 256;

// Starts looking for `size` bytes (1 to MAX_WATCHED_BYTES) at `bytes`.
void StartFreedBlockWatch(const void* bytes, size_t size);
// Ends the watch; returns how many freed blocks held the bytes meanwhile.
int StopFreedBlockWatch();

// Counts the blocks freed while `body` ran that still held the bytes.
template <typename Body>
int FreedBlocksHolding(const void* bytes, size_t size, Body body) {
    StartFreedBlockWatch(bytes, size);
    body();
    return StopFreedBlockWatch();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FREED_BLOCK_WATCH_H
