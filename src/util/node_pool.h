// Pooled storage for the nodes of one large node-based container.
//
// The candidate set takes a node for nearly every entry while the block
// index loads (a million and more), and gives nearly all of them back when
// it is trimmed to the tip. Taken from the heap one by one, each node costs
// a trip through malloc, and the nodes the tree's rebalancing reads next to
// each other lie wherever the heap had room. NodePool hands out slots of one
// size from large chunks, one after the other, and reuses freed slots; a
// chunk goes back to the system as soon as none of its slots is in use, so
// a container that shrinks gives its memory back (but for the chunk it is
// filling).
//
// Ownership: a NodePool owns its chunks; a slot stays valid until it is
// deallocated (chunks never move). NodePoolAllocator only names a pool: the
// owner of the container (or of the containers given the same allocator,
// such as the coins caches stacked on the chainstate's) keeps the pool and
// destroys it after every container over it.
//
// Thread safety: none. A pool serves one container, under that container's
// lock.
//
// Errors: allocation failures throw std::bad_alloc, as operator new does.
#ifndef TARNVALE_UTIL_NODE_POOL_H
#define TARNVALE_UTIL_NODE_POOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class NodePool {
public:
    // A chunk: one huge page, and aligned to its size, so that a slot's
    // chunk is found from its address.
    static constexpr size_t CHUNK_BYTES = size_t{2} << 20;
    // Slots are for objects of at most this size and alignment.
    static constexpr size_t MAX_SLOT = 256;
    static constexpr size_t MAX_ALIGN = 16;

    NodePool() = default;
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // Whether objects of `size` bytes and alignment `align` have slots here.
    // The first size asked for that fits becomes the pool's slot size; every
    // other size is refused from then on (the caller takes it elsewhere).
    bool Serves(size_t size, size_t align) noexcept {
        if (m_slot == size) return true;
        if (m_slot != 0 || size == 0 || size > MAX_SLOT || align > MAX_ALIGN) return false;
        m_slot = size;
        return true;
    }

    // A slot of the pool's slot size (Serves returned true before): a freed
    // one of the chunk being filled, else the next one of that chunk, else
    // one of another chunk with freed slots, else the first of a new chunk.
    void* Allocate() {
        Chunk* chunk = m_filling;
        if (chunk != nullptr) {
            if (chunk->next_unused + m_slot <= chunk->end) {
                void* slot = chunk->next_unused;
                chunk->next_unused += m_slot;
                ++chunk->in_use;
                return slot;
            }
            if (chunk->free != nullptr) return Take(*chunk);
        }
        return AllocateSlow();
    }

    // Returns a slot from Allocate. A chunk left with no slot in use goes
    // back to the system, unless it is the one being filled.
    void Deallocate(void* slot) noexcept {
        Chunk& chunk = ChunkOf(slot);
        auto* freed = static_cast<FreeSlot*>(slot);
        freed->next = chunk.free;
        const bool had_free = chunk.free != nullptr;
        chunk.free = freed;
        --chunk.in_use;
        if (&chunk == m_filling) {
            // Emptied, it fills again from its start, in address order.
            if (chunk.in_use == 0) Reset(chunk);
        } else if (chunk.in_use == 0) {
            if (had_free) Unlink(chunk);
            Release(chunk);
        } else if (!had_free) {
            Link(chunk);
        }
    }

    // Maps the chunks that the next `slots` allocations need beyond the
    // slots free now, held for them, and returns their memory (for the
    // caller to have it backed ahead, as it is fresh). Requires the slot
    // size to be set (Serves returned true). Nothing is mapped for a pool
    // that has room already. Throws std::bad_alloc (the chunks mapped before
    // stay held).
    std::vector<std::pair<void*, size_t>> Reserve(size_t slots);
    // Gives back the held chunks that no allocation has reached.
    void ReleaseReserve() noexcept;

    size_t ChunkCount() const { return m_chunks; }
    // 0 until the first size is served.
    size_t SlotSize() const { return m_slot; }

private:
    struct FreeSlot {
        FreeSlot* next;
    };
    // Lies at the start of its chunk; the slots follow.
    struct Chunk {
        unsigned char* next_unused;
        unsigned char* end;
        FreeSlot* free;
        size_t in_use;
        // The chunks other than the one being filled that have freed slots.
        Chunk* prev_partial;
        Chunk* next_partial;
    };
    static_assert(sizeof(Chunk) % MAX_ALIGN == 0);

    static Chunk& ChunkOf(void* slot) {
        return *reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(slot) & ~(CHUNK_BYTES - 1));
    }

    void* Take(Chunk& chunk) noexcept {
        FreeSlot* slot = chunk.free;
        chunk.free = slot->next;
        ++chunk.in_use;
        return slot;
    }
    void* AllocateSlow();
    Chunk& MapChunk();
    static void Reset(Chunk& chunk) noexcept;
    void Link(Chunk& chunk) noexcept;
    void Unlink(Chunk& chunk) noexcept;
    void Release(Chunk& chunk) noexcept;

    size_t m_slot{0};
    Chunk* m_filling{nullptr};
    Chunk* m_partial{nullptr};
    // Mapped by Reserve, none of their slots handed out yet; the next to
    // fill last.
    std::vector<Chunk*> m_reserved;
    size_t m_chunks{0};
};

// A standard allocator over a NodePool that someone else owns, or over
// none: single objects of the first small type allocated (a tree's or a hash
// map's node) come from the pool, everything else (and everything, without a
// pool) from operator new. A default-constructed allocator has no pool;
// copies and rebinds share the pool. Two allocators compare equal when they
// share a pool (or have none): only then can nodes move between two
// containers as they are. Moving an allocator copies it, so a moved-from
// container still has a usable one; a container copied from one with a pool
// takes the heap (the copy may be used under another lock, and outlive the
// pool).
template <typename T>
class NodePoolAllocator {
public:
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    NodePoolAllocator() noexcept = default;
    explicit NodePoolAllocator(NodePool* pool) noexcept : m_pool(pool) {}
    template <typename U>
    NodePoolAllocator(const NodePoolAllocator<U>& other) noexcept : m_pool(other.Pool()) {}

    T* allocate(size_t n) {
        if (n == 1 && m_pool && m_pool->Serves(sizeof(T), alignof(T))) {
            return static_cast<T*>(m_pool->Allocate());
        }
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, size_t n) noexcept {
        if (n == 1 && m_pool && m_pool->Serves(sizeof(T), alignof(T))) {
            m_pool->Deallocate(p);
        } else {
            std::allocator<T>().deallocate(p, n);
        }
    }

    // A copied container takes the heap: a pool of its own would have no
    // owner, and sharing the original's would outlive it unseen.
    NodePoolAllocator select_on_container_copy_construction() const { return NodePoolAllocator(); }

    // Null without a pool.
    NodePool* Pool() const noexcept { return m_pool; }

    template <typename U>
    bool operator==(const NodePoolAllocator<U>& other) const noexcept {
        return m_pool == other.Pool();
    }

private:
    NodePool* m_pool{nullptr};
};

// The standard library in use keeps a copy of the allocator in each node
// handle and, when the handle's node is inserted into a container, forgets
// that copy without destroying it. An allocator that owned its pool would
// then keep it alive for ever (one reference per node moved, counted in an
// int that a long sync can overflow). So the allocator owns nothing and this
// must hold.
static_assert(std::is_trivially_destructible_v<NodePoolAllocator<int>> &&
              std::is_trivially_copyable_v<NodePoolAllocator<int>>);

#endif  // TARNVALE_UTIL_NODE_POOL_H
