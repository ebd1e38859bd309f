/*
 * Maps anonymous memory, cuts it to alignment and backs it with pages ahead of use. AllocateChunk
 * and FreeChunk share one rounding of the size, so the length unmapped matches the length kept.
 * PopulatingThreads runs PopulateMemory over a list of blocks from several threads, which share an
 * index of the next block and two flags, one to begin and one to stop.
 */
#include <sys/mman.h>
#include <unistd.h>
#include <util/chunk_memory.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace {

size_t PageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

constexpr size_t HUGE_PAGE = size_t{2} << 20;

// With 4096-byte pages, 4097 bytes become 8192, and 0 becomes one page, since mmap refuses a
// length of zero.
size_t PageRounded(size_t bytes) {
    const size_t page = PageSize();
    return std::max(page, (bytes + page - 1) / page * page);
}

}  // namespace

void* AllocateChunk(size_t bytes) {
    const size_t length = PageRounded(bytes);
    const size_t align = length >= HUGE_PAGE ? HUGE_PAGE : PageSize();
    void* mapped =
        mmap(nullptr, length + align, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    // Aligned, so that the kernel can back each huge page of it with one
    // mapping; the slack at either end is given back.
    unsigned char* raw = static_cast<unsigned char*>(mapped);
    const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
    // The outer remainder keeps an aligned address where it is: without it, a remainder of 0 would
    // move the base by a whole `align`.
    unsigned char* base = raw + (align - address % align) % align;
    if (base > raw) munmap(raw, static_cast<size_t>(base - raw));
    unsigned char* tail = base + length;
    const size_t tail_bytes = static_cast<size_t>(raw + length + align - tail);
    if (tail_bytes > 0) munmap(tail, tail_bytes);
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the memory works as well, slower.
    if (length >= HUGE_PAGE) madvise(base, length, MADV_HUGEPAGE);
#endif
    return base;
}

void FreeChunk(void* chunk, size_t bytes) noexcept {
    if (chunk != nullptr) munmap(chunk, PageRounded(bytes));
}

void PopulateMemory(void* begin, size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    const size_t page = PageSize();
    // Start rounds up and end rounds down, so a partial page at either edge is left out. With
    // 4096-byte pages, 10000 bytes from address 100 give 4096 to 8192, one page.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(begin) + bytes) / page * page;
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)bytes;
#endif
}

PopulatingThreads::PopulatingThreads(std::vector<std::pair<void*, size_t>> blocks,
                                     unsigned int threads, Begin begin)
    : m_blocks(std::move(blocks)) {
    try {
        for (unsigned int n = 0; n < threads && n < m_blocks.size(); ++n) {
            m_threads.emplace_back([this] {
                m_started.wait(false);
                for (;;) {
                    // Read between blocks, so stopping waits for the block a thread is working on.
                    if (m_stop.load(std::memory_order_relaxed)) return;
                    const size_t at = m_next.fetch_add(1, std::memory_order_relaxed);
                    if (at >= m_blocks.size()) return;
                    PopulateMemory(m_blocks[at].first, m_blocks[at].second);
                }
            });
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a joinable
        // std::thread ends the process.
        Stop();
        throw;
    }
    // Every thread is made: none of them waits for another's stack.
    if (begin == Begin::NOW) Start();
}

PopulatingThreads::~PopulatingThreads() { Stop(); }

void PopulatingThreads::Start() noexcept {
    if (m_started.exchange(true)) return;
    m_started.notify_all();
}

void PopulatingThreads::Stop() noexcept {
    // Set before Start, so that threads still held wake, see it and return without taking a block.
    m_stop = true;
    Start();
    for (std::thread& thread : m_threads) thread.join();
    m_threads.clear();
}
