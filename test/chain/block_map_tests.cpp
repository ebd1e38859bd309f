// The block map: entries keep their address and key through growth,
// known hashes keep their entry, keys that share their low bytes are told
// apart, iteration follows the order entries were made, clear() starts over.
#include <block_map.h>
#include <gtest/gtest.h>
#include <random.h>
#include <util/chunk_memory.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

uint256 HashOf(uint64_t low, uint64_t high) {
    uint256 hash;
    std::memcpy(hash.data(), &low, sizeof(low));
    std::memcpy(hash.data() + 24, &high, sizeof(high));
    return hash;
}

// More entries than a chunk of the map's storage holds, several times over,
// so that storage grows and the table is rebuilt many times.
constexpr uint64_t MANY = 60'000;

TEST(BlockMap, EntriesStayPutThroughGrowth) {
    BlockMap map;
    std::vector<CBlockIndex*> entries;
    std::vector<const uint256*> keys;
    for (uint64_t i = 0; i < MANY; ++i) {
        const uint256 hash = HashOf(i * 0x9e3779b97f4a7c15ULL, i);
        auto [it, inserted] = map.try_emplace(hash);
        ASSERT_TRUE(inserted);
        it->second.nHeight = static_cast<int>(i);
        it->second.phashBlock = &it->first;
        entries.push_back(&it->second);
        keys.push_back(&it->first);
    }
    ASSERT_EQ(map.size(), MANY);
    for (uint64_t i = 0; i < MANY; ++i) {
        const uint256 hash = HashOf(i * 0x9e3779b97f4a7c15ULL, i);
        const auto found = map.find(hash);
        ASSERT_NE(found, map.end());
        EXPECT_EQ(&found->second, entries[i]);
        EXPECT_EQ(&found->first, keys[i]);
        EXPECT_EQ(*entries[i]->phashBlock, hash);
        EXPECT_EQ(entries[i]->nHeight, static_cast<int>(i));
    }
    // Iteration visits every entry once, in the order they were made.
    int64_t expected = 0;
    for (const auto& [hash, entry] : map) {
        ASSERT_EQ(entry.nHeight, expected);
        ++expected;
    }
    EXPECT_EQ(expected, static_cast<int64_t>(MANY));
}

TEST(BlockMap, KnownHashKeepsItsEntry) {
    LOCK(cs_main);
    BlockMap map;
    BlockHeader header;
    header.nTime = 7;
    auto [first, inserted] = map.try_emplace(HashOf(1, 1), header);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(first->second.nTime, 7u);
    first->second.nStatus = BLOCK_HAVE_DATA;
    header.nTime = 8;
    auto [again, inserted_again] = map.try_emplace(HashOf(1, 1), header);
    EXPECT_FALSE(inserted_again);
    EXPECT_EQ(&again->second, &first->second);
    EXPECT_EQ(again->second.nTime, 7u);
    EXPECT_EQ(again->second.nStatus, static_cast<uint32_t>(BLOCK_HAVE_DATA));
    EXPECT_EQ(map.size(), 1u);
}

// Keys whose first eight bytes agree land on one slot with one check code:
// only the whole key tells them apart.
TEST(BlockMap, KeysSharingTheirLowBytesAreDistinct) {
    const struct {
        const char* name;
        uint64_t low;
        std::vector<uint64_t> highs;
    } cases[] = {
        {"two", 5, {1, 2}},
        {"many on one slot", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"with the zero key", 0, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockMap map;
        for (size_t i = 0; i < c.highs.size(); ++i) {
            auto [it, inserted] = map.try_emplace(HashOf(c.low, c.highs[i]));
            ASSERT_TRUE(inserted);
            it->second.nHeight = static_cast<int>(i);
        }
        for (size_t i = 0; i < c.highs.size(); ++i) {
            const auto found = map.find(HashOf(c.low, c.highs[i]));
            ASSERT_NE(found, map.end());
            EXPECT_EQ(found->second.nHeight, static_cast<int>(i));
        }
        EXPECT_EQ(map.count(HashOf(c.low, 999)), 0u);
        EXPECT_EQ(map.find(HashOf(c.low, 999)), map.end());
    }
}

TEST(BlockMap, ReserveAndClear) {
    BlockMap map;
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(HashOf(1, 2)), map.end());
    EXPECT_EQ(map.begin(), map.end());
    map.Prefetch(HashOf(1, 2));  // nothing to ask for yet
    map.reserve(MANY);
    EXPECT_TRUE(map.empty());
    for (uint64_t i = 0; i < 1000; ++i) map.try_emplace(HashOf(i, 0));
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.count(HashOf(3, 0)), 0u);
    EXPECT_EQ(map.begin(), map.end());
    // Usable again after clear().
    auto [it, inserted] = map.try_emplace(HashOf(3, 0));
    EXPECT_TRUE(inserted);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.find(HashOf(3, 0)), it);
}

// The storage reserve() maps can be backed from another thread while
// entries go in: the entries come out as they went in.
TEST(BlockMap, StorageBackedBesideInserts) {
    BlockMap map;
    map.reserve(MANY);
    const std::vector<void*> storage = map.Storage();
    ASSERT_GE(storage.size() * BlockMap::STORAGE_CHUNK_BYTES, MANY * sizeof(BlockMap::value_type));
    std::thread populate([&storage] {
        for (void* chunk : storage) PopulateMemory(chunk, BlockMap::STORAGE_CHUNK_BYTES);
    });
    for (uint64_t i = 0; i < MANY; ++i) {
        map.try_emplace(HashOf(i, i)).first->second.nHeight = static_cast<int>(i);
    }
    populate.join();
    // Reserved storage was used, not mapped again.
    EXPECT_EQ(map.Storage(), storage);
    for (uint64_t i = 0; i < MANY; ++i) {
        const auto found = map.find(HashOf(i, i));
        ASSERT_NE(found, map.end());
        ASSERT_EQ(found->second.nHeight, static_cast<int>(i));
    }
}

// An iterator taken at end() reaches entries made after it, as the loop
// over a growing map expects.
TEST(BlockMap, EndFollowsNewEntries) {
    BlockMap map;
    map.try_emplace(HashOf(1, 0));
    BlockMap::iterator it = map.begin();
    ++it;
    EXPECT_EQ(it, map.end());
    map.try_emplace(HashOf(2, 0));
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->first, HashOf(2, 0));
    const BlockMap& view = map;
    BlockMap::const_iterator constant = it;
    EXPECT_EQ(constant, view.find(HashOf(2, 0)));
}

// Against a reference, with random keys: what find and try_emplace report
// agrees with a plain set of the keys inserted.
TEST(BlockMap, AgreesWithAReference) {
    FastRng rng(/*deterministic=*/true);
    BlockMap map;
    std::vector<uint256> inserted;
    for (int round = 0; round < 20000; ++round) {
        // Mostly new keys, now and then one already known.
        const bool known = !inserted.empty() && rng.NextBelow(4) == 0;
        const uint256 hash =
            known ? inserted[rng.NextBelow(inserted.size())] : HashOf(rng.NextU64(), rng.NextU64());
        auto [it, fresh] = map.try_emplace(hash);
        EXPECT_EQ(fresh, !known);
        EXPECT_EQ(it->first, hash);
        if (fresh) inserted.push_back(hash);
    }
    EXPECT_EQ(map.size(), inserted.size());
    for (const uint256& hash : inserted) EXPECT_EQ(map.count(hash), 1u);
}

}  // namespace
