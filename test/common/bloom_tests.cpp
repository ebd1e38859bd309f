// BIP 37 filters: sizing, the "filterload" bytes against an independent
// MurmurHash3 computation, limits, matching through ids, outputs and inputs
// under each update mode; and the rolling set's sizing and generations.
#include <bloom.h>
#include <gtest/gtest.h>
#include <key.h>
#include <lib/hex.h>
#include <pubkey.h>
#include <script/standard.h>
#include <streams.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Serialized(const BloomFilterBip37& filter) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << filter;
    return Bytes(s.begin(), s.end());
}

uint256 HashOf(uint8_t byte) {
    uint256 h;
    std::memset(h.data(), byte, h.size());
    return h;
}

CPubKey NewPubKey() {
    CKey key;
    key.GenerateRandom(true);
    return key.DerivePubKey();
}

CScript KeyHashScript(const CPubKey& pubkey) { return DestinationToOutputScript(PKHash(pubkey)); }

// A transaction with one output paying `script` and one input spending
// `prevout` with `script_sig`.
CTransaction TxPaying(const CScript& script, const COutPoint& prevout = COutPoint(HashOf(9), 0),
                      const CScript& script_sig = CScript()) {
    CMutableTransaction tx;
    tx.vin.emplace_back(prevout, script_sig);
    tx.vout.emplace_back(1000, script);
    return CTransaction(tx);
}

TEST(BloomFilterTest, SizingFollowsElementCountAndRate) {
    struct Case {
        unsigned int n;
        double rate;
        size_t bytes;
        uint32_t hash_count;
    };
    const Case cases[] = {
        {1000, 0.0001, 2396, 13},
        {100000, 0.000001, 36000, 1},  // capped at the size limit
        {1, 0.5, 0, 0},
        {3, 0.01, 3, 5},
    };
    for (const Case& c : cases) {
        const BloomFilterBip37 filter(c.n, c.rate, 0, BLOOM_UPDATE_NONE);
        EXPECT_EQ(filter.Data().size(), c.bytes) << c.n << " " << c.rate;
        EXPECT_EQ(filter.HashCount(), c.hash_count) << c.n << " " << c.rate;
        EXPECT_TRUE(filter.IsWithinSizeLimits());
    }
}

TEST(BloomFilterTest, EmptyFilterMatchesEverythingAndIgnoresInserts) {
    BloomFilterBip37 filter(1, 0.5, 0, BLOOM_UPDATE_ALL);
    ASSERT_TRUE(filter.Data().empty());
    filter.InsertHash(HashOf(1));
    EXPECT_TRUE(filter.Data().empty());
    EXPECT_TRUE(filter.ContainsBytes(Bytes{1, 2, 3}));
    EXPECT_TRUE(filter.ContainsOutpoint(COutPoint(HashOf(2), 7)));
    EXPECT_TRUE(filter.MatchAndUpdate(TxPaying(CScript())));
}

// Expected bytes computed with an independent Python MurmurHash3.
TEST(BloomFilterTest, FilterloadBytesKnownAnswers) {
    const Bytes items[] = {
        testlib::FromHex("99108ad8ed9bb6274d3980bab5a85c048f0950c8"),
        testlib::FromHex("b5a2c786d9ef4658287ced5914b37a1b4aa32eee"),
        testlib::FromHex("b9300670b4c5366e95b2699e8b18bc75e5f729c5"),
    };
    struct Case {
        uint32_t tweak;
        const char* hex;
    };
    const Case cases[] = {
        {0, "03614e9b050000000000000001"},
        {2147483649U, "03ce4299050000000100008001"},
    };
    for (const Case& c : cases) {
        BloomFilterBip37 filter(3, 0.01, c.tweak, BLOOM_UPDATE_ALL);
        for (const Bytes& item : items) {
            EXPECT_FALSE(filter.ContainsBytes(item));
            filter.InsertBytes(item);
            EXPECT_TRUE(filter.ContainsBytes(item));
        }
        Bytes other = items[0];
        other.back() ^= 1;
        EXPECT_FALSE(filter.ContainsBytes(other));
        const Bytes wire = Serialized(filter);
        EXPECT_EQ(testlib::ToHex(wire), c.hex);

        BloomFilterBip37 back;
        CDataStream s(wire, SERIALIZE_TYPE_NETWORK, 70017);
        s >> back;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(Serialized(back), wire);
        for (const Bytes& item : items) EXPECT_TRUE(back.ContainsBytes(item));
    }
}

TEST(BloomFilterTest, SizeLimits) {
    struct Case {
        size_t bytes;
        uint32_t hash_count;
        bool within;
    };
    const Case cases[] = {
        {36000, 50, true},
        {36001, 50, false},
        {36000, 51, false},
        {0, 0, true},
    };
    for (const Case& c : cases) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
        s << Bytes(c.bytes, 0) << c.hash_count << uint32_t{0} << uint8_t{0};
        BloomFilterBip37 filter;
        s >> filter;
        EXPECT_EQ(filter.IsWithinSizeLimits(), c.within) << c.bytes << " " << c.hash_count;
    }
}

TEST(BloomFilterTest, KeyFormsOfHashesAndOutpoints) {
    BloomFilterBip37 filter(10, 0.000001, 5, BLOOM_UPDATE_NONE);
    const COutPoint outpoint(HashOf(0x42), 0x01020304);
    filter.InsertOutpoint(outpoint);
    const uint256 spent = HashOf(0x42);
    Bytes key(spent.begin(), spent.end());
    for (uint8_t b : {0x04, 0x03, 0x02, 0x01}) key.push_back(b);
    EXPECT_TRUE(filter.ContainsBytes(key));
    EXPECT_FALSE(filter.ContainsOutpoint(COutPoint(HashOf(0x42), 0x01020305)));

    filter.InsertHash(HashOf(0x17));
    EXPECT_TRUE(filter.ContainsBytes(Bytes(32, 0x17)));
}

TEST(BloomFilterTest, UpdateModesInsertMatchingOutpoints) {
    const CPubKey a = NewPubKey();
    const CPubKey b = NewPubKey();
    struct Case {
        const char* name;
        uint8_t flags;
        CScript script;
        Bytes filter_item;
        bool outpoint_added;
    };
    const uint160 id = a.Hash160Id();
    const Bytes key_id(id.begin(), id.end());
    const Bytes key_bytes(a.begin(), a.end());
    const Case cases[] = {
        {"none, key hash", BLOOM_UPDATE_NONE, KeyHashScript(a), key_id, false},
        {"all, key hash", BLOOM_UPDATE_ALL, KeyHashScript(a), key_id, true},
        {"all, bare key", BLOOM_UPDATE_ALL, PubKeyOutputScript(a), key_bytes, true},
        {"pubkey only, key hash", BLOOM_UPDATE_P2PUBKEY_ONLY, KeyHashScript(a), key_id, false},
        {"pubkey only, bare key", BLOOM_UPDATE_P2PUBKEY_ONLY, PubKeyOutputScript(a), key_bytes,
         true},
        {"pubkey only, multisig", BLOOM_UPDATE_P2PUBKEY_ONLY, MultisigOutputScript(1, {b, a}),
         key_bytes, true},
        {"mode 3 from flags 0x07", 0x07, PubKeyOutputScript(a), key_bytes, false},
        {"all, high flag bits ignored", 0x81, KeyHashScript(a), key_id, true},
    };
    for (const Case& c : cases) {
        BloomFilterBip37 filter(10, 0.000001, 0x1234, c.flags);
        filter.InsertBytes(c.filter_item);
        const CTransaction funding = TxPaying(c.script);
        EXPECT_TRUE(filter.MatchAndUpdate(funding)) << c.name;
        const COutPoint paid(funding.GetHash(), 0);
        EXPECT_EQ(filter.ContainsOutpoint(paid), c.outpoint_added) << c.name;

        // A spend matches through its input exactly when the outpoint went in.
        const CTransaction spend = TxPaying(CScript() << OP_TRUE, paid);
        EXPECT_EQ(filter.MatchAndUpdate(spend), c.outpoint_added) << c.name;
    }
}

TEST(BloomFilterTest, EveryMatchingOutputIsAdded) {
    const CPubKey a = NewPubKey();
    BloomFilterBip37 filter(10, 0.000001, 0, BLOOM_UPDATE_ALL);
    filter.InsertBytes(Bytes(a.begin(), a.end()));
    CMutableTransaction tx;
    tx.vout.emplace_back(1, PubKeyOutputScript(a));
    tx.vout.emplace_back(2, CScript() << OP_TRUE);
    tx.vout.emplace_back(3, PubKeyOutputScript(a));
    const CTransaction funding(tx);
    EXPECT_TRUE(filter.MatchAndUpdate(funding));
    EXPECT_TRUE(filter.ContainsOutpoint(COutPoint(funding.GetHash(), 0)));
    EXPECT_FALSE(filter.ContainsOutpoint(COutPoint(funding.GetHash(), 1)));
    EXPECT_TRUE(filter.ContainsOutpoint(COutPoint(funding.GetHash(), 2)));
}

TEST(BloomFilterTest, MatchThroughIdInputsAndUnlockingScripts) {
    const Bytes pushed = {0xde, 0xad, 0xbe, 0xef, 0x01};
    const COutPoint prevout(HashOf(0x33), 4);
    const CTransaction plain = TxPaying(CScript() << OP_TRUE);

    struct Case {
        const char* name;
        CTransaction tx;
        std::function<void(BloomFilterBip37&)> load;
        bool match;
    };
    const Case cases[] = {
        {"nothing loaded", plain, [](BloomFilterBip37&) {}, false},
        {"by id", plain, [&](BloomFilterBip37& f) { f.InsertHash(plain.GetHash()); }, true},
        {"by spent outpoint", TxPaying(CScript() << OP_TRUE, prevout),
         [&](BloomFilterBip37& f) { f.InsertOutpoint(prevout); }, true},
        {"by unlocking push", TxPaying(CScript() << OP_TRUE, prevout, CScript().PushBytes(pushed)),
         [&](BloomFilterBip37& f) { f.InsertBytes(pushed); }, true},
        {"empty push never matches", TxPaying(CScript() << OP_TRUE, prevout, CScript() << OP_0),
         [&](BloomFilterBip37& f) { f.InsertBytes(Bytes{}); }, false},
        // The push is cut short: decoding stops before the data.
        {"truncated output push", TxPaying(CScript::FromBytes(Bytes{0x05, 0xde, 0xad})),
         [&](BloomFilterBip37& f) {
             f.InsertBytes(Bytes{0xde, 0xad});
         },
         false},
    };
    for (const Case& c : cases) {
        BloomFilterBip37 filter(10, 0.000001, 7, BLOOM_UPDATE_NONE);
        c.load(filter);
        EXPECT_EQ(filter.MatchAndUpdate(c.tx), c.match) << c.name;
    }

    // A witness is never examined.
    CMutableTransaction with_witness;
    with_witness.vin.emplace_back(prevout);
    with_witness.vin[0].witness.stack.push_back(pushed);
    with_witness.vout.emplace_back(1, CScript() << OP_TRUE);
    BloomFilterBip37 filter(10, 0.000001, 7, BLOOM_UPDATE_NONE);
    filter.InsertBytes(pushed);
    EXPECT_FALSE(filter.MatchAndUpdate(CTransaction(with_witness)));
}

TEST(BloomFilterTest, TransactionWithoutInputsOrOutputsMatchesOnlyById) {
    CMutableTransaction tx;
    tx.nLockTime = 99;
    const CTransaction empty(tx);
    BloomFilterBip37 filter(10, 0.000001, 0, BLOOM_UPDATE_ALL);
    filter.InsertHash(HashOf(1));
    EXPECT_FALSE(filter.MatchAndUpdate(empty));
    filter.InsertHash(empty.GetHash());
    EXPECT_TRUE(filter.MatchAndUpdate(empty));
}

// ---------------------------------------------------------------------------

Bytes Key(int i) {
    const std::string text = "rolling key " + std::to_string(i);
    return Bytes(text.begin(), text.end());
}

TEST(RollingBloomSetTest, Sizing) {
    const RollingBloomSet big(120000, 0.000001);
    EXPECT_EQ(big.HashCount(), 20);
    EXPECT_EQ(big.EntriesPerGeneration(), 60000u);
    EXPECT_EQ(big.TableWords(), 161750u);

    const RollingBloomSet small(10, 0.000001);
    EXPECT_EQ(small.EntriesPerGeneration(), 5u);
    EXPECT_EQ(small.TableWords() % 2, 0u);
    // A rate close to 1 still gets one hash function.
    EXPECT_EQ(RollingBloomSet(10, 0.9).HashCount(), 1);

    // The smallest sets the bounds allow still have a table to probe.
    for (const auto& [n, rate] : {std::pair{1u, 0.999}, std::pair{1u, 1e-12}}) {
        RollingBloomSet tiny(n, rate);
        EXPECT_GE(tiny.TableWords(), 2u) << rate;
        tiny.Insert(Key(1));
        EXPECT_TRUE(tiny.Contains(Key(1))) << rate;
    }
}

TEST(RollingBloomSetDeathTest, SizingNeedsACapacityAndARateBelowOne) {
    EXPECT_DEATH(RollingBloomSet(0, 0.01), "n >= 1");
    for (double rate : {1.0, 2.0, 0.0, -0.5}) {
        EXPECT_DEATH(RollingBloomSet(10, rate), "fp_rate > 0 && fp_rate < 1") << rate;
    }
}

// A wiped key still answers present when later keys set all of its cells
// again, at about the set's rate. At one in 10^12 (40 cells per key) the 30
// absences asserted below fail together with a chance below 1e-10.
TEST(RollingBloomSetTest, KeepsTheLastGenerations) {
    RollingBloomSet set(10, 1e-12);
    for (int i = 1; i <= 15; ++i) set.Insert(Key(i));
    for (int i = 1; i <= 15; ++i) EXPECT_TRUE(set.Contains(Key(i))) << i;

    // Key 16 opens a fourth generation, which wipes the first one.
    set.Insert(Key(16));
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(set.Contains(Key(i))) << i;
    for (int i = 6; i <= 16; ++i) EXPECT_TRUE(set.Contains(Key(i))) << i;

    // And on through the wrap-around of the generation number.
    for (int i = 17; i <= 40; ++i) set.Insert(Key(i));
    for (int i = 31; i <= 40; ++i) EXPECT_TRUE(set.Contains(Key(i))) << i;
    for (int i = 1; i <= 25; ++i) EXPECT_FALSE(set.Contains(Key(i))) << i;
}

// Distinct 256-bit ids, as the node inserts them (txids): a counter in the
// first eight bytes, a tag in the ninth so different runs never overlap.
uint256 Id(uint64_t i, uint8_t tag) {
    uint256 id;
    for (int b = 0; b < 8; ++b) id.begin()[b] = static_cast<unsigned char>(i >> (8 * b));
    id.begin()[8] = tag;
    return id;
}

// What a set wrongly reports present at its fullest: fresh ids, and the ids
// of the generation that the fullest state has just wiped.
struct FalsePositiveCount {
    uint64_t hits = 0;
    uint64_t probes = 0;
    uint64_t missing = 0;  // ids of the live generations not found

    void Add(const FalsePositiveCount& other) {
        hits += other.hits;
        probes += other.probes;
        missing += other.missing;
    }
};

// `instances` sets of capacity n, each with a key of its own: four whole
// generations inserted (the fourth wipes the first), then every id of the
// last three looked up, the first generation's ids, and `fresh` new ids.
// The instances are shared out among threads.
FalsePositiveCount CountAtCapacity(unsigned int n, double rate, uint64_t instances, uint64_t fresh) {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<FalsePositiveCount> counts(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            RollingBloomSet set(n, rate);
            const uint64_t gen = set.EntriesPerGeneration();
            FalsePositiveCount count;  // on this thread's stack: no shared cache line
            for (uint64_t instance = t; instance < instances; instance += threads) {
                set.Reset();
                for (uint64_t i = 0; i < 4 * gen; ++i) set.InsertHash(Id(i, 1));
                for (uint64_t i = gen; i < 4 * gen; ++i) count.missing += !set.ContainsHash(Id(i, 1));
                for (uint64_t i = 0; i < gen; ++i) count.hits += set.ContainsHash(Id(i, 1));
                for (uint64_t i = 0; i < fresh; ++i) count.hits += set.ContainsHash(Id(i, 2));
                count.probes += gen + fresh;
            }
            counts[t] = count;
        });
    }
    for (std::thread& worker : workers) worker.join();
    FalsePositiveCount total;
    for (const FalsePositiveCount& count : counts) total.Add(count);
    return total;
}

// At its fullest a set keeps the rate it is sized for, small tables too: its
// cells must behave as independent draws, or keys whose cells coincide
// multiply the rate, the more the smaller the table. 3,500 is the announced
// inventory's size, 50,000 the known transactions'.
//
// Each case expects 150 false positives at the configured rate (1,500 at the
// cheaper 0.001) and allows 1.5 times that. A correct set has a rate of
// 1.00 times the configured one from 1,000 up, and less below, where the
// table's rounding up to whole words weighs more; its instances' rates
// spread (by 17% at 100, 55% at 10), which the thousands of instances
// average out. A count above the bound from a correct set is then a Poisson
// tail: below 5e-9 for each case, 5e-8 for all of them. The rolling filter
// of double hashing mapped onto the table, whose cells coincide, had 34
// times the rate at 100 and 1.8 times at 3,500.
TEST(RollingBloomSetTest, FalsePositivesStayAtTheConfiguredRateAtCapacity) {
    struct Case {
        unsigned int n;
        double rate;
        uint64_t instances;
        uint64_t fresh;  // per instance
    };
    const Case cases[] = {
        {10, 1e-6, 7500, 20000},    {100, 1e-6, 7500, 20000},   {1000, 1e-6, 3000, 50000},
        {3500, 1e-6, 857, 175000},  {50000, 1e-6, 60, 2500000}, {10, 1e-3, 75, 20000},
        {100, 1e-3, 75, 20000},     {1000, 1e-3, 30, 50000},    {3500, 1e-3, 9, 175000},
        {50000, 1e-3, 8, 200000},
    };
    for (const Case& c : cases) {
        const FalsePositiveCount count = CountAtCapacity(c.n, c.rate, c.instances, c.fresh);
        EXPECT_EQ(count.missing, 0u) << c.n << " at " << c.rate;
        const double ratio = static_cast<double>(count.hits) / (c.rate * static_cast<double>(count.probes));
        EXPECT_LE(ratio, 1.5) << c.n << " at " << c.rate << ": " << count.hits << " in " << count.probes;
    }
}

TEST(RollingBloomSetTest, ResetForgetsEverything) {
    RollingBloomSet set(100, 0.000001);
    for (int i = 0; i < 50; ++i) set.InsertHash(HashOf(static_cast<uint8_t>(i)));
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(set.ContainsHash(HashOf(static_cast<uint8_t>(i))));
    set.Reset();
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(set.ContainsHash(HashOf(static_cast<uint8_t>(i))));
    set.Insert(Key(1));
    EXPECT_TRUE(set.Contains(Key(1)));
}

}  // namespace
