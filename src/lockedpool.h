// Memory for secrets: wiping that the optimiser cannot drop, and a pool of
// small blocks carved from page-aligned regions locked into physical memory
// (kept out of swap and out of core dumps).
//
// Thread safety: CleanseMemory, CleanseAndFree, FreeWiped and ReallocWiped
// need no lock. LockedPool serialises Allocate, Release and GetStats on its
// own mutex; Arena and the page allocators have no lock and are only reached
// under the pool's.
//
// Errors: allocation failure is a null result. Releasing an address that was
// not handed out throws std::runtime_error and changes nothing.

#ifndef TARNVALE_LOCKEDPOOL_H
#define TARNVALE_LOCKEDPOOL_H

#include <logging.h>
#include <sync.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// Writes `len` zero bytes from `ptr`. Never inlined into callers, and the
// fill is kept even when the buffer is dead afterwards.
void CleanseMemory(void* ptr, size_t len);

// CleanseMemory over the buffer, then free() it. For wiped buffers that do
// not live in locked memory; `ptr` must come from malloc (null is accepted).
void CleanseAndFree(void* ptr, size_t len);

// free() and realloc() for libraries that let a program set their allocator
// and keep secrets in what they allocate: every byte of a block given back
// is wiped first. Sizes come from the allocator (malloc_usable_size), so a
// block from plain malloc, taken before these were installed, and a block
// the library hands out to be freed with plain free() are both right.
// FreeWiped accepts null. ReallocWiped keeps the block when it is large
// enough, else moves it and wipes the old one; the bytes past the old block
// (all of them, from null) are zero; on failure null, with the old block
// untouched.
void FreeWiped(void* block);
void* ReallocWiped(void* block, size_t size);

// Source of whole pages that are locked into physical memory where possible.
class LockedPageAllocator {
public:
    virtual ~LockedPageAllocator() = default;
    // Returns a new page-aligned read-write region of at least `len` bytes,
    // or null. Sets `locked` to whether the region could be locked; leaves it
    // untouched when nothing was allocated.
    virtual void* AllocatePages(size_t len, bool& locked) = 0;
    // Wipes, unlocks and gives back a region from AllocatePages (same `len`).
    virtual void ReleasePages(void* addr, size_t len) = 0;
    // The most bytes the process may lock: 0 when nothing can be locked,
    // SIZE_MAX when no limit is known.
    virtual size_t LockableLimit() = 0;
};

// mmap/mlock page allocator; regions are also excluded from core dumps.
class PosixLockedPageAllocator : public LockedPageAllocator {
public:
    PosixLockedPageAllocator();
    void* AllocatePages(size_t len, bool& locked) override;
    void ReleasePages(void* addr, size_t len) override;
    size_t LockableLimit() override;

private:
    size_t m_page_size;
};

// Best-fit allocator over one contiguous region it does not own. Chunks are
// cut from the end of the smallest free chunk that fits; released chunks are
// merged with free neighbours, so no two free chunks are ever adjacent.
class Arena {
public:
    // `alignment` must be a power of two. The whole region starts free.
    Arena(void* base, size_t size, size_t alignment);
    virtual ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    struct Stats {
        uint64_t used;
        uint64_t free;
        uint64_t total;
        uint64_t chunks_used;
        uint64_t chunks_free;
    };

    // Returns a chunk of at least `size` bytes (rounded up to the alignment),
    // or null when no free chunk fits or `size` is 0.
    void* Allocate(size_t size);
    // Gives a chunk back; null does nothing.
    // Throws: std::runtime_error("Arena: invalid or double free") for an
    // address that is not the start of a used chunk (nothing changes).
    void Release(void* ptr);
    Stats GetStats() const;
    // Whether `ptr` lies inside the region.
    bool AddressInArena(void* ptr) const { return ptr >= m_base && ptr < m_end; }

private:
    using SizeToChunk = std::multimap<size_t, char*>;
    SizeToChunk m_size_to_free_chunk;
    std::unordered_map<char*, SizeToChunk::iterator> m_free_chunk_starts;
    std::unordered_map<char*, SizeToChunk::iterator> m_free_chunk_ends;
    std::unordered_map<char*, size_t> m_used_chunks;
    char* m_base;
    char* m_end;
    size_t m_alignment;
};

// Pool of locked memory: a list of arenas, each one region from the page
// allocator, with a new arena added when every arena is full. Arenas are
// never removed while the pool lives.
class LockedPool {
public:
    static constexpr size_t ARENA_SIZE = 256 * 1024;
    static constexpr size_t ARENA_ALIGN = 16;

    // Called when a new region could not be locked: return true to use it
    // unlocked anyway, false to give it back and fail the allocation.
    using LockingFailedFn = bool (*)();

    struct Stats {
        uint64_t used;
        uint64_t free;
        uint64_t total;
        uint64_t locked;
        uint64_t chunks_used;
        uint64_t chunks_free;
    };

    // Takes ownership of `allocator`. `locking_failed` may be null (then
    // unlocked regions are used without asking).
    explicit LockedPool(std::unique_ptr<LockedPageAllocator> allocator,
                        LockingFailedFn locking_failed = nullptr);
    ~LockedPool();
    LockedPool(const LockedPool&) = delete;
    LockedPool& operator=(const LockedPool&) = delete;

    // Returns at least `size` bytes, or null when `size` is 0, larger than
    // ARENA_SIZE, or no region can be had.
    void* Allocate(size_t size) REQUIRES(!m_mutex);
    // Gives back a block from Allocate; null does nothing.
    // Throws: std::runtime_error for an address outside every arena
    // ("LockedPool: invalid address not pointing to any arena") or one that
    // is not a live block ("Arena: invalid or double free").
    void Release(void* ptr) REQUIRES(!m_mutex);
    Stats GetStats() const REQUIRES(!m_mutex);

private:
    class LockedPageArena : public Arena {
    public:
        LockedPageArena(LockedPageAllocator* allocator, void* base, size_t size, size_t align);
        ~LockedPageArena() override;

    private:
        void* m_region;
        size_t m_size;
        LockedPageAllocator* m_allocator;
    };

    bool AddArena(size_t size, size_t align) REQUIRES(m_mutex);

    // The locking-failed callback runs (and may log) under it.
    mutable Mutex m_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    const std::unique_ptr<LockedPageAllocator> m_allocator PT_GUARDED_BY(m_mutex);
    std::list<LockedPageArena> m_arenas GUARDED_BY(m_mutex);
    const LockingFailedFn m_locking_failed;
    size_t m_locked_bytes GUARDED_BY(m_mutex){0};
};

// The process-wide pool, created on first use (thread-safe). When its pages
// cannot be locked it keeps working with unlocked memory and says so once in
// the debug log.
LockedPool& GetSecureMemoryPool();

// Allocator for containers that hold secrets: storage comes from the secure
// pool and is wiped before it goes back. Throws std::bad_alloc when the pool
// cannot serve a request (including one larger than an arena).
template <typename T>
struct SecureAllocator {
    using value_type = T;

    SecureAllocator() noexcept = default;
    template <typename U>
    SecureAllocator(const SecureAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = GetSecureMemoryPool().Allocate(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (!p) return;
        CleanseMemory(p, n * sizeof(T));
        GetSecureMemoryPool().Release(p);
    }

    template <typename U>
    bool operator==(const SecureAllocator<U>&) const noexcept {
        return true;
    }
};

// Text that holds a secret (a key written out as text): its storage obeys
// SecureAllocator, so every buffer it ever had is wiped when let go.
using SecureText = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;
// Bytes that hold a secret: locked memory, wiped when freed.
using SecureBytes = std::vector<unsigned char, SecureAllocator<unsigned char>>;

#endif  // TARNVALE_LOCKEDPOOL_H
