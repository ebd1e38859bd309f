// Bounded caches: eviction orders of both policies, replacement, lookups and
// the key hash.

#include <gtest/gtest.h>
#include <mw/caches/Cache.h>
#include <mw/caches/FIFOCachePolicy.h>
#include <mw/caches/LRUCachePolicy.h>
#include <mw/models/crypto/BigInteger.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Key = BigInt<32>;

Key K(char c) {
    std::vector<uint8_t> b(32, 0);
    b[0] = (uint8_t)c;
    return Key(b);
}

template <typename Policy>
std::string Present(const caches::fixed_sized_cache<Key, int, Policy>& cache) {
    std::string s;
    for (char c : std::string("ABCDE")) {
        if (cache.Contains(K(c))) s += c;
    }
    return s;
}

// Runs ops on a cache of the given size: "P<k>" put k, "G<k>" get k,
// "C<k>" contains k, "X" clear. Returns the keys left.
template <typename Policy>
std::string RunOps(uint64_t max, const std::vector<std::string>& ops) {
    caches::fixed_sized_cache<Key, int, Policy> cache(max);
    int value = 0;
    for (const std::string& op : ops) {
        if (op[0] == 'P') cache.Put(K(op[1]), ++value);
        if (op[0] == 'G') (void)cache.Get(K(op[1]));
        if (op[0] == 'C') (void)cache.Contains(K(op[1]));
        if (op[0] == 'X') cache.Clear();
    }
    return Present(cache);
}

}  // namespace

TEST(Caches, EvictionOrders) {
    struct Case {
        std::vector<std::string> ops;
        const char* lru;
        const char* fifo;
    };
    const Case cases[] = {
        // A read protects A under LRU only.
        {{"PA", "PB", "PC", "GA", "PD"}, "ACD", "BCD"},
        // Contains is not a use.
        {{"PA", "PB", "PC", "CA", "PD"}, "BCD", "BCD"},
        // Re-putting a key in a full cache evicts nothing; under LRU it
        // becomes the most recent, under FIFO it keeps its place.
        {{"PA", "PB", "PC", "PA", "PD"}, "ACD", "BCD"},
        {{"PA", "PB", "PC", "PA"}, "ABC", "ABC"},
        {{"PA", "PB", "PC", "PD", "PE"}, "CDE", "CDE"},
        // A cleared cache starts its order afresh: D is the oldest then, and
        // none of the keys that went is taken for an eviction candidate.
        {{"PA", "PB", "PC", "X"}, "", ""},
        {{"PA", "PB", "PC", "X", "PD", "PE", "PA", "PB"}, "ABE", "ABE"},
        {{"PA", "PB", "X", "PC", "PD", "GC", "PE", "PA"}, "ACE", "ADE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RunOps<caches::LRUCachePolicy<Key>>(3, c.ops), c.lru);
        EXPECT_EQ(RunOps<caches::FIFOCachePolicy<Key>>(3, c.ops), c.fifo);
    }
    // Size 0: unbounded.
    EXPECT_EQ(RunOps<caches::LRUCachePolicy<Key>>(0, {"PA", "PB", "PC", "PD", "PE"}), "ABCDE");
    EXPECT_EQ(RunOps<caches::FIFOCachePolicy<Key>>(0, {"PA", "PB", "PC", "PD", "PE"}), "ABCDE");
}

TEST(Caches, ValuesLookupsAndCallbacks) {
    std::vector<std::pair<char, int>> erased;
    {
        caches::fixed_sized_cache<Key, int, caches::LRUCachePolicy<Key>> cache(
            2, caches::LRUCachePolicy<Key>(),
            [&](const Key& k, const int& v) { erased.emplace_back((char)k[0], v); });
        cache.Put(K('A'), 1);
        cache.Put(K('A'), 2);
        EXPECT_EQ(cache.Get(K('A')), 2);
        EXPECT_EQ(cache.Size(), 1u);
        try {
            (void)cache.Get(K('B'));
            ADD_FAILURE();
        } catch (const std::range_error& e) {
            EXPECT_STREQ(e.what(), "No such element in the cache");
        }
        EXPECT_FALSE(cache.Contains(K('B')));
        cache.Put(K('B'), 3);
        cache.Put(K('C'), 4);
        ASSERT_EQ(erased.size(), 1u);
        EXPECT_EQ(erased[0], std::make_pair('A', 2));
        // Clear hands over every entry and leaves the cache empty and usable.
        cache.Clear();
        EXPECT_EQ(cache.Size(), 0u);
        ASSERT_EQ(erased.size(), 3u);
        std::sort(erased.begin() + 1, erased.end());
        EXPECT_EQ(erased[1], std::make_pair('B', 3));
        EXPECT_EQ(erased[2], std::make_pair('C', 4));
        cache.Put(K('D'), 5);
        EXPECT_EQ(cache.Get(K('D')), 5);
    }
    // Destruction hands over what is left.
    EXPECT_EQ(erased.size(), 4u);
}

TEST(Caches, KeyHash) {
    EXPECT_EQ(caches::HashKeyBytes({}), 0u);
    EXPECT_EQ(caches::HashKeyBytes({0x01}), 0x9e3779b9ULL + 1);
    // Two bytes: h1 = 0x9e3779ba, then h1 ^ (2 + 0x9e3779b9 + (h1 << 6) + (h1 >> 2)).
    uint64_t h1 = 0x9e3779baULL;
    EXPECT_EQ(caches::HashKeyBytes({0x01, 0x02}), h1 ^ (2 + 0x9e3779b9ULL + (h1 << 6) + (h1 >> 2)));
}
