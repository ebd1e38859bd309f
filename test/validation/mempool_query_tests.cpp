// Pool queries, prioritisation with saturating deltas, the unbroadcast set,
// and replaceability with and without the pool.
#include <gtest/gtest.h>
#include <policy/rbf.h>
#include <util/log_capture.h>
#include <validation/pool_test_util.h>

#include <algorithm>

using namespace pooltest;

namespace {

// Exercises the pool's read queries and the small tables kept beside its entries: fee deltas and
// the unbroadcast set. The tests add parents before children, so that Add can link them, then
// compare query results with figures that follow from the fees and outputs chosen. Prioritising a
// transaction writes to the delta table and, if the transaction is pooled, also to the fee totals
// of its relatives, so the tests read both FeeDeltas and the entries. Replaceability is asked
// twice for each case, once from the transaction alone and once with the pool's ancestors in view.
class MemPoolQuery : public PoolTest {};

TEST_F(MemPoolQuery, LookupsAndInfo) {
    CTxMemPool pool;
    const CTransactionRef tx = Confirmed(1);
    // The fee is 1234 and the entry time 55. The delta of 66 set next is reported in its own field
    // and is not folded into the fee.
    Add(pool, tx, 1234, 55);
    pool.PrioritiseTransaction(tx->GetHash(), 66);
    EXPECT_EQ(pool.GetTx(tx->GetHash()), tx);
    EXPECT_EQ(pool.GetTx(Hash256Of(2)), nullptr);
    EXPECT_TRUE(pool.HasTx(GenericTxid::Txid(tx->GetHash())));
    EXPECT_TRUE(pool.HasTx(GenericTxid::Wtxid(tx->GetWitnessHash())));
    EXPECT_FALSE(pool.HasTx(GenericTxid::Wtxid(Hash256Of(2))));
    const PoolTxInfo info = pool.InfoFor(GenericTxid::Wtxid(tx->GetWitnessHash()));
    EXPECT_EQ(info.tx, tx);
    EXPECT_EQ(info.time, 55);
    EXPECT_EQ(info.fee, 1234);
    EXPECT_EQ(info.fee_delta, 66);
    EXPECT_EQ(info.vsize, Entry(tx, 0).GetTxSize());
    // A miss is not an error: it gives a record with a null tx and zeros, so a caller has to test
    // tx before it uses the numbers.
    const PoolTxInfo absent = pool.InfoFor(Hash256Of(3));
    EXPECT_EQ(absent.tx, nullptr);
    EXPECT_EQ(absent.time, 0);
    EXPECT_EQ(absent.fee, 0);
    EXPECT_EQ(absent.vsize, 0);
    EXPECT_EQ(absent.mweb_weight, 0u);
    EXPECT_EQ(absent.fee_delta, 0);
    // A pooled transaction counts itself, so {0, 0} can only mean that the txid is unknown.
    EXPECT_EQ(pool.AncestryCounts(Hash256Of(3)), std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(MemPoolQuery, SortedByDepthThenBaseFeeRate) {
    CTxMemPool pool;
    const CTransactionRef low = Confirmed(1);
    const CTransactionRef high = Confirmed(2);
    const CTransactionRef child = Spending({Out(low)});
    Add(pool, low, 1000);
    Add(pool, high, 5000);
    // The child pays by far the most, yet it has to come last: having a parent in the pool
    // outranks the fee rate.
    Add(pool, child, 90000);
    // Deltas do not count: the score uses base fees.
    pool.PrioritiseTransaction(low->GetHash(), 1000000);
    EXPECT_EQ(pool.ListTxids(),
              (std::vector<uint256>{high->GetHash(), low->GetHash(), child->GetHash()}));
    const std::vector<PoolTxInfo> infos = pool.SnapshotAllInfo();
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[2].tx, child);
    // Equal base rates: the larger txid first.
    CTxMemPool equal;
    const CTransactionRef x = Confirmed(10);
    const CTransactionRef y = Confirmed(11);
    Add(equal, x, 1000);
    Add(equal, y, 1000);
    // The test does not know which of the two hashes is larger, so it works out the expected front
    // with the same uint256 order.
    const std::vector<uint256> order = equal.ListTxids();
    EXPECT_EQ(order.front(), std::max(x->GetHash(), y->GetHash(),
                                      [](const uint256& a, const uint256& b) { return a < b; }));

    // The announcement order of a subset, by either id; absent ids left out.
    auto txs_of = [](const std::vector<PoolTxInfo>& infos) {
        std::vector<CTransactionRef> txs;
        for (const PoolTxInfo& info : infos) txs.push_back(info.tx);
        return txs;
    };
    EXPECT_EQ(txs_of(pool.InfosInAnnouncementOrder(
                  {child->GetHash(), Hash256Of(7), low->GetHash(), high->GetHash()}, false)),
              (std::vector<CTransactionRef>{high, low, child}));
    // The flag tells which kind of id the list holds: true for witness hashes, false for txids as
    // in the call before. The child is named first in both calls and still comes out last, so the
    // result follows the pool's order and not the caller's.
    EXPECT_EQ(txs_of(pool.InfosInAnnouncementOrder(
                  {child->GetWitnessHash(), high->GetWitnessHash()}, true)),
              (std::vector<CTransactionRef>{high, child}));
    // Ids of no pool transaction give nothing.
    EXPECT_EQ(pool.InfosInAnnouncementOrder({Hash256Of(7), Hash256Of(8)}, true).size(), 0u);
    const std::vector<PoolTxInfo> one = pool.InfosInAnnouncementOrder({low->GetHash()}, false);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].fee, 1000);
    EXPECT_EQ(one[0].fee_delta, 1000000);
}

TEST_F(MemPoolQuery, AncestryCountsTakeTheLargestRootPackage) {
    CTxMemPool pool;
    // Root r1 with a package of 3, root r2 with a package of 5; t spends
    // one output of each.
    const CTransactionRef r1 = Confirmed(1, 2);
    const CTransactionRef r2 = Confirmed(2, 4);
    const CTransactionRef t = Spending({Out(r1, 0), Out(r2, 0)});
    Add(pool, r1, 1000);
    Add(pool, r2, 1000);
    Add(pool, t, 1000);
    Add(pool, Spending({Out(r1, 1)}), 1000);
    // Output 0 of r2 went to t and this loop spends outputs 1 to 3, so r2's package is itself, t
    // and three children, 5 in all. r1 has itself, t and one child, 3 in all.
    for (uint32_t n = 1; n < 4; ++n) Add(pool, Spending({Out(r2, n)}), 1000);
    ASSERT_EQ(EntryOf(pool, r1).GetCountWithDescendants(), 3u);
    ASSERT_EQ(EntryOf(pool, r2).GetCountWithDescendants(), 5u);
    // The first number is t with its ancestors: r1, r2 and t make 3. The second is the larger of
    // the root packages, max(3, 5) = 5, and not their sum.
    EXPECT_EQ(pool.AncestryCounts(t->GetHash()), std::make_pair(uint64_t{3}, uint64_t{5}));
    // r1 has no parent in the pool, so it is its own root and reports its own package.
    EXPECT_EQ(pool.AncestryCounts(r1->GetHash()), std::make_pair(uint64_t{1}, uint64_t{3}));
}

TEST_F(MemPoolQuery, PrioritisationMovesEveryRelative) {
    CTxMemPool pool;
    const CTransactionRef parent = Confirmed(1);
    const CTransactionRef child = Spending({Out(parent)});
    const CTransactionRef grandchild = Spending({Out(child)});
    Add(pool, parent, 1000);
    Add(pool, child, 1000);
    Add(pool, grandchild, 1000);
    // Read after the three additions, so that only the prioritisation can account for the step of
    // one checked below.
    const unsigned int counter = pool.UpdateCounter();
    {
        LogCapture log;
        pool.PrioritiseTransaction(child->GetHash(), 1000);
        // The amount is logged in whole coins: 1000 / 100000000 = 0.00001. Trailing zeros are
        // dropped, but two decimals are kept, as -2.50 in the next test shows.
        EXPECT_NE(log.NewText().find("PrioritiseTransaction: " + child->GetHash().ToHex() +
                                     " feerate += 0.00001\n"),
                  std::string::npos);
    }
    EXPECT_EQ(pool.UpdateCounter(), counter + 1);
    // The three fees add up to 3000. The child's delta of 1000 reaches the parent as part of its
    // descendants and the grandchild as part of its ancestors, giving 4000 each, while both of the
    // child's own totals go from 2000 to 3000.
    EXPECT_EQ(EntryOf(pool, parent).GetModFeesWithDescendants(), 4000);
    EXPECT_EQ(EntryOf(pool, child).GetModFeesWithAncestors(), 3000);
    EXPECT_EQ(EntryOf(pool, child).GetModFeesWithDescendants(), 3000);
    EXPECT_EQ(EntryOf(pool, grandchild).GetModFeesWithAncestors(), 4000);
    // The child is no ancestor of the parent, so this total must not move.
    EXPECT_EQ(EntryOf(pool, parent).GetModFeesWithAncestors(), 1000);
    // Deltas accumulate.
    pool.PrioritiseTransaction(child->GetHash(), -300);
    LOCK(pool.m_pool_lock);
    // 1000 - 300 = 700. The totals shift by the -300 alone, so the grandchild goes from 4000 to
    // 3700.
    EXPECT_EQ(pool.FeeDeltas().at(child->GetHash()), 700);
    EXPECT_EQ(EntryOf(pool, grandchild).GetModFeesWithAncestors(), 3700);
    EXPECT_EQ(EntryOf(pool, child).GetModifiedFee(), 1700);
}

TEST_F(MemPoolQuery, PrioritisingAnAbsentTransactionOnlyRecordsAndLogs) {
    CTxMemPool pool;
    Add(pool, Confirmed(1), 1000);
    const unsigned int counter = pool.UpdateCounter();
    LogCapture log;
    pool.PrioritiseTransaction(Hash256Of(9), -250000000);
    EXPECT_NE(log.NewText().find("PrioritiseTransaction: " + Hash256Of(9).ToHex() +
                                 " feerate += -2.50\n"),
              std::string::npos);
    // The counter stands for changes to pooled entries, and a delta for an unknown txid changes
    // none of them.
    EXPECT_EQ(pool.UpdateCounter(), counter);
    LOCK(pool.m_pool_lock);
    EXPECT_EQ(pool.FeeDeltas().at(Hash256Of(9)), -250000000);
}

TEST_F(MemPoolQuery, DeltasSaturate) {
    CTxMemPool pool;
    const CTransactionRef parent = Confirmed(1);
    const CTransactionRef child = Spending({Out(parent)});
    Add(pool, parent, 1000);
    Add(pool, child, 1000);
    // Each row starts from the total the row before left. The delta is clamped to plus or minus
    // MAX_MONEY first and the sum is clamped again: from MAX_MONEY - 1, the smallest CAmount
    // counts as -MAX_MONEY and gives -1. Clamping the sum alone would give -MAX_MONEY there.
    const struct {
        CAmount delta;
        CAmount total;
    } steps[] = {
        {MAX_MONEY, MAX_MONEY},
        {MAX_MONEY, MAX_MONEY},
        {std::numeric_limits<CAmount>::max(), MAX_MONEY},
        {-1, MAX_MONEY - 1},
        {std::numeric_limits<CAmount>::min(), -1},
        {-3 * MAX_MONEY, -MAX_MONEY},
        {-MAX_MONEY, -MAX_MONEY},
        {5, -MAX_MONEY + 5},
    };
    for (const auto& step : steps) {
        pool.PrioritiseTransaction(child->GetHash(), step.delta);
        LOCK(pool.m_pool_lock);
        EXPECT_EQ(pool.FeeDeltas().at(child->GetHash()), step.total) << step.delta;
        // The relatives move by what the total actually moved.
        EXPECT_EQ(EntryOf(pool, child).GetModifiedFee(), 1000 + step.total);
        // Both fees are 1000, hence 2000 plus the recorded total. If the raw delta were added to
        // the relatives, the second row would already push them a whole MAX_MONEY past the table.
        EXPECT_EQ(EntryOf(pool, parent).GetModFeesWithDescendants(), 2000 + step.total);
        EXPECT_EQ(EntryOf(pool, child).GetModFeesWithAncestors(), 2000 + step.total);
    }
    // A saturated delta recorded before entry applies as recorded.
    const CTransactionRef later = Confirmed(5);
    pool.PrioritiseTransaction(later->GetHash(), MAX_MONEY);
    pool.PrioritiseTransaction(later->GetHash(), MAX_MONEY);
    Add(pool, later, 1000);
    // Only the delta is capped, so the modified fee may exceed MAX_MONEY by the base fee.
    EXPECT_EQ(EntryOf(pool, later).GetModifiedFee(), 1000 + MAX_MONEY);
}

TEST_F(MemPoolQuery, UnbroadcastSet) {
    CTxMemPool pool;
    const CTransactionRef tx = Confirmed(1);
    Add(pool, tx, 1000);
    // Only pooled transactions can be marked; any other txid is ignored.
    pool.MarkUnbroadcast(Hash256Of(5));
    EXPECT_TRUE(pool.GetUnbroadcast().empty());
    pool.MarkUnbroadcast(tx->GetHash());
    EXPECT_EQ(pool.GetUnbroadcast(), std::set<uint256>{tx->GetHash()});
    LogCategoriesOn mempool(LogCategory::MEMPOOL);
    {
        LogCapture log;
        // An id that is not in the set leaves no log line, even with the flag set.
        pool.RemoveFromUnbroadcast(Hash256Of(5), true);
        EXPECT_EQ(log.NewText(), "");
    }
    {
        LogCapture log;
        // With false the message ends after "txns". The longer ending belongs to transactions that
        // leave before they are known to have been sent.
        pool.RemoveFromUnbroadcast(tx->GetHash(), false);
        EXPECT_EQ(log.NewText(),
                  "Removed " + tx->GetHash().ToHex() + " from set of unbroadcast txns\n");
    }
    // The call above took the mark away, so it is set again to let the removal from the pool clear
    // it.
    pool.MarkUnbroadcast(tx->GetHash());
    LogCapture log;
    LOCK(pool.m_pool_lock);
    pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::Evicted);
    EXPECT_NE(log.NewText().find("Removed " + tx->GetHash().ToHex() +
                                 " from set of unbroadcast txns before confirmation that txn "
                                 "was sent out\n"),
              std::string::npos);
}

TEST_F(MemPoolQuery, Replaceability) {
    CTxMemPool pool;
    // BIP 125 treats a sequence below 0xfffffffe as a signal, so these two constants lie on either
    // side of the limit.
    constexpr uint32_t SIGNALS = 0xfffffffd;
    constexpr uint32_t NO_SIGNAL = 0xfffffffe;
    const CTransactionRef signalling = Confirmed(1, 1, SIGNALS);
    const CTransactionRef plain = Confirmed(2, 2, NO_SIGNAL);
    // It does not signal itself, so a Replaceable answer for it can only come from its parent.
    const CTransactionRef child_of_signalling = Spending({Out(signalling)}, 1, NO_SIGNAL);
    const CTransactionRef grandchild =
        Spending({Out(child_of_signalling)}, 1, CTxIn::SEQUENCE_FINAL);
    const CTransactionRef child_of_plain = Spending({Out(plain)}, 1, NO_SIGNAL);
    const CTransactionRef outside = Confirmed(3, 1, NO_SIGNAL);
    for (const CTransactionRef& tx :
         {signalling, plain, child_of_signalling, grandchild, child_of_plain}) {
        Add(pool, tx, 1000);
    }
    // Without the pool a transaction that does not signal stays Undetermined, because an
    // unconfirmed ancestor might. With the pool the ancestors settle it as Replaceable or Final,
    // but only if the transaction is pooled itself: `outside` remains Undetermined either way.
    const struct {
        const char* name;
        CTransactionRef tx;
        RbfState without_pool;
        RbfState in_pool;
    } cases[] = {
        {"signals itself", signalling, RbfState::Replaceable, RbfState::Replaceable},
        {"final in the pool", plain, RbfState::Undetermined, RbfState::Final},
        {"signalling parent", child_of_signalling, RbfState::Undetermined, RbfState::Replaceable},
        {"signalling grandparent", grandchild, RbfState::Undetermined, RbfState::Replaceable},
        {"final parent", child_of_plain, RbfState::Undetermined, RbfState::Final},
        {"not in the pool", outside, RbfState::Undetermined, RbfState::Undetermined},
        {"not in the pool, signals", Confirmed(4, 1, SIGNALS), RbfState::Replaceable,
         RbfState::Replaceable},
    };
    LOCK(pool.m_pool_lock);
    for (const auto& c : cases) {
        EXPECT_EQ(RbfStateWithoutPool(*c.tx), c.without_pool) << c.name;
        EXPECT_EQ(RbfStateInPool(*c.tx, pool), c.in_pool) << c.name;
    }
}

}  // namespace
