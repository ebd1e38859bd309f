// Pool entries: sizes and weights at construction, the aggregates of a new
// entry, fee deltas, the sign rules of the aggregates, and the memory a
// transaction owns.
#include <core_memusage.h>
#include <gtest/gtest.h>
#include <policy/policy.h>
#include <validation/pool_test_util.h>

using namespace pooltest;

namespace {

// An entry counts itself in both its ancestor and its descendant totals, so a new one starts with
// a count of 1 and its own size and fee in each.
TEST(MemPoolEntry, NewEntryIsItsOwnPackage) {
    const CTransactionRef tx = Confirmed(1, 2);
    const MemPoolEntry e = Entry(tx, 3000, 77, 9, 4);
    EXPECT_EQ(e.GetWeight(), static_cast<uint64_t>(TxWeight(*tx)));
    // Virtual size is weight over 4, rounded up: weight 401 gives 101. The four sigops stand for
    // 20 weight units each, 80 in all, less than this transaction weighs, so they do not affect
    // the size.
    EXPECT_EQ(e.GetTxSize(), (TxWeight(*tx) + 3) / 4);
    EXPECT_EQ(e.GetCountWithDescendants(), 1u);
    EXPECT_EQ(e.GetCountWithAncestors(), 1u);
    EXPECT_EQ(e.GetSizeWithDescendants(), static_cast<uint64_t>(e.GetTxSize()));
    EXPECT_EQ(e.GetSizeWithAncestors(), static_cast<uint64_t>(e.GetTxSize()));
    EXPECT_EQ(e.GetModFeesWithDescendants(), 3000);
    EXPECT_EQ(e.GetModFeesWithAncestors(), 3000);
    EXPECT_EQ(e.GetSigOpCostWithAncestors(), 4);
    EXPECT_EQ(e.GetMWEBWeightWithDescendants(), 0u);
    EXPECT_EQ(e.GetFeeDelta(), 0);
    EXPECT_EQ(e.m_epoch_seen, 0u);
    EXPECT_TRUE(e.GetMemPoolParentsConst().empty());
    EXPECT_TRUE(e.GetMemPoolChildrenConst().empty());
    const PoolTxInfo info = e.Info();
    EXPECT_EQ(info.tx, tx);
    EXPECT_EQ(info.time, 77);
    EXPECT_EQ(info.fee, 3000);
    EXPECT_EQ(info.vsize, e.GetTxSize());
}

TEST(MemPoolEntry, ExtensionOnlyHasOnlyItsExtensionWeight) {
    const CTransactionRef tx =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(MwHashOf(1))}, {MwebOutput(2)}, {FeeOnlyKernel(3)}))
            .Build();
    const MemPoolEntry e = Entry(tx, 5000);
    EXPECT_EQ(e.GetWeight(), 0u);
    EXPECT_EQ(e.GetTxSize(), 0);
    EXPECT_EQ(e.GetMwebWeight(), tx->m_mwebTx->GetBody().CalcWeight());
    // Without this check the equalities around it would also hold with 0 on both sides.
    EXPECT_GT(e.GetMwebWeight(), 0u);
    EXPECT_EQ(e.GetMWEBWeightWithAncestors(), e.GetMwebWeight());
    EXPECT_EQ(e.GetMWEBWeightWithDescendants(), e.GetMwebWeight());
}

TEST(MemPoolEntry, SigopsCanSetTheVirtualSize) {
    const CTransactionRef tx = Confirmed(1);
    const int64_t weight = TxWeight(*tx);
    // The division drops at most 19 units and the extra 5 sigops add 100, so sigops times 20
    // exceeds any weight. Weight 410 gives 25 sigops, or 500 units: size 125, where the weight
    // alone would give 103.
    const int64_t sigops = weight / 20 + 5;
    const MemPoolEntry e = Entry(tx, 1000, 0, 1, sigops);
    EXPECT_EQ(e.GetTxSize(), (sigops * 20 + 3) / 4);
    EXPECT_EQ(e.GetSizeWithAncestors(), static_cast<uint64_t>(e.GetTxSize()));
}

TEST(MemPoolEntry, FeeDeltasMoveBothFeeAggregates) {
    MemPoolEntry e = Entry(Confirmed(1), 3000);
    e.SetFeeDelta(1000);
    EXPECT_EQ(e.GetModifiedFee(), 4000);
    EXPECT_EQ(e.GetModFeesWithDescendants(), 4000);
    EXPECT_EQ(e.GetModFeesWithAncestors(), 4000);
    // A second delta replaces the first: 3000 - 500 is 2500, not 3500. The aggregates therefore
    // move by the change between the two deltas, here -1500.
    e.SetFeeDelta(-500);
    EXPECT_EQ(e.GetModifiedFee(), 2500);
    EXPECT_EQ(e.GetModFeesWithDescendants(), 2500);
    EXPECT_EQ(e.GetModFeesWithAncestors(), 2500);
    EXPECT_EQ(e.GetFee(), 3000);
    EXPECT_EQ(e.Info().fee_delta, -500);
}

TEST(MemPoolEntryDeath, AggregatesKeepTheirSigns) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        // A regular expression matched against the dying process's error output, hence the escaped
        // parentheses.
        const char* rule;
        std::function<void(MemPoolEntry&)> change;
    } cases[] = {
        {"int64_t\\(nSizeWithDescendants\\) >= 0",
         [](MemPoolEntry& e) { e.AdjustDescendantTotals(-e.GetTxSize() - 1, 0, 0, 0); }},
        {"int64_t\\(nCountWithDescendants\\) > 0",
         [](MemPoolEntry& e) { e.AdjustDescendantTotals(0, 0, -1, 0); }},
        {"int64_t\\(nMWEBWeightWithDescendants\\) >= 0",
         [](MemPoolEntry& e) { e.AdjustDescendantTotals(0, 0, 0, -1); }},
        {"int64_t\\(nSizeWithAncestors\\) >= 0",
         [](MemPoolEntry& e) { e.AdjustAncestorTotals(-e.GetTxSize() - 1, 0, 0, 0, 0); }},
        {"int64_t\\(nCountWithAncestors\\) > 0",
         [](MemPoolEntry& e) { e.AdjustAncestorTotals(0, 0, -1, 0, 0); }},
        {"int\\(nSigOpCostWithAncestors\\) >= 0",
         [](MemPoolEntry& e) { e.AdjustAncestorTotals(0, 0, 0, -3, 0); }},
        {"int64_t\\(nMWEBWeightWithAncestors\\) >= 0",
         [](MemPoolEntry& e) { e.AdjustAncestorTotals(0, 0, 0, 0, -1); }},
    };
    for (const auto& c : cases) {
        // Each change goes just past its limit: the sizes and MWEB weights end at -1, the sigop
        // cost at 2 - 3 = -1, and the counts at 1 - 1 = 0, which is already too low because an
        // entry counts itself.
        MemPoolEntry e = Entry(Confirmed(1), 1000, 0, 1, 2);
        EXPECT_DEATH(c.change(e), std::string("txmempool.*") + c.rule) << c.rule;
    }
    // Fee aggregates have no sign rule.
    MemPoolEntry e = Entry(Confirmed(1), 1000);
    e.AdjustDescendantTotals(0, -5000, 0, 0);
    e.AdjustAncestorTotals(0, -5000, 0, 0, 0);
    EXPECT_EQ(e.GetModFeesWithDescendants(), -4000);
}

TEST(TxHeapUsage, CountsRoundedAllocations) {
    // One input and one output, every script inline: the two vectors only.
    TxBuilder b;
    b.Spend(Hash256Of(1), 0).Pay(1000, P2pkhScript());
    const CTransactionRef plain = b.Build();
    EXPECT_EQ(TxHeapUsage(*plain), 128u + 64u);
    EXPECT_EQ(Entry(plain, 1).DynamicMemoryUsage(), 128u + 64u + 208u);

    // A 30-byte input script leaves its inline storage; a witness of two
    // items adds its vector and the items.
    b.tx.vin[0].scriptSig = CScript().PushBytes(Bytes(29, 1));
    b.tx.vin[0].witness.stack = {Bytes(72, 1), Bytes(33, 2)};
    // Spare capacity would make the vector's allocation larger than two items need, and the 64
    // expected for it below would no longer follow.
    b.tx.vin[0].witness.stack.shrink_to_fit();
    const CTransactionRef rich = b.Build();
    ASSERT_EQ(rich->vin[0].scriptSig.size(), 30u);
    // Taken from the script itself, since the capacity it grew to is not fixed by its 30 bytes.
    const uint64_t script = HeapAllocation(rich->vin[0].scriptSig.HeapBytes());
    // After the script come the witness vector (64), the 72-byte item (96) and the 33-byte item
    // (64).
    EXPECT_EQ(TxHeapUsage(*rich), 128u + 64u + script + 64u + 96u + 64u);
    // Nothing is charged when nothing is allocated. The other sizes fit n + 31 rounded down to a
    // multiple of 16: 16 gives 32, 17 gives 48 and 72 gives 96.
    EXPECT_EQ(HeapAllocation(0), 0u);
    EXPECT_EQ(HeapAllocation(1), 32u);
    EXPECT_EQ(HeapAllocation(16), 32u);
    EXPECT_EQ(HeapAllocation(17), 48u);
}

}  // namespace
