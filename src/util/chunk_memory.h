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

#include <atomic>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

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

// Has the system back blocks of memory ahead of their use (PopulateMemory),
// on a few threads of its own: the first touch of fresh memory is slow (the
// system zeroes it, and a virtual machine's host may first have to back
// the page itself), and one thread falls behind a loop that fills memory
// at full speed. The blocks are taken in the order given, each by the next
// free thread. Stops when destroyed, leaving the blocks not reached yet as
// they are (the memory works as well, its first touch slower).
//
// The threads are made by the constructor and begin at once, or, when made
// held, at Start(): making a thread maps its stack, which waits until no
// block is being backed (and backing a block can take milliseconds), so a
// caller that starts threads of its own after these holds them until its
// own are made.
//
// Ownership: the caller keeps the blocks mapped until this is destroyed.
// Thread safety: construct, Start and destroy on one thread; the blocks may
// be used meanwhile. Errors: a thread that cannot start throws
// std::system_error from the constructor (the threads started are joined
// first).
class PopulatingThreads {
public:
    enum class Begin { NOW, HELD };
    PopulatingThreads(std::vector<std::pair<void*, size_t>> blocks, unsigned int threads,
                      Begin begin = Begin::NOW);
    ~PopulatingThreads();
    // Lets held threads begin; nothing when they have.
    void Start() noexcept;
    PopulatingThreads(const PopulatingThreads&) = delete;
    PopulatingThreads& operator=(const PopulatingThreads&) = delete;

private:
    void Stop() noexcept;

    const std::vector<std::pair<void*, size_t>> m_blocks;
    std::atomic<size_t> m_next{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    std::vector<std::thread> m_threads;
};

#endif  // TARNVALE_UTIL_CHUNK_MEMORY_H
