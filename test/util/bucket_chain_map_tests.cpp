// The bucket-chained map against the standard unordered map: the same
// entries and the same bucket counts after the same steps (the memory the
// coins caches report is counted from the bucket count), through growth,
// erasure while iterating, node moves between maps, copies and swaps.
#include <gtest/gtest.h>
#include <util/bucket_chain_map.h>
#include <util/node_pool.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Uniform over 64 bits, as the salted hashers are.
struct MixedHash {
    size_t operator()(uint64_t key) const noexcept {
        uint64_t z = key + 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
};
// Sixty-one hash values for every key: long chains, and equal hashes of
// different keys in one chain.
struct FewHashes {
    size_t operator()(uint64_t key) const noexcept { return MixedHash()(key % 61); }
};

template <typename Hash>
using Map = BucketChainMap<uint64_t, std::string, Hash, std::equal_to<uint64_t>,
                           NodePoolAllocator<std::pair<const uint64_t, std::string>>>;
template <typename Hash>
using Model = std::unordered_map<uint64_t, std::string, Hash>;

template <typename M>
std::map<uint64_t, std::string> Contents(const M& map) {
    std::map<uint64_t, std::string> out;
    for (const auto& [key, value] : map) {
        EXPECT_TRUE(out.emplace(key, value).second) << "visited twice: " << key;
    }
    return out;
}

// Sizes and bucket counts after every step; the entries themselves, a
// slower comparison, only when `entries`.
template <typename Hash>
void ExpectSame(const Map<Hash>& map, const Model<Hash>& model, const std::string& step,
                bool entries = true) {
    ASSERT_EQ(map.size(), model.size()) << step;
    ASSERT_EQ(map.bucket_count(), model.bucket_count()) << step;
    if (!entries) return;
    ASSERT_EQ(Contents(map), Contents(model)) << step;
    size_t in_buckets = 0;
    for (size_t b = 0; b < map.bucket_count(); ++b) {
        for (auto it = map.cbegin(b); it != map.cend(b); ++it) {
            ++in_buckets;
            ASSERT_EQ(map.bucket(it->first), b) << step;
        }
    }
    ASSERT_EQ(in_buckets, map.size()) << step;
}

// Random steps on both maps, compared after each; keys from a small range
// so that insertions meet present keys and erasures absent ones.
template <typename Hash>
void RunSteps(bool pooled, uint64_t seed) {
    NodePool pool;
    const auto alloc = pooled ? typename Map<Hash>::allocator_type(&pool)
                              : typename Map<Hash>::allocator_type();
    Map<Hash> map(0, Hash(), std::equal_to<uint64_t>(), alloc);
    Model<Hash> model;
    Map<Hash> other(0, Hash(), std::equal_to<uint64_t>(), alloc);
    Model<Hash> other_model;
    std::mt19937_64 rng(seed);
    for (int step = 0; step < 6000; ++step) {
        const uint64_t key = rng() % 3000;
        const std::string value = std::to_string(rng());
        const std::string name = "step " + std::to_string(step);
        switch (rng() % 16) {
            case 0: case 1: case 2: case 3: {
                const auto got = map.try_emplace(key, value);
                const auto want = model.try_emplace(key, value);
                ASSERT_EQ(got.second, want.second) << name;
                ASSERT_EQ(got.first->second, want.first->second) << name;
                break;
            }
            case 4: case 5: {
                const auto got = map.emplace(key, value);
                ASSERT_EQ(got.second, model.emplace(key, value).second) << name;
                ASSERT_EQ(got.first->first, key) << name;
                break;
            }
            case 6: map[key] = value; model[key] = value; break;
            case 7: case 8: {
                const auto it = map.find(key);
                ASSERT_EQ(it != map.end(), model.count(key) == 1) << name;
                if (it == map.end()) break;
                if (rng() % 2) {
                    map.erase(it);
                } else {
                    map.erase_only(it);
                }
                model.erase(key);
                break;
            }
            case 9: ASSERT_EQ(map.erase(key), model.erase(key)) << name; break;
            case 10: {
                // Moved into the other map as it is, or handed back when
                // the key is there.
                const auto it = map.find(key);
                if (it == map.end()) break;
                const auto* const address = &*it;
                auto node = map.extract(it);
                ASSERT_EQ(node.key(), key) << name;
                auto result = other.insert(std::move(node));
                const bool moved = other_model.emplace(key, model.at(key)).second;
                model.erase(key);
                ASSERT_EQ(result.inserted, moved) << name;
                if (moved) {
                    ASSERT_EQ(&*result.position, address) << name;
                    ASSERT_TRUE(result.node.empty()) << name;
                } else {
                    ASSERT_EQ(result.node.key(), key) << name;
                }
                break;
            }
            case 11: {
                // Erasure while iterating visits every entry once.
                const size_t before = map.size();
                size_t visited = 0;
                for (auto it = map.begin(); it != map.end(); ++visited) {
                    if (it->first % 5 == static_cast<uint64_t>(step) % 5) {
                        model.erase(it->first);
                        it = map.erase(it);
                    } else {
                        ++it;
                    }
                }
                ASSERT_EQ(visited, before) << name;
                break;
            }
            case 12:
                if (rng() % 4 == 0) {
                    map.clear();
                    model.clear();
                } else {
                    const size_t count = rng() % 5000;
                    map.rehash(count);
                    model.rehash(count);
                }
                break;
            case 13: {
                const size_t entries = rng() % 5000;
                map.reserve(entries);
                model.reserve(entries);
                break;
            }
            case 14: {
                // References live through growth: the table is filled
                // until it grows, then the added keys go again.
                const auto it = map.find(key);
                if (it == map.end()) break;
                const std::string* const kept = &it->second;
                const size_t buckets = map.bucket_count();
                uint64_t added = 3000;
                while (map.bucket_count() == buckets) {
                    map.try_emplace(added, "grown");
                    model.try_emplace(added, "grown");
                    ++added;
                }
                ASSERT_EQ(&map.at(key), kept) << name;
                for (uint64_t k = 3000; k < added; ++k) {
                    map.erase(k);
                    model.erase(k);
                }
                break;
            }
            case 15: {
                map.swap(other);
                model.swap(other_model);
                ExpectSame(other, other_model, name + " (swapped)", step % 64 == 0);
                break;
            }
        }
        ExpectSame(map, model, name, step % 64 == 0);
    }
    ExpectSame(map, model, "end");
    const Map<Hash> copy(map);
    ExpectSame(copy, model, "copy");
    EXPECT_EQ(copy.get_allocator().Pool(), nullptr);
    Map<Hash> moved(std::move(map));
    ExpectSame(moved, model, "moved");
}

TEST(BucketChainMap, FollowsTheStandardMapStepByStep) {
    struct Case {
        const char* name;
        bool pooled;
        bool few_hashes;
    };
    for (const Case& c : {Case{"heap", false, false}, Case{"pool", true, false},
                          Case{"pool, seven hashes", true, true}}) {
        SCOPED_TRACE(c.name);
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            if (c.few_hashes) {
                RunSteps<FewHashes>(c.pooled, seed);
            } else {
                RunSteps<MixedHash>(c.pooled, seed);
            }
        }
    }
}

// The coins caches' largest growth: one table of the standard bucket
// counts from a single bucket to over a million entries, each entry still
// found once and at its own address after every growth.
TEST(BucketChainMap, GrowsToAMillionEntriesAsTheStandardMapDoes) {
    NodePool pool;
    using Big = BucketChainMap<uint64_t, uint64_t, MixedHash, std::equal_to<uint64_t>,
                               NodePoolAllocator<std::pair<const uint64_t, uint64_t>>>;
    Big map(0, MixedHash(), std::equal_to<uint64_t>(), Big::allocator_type(&pool));
    std::unordered_map<uint64_t, uint64_t, MixedHash> model;
    EXPECT_EQ(map.bucket_count(), 1u);
    std::vector<const uint64_t*> addresses;
    size_t growths = 0;
    for (uint64_t k = 0; k < (1u << 20); ++k) {
        const size_t buckets = map.bucket_count();
        addresses.push_back(&map.try_emplace(k, k * 3).first->second);
        model.try_emplace(k, k * 3);
        ASSERT_EQ(map.bucket_count(), model.bucket_count()) << k;
        growths += map.bucket_count() != buckets;
    }
    EXPECT_GE(growths, 15u);
    size_t seen = 0;
    for (const auto& [key, value] : map) {
        ASSERT_EQ(value, key * 3);
        ++seen;
    }
    EXPECT_EQ(seen, map.size());
    for (uint64_t k = 0; k < addresses.size(); ++k) ASSERT_EQ(&map.at(k), addresses[k]) << k;
    EXPECT_EQ(map.count(1u << 20), 0u);
    EXPECT_THROW(map.at(1u << 20), std::out_of_range);
}

}  // namespace
