// Pooled nodes: a container over the pool holds what one over the heap
// holds, slots in use never overlap, and chunks go back once emptied.
#include <gtest/gtest.h>
#include <util/node_pool.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace {

using PooledSet = std::set<uint64_t, std::less<uint64_t>, NodePoolAllocator<uint64_t>>;

// The pool must outlive the set: declare it first.
PooledSet Over(NodePool& pool, std::initializer_list<uint64_t> values = {}) {
    return PooledSet(values, PooledSet::allocator_type(&pool));
}

// Slots handed out are aligned, lie apart, and keep what is written to them
// while others are freed and handed out again; freed ones are reused before
// a new chunk is taken.
TEST(NodePool, SlotsInUseNeverOverlap) {
    constexpr size_t SLOT = 40;
    NodePool pool;
    ASSERT_TRUE(pool.Serves(SLOT, 8));
    // Only the first size has slots.
    EXPECT_FALSE(pool.Serves(SLOT + 8, 8));
    EXPECT_FALSE(pool.Serves(NodePool::MAX_SLOT + 1, 8));

    // Enough for several chunks.
    const size_t count = 3 * NodePool::CHUNK_BYTES / SLOT;
    std::vector<unsigned char*> live;
    const auto fill = [](unsigned char* slot, size_t tag) { std::memset(slot, tag & 0xff, SLOT); };
    const auto holds = [](const unsigned char* slot, size_t tag) {
        for (size_t i = 0; i < SLOT; ++i) {
            if (slot[i] != (tag & 0xff)) return false;
        }
        return true;
    };
    std::vector<size_t> tags;
    for (size_t i = 0; i < count; ++i) {
        auto* slot = static_cast<unsigned char*>(pool.Allocate());
        ASSERT_EQ(reinterpret_cast<uintptr_t>(slot) % 8, 0u);
        fill(slot, i);
        live.push_back(slot);
        tags.push_back(i);
    }
    const size_t chunks = pool.ChunkCount();
    EXPECT_GE(chunks, 3u);

    // Every other slot freed, then as many taken again: no new chunk.
    std::mt19937_64 rng(7);
    std::vector<unsigned char*> kept;
    std::vector<size_t> kept_tags;
    for (size_t i = 0; i < live.size(); ++i) {
        if (i % 2 == 0) {
            pool.Deallocate(live[i]);
        } else {
            kept.push_back(live[i]);
            kept_tags.push_back(tags[i]);
        }
    }
    const size_t freed = live.size() - kept.size();
    for (size_t i = 0; i < freed; ++i) {
        auto* slot = static_cast<unsigned char*>(pool.Allocate());
        const size_t tag = count + rng();
        fill(slot, tag);
        kept.push_back(slot);
        kept_tags.push_back(tag);
    }
    EXPECT_EQ(pool.ChunkCount(), chunks);
    std::set<unsigned char*> distinct(kept.begin(), kept.end());
    EXPECT_EQ(distinct.size(), kept.size());
    for (size_t i = 0; i < kept.size(); ++i) ASSERT_TRUE(holds(kept[i], kept_tags[i])) << i;

    // All given back: only the chunk being filled stays.
    for (unsigned char* slot : kept) pool.Deallocate(slot);
    EXPECT_LE(pool.ChunkCount(), 1u);
}

// Reserved chunks serve the allocations that follow, in the order mapped,
// before any new chunk; those never reached go back on release.
TEST(NodePool, ReserveServesTheNextAllocations) {
    constexpr size_t SLOT = 40;
    NodePool pool;
    ASSERT_TRUE(pool.Serves(SLOT, 8));
    void* first = pool.Allocate();
    const size_t per_chunk = NodePool::CHUNK_BYTES / SLOT;
    const auto mapped = pool.Reserve(3 * per_chunk);
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(pool.ChunkCount(), 4u);
    // Room there is already is not mapped again.
    EXPECT_TRUE(pool.Reserve(per_chunk).empty());

    std::vector<void*> slots;
    for (size_t i = 0; i < 2 * per_chunk; ++i) slots.push_back(pool.Allocate());
    EXPECT_EQ(pool.ChunkCount(), 4u);
    const auto in = [](const void* slot, const std::pair<void*, size_t>& chunk) {
        const auto* base = static_cast<const unsigned char*>(chunk.first);
        const auto* at = static_cast<const unsigned char*>(slot);
        return at >= base && at < base + chunk.second;
    };
    EXPECT_TRUE(in(slots.back(), mapped[0]) || in(slots.back(), mapped[1]));
    EXPECT_FALSE(in(slots.back(), mapped[2]));

    pool.ReleaseReserve();
    EXPECT_EQ(pool.ChunkCount(), 3u);
    for (void* slot : slots) pool.Deallocate(slot);
    pool.Deallocate(first);
    EXPECT_LE(pool.ChunkCount(), 1u);
}

// A set over the pool holds exactly what a set over the heap holds, through
// inserts (hinted and not) and erases at random; emptied from its low end,
// as the candidate trim does, it gives its chunks back as it goes.
TEST(NodePool, SetMatchesHeapSetAndShrinks) {
    std::mt19937_64 rng(11);
    NodePool pool;
    PooledSet pooled = Over(pool);
    std::set<uint64_t> plain;
    for (int round = 0; round < 200000; ++round) {
        const uint64_t value = rng() % 50000;
        switch (rng() % 4) {
            case 0:
                pooled.erase(value);
                plain.erase(value);
                break;
            case 1:
                pooled.insert(pooled.end(), value);
                plain.insert(plain.end(), value);
                break;
            default:
                pooled.insert(value);
                plain.insert(value);
        }
    }
    ASSERT_TRUE(std::equal(pooled.begin(), pooled.end(), plain.begin(), plain.end()));

    pooled.clear();
    EXPECT_LE(pool.ChunkCount(), 1u);
    constexpr uint64_t MANY = 1'000'000;
    for (uint64_t value = 0; value < MANY; ++value) pooled.insert(pooled.end(), value);
    const size_t full = pool.ChunkCount();
    EXPECT_GE(full, 10u);
    size_t last = full;
    for (uint64_t value = 0; value < MANY - 10; ++value) {
        pooled.erase(pooled.begin());
        ASSERT_LE(pool.ChunkCount(), last);
        last = pool.ChunkCount();
    }
    EXPECT_LE(pool.ChunkCount(), 2u);
    EXPECT_EQ(pooled.size(), 10u);
    EXPECT_EQ(*pooled.begin(), MANY - 10);
}

// A copy takes the heap; a move and a swap take the pool along with the
// nodes, so the set left behind and the one moved to both stay usable.
TEST(NodePool, CopiesMovesAndSwaps) {
    NodePool pool_a, pool_b;
    PooledSet a = Over(pool_a, {1, 2, 3});
    PooledSet copy(a);
    EXPECT_EQ(copy.get_allocator().Pool(), nullptr);
    copy.insert(4);
    EXPECT_EQ(a.size(), 3u);

    PooledSet b = Over(pool_b, {7, 8});
    a.swap(b);
    EXPECT_EQ(b.get_allocator().Pool(), &pool_a);
    EXPECT_EQ(a.get_allocator().Pool(), &pool_b);
    EXPECT_EQ(std::vector<uint64_t>(a.begin(), a.end()), (std::vector<uint64_t>{7, 8}));
    EXPECT_EQ(std::vector<uint64_t>(b.begin(), b.end()), (std::vector<uint64_t>{1, 2, 3}));

    PooledSet moved(std::move(b));
    EXPECT_EQ(moved.get_allocator().Pool(), &pool_a);
    b.insert(5);  // the moved-from set keeps a usable pool
    EXPECT_EQ(b.size(), 1u);
    copy = moved;
    EXPECT_EQ(std::vector<uint64_t>(copy.begin(), copy.end()), (std::vector<uint64_t>{1, 2, 3}));
    a = std::move(copy);
    EXPECT_EQ(a.size(), 3u);
}

// Nodes handed from one set to another over the same pool move as they
// are, and every slot is back in the pool once both sets are empty.
TEST(NodePool, NodesMovedByHandleStayInThePool) {
    NodePool pool;
    PooledSet from = Over(pool), to = Over(pool);
    constexpr uint64_t COUNT = 20000;
    for (uint64_t value = 0; value < COUNT; ++value) from.insert(from.end(), value);
    const size_t chunks = pool.ChunkCount();
    const uint64_t* const first = &*from.begin();
    for (uint64_t value = 0; value < COUNT; ++value) {
        auto node = from.extract(value);
        ASSERT_TRUE(to.insert(std::move(node)).inserted);
    }
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(to.size(), COUNT);
    EXPECT_EQ(&*to.begin(), first);
    EXPECT_EQ(pool.ChunkCount(), chunks);
    to.clear();
    EXPECT_LE(pool.ChunkCount(), 1u);
}

// Without a pool every node comes from the heap: such a set, its copies and
// a set moved from it have none, compare equal to each other, and unequal
// to one over a pool (so nodes never move between the two as they are).
TEST(NodePool, WithoutAPoolTheHeapServes) {
    NodePool pool;  // first: `heap` holds its node after the swap
    PooledSet heap{4, 5, 6};
    EXPECT_EQ(heap.get_allocator().Pool(), nullptr);
    PooledSet copy(heap);
    EXPECT_EQ(copy.get_allocator().Pool(), nullptr);
    EXPECT_TRUE(copy.get_allocator() == heap.get_allocator());
    copy.insert(7);
    PooledSet moved(std::move(copy));
    EXPECT_EQ(moved.get_allocator().Pool(), nullptr);
    EXPECT_EQ(std::vector<uint64_t>(moved.begin(), moved.end()),
              (std::vector<uint64_t>{4, 5, 6, 7}));

    PooledSet pooled = Over(pool, {1});
    EXPECT_FALSE(pooled.get_allocator() == heap.get_allocator());
    pooled.swap(heap);
    EXPECT_EQ(heap.get_allocator().Pool()->ChunkCount(), 1u);
    EXPECT_EQ(pooled.get_allocator().Pool(), nullptr);
    EXPECT_EQ(std::vector<uint64_t>(heap.begin(), heap.end()), (std::vector<uint64_t>{1}));
}

}  // namespace
