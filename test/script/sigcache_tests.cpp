// The signature cache: sizing and its log line, the cuckoo set's slots,
// epochs and displacement, and the caching checker's store rules.
#include <gtest/gtest.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <util/log_capture.h>
#include <util/system.h>

#include <atomic>
#include <string>
#include <thread>

#include "script_test_util.h"

using namespace scripttest;

namespace {

// An entry whose eight candidate slots in a table of `slots` slots are the
// given ones (slot s is hit by the word s * 2^32 / slots, rounded up).
uint256 EntryAt(uint32_t slots, std::array<uint32_t, 8> candidates, unsigned char tag = 0) {
    Bytes b(32);
    for (int k = 0; k < 8; ++k) {
        const uint64_t w = ((uint64_t{candidates[k]} << 32) + slots - 1) / slots;
        for (int i = 0; i < 4; ++i) b[4 * k + i] = static_cast<unsigned char>(w >> (8 * i));
    }
    // Tag the low byte of the first word without moving its slot.
    b[0] ^= tag;
    return uint256::FromBytes(b);
}

std::array<uint32_t, 8> All(uint32_t slot) {
    std::array<uint32_t, 8> a;
    a.fill(slot);
    return a;
}

// The sizing reads "-maxsigcachesize", which a test forces; the option is
// taken back and the process-wide cache gets its size back afterwards.
class SignatureCacheSizing : public ::testing::Test {
protected:
    void SetUp() override {
        gArgs.ClearForcedOption("-maxsigcachesize");
        m_slots = GetSignatureCache().SlotCount();
    }
    void TearDown() override {
        gArgs.ClearForcedOption("-maxsigcachesize");
        if (m_slots != 0) GetSignatureCache().Resize(m_slots);
    }

private:
    uint32_t m_slots = 0;
};

TEST_F(SignatureCacheSizing, OptionValues) {
    struct Row {
        int64_t option;
        size_t bytes;
        uint32_t slots;
        uint8_t displacements;
        uint32_t epoch;
        const char* log;
    };
    const Row rows[] = {
        {32, size_t{16} << 20, 524288, 19, 235929,
         "Using 16 MiB out of 32/2 requested for signature cache, able to store 524288 elements\n"},
        {33, size_t{16} << 20, 524288, 19, 235929,
         "Using 16 MiB out of 32/2 requested for signature cache, able to store 524288 elements\n"},
        {40000, size_t{16384} << 20, 536870912, 29, 241591910,
         "Using 16384 MiB out of 32768/2 requested for signature cache, able to store 536870912 "
         "elements\n"},
        {1, 0, 2, 1, 1,
         "Using 0 MiB out of 0/2 requested for signature cache, able to store 2 elements\n"},
        {0, 0, 2, 1, 1,
         "Using 0 MiB out of 0/2 requested for signature cache, able to store 2 elements\n"},
        {-5, 0, 2, 1, 1,
         "Using 0 MiB out of 0/2 requested for signature cache, able to store 2 elements\n"},
    };
    for (const Row& row : rows) {
        const size_t bytes = SignatureCacheBytes(row.option);
        EXPECT_EQ(bytes, row.bytes) << row.option;
        const CuckooEntrySet::Dimensions d = CuckooEntrySet::DimensionsFor(bytes / 32);
        EXPECT_EQ(d.slot_count, row.slots) << row.option;
        EXPECT_EQ(d.max_displacements, row.displacements) << row.option;
        EXPECT_EQ(d.epoch_size, row.epoch) << row.option;
        EXPECT_EQ(SignatureCacheSetUpText(bytes, d.slot_count), row.log) << row.option;
    }
}

TEST_F(SignatureCacheSizing, SetUpReadsTheOptionAndLogs) {
    const struct {
        const char* value;
        uint32_t slots;
        const char* log;
    } cases[] = {
        {"", 524288, "able to store 524288 elements"},
        {"1", 2, "Using 0 MiB out of 0/2 requested for signature cache, able to store 2 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        if (*c.value != '\0') gArgs.ForceOption("-maxsigcachesize", c.value);
        LogCapture log;
        SetUpSignatureCache();
        EXPECT_EQ(GetSignatureCache().SlotCount(), c.slots);
        EXPECT_NE(log.Text().find(c.log), std::string::npos);
    }
}

TEST(CuckooEntrySet, HitsMarksAndReuse) {
    CuckooEntrySet set;
    ASSERT_EQ(set.Resize(16), 16U);
    const uint256 e = EntryAt(16, All(3), 1);
    EXPECT_FALSE(set.Lookup(e, false));
    set.Add(e);
    EXPECT_TRUE(set.Lookup(e, false));

    // f prefers slot 3, then 5: with e's slot in use it goes to 5.
    const std::array<uint32_t, 8> f_slots = {3, 5, 5, 5, 5, 5, 5, 5};
    const uint256 f = EntryAt(16, f_slots, 2);
    set.Add(f);
    EXPECT_TRUE(set.Lookup(e, false));
    EXPECT_TRUE(set.Lookup(f, false));

    // A hit that marks its slot keeps the entry findable until the slot is reused.
    EXPECT_TRUE(set.Lookup(e, true));
    EXPECT_TRUE(set.Lookup(e, false));
    const uint256 g = EntryAt(16, f_slots, 3);
    set.Add(g);
    EXPECT_FALSE(set.Lookup(e, false));
    EXPECT_TRUE(set.Lookup(g, false));
    EXPECT_TRUE(set.Lookup(f, false));
}

// Empty slots are zeros: the zero entry is what a probe of a set with
// nothing stored would compare equal to.
TEST(CuckooEntrySet, NothingStoredFindsNothing) {
    CuckooEntrySet set;
    set.Resize(16);
    const uint256 zero;
    const uint256 e = EntryAt(16, All(3), 1);
    EXPECT_FALSE(set.Lookup(zero, false));
    EXPECT_FALSE(set.Lookup(e, true));
    set.Add(e);
    EXPECT_TRUE(set.Lookup(e, false));
    // A resize empties the set again, however full it was.
    set.Resize(16);
    EXPECT_FALSE(set.Lookup(e, false));
    EXPECT_FALSE(set.Lookup(zero, false));
    set.Add(e);
    EXPECT_TRUE(set.Lookup(e, false));
}

TEST(CuckooEntrySet, StoringAgainOnlyRefreshes) {
    CuckooEntrySet set;
    set.Resize(2);
    const uint256 a = EntryAt(2, All(0), 1);
    const uint256 b = EntryAt(2, All(1), 2);
    set.Add(a);
    set.Add(a);
    set.Add(b);
    EXPECT_TRUE(set.Lookup(a, false));
    EXPECT_TRUE(set.Lookup(b, false));
}

TEST(CuckooEntrySet, TwoSlotsHoldAtMostTwo) {
    CuckooEntrySet set;
    set.Resize(2);
    const uint256 entries[] = {EntryAt(2, {0, 1, 0, 1, 0, 1, 0, 1}, 1),
                               EntryAt(2, {1, 0, 1, 0, 1, 0, 1, 0}, 2),
                               EntryAt(2, {0, 1, 1, 0, 0, 1, 1, 0}, 3)};
    for (const uint256& e : entries) set.Add(e);
    int present = 0;
    for (const uint256& e : entries) present += set.Lookup(e, false) ? 1 : 0;
    EXPECT_LE(present, 2);
    EXPECT_GE(present, 1);
}

TEST(CuckooEntrySet, DisplacementKeepsBothWhenRoomExists) {
    CuckooEntrySet set;
    set.Resize(16);
    const uint256 a = EntryAt(16, {2, 9, 9, 9, 9, 9, 9, 9}, 1);
    set.Add(a);
    // Every candidate of c is slot 2, which a holds: c can only displace.
    const uint256 c = EntryAt(16, {2, 2, 2, 2, 2, 2, 2, 2}, 2);
    set.Add(c);
    // c took slot 2 by moving a to its candidate 1 (slot 9).
    EXPECT_TRUE(set.Lookup(c, false));
    EXPECT_TRUE(set.Lookup(a, false));
}

TEST(CuckooEntrySet, EpochsMakeOldEntriesErasable) {
    CuckooEntrySet set;
    set.Resize(20);  // epoch size 9
    ASSERT_EQ(set.EpochSize(), 9U);
    // Fill distinct slots; after enough insertions the first generation may go.
    std::vector<uint256> first;
    for (uint32_t s = 0; s < 10; ++s) {
        first.push_back(EntryAt(20, All(s), static_cast<unsigned char>(s + 1)));
        set.Add(first.back());
    }
    for (const uint256& e : first) EXPECT_TRUE(set.Lookup(e, false));
    // New entries aimed at slot 0 only: once the epoch turned, slot 0's old
    // entry is overwritable, so the newcomer replaces it.
    for (unsigned char t = 0; t < 40; ++t)
        set.Add(EntryAt(20, All(10 + t % 10), static_cast<unsigned char>(100 + t)));
    const uint256 newcomer = EntryAt(20, All(0), 200);
    set.Add(newcomer);
    EXPECT_TRUE(set.Lookup(newcomer, false));
    EXPECT_FALSE(set.Lookup(first[0], false));
}

TEST(CuckooEntrySet, DimensionsOfTheSet) {
    const struct {
        size_t requested;
        uint32_t slots;
        uint8_t depth;
        uint32_t epoch;
    } cases[] = {
        {0, 2, 1, 1},
        {2, 2, 1, 1},
        {3, 3, 1, 1},
        {20, 20, 4, 9},
        {1048575, 1048575, 19, 471858},
        {1048576, 1048576, 20, 471859},
    };
    for (const auto& c : cases) {
        const CuckooEntrySet::Dimensions d = CuckooEntrySet::DimensionsFor(c.requested);
        EXPECT_EQ(d.slot_count, c.slots) << c.requested;
        EXPECT_EQ(d.max_displacements, c.depth) << c.requested;
        EXPECT_EQ(d.epoch_size, c.epoch) << c.requested;
    }
    CuckooEntrySet set;
    EXPECT_EQ(set.Resize(1048576), 1048576U);
    EXPECT_EQ(set.MaxDisplacements(), 20);
    EXPECT_EQ(set.EpochSize(), 471859U);
}

TEST(CuckooEntrySet, NewSetTakesCandidateZero) {
    CuckooEntrySet set;
    set.Resize(16);
    const uint256 e = EntryAt(16, {2, 7, 7, 7, 7, 7, 7, 7}, 1);
    set.Add(e);
    // Marking e's slot erasable and filling slot 2 removes e only if e sat
    // there rather than in slot 7.
    EXPECT_TRUE(set.Lookup(e, true));
    set.Add(EntryAt(16, All(2), 2));
    EXPECT_FALSE(set.Lookup(e, false));
}

TEST(CuckooEntrySet, EpochTurnKeepsRefreshedEntriesOneMoreEpoch) {
    CuckooEntrySet set;
    set.Resize(20);  // epoch size 9, at most 4 displacements
    std::vector<uint256> old;
    for (uint32_t s = 0; s < 10; ++s) {
        old.push_back(EntryAt(20, All(s), static_cast<unsigned char>(s + 1)));
        set.Add(old.back());
    }
    // The tenth insertion turned the epoch: entries 0..8 became the older
    // generation. Entry 0 is refreshed in the new one.
    set.Add(old[0]);
    for (uint32_t s = 10; s < 19; ++s)
        set.Add(EntryAt(20, All(s), static_cast<unsigned char>(50 + s)));
    // The last of those turned the epoch again: entries 1..8, not refreshed,
    // may now be overwritten; entry 0 is kept.
    const uint256 over1 = EntryAt(20, All(1), 90);
    set.Add(over1);
    EXPECT_TRUE(set.Lookup(over1, false));
    EXPECT_FALSE(set.Lookup(old[1], false));
    // A newcomer for slot 0 can only displace entry 0, which has nowhere to
    // go: after four swaps the newcomer is the one dropped.
    const uint256 over0 = EntryAt(20, All(0), 91);
    set.Add(over0);
    EXPECT_TRUE(set.Lookup(old[0], false));
    EXPECT_FALSE(set.Lookup(over0, false));
    for (uint32_t s = 2; s < 9; ++s) EXPECT_TRUE(set.Lookup(old[s], false)) << s;
}

// Stores that displace entries all the time, beside readers that look
// up both what was stored and entries made of one stored entry's first
// word and another's last: a lookup that compared a slot while a store
// rewrote it would find such a mix. Readers never wait for the stores,
// and what was stored last is found once they are done.
TEST(SignatureCacheConcurrency, StoresBesideLookupsNeverShowAMixedEntry) {
    SignatureCache cache;
    ASSERT_EQ(cache.Resize(2), 2U);
    // Every entry's candidates are both slots; entries differ in the low
    // byte of their first and of their last 64-bit word.
    const std::array<uint32_t, 8> both = {0, 1, 0, 1, 0, 1, 0, 1};
    const auto entry = [&](unsigned char front, unsigned char back) {
        uint256 e = EntryAt(2, both, front);
        Bytes b(e.begin(), e.end());
        b[24] ^= back;
        return uint256::FromBytes(b);
    };
    constexpr unsigned char TAGS = 3;
    std::vector<uint256> stored, mixed;
    for (unsigned char s = 1; s <= TAGS; ++s) {
        stored.push_back(entry(s, s));
        for (unsigned char t = 1; t <= TAGS; ++t)
            if (t != s) mixed.push_back(entry(s, t));
    }
    std::atomic<bool> done{false};
    std::atomic<long> mixed_hits{0}, stored_hits{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            while (!done.load(std::memory_order_relaxed)) {
                for (const uint256& m : mixed)
                    if (cache.Lookup(m, false)) ++mixed_hits;
                for (const uint256& e : stored)
                    if (cache.Lookup(e, false)) ++stored_hits;
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 300000; ++i) cache.Store(stored[(i + w) % TAGS]);
        });
    }
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    done = true;
    for (size_t t = 0; t < 4; ++t) threads[t].join();
    EXPECT_EQ(mixed_hits.load(), 0);
    EXPECT_GT(stored_hits.load(), 0);
    cache.Store(stored[0]);
    EXPECT_TRUE(cache.Lookup(stored[0], false));
    for (const uint256& m : mixed) EXPECT_FALSE(cache.Lookup(m, false));
}

class CachingCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        VerifyContextRef::Acquire();
        GetSignatureCache().Resize(4096);
    }
    static void TearDownTestSuite() { VerifyContextRef::Release(); }
};

TEST_F(CachingCheckerTest, StoresOnlySuccessesAndOnlyWhenAsked) {
    const TestKey key(21);
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    mtx.vin[0].prevout = COutPoint(uint256::FromBytes(Bytes(32, 0x77)), 0);
    mtx.vin[0].witness.stack = {Bytes(1, 1)};
    mtx.vout.emplace_back(10, Asm("1"));
    const CTransaction tx(mtx);
    TxSighashCache cache;
    cache.Init(tx, {});

    const CScript code = Asm("[" + testlib::ToHex(key.pubkey.data(), 33) + "] OP_CHECKSIG");
    const uint256 digest = ComputeSignatureHash(code, tx, 0, 1, 10, SigVersion::WITNESS_V0, &cache);
    const Bytes sig = key.SignEcdsa(digest, 1);
    const Bytes body(sig.begin(), sig.end() - 1);
    const CPubKey pubkey{std::span<const unsigned char>(key.pubkey)};
    SignatureCache& sc = GetSignatureCache();
    const uint256 entry = sc.ComputeEcdsaEntry(digest, pubkey, body);

    const CachingTransactionSignatureChecker no_store(tx, 0, 10, false, cache);
    EXPECT_TRUE(no_store.EcdsaSignatureValid(sig, key.pubkey, code, SigVersion::WITNESS_V0));
    EXPECT_FALSE(sc.Lookup(entry, false));

    const CachingTransactionSignatureChecker store(tx, 0, 10, true, cache);
    Bytes bad = sig;
    bad[bad.size() - 2] ^= 1;
    EXPECT_FALSE(store.EcdsaSignatureValid(bad, key.pubkey, code, SigVersion::WITNESS_V0));
    const Bytes bad_body(bad.begin(), bad.end() - 1);
    EXPECT_FALSE(sc.Lookup(sc.ComputeEcdsaEntry(digest, pubkey, bad_body), false));

    EXPECT_TRUE(store.EcdsaSignatureValid(sig, key.pubkey, code, SigVersion::WITNESS_V0));
    EXPECT_TRUE(sc.Lookup(entry, false));

    // A stored entry answers by itself: one for a triple that does not verify
    // is accepted, which shows that a hit skips the curve check.
    const uint256 other_digest = uint256::FromBytes(Bytes(32, 0x42));
    sc.Store(sc.ComputeEcdsaEntry(other_digest, pubkey, body));
    struct Probe : CachingTransactionSignatureChecker {
        using CachingTransactionSignatureChecker::CachingTransactionSignatureChecker;
        bool Check(const Bytes& b, const CPubKey& k, const uint256& d) const {
            return VerifyEcdsaDigest(b, k, d);
        }
    };
    const Probe probe(tx, 0, 10, false, cache);
    EXPECT_TRUE(probe.Check(body, pubkey, other_digest));
    EXPECT_FALSE(probe.Check(body, pubkey, uint256::FromBytes(Bytes(32, 0x43))));
}

TEST_F(CachingCheckerTest, SignatureKindsNeverShareEntries) {
    // ECDSA with an invalid key hashes digest || signature; make the Schnorr
    // input the same bytes split as key || signature.
    const uint256 digest = uint256::FromBytes(Bytes(32, 5));
    Bytes bytes(96);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    const CPubKey invalid;
    const XOnlyKey xonly{std::span<const unsigned char>(bytes).first(32)};
    SignatureCache& sc = GetSignatureCache();
    EXPECT_NE(
        sc.ComputeEcdsaEntry(digest, invalid, bytes),
        sc.ComputeSchnorrEntry(digest, xonly, std::span<const unsigned char>(bytes).subspan(32)));
    // And the same 64-byte signature under both kinds.
    const TestKey key(3);
    const CPubKey pubkey{std::span<const unsigned char>(key.pubkey)};
    const XOnlyKey x{std::span<const unsigned char>(key.xonly)};
    const Bytes sig64(64, 0x33);
    EXPECT_NE(sc.ComputeEcdsaEntry(digest, pubkey, sig64),
              sc.ComputeSchnorrEntry(digest, x, sig64));
}

}  // namespace
