// The node arena and its allocator: slots stay valid while more chunks are
// taken, freed slots are reused, an arena that empties gives its chunks
// back, and containers over the allocator behave as over the standard one.
#include <gtest/gtest.h>
#include <util/node_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <vector>

namespace {

TEST(NodeArena, SlotsStayValidAcrossChunks) {
    // A small chunk, so that the test spans many of them.
    NodeArena arena(4096);
    constexpr size_t SLOTS = 5000;
    std::vector<uint64_t*> slots;
    for (size_t i = 0; i < SLOTS; ++i) {
        auto* slot = static_cast<uint64_t*>(arena.Allocate(40));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(slot) % NodeArena::SLOT_ALIGN, 0u);
        for (size_t word = 0; word < 5; ++word) slot[word] = i * 5 + word;
        slots.push_back(slot);
    }
    EXPECT_GT(arena.ChunkCount(), 1u);
    EXPECT_EQ(arena.SlotsInUse(), SLOTS);
    for (size_t i = 0; i < SLOTS; ++i) {
        for (size_t word = 0; word < 5; ++word) ASSERT_EQ(slots[i][word], i * 5 + word);
    }
    // Within a chunk, slots follow each other.
    EXPECT_EQ(
        reinterpret_cast<unsigned char*>(slots[1]) - reinterpret_cast<unsigned char*>(slots[0]),
        48);
}

TEST(NodeArena, FreedSlotsAreReusedBySize) {
    NodeArena arena;
    void* small = arena.Allocate(24);
    void* large = arena.Allocate(200);
    arena.Deallocate(small, 24);
    // Another size does not take the freed slot; the same rounded size does.
    void* other = arena.Allocate(200);
    EXPECT_NE(other, small);
    EXPECT_EQ(arena.Allocate(32), small);
    EXPECT_EQ(arena.SlotsInUse(), 3u);
    arena.Deallocate(large, 200);
    arena.Deallocate(other, 200);
    EXPECT_EQ(arena.Allocate(200), other);
}

TEST(NodeArena, EmptiedArenaKeepsOneChunk) {
    NodeArena arena(4096);
    std::vector<void*> slots;
    for (int i = 0; i < 1000; ++i) slots.push_back(arena.Allocate(64));
    ASSERT_GT(arena.ChunkCount(), 1u);
    for (void* slot : slots) arena.Deallocate(slot, 64);
    EXPECT_EQ(arena.SlotsInUse(), 0u);
    EXPECT_EQ(arena.ChunkCount(), 1u);
    // Starts again at the kept chunk's beginning.
    EXPECT_EQ(arena.Allocate(64), slots.front());
}

TEST(NodeArena, OversizedRequestThrows) {
    NodeArena arena;
    EXPECT_THROW(arena.Allocate(NodeArena::MAX_SLOT + 1), std::bad_alloc);
    EXPECT_EQ(arena.SlotsInUse(), 0u);
}

TEST(NodeArena, HugeAlignedChunks) {
    // A chunk of a huge page or more starts on a huge-page boundary, so
    // that the kernel can back it with one mapping.
    constexpr size_t HUGE = size_t{2} << 20;
    for (const size_t bytes : {HUGE, 3 * HUGE + 5}) {
        SCOPED_TRACE(bytes);
        auto* chunk = static_cast<unsigned char*>(AllocateChunk(bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % HUGE, 0u);
        // Zeroed and writable to the last byte.
        EXPECT_EQ(chunk[0], 0);
        EXPECT_EQ(chunk[bytes - 1], 0);
        std::memset(chunk, 0xab, bytes);
        FreeChunk(chunk, bytes);
    }
}

// Backing memory ahead never changes what it holds, also for a range that
// starts and ends inside pages.
TEST(NodeArena, PopulatingKeepsContents) {
    constexpr size_t BYTES = size_t{4} << 20;
    auto* chunk = static_cast<unsigned char*>(AllocateChunk(BYTES));
    for (size_t at = 0; at < BYTES / 2; ++at) chunk[at] = static_cast<unsigned char>(at * 7);
    PopulateMemory(chunk + 100, BYTES - 200);
    PopulateMemory(chunk, BYTES);
    for (size_t at = 0; at < BYTES / 2; ++at) {
        ASSERT_EQ(chunk[at], static_cast<unsigned char>(at * 7));
    }
    for (size_t at = BYTES / 2; at < BYTES; ++at) ASSERT_EQ(chunk[at], 0);
    FreeChunk(chunk, BYTES);
}

TEST(ArenaAllocator, SetAgreesWithTheStandardOne) {
    std::set<int, std::less<int>, ArenaAllocator<int>> pooled;
    std::set<int> plain;
    uint32_t state = 1;
    for (int i = 0; i < 50000; ++i) {
        state = state * 1103515245 + 12345;
        const int value = static_cast<int>(state >> 16) % 20000;
        if (state & 1) {
            EXPECT_EQ(pooled.insert(value).second, plain.insert(value).second);
        } else {
            EXPECT_EQ(pooled.erase(value), plain.erase(value));
        }
    }
    EXPECT_TRUE(std::equal(pooled.begin(), pooled.end(), plain.begin(), plain.end()));
    EXPECT_EQ(pooled.get_allocator().Arena()->SlotsInUse(), pooled.size());
    pooled.clear();
    EXPECT_EQ(pooled.get_allocator().Arena()->SlotsInUse(), 0u);
}

TEST(ArenaAllocator, CopiesMovesAndArrays) {
    using Set = std::set<int, std::less<int>, ArenaAllocator<int>>;
    Set original{1, 2, 3};
    // A copy gets an arena of its own: it may be used under another lock.
    Set copy(original);
    EXPECT_NE(copy.get_allocator().Arena(), original.get_allocator().Arena());
    EXPECT_EQ(copy, original);
    // A moved-from set is still usable.
    Set moved(std::move(original));
    EXPECT_EQ(moved.size(), 3u);
    original.insert(9);
    EXPECT_EQ(original.count(9), 1u);
    // Arrays do not come from the arena.
    ArenaAllocator<int> allocator;
    std::vector<int, ArenaAllocator<int>> numbers(1000, 7, allocator);
    EXPECT_EQ(allocator.Arena()->SlotsInUse(), 0u);
    std::list<int, ArenaAllocator<int>> items(5, 1, allocator);
    EXPECT_EQ(allocator.Arena()->SlotsInUse(), 5u);
}

}  // namespace
