/*
 * Provides memory for secrets: wiping forms of free and realloc for heap blocks, and a pool that
 * hands out chunks of pages it tries to lock. The pool tries its arenas in order and asks the page
 * allocator for another when none has room; an arena records its chunks in maps outside the memory
 * it manages. LockedPool's mutex guards the arenas, as Arena takes no lock itself. Pages are wiped
 * and unmapped when their arena is destroyed.
 */
#include <lockedpool.h>
#include <logging.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

void CleanseMemory(void* ptr, size_t len) {
    // Returning early also permits a null pointer with length 0, which memset does not.
    if (len == 0) return;
    std::memset(ptr, 0, len);
    // The compiler must assume the asm reads the buffer, so the fill stays
    // even when the buffer is never read again.
    __asm__ __volatile__("" : : "r"(ptr) : "memory");
}

void CleanseAndFree(void* ptr, size_t len) {
    if (!ptr) return;
    CleanseMemory(ptr, len);
    std::free(ptr);
}

void FreeWiped(void* block) {
    // The usable size can exceed the size requested. All of it is wiped, because ReallocWiped lets
    // a block grow into that slack without moving.
    if (block != nullptr) CleanseAndFree(block, malloc_usable_size(block));
}

void* ReallocWiped(void* block, size_t size) {
    if (size == 0) size = 1;
    if (block == nullptr) return std::calloc(1, size);
    const size_t old_size = malloc_usable_size(block);
    if (size <= old_size) return block;
    // Not realloc: it would give the old block back unwiped when it moves.
    void* moved = std::malloc(size);
    // On failure the old block is untouched and still belongs to the caller, as with realloc.
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, old_size);
    // Growing from 24 usable bytes to 40 copies 24 and zeroes the 16 after them.
    std::memset(static_cast<unsigned char*>(moved) + old_size, 0, size - old_size);
    FreeWiped(block);
    return moved;
}

// ---------------------------------------------------------------------------

namespace {
// The alignment must be a power of two. With 16, a size of 100 becomes 115 & ~15 = 112, and 0
// stays 0.
size_t AlignUp(size_t x, size_t align) { return (x + align - 1) & ~(align - 1); }
}  // namespace

PosixLockedPageAllocator::PosixLockedPageAllocator() {
    long page = sysconf(_SC_PAGESIZE);
    m_page_size = page > 0 ? static_cast<size_t>(page) : 4096;
}

void* PosixLockedPageAllocator::AllocatePages(size_t len, bool& locked) {
    len = AlignUp(len, m_page_size);
    void* addr = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return nullptr;
    // A failed mlock does not fail the allocation: the pages are returned, and the caller decides
    // from the flag whether to keep them.
    locked = mlock(addr, len) == 0;
#ifdef MADV_DONTDUMP
    madvise(addr, len, MADV_DONTDUMP);
#endif
    return addr;
}

void PosixLockedPageAllocator::ReleasePages(void* addr, size_t len) {
    // Repeats the rounding done in AllocatePages, so callers pass the length they asked for. The
    // wipe comes before munlock, since unlocked pages could be swapped out with secrets still in
    // them.
    len = AlignUp(len, m_page_size);
    CleanseMemory(addr, len);
    munlock(addr, len);
    munmap(addr, len);
}

size_t PosixLockedPageAllocator::LockableLimit() {
    rlimit rl;
    if (getrlimit(RLIMIT_MEMLOCK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        return rl.rlim_cur > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(rl.rlim_cur);
    }
    // No limit and a limit that cannot be read are treated alike, as unlimited.
    return SIZE_MAX;
}

// ---------------------------------------------------------------------------

Arena::Arena(void* base, size_t size, size_t alignment)
    : m_base(static_cast<char*>(base)),
      m_end(static_cast<char*>(base) + size),
      m_alignment(alignment) {
    assert(alignment != 0 && (alignment & (alignment - 1)) == 0);
    // A free chunk is entered by size, by start and by end. The last two maps hold iterators into
    // the first, so the three must change together.
    auto it = m_size_to_free_chunk.emplace(size, m_base);
    m_free_chunk_starts.emplace(m_base, it);
    m_free_chunk_ends.emplace(m_end, it);
}

Arena::~Arena() = default;

void* Arena::Allocate(size_t size) {
    size = AlignUp(size, m_alignment);
    if (size == 0) return nullptr;

    // lower_bound finds the smallest fit, and among equal sizes the oldest
    // entry, since multimap inserts equal keys after the existing ones.
    auto it = m_size_to_free_chunk.lower_bound(size);
    if (it == m_size_to_free_chunk.end()) return nullptr;

    const size_t free_size = it->first;
    char* const free_start = it->second;
    // Cutting from the end lets the remainder keep its start address. From 4096 free bytes, a
    // request rounded to 112 is placed at offset 3984 and leaves 3984 bytes free.
    char* const chunk = free_start + (free_size - size);
    m_used_chunks.emplace(chunk, size);

    m_free_chunk_ends.erase(free_start + free_size);
    if (free_size == size) {
        m_free_chunk_starts.erase(free_start);
    } else {
        const size_t rest = free_size - size;
        auto rest_it = m_size_to_free_chunk.emplace(rest, free_start);
        m_free_chunk_starts[free_start] = rest_it;
        m_free_chunk_ends.emplace(free_start + rest, rest_it);
    }
    m_size_to_free_chunk.erase(it);
    return chunk;
}

void Arena::Release(void* ptr) {
    if (ptr == nullptr) return;
    auto used = m_used_chunks.find(static_cast<char*>(ptr));
    if (used == m_used_chunks.end()) throw std::runtime_error("Arena: invalid or double free");

    char* start = used->first;
    size_t size = used->second;
    m_used_chunks.erase(used);

    // A free chunk that ends where this one starts is merged in. Releasing 112 bytes at offset
    // 3984, with the 3984 bytes before them free, restores one chunk of 4096.
    auto prev = m_free_chunk_ends.find(start);
    if (prev != m_free_chunk_ends.end()) {
        start -= prev->second->first;
        size += prev->second->first;
        m_size_to_free_chunk.erase(prev->second);
        m_free_chunk_ends.erase(prev);
    }
    auto next = m_free_chunk_starts.find(start + size);
    if (next != m_free_chunk_starts.end()) {
        size += next->second->first;
        m_size_to_free_chunk.erase(next->second);
        m_free_chunk_starts.erase(next);
    }

    // Assigned rather than emplaced: after a merge the maps still hold the start of the chunk
    // before or the end of the chunk after, with an erased iterator that has to be overwritten.
    auto it = m_size_to_free_chunk.emplace(size, start);
    m_free_chunk_starts[start] = it;
    m_free_chunk_ends[start + size] = it;
}

Arena::Stats Arena::GetStats() const {
    Stats r{0, 0, 0, 0, 0};
    for (const auto& [chunk, size] : m_used_chunks) r.used += size;
    for (const auto& [chunk, it] : m_free_chunk_starts) r.free += it->first;
    r.total = r.used + r.free;
    r.chunks_used = m_used_chunks.size();
    r.chunks_free = m_free_chunk_starts.size();
    return r;
}

// ---------------------------------------------------------------------------

LockedPool::LockedPageArena::LockedPageArena(LockedPageAllocator* allocator, void* base,
                                             size_t size, size_t align)
    : Arena(base, size, align), m_region(base), m_size(size), m_allocator(allocator) {}

LockedPool::LockedPageArena::~LockedPageArena() { m_allocator->ReleasePages(m_region, m_size); }

LockedPool::LockedPool(std::unique_ptr<LockedPageAllocator> allocator,
                       LockingFailedFn locking_failed)
    : m_allocator(std::move(allocator)), m_locking_failed(locking_failed) {}

// Arenas return their pages through m_allocator, so it has to outlive them, which requires
// declaring it ahead of m_arenas.
LockedPool::~LockedPool() = default;

void* LockedPool::Allocate(size_t size) {
    LOCK(m_mutex);
    // The upper bound also keeps the rounding in Arena::Allocate from wrapping around.
    if (size == 0 || size > ARENA_SIZE) return nullptr;
    for (auto& arena : m_arenas) {
        if (void* p = arena.Allocate(size)) return p;
    }
    if (!AddArena(ARENA_SIZE, ARENA_ALIGN)) return nullptr;
    return m_arenas.back().Allocate(size);
}

void LockedPool::Release(void* ptr) {
    if (ptr == nullptr) return;
    LOCK(m_mutex);
    for (auto& arena : m_arenas) {
        if (arena.AddressInArena(ptr)) {
            arena.Release(ptr);
            return;
        }
    }
    throw std::runtime_error("LockedPool: invalid address not pointing to any arena");
}

LockedPool::Stats LockedPool::GetStats() const {
    LOCK(m_mutex);
    Stats r{0, 0, 0, m_locked_bytes, 0, 0};
    for (const auto& arena : m_arenas) {
        const Arena::Stats s = arena.GetStats();
        r.used += s.used;
        r.free += s.free;
        r.total += s.total;
        r.chunks_used += s.chunks_used;
        r.chunks_free += s.chunks_free;
    }
    return r;
}

bool LockedPool::AddArena(size_t size, size_t align) {
    // The first arena fits inside the lockable limit so that at least the
    // earliest secrets are locked; later ones are full size regardless.
    if (m_arenas.empty()) {
        const size_t limit = m_allocator->LockableLimit();
        // A limit of 0 is ignored, as an arena of no bytes could serve nothing.
        if (limit > 0 && limit < size) size = limit;
    }
    bool locked = false;
    void* addr = m_allocator->AllocatePages(size, locked);
    if (!addr) return false;
    if (locked) {
        m_locked_bytes += size;
    } else if (m_locking_failed && !m_locking_failed()) {
        // The callback refused unlocked memory, so the pages go back before an arena owns them.
        // Without a callback, unlocked pages are kept.
        m_allocator->ReleasePages(addr, size);
        return false;
    }
    // Built in place, because the arena's destructor releases the pages and a temporary copy would
    // take them away at once.
    m_arenas.emplace_back(m_allocator.get(), addr, size, align);
    return true;
}

// ---------------------------------------------------------------------------

namespace {
bool WarnUnlockedOnce() {
    // Called under the pool's mutex; the flag needs no lock of its own.
    static bool warned = false;
    if (!warned) {
        warned = true;
        LogPrintf(
            "Warning: secure memory could not be locked into physical memory (check the "
            "locked-memory limit, ulimit -l); secrets may be written to swap\n");
    }
    // True tells AddArena to carry on with the unlocked pages.
    return true;
}
}  // namespace

LockedPool& GetSecureMemoryPool() {
    // A function-local static is built once even under concurrent first calls
    // and destroyed at exit, which wipes and unlocks every arena.
    static LockedPool pool(std::make_unique<PosixLockedPageAllocator>(), WarnUnlockedOnce);
    return pool;
}
