// The block map: every block-index entry the node knows, by block hash.
//
// A node knows millions of headers, and loading them at start-up inserts
// one entry per stored record. A node-based hash table pays a heap
// allocation per entry and, per insert, a chain of dependent cache misses
// through nodes scattered over the heap. Here the entries lie in large
// chunks in the order they were made, and the lookup table is an
// open-addressed array of small slots (entry number and 32 bits of the
// hash), so an insert touches one slot, which a caller with keys in hand can
// ask for ahead (Prefetch), and the end of the current chunk.
//
// Ownership: the map owns its entries. An entry's address, and the key it
// is stored under (CBlockIndex::phashBlock points there), stay valid until
// clear() or the map's destruction: entries are never moved, and there is
// no erase (an entry stays known until the whole index is dropped).
//
// Iteration visits the entries in the order they were made; iterators stay
// valid while entries are added (an iterator taken at end() then reaches
// the new ones).
//
// Thread safety: none. The block map is used under the main lock.
//
// Errors: allocation failures throw std::bad_alloc; nothing else fails.
#ifndef TARNVALE_BLOCK_MAP_H
#define TARNVALE_BLOCK_MAP_H

#include <chain.h>
#include <uint256.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

// Eight bytes of the block hash under a random salt. Block hashes are
// already uniform, and a peer cannot aim one at a slot without redoing the
// proof of work for every try, so a keyed hash would buy nothing here
// while the index's lookups pay for it at every load.
class BlockHashHasher {
public:
    BlockHashHasher();
    size_t operator()(const uint256& hash) const noexcept;

private:
    uint64_t m_salt;
};

class BlockMap {
public:
    using key_type = uint256;
    using mapped_type = CBlockIndex;
    using value_type = std::pair<const uint256, CBlockIndex>;
    using size_type = size_t;

    template <bool CONST>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = BlockMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<CONST, const value_type*, value_type*>;
        using reference = std::conditional_t<CONST, const value_type&, value_type&>;
        using Map = std::conditional_t<CONST, const BlockMap, BlockMap>;

        Iterator() = default;
        Iterator(Map* map, size_t at) : m_map(map), m_at(at) {}
        // A mutable iterator converts to a const one.
        template <bool OTHER, typename = std::enable_if_t<CONST && !OTHER>>
        Iterator(const Iterator<OTHER>& other) : m_map(other.m_map), m_at(other.m_at) {}

        reference operator*() const { return *m_map->Node(m_at); }
        pointer operator->() const { return m_map->Node(m_at); }
        Iterator& operator++() {
            ++m_at;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++m_at;
            return before;
        }
        // Iterators of one map compare by position; end() of a map is the
        // position one past its last entry at the time of comparison.
        friend bool operator==(const Iterator& a, const Iterator& b) {
            return a.Position() == b.Position();
        }

    private:
        friend class BlockMap;
        template <bool>
        friend class Iterator;
        size_t Position() const { return m_at == END ? m_map->m_size : m_at; }

        Map* m_map{nullptr};
        size_t m_at{0};
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    BlockMap() = default;
    ~BlockMap();
    BlockMap(const BlockMap&) = delete;
    BlockMap& operator=(const BlockMap&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, END); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, END); }

    iterator find(const uint256& hash) { return iterator(this, FindPosition(hash)); }
    const_iterator find(const uint256& hash) const {
        return const_iterator(this, FindPosition(hash));
    }
    size_t count(const uint256& hash) const { return FindPosition(hash) == END ? 0 : 1; }

    // The entry of `hash`, made from `args` (CBlockIndex's constructor
    // arguments) when the hash is new: (its position, true); a known hash
    // keeps its entry untouched: (its position, false).
    template <typename... Args>
    std::pair<iterator, bool> try_emplace(const uint256& hash, Args&&... args) {
        if (m_slots == nullptr) Rehash(1);
        const uint64_t code = m_hasher(hash);
        size_t slot = FindSlot(hash, code);
        if (m_slots[slot] != EMPTY) return {iterator(this, EntryOf(m_slots[slot])), false};
        if (NeedsGrowth(m_size + 1)) {
            Rehash(m_size + 1);
            slot = FindSlot(hash, code);
        }
        new (NewNode()) value_type(std::piecewise_construct, std::forward_as_tuple(hash),
                                   std::forward_as_tuple(std::forward<Args>(args)...));
        m_slots[slot] = MakeSlot(m_size, code);
        return {iterator(this, m_size++), true};
    }

    // Room for `count` entries: a table that needs no rehash, and the
    // entries' storage mapped (not yet backed by memory: see Storage()).
    void reserve(size_t count);
    // The entries' storage mapped so far, in chunks of STORAGE_CHUNK_BYTES;
    // valid until clear(). For a thread that has the system back it ahead
    // of the entries (PopulateMemory); nothing else may touch it.
    std::vector<void*> Storage() const;
    static constexpr size_t STORAGE_CHUNK_BYTES = size_t{2} << 20;
    // Drops every entry and gives the memory back.
    void clear();
    // How many times clear() has run: a reader that keeps entry positions
    // or addresses between calls knows by it that they are gone.
    uint64_t Clears() const { return m_clears; }

    // Asks for the table slot where `hash` is looked up first: a caller that
    // knows the next keys lets their cache misses overlap.
    void Prefetch(const uint256& hash) const {
        if (m_slots != nullptr) __builtin_prefetch(&m_slots[m_hasher(hash) & m_mask]);
    }

private:
    // Entry numbers index chunks of a power-of-two count of entries, each
    // chunk at most a huge page.
    static constexpr size_t CHUNK_BYTES = STORAGE_CHUNK_BYTES;
    static constexpr size_t PER_CHUNK =
        std::bit_floor(std::max<size_t>(1, CHUNK_BYTES / sizeof(value_type)));
    static constexpr size_t CHUNK_SHIFT = std::countr_zero(PER_CHUNK);
    static constexpr size_t END = ~size_t{0};
    // A slot: the entry number in the low half, the hash's low 32 bits in
    // the high half (which also place it, so the table regrows without
    // touching an entry). The entry number is at most 2^32 - 2.
    static constexpr uint64_t EMPTY = ~uint64_t{0};
    static constexpr uint64_t MakeSlot(size_t entry, uint64_t code) {
        return (code << 32) | static_cast<uint32_t>(entry);
    }
    static constexpr size_t EntryOf(uint64_t slot) { return static_cast<uint32_t>(slot); }
    static constexpr uint32_t CodeOf(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }

    value_type* Node(size_t at) const {
        return m_chunks[at >> CHUNK_SHIFT] + (at & (PER_CHUNK - 1));
    }
    // Storage for entry number m_size.
    value_type* NewNode();
    // Where `hash` is or would go: a slot holding it, else the empty slot
    // that ends its probe. The table is never full.
    size_t FindSlot(const uint256& hash, uint64_t code) const {
        const uint32_t low = static_cast<uint32_t>(code);
        for (size_t slot = code & m_mask;; slot = (slot + 1) & m_mask) {
            const uint64_t held = m_slots[slot];
            if (held == EMPTY) return slot;
            if (CodeOf(held) == low && Node(EntryOf(held))->first == hash) return slot;
        }
    }
    size_t FindPosition(const uint256& hash) const {
        if (m_size == 0) return END;
        const uint64_t held = m_slots[FindSlot(hash, m_hasher(hash))];
        return held == EMPTY ? END : EntryOf(held);
    }
    // At most three quarters of the slots in use.
    bool NeedsGrowth(size_t count) const { return count * 4 > m_slot_count * 3; }
    // A table of at least the smallest power of two over `count` * 4 / 3
    // slots, holding every entry.
    void Rehash(size_t count);

    BlockHashHasher m_hasher;
    // m_slot_count (a power of two, or 0) slots in one mapping.
    uint64_t* m_slots{nullptr};
    size_t m_slot_count{0};
    size_t m_mask{0};
    std::vector<value_type*> m_chunks;
    size_t m_size{0};
    uint64_t m_clears{0};
};

#endif  // TARNVALE_BLOCK_MAP_H
