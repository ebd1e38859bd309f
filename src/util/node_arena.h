// Pooled storage for the nodes of large node-based containers.
//
// The block map holds an entry for every header the node knows (millions),
// and the candidate set a node for each candidate tip; allocated one by one,
// their nodes are scattered over the heap, each load of the block index
// pays a malloc per entry and a page fault per few entries, and every walk
// over the entries misses the translation cache at nearly every step.
// NodeArena hands out fixed-size slots from large chunks (huge pages where
// the kernel grants them), keeps freed slots for reuse and returns the
// chunks to the system once every slot is free again.
//
// Ownership: a NodeArena owns its chunks; a slot stays valid until it is
// deallocated, whatever is allocated after it (chunks never move). The
// containers own their arena through ArenaAllocator, which shares it among
// the container's rebound allocators and copies.
//
// Thread safety: none. An arena serves one container, under that
// container's lock.
//
// Errors: allocation failures throw std::bad_alloc, as operator new does.
#ifndef TARNVALE_UTIL_NODE_ARENA_H
#define TARNVALE_UTIL_NODE_ARENA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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

class NodeArena {
public:
    // Slots are handed out for requests of at most this size and alignment;
    // larger ones are not asked for (ArenaAllocator sends them elsewhere).
    static constexpr size_t MAX_SLOT = 1024;
    static constexpr size_t SLOT_ALIGN = 16;
    // One huge page: the unit the kernel can back with a single mapping.
    static constexpr size_t DEFAULT_CHUNK_BYTES = size_t{2} << 20;

    // `chunk_bytes` is rounded up to a multiple of the system page size.
    explicit NodeArena(size_t chunk_bytes = DEFAULT_CHUNK_BYTES);
    ~NodeArena();
    NodeArena(const NodeArena&) = delete;
    NodeArena& operator=(const NodeArena&) = delete;

    // A slot of at least `size` bytes (1..MAX_SLOT), aligned to SLOT_ALIGN:
    // a freed slot of the same rounded size when there is one, else the next
    // one of the current chunk. Slots handed out one after the other lie one
    // after the other in memory, within a chunk.
    void* Allocate(size_t size);
    // Returns a slot from Allocate(size) with the same `size`. When it was
    // the last one in use, every chunk but the first goes back to the system
    // (a container that empties and fills again does not map and unmap a
    // chunk each time).
    void Deallocate(void* slot, size_t size) noexcept;

    size_t SlotsInUse() const { return m_in_use; }
    size_t ChunkCount() const { return m_chunks.size(); }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    struct FreeList {
        size_t size;
        FreeSlot* head;
    };

    static size_t Rounded(size_t size) { return (size + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1); }
    FreeList& ListFor(size_t rounded);
    void ReleaseAll(bool keep_first) noexcept;

    size_t m_chunk_bytes;
    std::vector<std::pair<void*, size_t>> m_chunks;  // base and length of each mapping, in order
    unsigned char* m_next{nullptr};
    unsigned char* m_end{nullptr};
    // One list per slot size met; a container uses one or two sizes.
    std::vector<FreeList> m_free;
    size_t m_in_use{0};
};

// A standard allocator over a shared NodeArena: single objects of small
// types come from the arena, arrays (a hash table's buckets) and large
// types from operator new. A default-constructed allocator makes an arena of
// its own; copies and rebinds share it and compare equal. Moving an
// allocator copies it, so a moved-from container still has a usable one; a
// container copied from another gets an arena of its own (the copy may be
// used under another lock).
template <typename T>
class ArenaAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    ArenaAllocator() : m_arena(std::make_shared<NodeArena>()) {}
    explicit ArenaAllocator(std::shared_ptr<NodeArena> arena) : m_arena(std::move(arena)) {}
    ArenaAllocator(const ArenaAllocator&) noexcept = default;
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : m_arena(other.Arena()) {}
    ArenaAllocator& operator=(const ArenaAllocator&) noexcept = default;

    T* allocate(size_t n) {
        if (FromArena(n)) return static_cast<T*>(m_arena->Allocate(sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (FromArena(n)) {
            m_arena->Deallocate(p, sizeof(T));
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    ArenaAllocator select_on_container_copy_construction() const { return ArenaAllocator(); }

    const std::shared_ptr<NodeArena>& Arena() const { return m_arena; }

    template <typename U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return m_arena == other.Arena();
    }

private:
    static constexpr bool FromArena(size_t n) {
        return n == 1 && sizeof(T) <= NodeArena::MAX_SLOT && alignof(T) <= NodeArena::SLOT_ALIGN;
    }

    std::shared_ptr<NodeArena> m_arena;
};

#endif  // TARNVALE_UTIL_NODE_ARENA_H
