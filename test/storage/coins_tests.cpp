/*
 * Exercises the in-memory coin cache and the views around it: loading from a base, adding,
 * spending, merging a child into its parent, and counting memory. Coins travel up from a counting
 * map view when looked up, and changes travel down through WriteToParent or WriteCoinsBatch, where
 * the DIRTY and FRESH flags decide whether an entry is merged, erased, dropped or refused. Tests
 * typically bring an entry into a known state, make one call, then inspect entries, flags, bytes
 * and the base's lookup count. Byte counts are compared exactly, so they rest on the node, bucket
 * and allocation sizes of the library in use. The later tests cover pooled entries, look-ahead,
 * read errors and the extension-block side.
 */
#include <coins.h>
#include <gtest/gtest.h>
#include <lib/mem_db.h>
#include <lib/thrown.h>
#include <mw/mw_test_util.h>
#include <mw/node/CoinsView.h>
#include <storage/coins_test_util.h>
#include <util/dbwrapper_error.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using coinstest::D;
using coinstest::F;
using coinstest::MakeCoin;
using coinstest::MapView;
using coinstest::Point;

namespace {

// Compared as whole texts, so a reworded message in the cache must be changed here too. In the
// tables below, an empty error string marks a call that must go through.
const char* const OVERWRITE_ERROR =
    "Attempted to overwrite an unspent coin (when possible_overwrite is false)";
const char* const FRESH_ERROR = "FRESH flag misapplied to coin that exists in parent cache";

// How the outpoint's entry looks before the call under test.
enum class Prior {
    ABSENT,         // nowhere
    LOADED,         // unspent in the base, fetched: flags 0
    PUT_FRESH,      // added here without possible_overwrite: DIRTY|FRESH
    PUT_OVERWRITE,  // added here with possible_overwrite: DIRTY
    SPENT_HERE,     // loaded from the base, then spent here: DIRTY, spent
};

const char* Name(Prior p) {
    switch (p) {
        case Prior::ABSENT:
            return "absent";
        case Prior::LOADED:
            return "loaded";
        case Prior::PUT_FRESH:
            return "put fresh";
        case Prior::PUT_OVERWRITE:
            return "put overwrite";
        case Prior::SPENT_HERE:
            return "spent here";
    }
    // Reached just for a value outside the enumerators; the switch has no default, so a compiler
    // can still warn when a new state lacks a name.
    return "?";
}

// The allocators a cache's entries can have: on the heap, or in a pool.
enum class Entries { HEAP, POOL };

// One cache over one base, with a single outpoint in a chosen state. Member order matters: the
// cache is built inside `storage` and points at `base`, while `cache` is bound to the result of
// that emplace. Were `storage` declared after `cache`, its own initialisation would follow the
// emplace and undo it. On destruction the cache goes before the base it points to.
struct Fixture {
    MapView base;
    std::optional<CCoinsViewCache> storage;
    CCoinsViewCache& cache;
    const COutPoint point = Point(1);

    // Reaches each state through the cache's own calls instead of writing flags by hand, so the
    // tables start from states that real use produces. The coin put here has value 10, which later
    // checks use to recognise the old coin.
    explicit Fixture(Prior prior, Entries entries = Entries::HEAP)
        : cache(entries == Entries::POOL ? storage.emplace(&base, CCoinsViewCache::OwnPool())
                                         : storage.emplace(&base)) {
        switch (prior) {
            case Prior::ABSENT:
                break;
            case Prior::LOADED:
                base.coins[point] = MakeCoin(10);
                // The look-up is made for its side effect: it copies the base's coin into the
                // cache as an entry without flags.
                cache.CoinOrEmpty(point);
                break;
            case Prior::PUT_FRESH:
                cache.PutCoin(point, MakeCoin(10), false);
                break;
            case Prior::PUT_OVERWRITE:
                cache.PutCoin(point, MakeCoin(10), true);
                break;
            case Prior::SPENT_HERE:
                base.coins[point] = MakeCoin(10);
                // The base keeps its coin, so the cache has to hold a spent entry that hides it.
                EXPECT_TRUE(cache.TakeCoin(point));
                break;
        }
    }

    // -1: no entry.
    int Flags() const {
        auto it = cache.Entries().find(point);
        return it == cache.Entries().end() ? -1 : it->second.flags;
    }
    // Points into the cache's map, so the result is good until that entry is erased. It is null
    // when there is no entry; callers check the expected flags or state first.
    const Coin* Cached() const {
        auto it = cache.Entries().find(point);
        return it == cache.Entries().end() ? nullptr : &it->second.coin;
    }
};

}  // namespace

TEST(CoinsCache, PutCoinFlagsAndRefusals) {
    struct Case {
        Prior prior;
        bool overwrite;
        int flags;  // expected afterwards
        const char* error;
    };
    // FRESH means the view below holds no unspent coin, so a later spend may simply erase the
    // entry. After SPENT_HERE the base still has the coin: a new coin there becomes DIRTY without
    // FRESH, or a second spend would erase the entry and the old coin would show again.
    // Overwriting a PUT_FRESH entry keeps FRESH, since nothing below has changed.
    const Case cases[] = {
        {Prior::ABSENT, false, D | F, ""},
        {Prior::ABSENT, true, D, ""},
        {Prior::LOADED, false, 0, OVERWRITE_ERROR},
        {Prior::LOADED, true, D, ""},
        {Prior::PUT_FRESH, false, D | F, OVERWRITE_ERROR},
        {Prior::PUT_FRESH, true, D | F, ""},
        {Prior::PUT_OVERWRITE, false, D, OVERWRITE_ERROR},
        {Prior::SPENT_HERE, false, D, ""},
        {Prior::SPENT_HERE, true, D, ""},
    };
    for (const Case& c : cases) {
        Fixture f(c.prior);
        // Both values are taken before the call so that a refused put can be shown to leave the
        // entry and the byte count as they were.
        const int flags_before = f.Flags();
        const size_t memory_before = f.cache.MemoryUsage();
        const std::string error = testlib::WhatOf<std::logic_error>(
            [&] { f.cache.PutCoin(f.point, MakeCoin(77, 5), c.overwrite); });
        EXPECT_EQ(error, c.error) << Name(c.prior) << " overwrite=" << c.overwrite;
        EXPECT_EQ(f.Flags(), c.flags) << Name(c.prior) << " overwrite=" << c.overwrite;
        // A non-empty error marks a refusal. No ABSENT row is refused, so an entry exists here and
        // must still hold the value 10.
        if (*c.error) {
            EXPECT_EQ(f.Flags(), flags_before);
            EXPECT_EQ(f.cache.MemoryUsage(), memory_before);
            EXPECT_EQ(f.Cached()->out.nValue, 10);
        } else {
            EXPECT_EQ(f.Cached()->out.nValue, 77) << Name(c.prior);
            EXPECT_EQ(f.Cached()->nHeight, 5u);
        }
    }
}

TEST(CoinsCache, UnspendableScriptsAreNeverCached) {
    // 0x6a is OP_RETURN, alone and followed by data; the third script is one byte longer than the
    // limit of 10000. Each must be left out whichever way possible_overwrite is set.
    const CScript scripts[] = {CScript::FromBytes(std::vector<unsigned char>{0x6a}),
                               CScript::FromBytes(std::vector<unsigned char>{0x6a, 0x01, 0x02}),
                               coinstest::ScriptOfSize(10001)};
    for (const CScript& script : scripts) {
        for (bool overwrite : {false, true}) {
            MapView base;
            CCoinsViewCache cache(&base);
            cache.PutCoin(Point(3), Coin(CTxOut(5, script), 1, false, false), overwrite);
            EXPECT_EQ(cache.CachedCoinCount(), 0u) << script.size();
            // 32 bytes is what an empty cache counts for its single bucket, so the refused coin
            // has left neither an entry nor a larger bucket array.
            EXPECT_EQ(cache.MemoryUsage(), 32u);
        }
    }
    // The limit itself and the empty script are spendable.
    MapView base;
    CCoinsViewCache cache(&base);
    cache.PutCoin(Point(4), Coin(CTxOut(5, coinstest::ScriptOfSize(10000)), 1, false, false),
                  false);
    cache.PutCoin(Point(5), Coin(CTxOut(5, CScript()), 1, false, false), false);
    EXPECT_EQ(cache.CachedCoinCount(), 2u);
}

TEST(CoinsCache, TakeCoinErasesFreshEntriesAndLeavesOthersSpentAndDirty) {
    struct Case {
        Prior prior;
        int flags;  // -1: erased
    };
    // An entry made fresh can vanish, as nothing below knows the coin. The other two must stay as
    // spent markers, because the spend still has to reach the view below.
    const Case cases[] = {
        {Prior::PUT_FRESH, -1},
        {Prior::LOADED, D},
        {Prior::PUT_OVERWRITE, D},
    };
    for (const Case& c : cases) {
        Fixture f(c.prior);
        Coin moved;
        EXPECT_TRUE(f.cache.TakeCoin(f.point, &moved)) << Name(c.prior);
        EXPECT_EQ(moved.out.nValue, 10) << Name(c.prior);
        EXPECT_EQ(f.Flags(), c.flags) << Name(c.prior);
        // Erased entries have no coin to look at. A remaining one must be reduced to an empty
        // coin: no script, and height 0.
        if (c.flags != -1) {
            const Coin& left = *f.Cached();
            EXPECT_TRUE(left.IsSpent());
            EXPECT_TRUE(left.out.scriptPubKey.empty());
            EXPECT_EQ(left.nHeight, 0u);
        }
        // For the LOADED row the base still holds the coin, so a false answer here shows that the
        // spent entry hides it instead of being taken for a miss.
        EXPECT_FALSE(f.cache.HaveCoin(OutputRef(f.point)));
    }
    Fixture absent(Prior::ABSENT);
    EXPECT_FALSE(absent.cache.TakeCoin(absent.point));
}

TEST(CoinsCache, TakeCoinReleasesTheScriptBuffer) {
    MapView base;
    base.coins[Point(1)] = MakeCoin(10, 1, false, false, coinstest::ScriptOfSize(100));
    CCoinsViewCache cache(&base);
    const size_t empty = cache.MemoryUsage();
    ASSERT_TRUE(cache.HaveCoin(OutputRef(Point(1))));
    // An entry counts 128 bytes by itself. The 100-byte script does not fit in the 28 inline
    // bytes, so its allocation must show on top.
    EXPECT_GT(cache.MemoryUsage(), empty + 128);
    ASSERT_TRUE(cache.TakeCoin(Point(1)));
    EXPECT_EQ(cache.Entries().at(Point(1)).coin.out.scriptPubKey.HeapBytes(), 0u);
    // What remains is one entry at 128 bytes plus the buckets. If the script's bytes were not
    // subtracted on the spend, the count would stay too high for the rest of the cache's life.
    EXPECT_EQ(cache.MemoryUsage(), 128 + AllocatedBytes(8 * cache.Entries().bucket_count()));
}

TEST(CoinsCache, WriteCoinsBatchMergesByFlags) {
    struct Case {
        const char* name;
        Prior parent;
        bool child_spent;
        uint8_t child_flags;
        int parent_flags;  // afterwards; -1: no entry
        const char* error;
    };
    // The parent's state below decides the result. A spent child onto a FRESH parent erases the
    // entry, since the store never saw the coin. A FRESH child onto a spent parent ends as D, not
    // D | F, because the parent still owes the store a deletion. A FRESH child onto an unspent
    // parent coin contradicts itself and is refused, leaving the parent's flags alone. A child
    // entry with no flags carries no change and is dropped.
    const Case cases[] = {
        {"fresh spent onto nothing", Prior::ABSENT, true, D | F, -1, ""},
        {"dirty onto nothing", Prior::ABSENT, false, D, D, ""},
        {"fresh onto nothing", Prior::ABSENT, false, D | F, D | F, ""},
        {"spent onto fresh", Prior::PUT_FRESH, true, D, -1, ""},
        {"spent onto loaded", Prior::LOADED, true, D, D, ""},
        {"dirty onto loaded", Prior::LOADED, false, D, D, ""},
        {"dirty onto dirty", Prior::PUT_OVERWRITE, false, D, D, ""},
        {"fresh onto unspent", Prior::LOADED, false, D | F, 0, FRESH_ERROR},
        {"clean child dropped", Prior::LOADED, false, 0, 0, ""},
        {"fresh spent onto spent", Prior::SPENT_HERE, true, D | F, D, ""},
        {"fresh spent onto unspent", Prior::LOADED, true, D | F, 0, FRESH_ERROR},
        {"fresh spent onto fresh", Prior::PUT_FRESH, true, D | F, D | F, FRESH_ERROR},
        {"fresh onto spent", Prior::SPENT_HERE, false, D | F, D, ""},
        {"dirty onto spent", Prior::SPENT_HERE, false, D, D, ""},
        {"spent onto spent", Prior::SPENT_HERE, true, D, D, ""},
        {"dirty onto fresh", Prior::PUT_FRESH, false, D, D | F, ""},
    };
    // The child's entries on the heap or in the parent's pool (moved as
    // they are), or on the heap under a pooled parent (moved by value).
    const struct {
        const char* name;
        Entries parent;
        bool child_in_parent_pool;
    } layouts[] = {
        {"heap onto heap", Entries::HEAP, false},
        {"pool onto the same pool", Entries::POOL, true},
        {"heap onto pool", Entries::POOL, false},
    };
    for (const auto& layout : layouts)
        for (const Case& c : cases) {
            SCOPED_TRACE(layout.name);
            Fixture f(c.parent, layout.parent);
            // The allocator chosen here selects the merge path: map nodes can be handed over only
            // between maps whose allocators compare equal, otherwise the coin has to be moved into
            // a new node.
            CCoinsMap child(0, SaltedOutPointHasher(), std::equal_to<COutPoint>(),
                            layout.child_in_parent_pool ? f.cache.Entries().get_allocator()
                                                        : CCoinsMap::allocator_type());
            CoinsCacheEntry& entry = child[f.point];
            // A default Coin counts as spent. Value 55 and height 9 differ from the parent's 10
            // and 1, so the surviving coin can be told apart.
            entry.coin = c.child_spent ? Coin() : MakeCoin(55, 9);
            entry.flags = c.child_flags;
            const std::string error = testlib::WhatOf<std::logic_error>(
                [&] { f.cache.WriteCoinsBatch(child, coinstest::Hash(9), nullptr); });
            EXPECT_EQ(error, c.error) << c.name;
            EXPECT_EQ(f.Flags(), c.parent_flags) << c.name;
            // A merge that succeeds empties the child, dropped entries included; a refused one
            // leaves its entry there.
            EXPECT_EQ(child.empty(), !*c.error) << c.name;
            // The value is checked only where an entry is left and the child had something to say.
            // With child flags 0 the parent keeps its own coin of value 10, so 55 would be the
            // wrong expectation.
            if (!*c.error && c.parent_flags != -1 && c.child_flags != 0) {
                EXPECT_EQ(f.Cached()->IsSpent(), c.child_spent) << c.name;
                if (!c.child_spent) {
                    EXPECT_EQ(f.Cached()->out.nValue, 55) << c.name;
                }
            }
            if (!*c.error) {
                EXPECT_EQ(f.cache.GetBestBlock(), coinstest::Hash(9)) << c.name;
            }
        }
}

TEST(CoinsCache, AFreshMisapplicationKeepsWhatWasMerged) {
    MapView base;
    CCoinsViewCache parent(&base);
    // This unspent coin is what makes the child's FRESH entry for the same outpoint a
    // contradiction; outpoints 1 and 3 are unknown to the parent and could merge.
    parent.PutCoin(Point(2), MakeCoin(20), false);
    CCoinsMap child;
    for (uint8_t tx : {1, 2, 3}) {
        child[Point(tx)].coin = MakeCoin(tx);
        child[Point(tx)].flags = D | F;
    }
    EXPECT_EQ(testlib::WhatOf<std::logic_error>(
                  [&] { parent.WriteCoinsBatch(child, coinstest::Hash(1), nullptr); }),
              FRESH_ERROR);
    // Whatever the map's order, the failing entry stays in the child, and
    // every entry is either merged or still in the child.
    EXPECT_TRUE(child.count(Point(2)));
    for (uint8_t tx : {1, 3}) {
        const bool merged = parent.Entries().count(Point(tx)) == 1;
        // Comparing the two booleans for inequality is an exclusive or: it fails if the coin was
        // lost from both maps and also if it now sits in both.
        EXPECT_NE(merged, child.count(Point(tx)) == 1) << int(tx);
    }
}

// A merge of every kind of entry, some with scripts on the heap, onto every
// kind of parent entry: the parent's count of heap bytes matches its
// entries afterwards, and each entry holds the child's coin (or none).
TEST(CoinsCache, WriteCoinsBatchKeepsTheMemoryCountAcrossEveryMerge) {
    // A heap child onto a heap parent (entries moved as they are) and onto
    // a pooled one (moved by value).
    for (const Entries kind : {Entries::HEAP, Entries::POOL}) {
        SCOPED_TRACE(kind == Entries::POOL ? "pooled parent" : "heap parent");
        MapView base;
        std::optional<CCoinsViewCache> storage;
        CCoinsViewCache& parent = kind == Entries::POOL
                                      ? storage.emplace(&base, CCoinsViewCache::OwnPool())
                                      : storage.emplace(&base);
        // Of the 25 pairs of parent state and child entry, the three unspent states each skip the
        // two FRESH children. That leaves 19 pairs, times three script sizes: 57 outpoints, well
        // within the range of the 8-bit `tx`.
        const Prior priors[] = {Prior::ABSENT, Prior::LOADED, Prior::PUT_FRESH,
                                Prior::PUT_OVERWRITE, Prior::SPENT_HERE};
        struct Child {
            bool spent;
            uint8_t flags;
        };
        const Child children[] = {{false, D}, {false, D | F}, {true, D}, {true, D | F}, {false, 0}};
        CCoinsMap child;
        // Remembers how each outpoint was set up, because the merge empties the child and the
        // expected result can no longer be read from it.
        std::map<COutPoint, std::pair<Prior, Child>> made;
        uint8_t tx = 1;
        for (const Prior prior : priors) {
            for (const Child& c : children) {
                // The combinations the flags forbid are the refusals tested above.
                const bool parent_unspent = prior == Prior::LOADED || prior == Prior::PUT_FRESH ||
                                            prior == Prior::PUT_OVERWRITE;
                if ((c.flags & F) && parent_unspent) continue;
                // The sizes straddle the 28 inline bytes. The child's script is three bytes longer
                // than the parent's: 25 becomes 28 and stays inline, 29 becomes 32 and 200 becomes
                // 203, both on the heap. A merge that failed to subtract the old allocation or add
                // the new one would show in the total.
                for (const size_t script : {size_t{25}, size_t{29}, size_t{200}}) {
                    const COutPoint point = Point(tx++);
                    const Coin coin = MakeCoin(7, 1, false, false, coinstest::ScriptOfSize(script));
                    switch (prior) {
                        case Prior::ABSENT:
                            break;
                        case Prior::LOADED:
                            base.coins[point] = coin;
                            parent.CoinOrEmpty(point);
                            break;
                        case Prior::PUT_FRESH:
                            parent.PutCoin(point, Coin(coin), false);
                            break;
                        case Prior::PUT_OVERWRITE:
                            parent.PutCoin(point, Coin(coin), true);
                            break;
                        case Prior::SPENT_HERE:
                            base.coins[point] = coin;
                            EXPECT_TRUE(parent.TakeCoin(point));
                            break;
                    }
                    CoinsCacheEntry& entry = child[point];
                    // A spent child keeps the default coin. An unspent one has value 8 and height
                    // 2 against the parent's 7 and 1, so the later checks can see whose coin
                    // survived.
                    if (!c.spent) {
                        entry.coin =
                            MakeCoin(8, 2, false, false, coinstest::ScriptOfSize(script + 3));
                    }
                    entry.flags = c.flags;
                    made[point] = {prior, c};
                }
            }
        }
        parent.WriteCoinsBatch(child, coinstest::Hash(3), nullptr);
        EXPECT_TRUE(child.empty());

        // Summed afresh from the entries, independently of the count the cache keeps while it
        // merges. A drift in either direction makes the totals differ.
        size_t heap = 0;
        for (const auto& [point, entry] : parent.Entries()) heap += entry.coin.DynamicMemoryUsage();
        // A pooled parent pays for whole chunks, however few slots are in use, while a heap parent
        // pays 128 bytes for each entry.
        const size_t entries =
            kind == Entries::POOL
                ? parent.Entries().get_allocator().Pool()->ChunkCount() * NodePool::CHUNK_BYTES
                : parent.Entries().size() * 128;
        EXPECT_EQ(parent.MemoryUsage(),
                  entries + AllocatedBytes(8 * parent.Entries().bucket_count()) + heap);
        for (const auto& [point, how] : made) {
            const auto& [prior, c] = how;
            auto it = parent.Entries().find(point);
            // Entries without DIRTY were dropped by the merge, so the child's coin is not expected
            // in the parent.
            if (!(c.flags & D)) continue;
            if (c.spent) {
                // Both outcomes are right for a spent child: the entry is gone when the store
                // never had the coin, or it stays as a spent marker. What must not remain is an
                // unspent coin.
                if (it != parent.Entries().end()) {
                    EXPECT_TRUE(it->second.coin.IsSpent()) << Name(prior);
                }
            } else {
                ASSERT_NE(it, parent.Entries().end()) << Name(prior);
                EXPECT_EQ(it->second.coin.out.nValue, 8) << Name(prior);
                EXPECT_EQ(it->second.coin.nHeight, 2u) << Name(prior);
            }
        }
    }
}

TEST(CoinsCache, MemoryUsageCountsEntriesBucketsAndHeapScripts) {
    MapView base;
    CCoinsViewCache cache(&base);
    // The figure of 32 bytes below holds for one bucket, so this is asserted first; with another
    // starting count the following checks would mislead.
    ASSERT_EQ(cache.Entries().bucket_count(), 1u);
    EXPECT_EQ(cache.MemoryUsage(), 32u);

    size_t previous = cache.MemoryUsage();
    size_t buckets = cache.Entries().bucket_count();
    for (uint8_t tx = 1; tx <= 40; ++tx) {
        cache.PutCoin(Point(tx), MakeCoin(tx), false);
        // When the map grows, the new bucket array adds to the difference, so the 128 bytes of an
        // entry are compared only for puts that left the bucket count alone.
        if (cache.Entries().bucket_count() == buckets) {
            EXPECT_EQ(cache.MemoryUsage() - previous, 128u) << int(tx);
        }
        buckets = cache.Entries().bucket_count();
        previous = cache.MemoryUsage();
    }
    // The default script is 25 bytes long (3 + 20 + 2) and lies inline, so 40 coins add no heap
    // bytes: just 40 entries and the bucket array.
    const size_t base_usage = 40 * 128 + AllocatedBytes(8 * buckets);
    EXPECT_EQ(cache.MemoryUsage(), base_usage);

    // A script beyond the 28 inline bytes counts its allocation.
    cache.PutCoin(Point(1), MakeCoin(1, 1, false, false, coinstest::ScriptOfSize(29)), true);
    // The 29-byte script's allocation counts as 48 bytes. The entry is replaced in place, so
    // neither the 128 bytes nor the buckets are counted twice.
    EXPECT_EQ(cache.MemoryUsage(), base_usage + 48);
    cache.PutCoin(Point(1), MakeCoin(1), true);
    EXPECT_EQ(cache.MemoryUsage(), base_usage);

    // Written back: empty, and a reset gives the buckets back.
    EXPECT_FALSE(cache.WriteToParent());  // the bare base takes nothing
    EXPECT_EQ(cache.CachedCoinCount(), 40u);
    // All forty entries are FRESH, outpoint 1 included since overwriting kept the flag, so each
    // spend erases its entry and none stays behind as a marker.
    for (uint8_t tx = 1; tx <= 40; ++tx) ASSERT_TRUE(cache.TakeCoin(Point(tx)));
    EXPECT_EQ(cache.CachedCoinCount(), 0u);
    cache.ResetCacheMemory();
    EXPECT_EQ(cache.MemoryUsage(), 32u);
}

// A cache with its own pool counts the pool's chunks whole, the entries of
// a cache in its pool included; that cache counts its entries by their
// slots. Entries move from the one to the other as they are, and writing
// the pooled cache back gives every chunk but the one it fills back.
TEST(CoinsCache, APooledCacheCountsItsChunksAndGivesThemBackWhenWritten) {
    MapView base;
    // The caches are declared from the bottom up, so they are destroyed from the top down:
    // `connecting` points at `tip` and keeps its entries in the tip's pool, and so has to go
    // first.
    CCoinsViewCache below(&base);
    CCoinsViewCache tip(&below, CCoinsViewCache::OwnPool());
    CCoinsViewCache connecting(&tip, CCoinsViewCache::ParentPool());
    NodePool* const pool = tip.Entries().get_allocator().Pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(connecting.Entries().get_allocator(), tip.Entries().get_allocator());
    // A pool without entries has no chunk yet, so the tip counts its single bucket and nothing
    // else.
    EXPECT_EQ(tip.MemoryUsage(), 32u);

    // More entries than one chunk holds, some scripts on the heap.
    constexpr uint32_t COUNT = 40000;
    size_t heap = 0;
    for (uint32_t n = 0; n < COUNT; ++n) {
        // Each tenth coin has a 60-byte script, beyond the inline bytes: 4,000 of the 40,000 coins
        // add heap bytes, which the loop sums for the checks below.
        Coin coin = MakeCoin(5, 1, false, false, coinstest::ScriptOfSize(n % 10 == 0 ? 60 : 25));
        heap += coin.DynamicMemoryUsage();
        connecting.PutCoin(COutPoint(coinstest::Hash(1), n), std::move(coin), false);
    }
    const size_t slot = pool->SlotSize();
    ASSERT_GT(slot, 0u);
    EXPECT_LE(slot, 128u) << "a pooled entry costs no more than one on the heap";
    const size_t chunks = pool->ChunkCount();
    EXPECT_GE(chunks * NodePool::CHUNK_BYTES, COUNT * slot);
    EXPECT_EQ(connecting.MemoryUsage(),
              COUNT * slot + AllocatedBytes(8 * connecting.Entries().bucket_count()) + heap);
    // The tip has no entries yet still counts every chunk, because the chunks belong to its pool.
    // The heap scripts are not in its figure until the entries move over.
    EXPECT_EQ(tip.MemoryUsage(),
              chunks * NodePool::CHUNK_BYTES + AllocatedBytes(8 * tip.Entries().bucket_count()));

    // The entries move into the tip without new slots.
    std::vector<const CoinsCacheEntry*> before;
    // Takes the address of every 997th entry, 41 in all. An unordered_map keeps its elements in
    // place when it grows, so a changed address after the write would mean that an entry was
    // rebuilt.
    for (uint32_t n = 0; n < COUNT; n += 997) {
        before.push_back(&connecting.Entries().at(COutPoint(coinstest::Hash(1), n)));
    }
    ASSERT_TRUE(connecting.WriteToParent());
    EXPECT_EQ(pool->ChunkCount(), chunks);
    EXPECT_EQ(tip.CachedCoinCount(), COUNT);
    for (uint32_t n = 0, i = 0; n < COUNT; n += 997, ++i) {
        EXPECT_EQ(&tip.Entries().at(COutPoint(coinstest::Hash(1), n)), before[i]) << n;
    }
    EXPECT_EQ(tip.MemoryUsage(), chunks * NodePool::CHUNK_BYTES +
                                     AllocatedBytes(8 * tip.Entries().bucket_count()) + heap);

    // Written back onto the heap, every coin is below and one chunk is left.
    ASSERT_TRUE(tip.WriteToParent());
    EXPECT_EQ(below.CachedCoinCount(), COUNT);
    // Coin 30 is one of those with a 60-byte script, so this follows a heap script through both
    // writes. Coin 31 shows that FRESH survives them too, as no view below holds the coin.
    EXPECT_EQ(below.CoinOrEmpty(COutPoint(coinstest::Hash(1), 30)).out.scriptPubKey.size(), 60u);
    EXPECT_EQ(below.Entries().at(COutPoint(coinstest::Hash(1), 31)).flags, D | F);
    EXPECT_EQ(pool->ChunkCount(), 1u);
    EXPECT_EQ(tip.MemoryUsage(),
              NodePool::CHUNK_BYTES + AllocatedBytes(8 * tip.Entries().bucket_count()));
}

// The hash of an outpoint is its keys' alone, whichever hasher or outpoint
// was hashed just before on the thread.
TEST(CoinsCache, OutPointHashesDoNotDependOnTheHashBefore) {
    const SaltedOutPointHasher a;
    const SaltedOutPointHasher b;
    // A copy shares the keys of its original and must give the same hashes, while `b` has keys of
    // its own.
    const SaltedOutPointHasher a_copy = a;
    const COutPoint p(coinstest::Hash(1), 0);
    const COutPoint q(coinstest::Hash(1), 1);
    const COutPoint r(coinstest::Hash(2), 0);
    const size_t ap = a(p);
    const size_t bp = b(p);
    EXPECT_NE(ap, bp);
    // Follows a hash of the same outpoint by `b`, so a result or state carried over from that call
    // would show here. The later calls also switch between hashers and outpoints to catch the same
    // thing.
    EXPECT_EQ(a(p), ap);
    EXPECT_EQ(a_copy(p), ap);
    const size_t aq = a(q);
    const size_t ar = a(r);
    EXPECT_NE(aq, ap);
    EXPECT_NE(ar, ap);
    EXPECT_EQ(b(p), bp);
    EXPECT_EQ(a(q), aq);
    EXPECT_EQ(a(r), ar);
    EXPECT_EQ(a(p), ap);
}

TEST(CoinsCache, WriteToParentMovesEverythingAndKeepsTheCacheUsable) {
    MapView base;
    CCoinsViewCache parent(&base);
    CCoinsViewCache child(&parent);
    child.PutCoin(Point(1), MakeCoin(1), false);
    child.PutCoin(Point(2), MakeCoin(2, 1, false, false, coinstest::ScriptOfSize(60)), false);
    child.SetBestBlock(coinstest::Hash(7));
    ASSERT_TRUE(child.WriteToParent());
    EXPECT_EQ(child.CachedCoinCount(), 0u);
    // With the entries gone, what is left is the bucket array at its present size; the 60-byte
    // script's allocation has left the child's count.
    EXPECT_EQ(child.MemoryUsage(), AllocatedBytes(8 * child.Entries().bucket_count()));
    EXPECT_EQ(child.GetBestBlock(), coinstest::Hash(7));
    EXPECT_EQ(parent.GetBestBlock(), coinstest::Hash(7));
    // The parent had no entry for this coin, so the child's FRESH flag is passed on instead of
    // being reduced to DIRTY.
    EXPECT_EQ(parent.Entries().at(Point(1)).flags, D | F);
    EXPECT_EQ(parent.CoinOrEmpty(Point(2)).out.scriptPubKey.size(), 60u);
    // Still usable, reading through to the parent.
    EXPECT_TRUE(child.HaveCoin(OutputRef(Point(2))));
}

// A cache over a parent's pool reads coins the parent lacks from below the
// parent, which keeps no copy; the child's entries bring back what changed,
// so the parent ends as it would have had it kept a copy: a coin spent in
// the child is a spent DIRTY entry there (not FRESH: the store below still
// holds it), one only looked at leaves nothing, and a coin the parent
// holds answers the child from it.
TEST(CoinsCache, AChildInTheParentsPoolReadsThroughIt) {
    MapView base;
    for (uint8_t tx = 1; tx <= 3; ++tx) base.coins[Point(tx)] = MakeCoin(tx);
    CCoinsViewCache tip(&base, CCoinsViewCache::OwnPool());
    tip.PutCoin(Point(4), MakeCoin(4), false);
    // Put as FRESH and then taken, so the entry is erased: outpoint 4 ends up neither in the tip
    // nor in the base.
    tip.TakeCoin(Point(4));
    tip.PutCoin(Point(5), MakeCoin(5), false);
    CCoinsViewCache connecting(&tip, CCoinsViewCache::ParentPool());

    Coin spent;
    ASSERT_TRUE(connecting.TakeCoin(Point(1), &spent));
    EXPECT_EQ(spent, MakeCoin(1));
    EXPECT_TRUE(connecting.HaveCoin(OutputRef(Point(2))));
    EXPECT_FALSE(connecting.HaveCoin(OutputRef(Point(4)))) << "spent in the parent";
    EXPECT_EQ(connecting.CoinOrEmpty(Point(5)), MakeCoin(5));
    EXPECT_FALSE(connecting.HaveCoin(OutputRef(Point(6))));
    // The single entry is outpoint 5. Outpoints 1 and 2 were read through the tip without being
    // stored in it.
    EXPECT_EQ(tip.CachedCoinCount(), 1u) << "the parent kept no copy of what it read";
    EXPECT_EQ(tip.Entries().count(Point(4)), 0u) << "a FRESH spent coin left the parent";

    ASSERT_TRUE(connecting.WriteToParent());
    EXPECT_EQ(tip.Entries().at(Point(1)).flags, D);
    EXPECT_TRUE(tip.Entries().at(Point(1)).coin.IsSpent());
    EXPECT_EQ(tip.Entries().count(Point(2)), 0u);
    EXPECT_EQ(tip.Entries().at(Point(5)).flags, D | F);
    // Outpoint 5 and the spent marker for outpoint 1. Outpoint 2 was read but not changed, so the
    // write had nothing to bring back for it.
    EXPECT_EQ(tip.CachedCoinCount(), 2u);
    EXPECT_TRUE(tip.HaveCoin(OutputRef(Point(2))));
    EXPECT_FALSE(tip.HaveCoin(OutputRef(Point(1))));

    // Given another backing view, the cache reads that one.
    MapView other;
    other.coins[Point(7)] = MakeCoin(7);
    connecting.SetBackingView(other);
    EXPECT_TRUE(connecting.HaveCoin(OutputRef(Point(7))));
    // Outpoint 3 exists in the old base and was not looked up before; finding it would mean that
    // the cache still reads through the tip.
    EXPECT_FALSE(connecting.HaveCoin(OutputRef(Point(3))));
}

// Loading a block's look-ups ahead, into a tip large enough for it to
// act, reads nothing below and changes no entry, flag, bucket or byte
// count; the writes that probe ahead end as the plain ones did. A child
// sized for a block's coins keeps its buckets while it fills.
TEST(CoinsCache, LoadsAheadChangeNothingAndTheWriteEndsTheSame) {
    MapView base;
    base.coins[Point(200, 0)] = MakeCoin(7);
    base.coins[Point(202, 0)] = MakeCoin(8);
    CCoinsViewCache tip(&base, CCoinsViewCache::OwnPool());
    for (uint32_t n = 0; n < 5000; ++n) tip.PutCoin(Point(1, n), MakeCoin(n + 1), false);
    // The base holds this coin, so the tip keeps a spent DIRTY entry: 5,001 entries in all.
    ASSERT_TRUE(tip.TakeCoin(Point(202, 0)));

    // Spends a coin the tip holds, one it holds spent, one only below and
    // a missing one; creates two outputs.
    CMutableTransaction mtx;
    for (const COutPoint& prevout : {Point(1, 2), Point(202, 0), Point(200, 0), Point(201, 0)})
        mtx.vin.emplace_back(prevout);
    mtx.vout.emplace_back(5, CScript() << OP_TRUE);
    mtx.vout.emplace_back(6, CScript() << OP_TRUE);
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint());
    coinbase.vout.emplace_back(50, CScript() << OP_TRUE);
    const std::vector<CTransactionRef> txs = {MakeTransactionRef(coinbase),
                                              MakeTransactionRef(mtx)};

    const size_t entries = tip.CachedCoinCount();
    const size_t buckets = tip.Entries().bucket_count();
    const size_t bytes = tip.MemoryUsage();
    // Read after the setup, since taking outpoint 202 has already asked the base.
    const int lookups = base.lookups;
    tip.PrefetchEntriesOf(txs);
    EXPECT_EQ(tip.CachedCoinCount(), entries);
    EXPECT_EQ(tip.Entries().bucket_count(), buckets);
    EXPECT_EQ(tip.MemoryUsage(), bytes);
    EXPECT_EQ(base.lookups, lookups);
    EXPECT_EQ(tip.Entries().at(Point(202, 0)).flags, D);
    EXPECT_EQ(tip.Entries().at(Point(1, 2)).flags, D | F);

    CCoinsViewCache child(&tip, CCoinsViewCache::ParentPool());
    // Room for what follows: two coins spent and sixty created, 62 changed entries. Enough buckets
    // from the start means no rehash while they are added.
    child.ReserveEntries(64);
    const size_t child_buckets = child.Entries().bucket_count();
    EXPECT_GE(child_buckets * child.Entries().max_load_factor(), 64.0f);
    ASSERT_TRUE(child.TakeCoin(Point(1, 2)));
    ASSERT_TRUE(child.TakeCoin(Point(200, 0)));
    // The base has this coin and the tip holds it spent. The child must take the tip's answer and
    // not go on to the store below.
    EXPECT_FALSE(child.HaveCoin(OutputRef(Point(202, 0))));
    EXPECT_FALSE(child.HaveCoin(OutputRef(Point(201, 0))));
    for (uint32_t n = 0; n < 60; ++n) child.PutCoin(Point(2, n), MakeCoin(100 + n), false);
    EXPECT_EQ(child.Entries().bucket_count(), child_buckets);
    ASSERT_TRUE(child.WriteToParent());
    // Created and spent above the store: gone; spent from the store: a
    // spent DIRTY entry; created: DIRTY|FRESH.
    EXPECT_EQ(tip.Entries().count(Point(1, 2)), 0u);
    EXPECT_EQ(tip.Entries().at(Point(200, 0)).flags, D);
    EXPECT_TRUE(tip.Entries().at(Point(200, 0)).coin.IsSpent());
    EXPECT_EQ(tip.Entries().at(Point(2, 59)).flags, D | F);
    EXPECT_EQ(tip.CoinOrEmpty(Point(2, 59)), MakeCoin(159));
    // The tip loses the coin created and spent above the store, gains one spent marker, and gains
    // the sixty new coins: the first two cancel out.
    EXPECT_EQ(tip.CachedCoinCount(), entries + 60);
}

// Whether a cache holds an unspent coin for any output of a block's
// transactions, asked of the cache alone: outputs 31 to 33 and the last lie
// on either side of the look-ups' chunks, the 5,000 other coins put chains
// in the buckets, and a spent entry, a coin only below, an index past the
// outputs and another transaction's index are no such coin. Then each
// output in turn is the only one held.
TEST(CoinsCache, HoldsUnspentOutputOfFindsAnyOutputInTheCacheOnly) {
    // The tag is used in the input's index and in the output values, so the three transactions
    // differ and have different hashes.
    const auto tx_with_outputs = [](uint32_t count, CAmount tag) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(Point(250, static_cast<uint32_t>(tag)));
        for (uint32_t o = 0; o < count; ++o) mtx.vout.emplace_back(tag, CScript() << OP_TRUE);
        return MakeTransactionRef(mtx);
    };
    // 40, 0 and 70 outputs: 110 outpoints, chunks of 32 end at 32, 64, 96.
    const std::vector<CTransactionRef> txs = {tx_with_outputs(40, 1), tx_with_outputs(0, 2),
                                              tx_with_outputs(70, 3)};
    const uint256 first = txs[0]->GetHash();
    const uint256 last = txs[2]->GetHash();
    enum class Held { UNSPENT, SPENT, BELOW_ONLY };
    struct Case {
        const char* name;
        std::optional<COutPoint> outpoint;
        Held held;
        bool holds;
    };
    // Output n of the first transaction is look-up n, and output n of the last is look-up 40 + n,
    // as the middle one has none. The very last output is look-up 109, in a final chunk of 14 that
    // is not full. Index 40 of the first transaction is one past its outputs and must not be
    // confused with the next look-up.
    const std::vector<Case> cases = {
        {"nothing", std::nullopt, Held::UNSPENT, false},
        {"the first output", COutPoint(first, 0), Held::UNSPENT, true},
        {"the last of the first chunk", COutPoint(first, 31), Held::UNSPENT, true},
        {"the first of the second chunk", COutPoint(first, 32), Held::UNSPENT, true},
        {"the one after it", COutPoint(first, 33), Held::UNSPENT, true},
        {"the very last output", COutPoint(last, 69), Held::UNSPENT, true},
        {"spent here", COutPoint(last, 5), Held::SPENT, false},
        {"only below", COutPoint(last, 6), Held::BELOW_ONLY, false},
        {"past the outputs", COutPoint(first, 40), Held::UNSPENT, false},
        {"another transaction's", Point(251, 3), Held::UNSPENT, false},
    };
    // The answer must not depend on how full the cache is, so each case runs on an otherwise empty
    // cache and on one with 5,000 further coins.
    for (const bool large : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (large ? ", large cache" : ", small cache"));
            MapView base;
            CCoinsViewCache tip(&base, CCoinsViewCache::OwnPool());
            if (large) {
                for (uint32_t n = 0; n < 5000; ++n)
                    tip.PutCoin(Point(1, n), MakeCoin(n + 1), false);
            }
            if (c.outpoint) {
                switch (c.held) {
                    case Held::UNSPENT:
                        tip.PutCoin(*c.outpoint, MakeCoin(7), false);
                        break;
                    case Held::SPENT:
                        base.coins[*c.outpoint] = MakeCoin(7);
                        // Spending a coin that the base holds leaves a spent entry: the outpoint
                        // is found in the cache but must not count as unspent.
                        ASSERT_TRUE(tip.TakeCoin(*c.outpoint));
                        break;
                    case Held::BELOW_ONLY:
                        base.coins[*c.outpoint] = MakeCoin(7);
                        break;
                }
            }
            const size_t entries = tip.CachedCoinCount();
            const int lookups = base.lookups;
            EXPECT_EQ(tip.HoldsUnspentOutputOf(txs), c.holds);
            EXPECT_EQ(tip.CachedCoinCount(), entries);
            // An unchanged count shows that the base was not asked. The coin that lies only below
            // would otherwise be found and turn the answer to true.
            EXPECT_EQ(base.lookups, lookups);
        }
    }
    // Each output alone, put before the others: it lies behind whatever
    // joined its bucket later.
    for (const CTransactionRef& tx : txs) {
        // The transaction without outputs adds no round here; the others give 110, each with a new
        // cache, so no output can be hidden by another one's result.
        for (uint32_t o = 0; o < tx->vout.size(); ++o) {
            SCOPED_TRACE(o);
            MapView base;
            CCoinsViewCache tip(&base, CCoinsViewCache::OwnPool());
            tip.PutCoin(COutPoint(tx->GetHash(), o), MakeCoin(7), false);
            for (uint32_t n = 0; n < 5000; ++n) tip.PutCoin(Point(1, n), MakeCoin(n + 1), false);
            EXPECT_TRUE(tip.HoldsUnspentOutputOf(txs));
        }
    }
}

TEST(CoinsCache, BestBlockIsAskedForUntilKnown) {
    MapView base;
    CCoinsViewCache cache(&base);
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    EXPECT_TRUE(cache.GetBestBlock().IsNull());
    // A null answer is not remembered, so both calls went through to the base. The first non-null
    // answer is kept: of the next two calls only one reaches the base, which makes three.
    EXPECT_EQ(base.best_block_calls, 2);
    base.best = coinstest::Hash(3);
    EXPECT_EQ(cache.GetBestBlock(), coinstest::Hash(3));
    EXPECT_EQ(cache.GetBestBlock(), coinstest::Hash(3));
    EXPECT_EQ(base.best_block_calls, 3);
}

TEST(CoinsCache, CoinOfTxidProbesOutputIndexesInOrder) {
    {
        MapView base;
        base.coins[Point(8, 5)] = MakeCoin(500);
        CCoinsViewCache cache(&base);
        const Coin& found = cache.CoinOfTxid(coinstest::Hash(8));
        EXPECT_EQ(found.out.nValue, 500);
        // The coin is at index 5, so indexes 0 to 5 are asked in turn: six look-ups, and none
        // after the hit.
        EXPECT_EQ(base.lookups, 6);
    }
    {
        MapView base;
        CCoinsViewCache cache(&base);
        const Coin& none = cache.CoinOfTxid(coinstest::Hash(9));
        EXPECT_TRUE(none.IsSpent());
        // A transaction without any coin costs the full probe limit: one look-up in the base for
        // each index below 111111.
        EXPECT_EQ(base.lookups, 111111);
        // Compares addresses, not values: a failed probe and a plain miss return a reference to
        // the same empty coin.
        EXPECT_EQ(&none, &cache.CoinOrEmpty(Point(10)));
        EXPECT_EQ(CCoinsViewCache::TXID_PROBE_LIMIT, 111111u);
    }
}

TEST(CoinsCache, CachedEvictAndCoinbaseInputs) {
    MapView base;
    base.coins[Point(1)] = MakeCoin(1);
    CCoinsViewCache cache(&base);
    EXPECT_FALSE(cache.IsOutPointCached(OutputRef(Point(1))));
    // Asking whether a coin is cached must not load it, otherwise the question would change its
    // own answer.
    EXPECT_EQ(base.lookups, 0);
    ASSERT_TRUE(cache.HaveCoin(OutputRef(Point(1))));
    EXPECT_TRUE(cache.IsOutPointCached(OutputRef(Point(1))));
    EXPECT_FALSE(cache.IsOutPointCached(OutputRef(mwtest::Id(1))));

    cache.PutCoin(Point(2), MakeCoin(2), false);
    cache.EvictIfClean(OutputRef(Point(2)));  // DIRTY: stays
    cache.EvictIfClean(OutputRef(Point(1)));  // loaded only: goes
    EXPECT_EQ(cache.CachedCoinCount(), 1u);
    // One entry is left, and its script is inline. The evicted entry's bytes must have been taken
    // off the count.
    EXPECT_EQ(cache.MemoryUsage(), 128 + AllocatedBytes(8 * cache.Entries().bucket_count()));

    CMutableTransaction coinbase;
    // A coinbase's input names no real coin, so its inputs count as available without a look-up,
    // which the unchanged count below confirms.
    coinbase.vin.emplace_back(COutPoint());
    coinbase.vout.emplace_back(1, CScript());
    const int before = base.lookups;
    EXPECT_TRUE(cache.InputsAvailable(CTransaction(coinbase)));
    EXPECT_EQ(base.lookups, before);

    CMutableTransaction spend;
    spend.vin.emplace_back(Point(1));
    spend.vin.emplace_back(Point(6));
    // One missing input is enough to fail the whole transaction. Without outpoint 6 it passes,
    // although outpoint 1 was evicted above and has to be loaded again.
    EXPECT_FALSE(cache.InputsAvailable(CTransaction(spend)));
    spend.vin.pop_back();
    EXPECT_TRUE(cache.InputsAvailable(CTransaction(spend)));
}

TEST(CoinsCache, AddTxOutputsToCacheFlagsCoinbaseAndPegOuts) {
    struct Case {
        const char* name;
        bool coinbase;
        bool hogex;
        bool check;
        uint8_t flags;
    };
    // A coinbase is put with overwriting allowed, which gives D alone as in the put table; the
    // other kinds claim to be new and get D | F. The flags in the "checked" row are not used,
    // because there the result differs by output.
    const Case cases[] = {
        {"plain", false, false, false, D | F},
        {"coinbase", true, false, false, D},
        {"hogex", false, true, false, D | F},
        {"checked", false, false, true, D},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx;
        if (c.coinbase) {
            tx.vin.emplace_back(COutPoint());
        } else {
            tx.vin.emplace_back(Point(40));
        }
        for (int i = 0; i < 3; ++i) tx.vout.emplace_back(100 + i, coinstest::KeyHashScript(1));
        tx.m_isHogEx = c.hogex;
        const CTransaction ctx(tx);
        MapView base;
        // With the check, the cache's HaveCoin decides: output 0 exists below.
        if (c.check) base.coins[COutPoint(ctx.GetHash(), 0)] = MakeCoin(1);
        CCoinsViewCache cache(&base);
        AddTxOutputsToCache(cache, ctx, 77, c.check);
        for (uint32_t i = 0; i < 3; ++i) {
            const CoinsCacheEntry& entry = cache.Entries().at(COutPoint(ctx.GetHash(), i));
            // With the check on, output 0 is found below and may be overwritten, so it cannot be
            // FRESH. Outputs 1 and 2 are not found and get D | F like a plain transaction's.
            const uint8_t expected = c.check ? (i == 0 ? D : D | F) : c.flags;
            EXPECT_EQ(entry.flags, expected) << c.name << " " << i;
            EXPECT_EQ(entry.coin.nHeight, 77u);
            EXPECT_EQ(entry.coin.IsCoinBase(), c.coinbase);
            // In a hogex transaction the first output is not a peg-out; the ones after it are.
            EXPECT_EQ(entry.coin.IsPegOut(), c.hogex && i > 0) << c.name << " " << i;
            EXPECT_EQ(entry.coin.out.nValue, 100 + static_cast<CAmount>(i));
        }
    }
}

TEST(CoinsCacheDeathTest, ReadErrorRunsCallbacksThenExitsWithStatusOne) {
    // Stands in for a store whose read fails, by throwing the database error from the look-up.
    class Failing : public CCoinsView {
    public:
        bool LookupCoin(const COutPoint&, Coin&) const override {
            throw dbwrapper_error("Fatal LevelDB error: Corruption: bad block");
        }
    };
    Failing failing;
    CCoinsViewErrorCatcher catcher(&failing);
    catcher.AddReadErrorCallback([](const std::string& what) {
        std::fprintf(stderr, "first callback: %s\n", what.c_str());
    });
    catcher.AddReadErrorCallback(
        [](const std::string&) { std::fputs("second callback\n", stderr); });
    Coin coin;
    // Created before the look-up below, so that the line logged on the way out counts as new text.
    LogCapture capture;
    // The look-up runs in a child process, as it ends with an exit. The pattern is matched against
    // that process's error output and spans both callbacks, so it also fixes that they run in the
    // order they were added.
    EXPECT_EXIT(catcher.LookupCoin(Point(1), coin), ::testing::ExitedWithCode(1),
                "first callback: Fatal LevelDB error: Corruption: bad block\nsecond callback");
    EXPECT_NE(capture.NewText().find(
                  "Error reading from database: Fatal LevelDB error: Corruption: bad block\n"),
              std::string::npos);

    // Other exceptions are not read errors.
    class Odd : public CCoinsView {
    public:
        // Throws a plain int, which no handler for database errors matches. It has to reach the
        // caller unchanged, with the process still running.
        bool LookupCoin(const COutPoint&, Coin&) const override { throw 5; }
    };
    Odd odd;
    CCoinsViewErrorCatcher passes(&odd);
    EXPECT_THROW(passes.LookupCoin(Point(1), coin), int);
}

// The extension-block side of the canonical cache: answers from its own
// extension-block cache first, by the newest action on the id.
class CoinsCacheMweb : public ::testing::Test {
protected:
    // Gives the base an extension-block view over an in-memory database, with its files in the
    // scratch directory. A cache built on this base then has an extension-block cache of its own.
    CoinsCacheMweb() {
        db = std::make_shared<testlib::MemDB>();
        base.mweb = mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr, db);
    }

    // Declared in the order of dependence: the base's view uses the database and the directory, so
    // it is destroyed first and the directory last.
    ScratchDir dir;
    std::shared_ptr<testlib::MemDB> db;
    MapView base;
};

TEST_F(CoinsCacheMweb, NewestActionDecidesAndOtherwiseTheParentAnswers) {
    CCoinsViewCache parent(&base);
    ASSERT_NE(parent.MwebCache(), nullptr);
    const Output output = mwtest::MakeOutput(3);
    const OutputRef ref(output.GetOutputID());
    EXPECT_FALSE(parent.HaveCoin(ref));
    // Goes into the parent's extension-block cache alone; nothing is written to the database in
    // this test.
    parent.MwebCache()->AddUTXO(10, output);
    EXPECT_TRUE(parent.HaveCoin(ref));

    CCoinsViewCache child(&parent);
    // The child has recorded neither an addition nor a spend of this output, so the answer that
    // follows has to come from the parent.
    EXPECT_FALSE(child.MwebCache()->HasUTXOInCache(output.GetOutputID()));
    EXPECT_FALSE(child.MwebCache()->IsSpentInCache(output.GetOutputID()));
    EXPECT_TRUE(child.HaveCoin(ref));
    Output found;
    ASSERT_TRUE(child.MwebUTXO(output.GetOutputID(), found));
    EXPECT_EQ(found.GetOutputID(), output.GetOutputID());

    child.MwebCache()->SpendUTXO(output.GetOutputID());
    EXPECT_FALSE(child.HaveCoin(ref));
    EXPECT_FALSE(child.MwebUTXO(output.GetOutputID(), found));
    // The spend is known to the child alone until it is written; the parent still sees the output
    // as unspent.
    EXPECT_TRUE(parent.HaveCoin(ref));

    // Writing the child moves its extension-block actions into the parent.
    child.SetBestBlock(coinstest::Hash(2));
    ASSERT_TRUE(child.WriteToParent());
    EXPECT_FALSE(parent.HaveCoin(ref));
    // The parent now holds an addition and a later spend of the same output, and the spend, being
    // newer, decides.
    EXPECT_TRUE(parent.MwebCache()->IsSpentInCache(output.GetOutputID()));
}

TEST_F(CoinsCacheMweb, SetBackingViewDropsUnflushedExtensionBlockChanges) {
    CCoinsViewCache cache(&base);
    cache.PutCoin(Point(1), MakeCoin(1), false);
    cache.MwebCache()->AddUTXO(10, mwtest::MakeOutput(4));
    const auto old_mweb = cache.MwebCache();
    MapView other;
    other.mweb = base.mweb;
    cache.SetBackingView(other);
    // The new backing view shares the old one's extension-block view, and yet the cache must start
    // a new extension-block cache. The output added to the old one is gone, while the ordinary
    // coin keeps its entry.
    EXPECT_NE(cache.MwebCache(), old_mweb);
    EXPECT_FALSE(cache.HaveCoin(OutputRef(mwtest::MakeOutput(4).GetOutputID())));
    EXPECT_EQ(cache.CachedCoinCount(), 1u);

    // A view without an extension-block side leaves the cache without one too, so callers must be
    // ready for null from both getters.
    MapView without;
    cache.SetBackingView(without);
    EXPECT_EQ(cache.MwebCache(), nullptr);
    EXPECT_EQ(cache.MwebView(), nullptr);
}

TEST(CoinsView, BaseViewAnswersNothing) {
    CCoinsView view;
    Coin coin;
    EXPECT_FALSE(view.LookupCoin(Point(1), coin));
    EXPECT_FALSE(view.HaveCoin(OutputRef(Point(1))));
    EXPECT_FALSE(view.HaveCoin(OutputRef(mwtest::Id(1))));
    EXPECT_TRUE(view.GetBestBlock().IsNull());
    EXPECT_TRUE(view.ReadHeadBlocks().empty());
    CCoinsMap map;
    map[Point(1)].coin = MakeCoin(1);
    map[Point(1)].flags = D;
    // The base view reports that it took nothing and leaves the map alone, so the caller still has
    // its entries. This is why a cache directly over the map view cannot be written back: that
    // view does not override the write.
    EXPECT_FALSE(view.WriteCoinsBatch(map, coinstest::Hash(1), nullptr));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(view.NewCursor(), nullptr);
    EXPECT_EQ(view.ApproximateSize(), 0u);
    Output output;
    EXPECT_FALSE(view.MwebUTXO(mwtest::Id(1), output));

    MapView base;
    CCoinsViewCache cache(&base);
    // Unlike the base view, which returns null, the cache throws: a caller asking it for a cursor
    // is told so at once.
    EXPECT_EQ(testlib::WhatOf<std::logic_error>([&] { cache.NewCursor(); }),
              "CCoinsViewCache cursor iteration not supported.");
}
