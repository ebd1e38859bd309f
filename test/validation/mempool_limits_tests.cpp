// Expiry, trimming to the memory limit and the rolling minimum fee with its
// decay on mock time.
#include <gtest/gtest.h>
#include <policy/policy.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <validation/pool_test_util.h>

#include <algorithm>

using namespace pooltest;

namespace {

class MemPoolLimits : public PoolTest {
protected:
    void TearDown() override {
        SetMockTimeSeconds(0);
        PoolTest::TearDown();
    }
};

TEST_F(MemPoolLimits, ExpiryAtTheCutoff) {
    CTxMemPool pool;
    const CTransactionRef at_cutoff = Confirmed(1);
    const CTransactionRef older = Confirmed(2);
    const CTransactionRef child = Spending({Out(older)});
    const CTransactionRef grandchild = Spending({Out(child)});
    Add(pool, at_cutoff, 1000, 1000);
    Add(pool, older, 1000, 999);
    // Its descendants go with it whatever their own times.
    Add(pool, child, 1000, 5000);
    Add(pool, grandchild, 1000, 6000);
    LOCK(pool.m_pool_lock);
    EXPECT_EQ(pool.ExpireOlderThan(999), 0);
    EXPECT_EQ(pool.ExpireOlderThan(1000), 3);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.HasTx(at_cutoff->GetHash()));
    for (const Removal& r : recorder.Removals()) EXPECT_EQ(r.reason, MemPoolRemovalReason::Expired);
    EXPECT_EQ(recorder.Removals().size(), 3u);
}

TEST_F(MemPoolLimits, EvictionRaisesTheRollingMinimum) {
    LogCategoriesOn mempool(LogCategory::MEMPOOL);
    CTxMemPool pool;
    // A package whose descendant rate is exactly 1000 per 1000 vB, and a
    // better-paying transaction that stays.
    const CTransactionRef cheap = Confirmed(1);
    const int64_t size = Entry(cheap, 0).GetTxSize();
    const CTransactionRef child = Spending({Out(cheap)});
    const int64_t child_size = Entry(child, 0).GetTxSize();
    Add(pool, cheap, size / 2);
    Add(pool, child, (size + child_size) - size / 2);
    const CTransactionRef rich = Confirmed(2);
    Add(pool, rich, 50000);
    LOCK(pool.m_pool_lock);
    ASSERT_EQ(FeeRate(EntryOf(pool, cheap).GetModFeesWithDescendants(),
                      EntryOf(pool, cheap).GetSizeWithDescendants())
                  .PerKvB(),
              1000);
    std::vector<COutPoint> no_spends;
    LogCapture log;
    pool.TrimToMemoryLimit(pool.EstimateMemoryUsage() - 1, &no_spends);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.HasTx(rich->GetHash()));
    EXPECT_EQ(MemPoolTestAccess::RollingMinimum(pool), 2000);
    EXPECT_NE(log.NewText().find("Removed 2 txn, rolling minimum fee bumped to 0.00002000 "
                                 "TARNV/kvB\n"),
              std::string::npos);
    // The evicted transactions' confirmed prevout; the child's spent an
    // output of its evicted parent, which is not in the pool either.
    std::sort(no_spends.begin(), no_spends.end());
    std::vector<COutPoint> expected{COutPoint(Hash256Of(1), 0), Out(cheap)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(no_spends, expected);
    for (const Removal& r : recorder.Removals()) EXPECT_EQ(r.reason, MemPoolRemovalReason::Evicted);
    // Before a block arrives, the raised rate holds however long.
    SetMockTimeSeconds(CurrentTimeSeconds() + 10 * 86400);
    EXPECT_EQ(pool.RollingMinimumFeeRate(1000000000), FeeRate(2000));
}

TEST_F(MemPoolLimits, EvictingAHeavilyPrioritisedPackage) {
    CTxMemPool pool;
    // A parent with two children, all three prioritised to the largest
    // delta; the parent pays least for its size, so its package goes first.
    const CTransactionRef parent = Confirmed(1, 2);
    const CTransactionRef child0 = Spending({Out(parent, 0)});
    const CTransactionRef child1 = Spending({Out(parent, 1)});
    Add(pool, parent, 0);
    Add(pool, child0, 1000);
    Add(pool, child1, 1000);
    for (const CTransactionRef& tx : {parent, child0, child1}) {
        pool.PrioritiseTransaction(tx->GetHash(), MAX_MONEY);
        pool.PrioritiseTransaction(tx->GetHash(), MAX_MONEY);
    }
    LOCK(pool.m_pool_lock);
    const MemPoolEntry& root = EntryOf(pool, parent);
    ASSERT_EQ(&*pool.Entries().get<by_descendant_feerate>().begin(), &root);
    ASSERT_EQ(root.GetModFeesWithDescendants(), 3 * MAX_MONEY + 2000);
    // The package's fees times 1000 no longer fit in 64 bits; its rate does.
    ASSERT_GT(__int128{root.GetModFeesWithDescendants()} * 1000,
              __int128{std::numeric_limits<CAmount>::max()});
    const CAmount expected = static_cast<CAmount>(__int128{root.GetModFeesWithDescendants()} *
                                                      1000 / root.GetSizeWithDescendants() +
                                                  g_incremental_relay_fee.PerKvB());
    pool.TrimToMemoryLimit(0, nullptr);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(MemPoolTestAccess::RollingMinimum(pool), static_cast<double>(expected));
    EXPECT_EQ(pool.RollingMinimumFeeRate(1000000), RoundedFeeRate(static_cast<double>(expected)));
}

TEST_F(MemPoolLimits, OutListHoldsDuplicates) {
    CTxMemPool pool;
    const CTransactionRef confirmed_parent = Confirmed(9, 2);
    const CTransactionRef a = Spending({Out(confirmed_parent, 0)});
    const CTransactionRef b = Spending({Out(confirmed_parent, 0)}, 2);
    Add(pool, a, 100);
    Add(pool, b, 100);
    LOCK(pool.m_pool_lock);
    std::vector<COutPoint> no_spends;
    pool.TrimToMemoryLimit(0, &no_spends);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(no_spends,
              (std::vector<COutPoint>{Out(confirmed_parent, 0), Out(confirmed_parent, 0)}));
}

TEST_F(MemPoolLimits, ExtensionOnlyPackageHasRateZero) {
    CTxMemPool pool;
    const CTransactionRef mweb = TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(1)})).Build();
    Add(pool, mweb, 5000);
    LOCK(pool.m_pool_lock);
    EXPECT_EQ(EntryOf(pool, mweb).GetSizeWithDescendants(), 0u);
    pool.TrimToMemoryLimit(0, nullptr);
    EXPECT_EQ(pool.size(), 0u);
    // The rate 0 plus the incremental rate.
    EXPECT_EQ(MemPoolTestAccess::RollingMinimum(pool), 1000);
}

CBlock EmptyBlock() { return CBlock(); }

TEST_F(MemPoolLimits, RollingMinimumDecays) {
    const int64_t start = 1700000000;
    SetMockTimeSeconds(start);
    CTxMemPool pool;
    const uint64_t limit = 100000000;
    LOCK(pool.m_pool_lock);
    pool.RaiseRollingMinimum(FeeRate(4000));
    // No block yet: no decay.
    SetMockTimeSeconds(start + 20000);
    EXPECT_EQ(pool.RollingMinimumFeeRate(limit), FeeRate(4000));
    pool.RemoveBlockTransactions(EmptyBlock(), 1, nullptr);
    // Within ten seconds of the block: unchanged.
    SetMockTimeSeconds(start + 20010);
    EXPECT_EQ(pool.RollingMinimumFeeRate(limit), FeeRate(4000));
    // Under a quarter of the limit the half-life is 10800 seconds.
    SetMockTimeSeconds(start + 20000 + 10800);
    EXPECT_EQ(pool.RollingMinimumFeeRate(limit), FeeRate(2000));
    // Never below the incremental rate while it is not 0.
    SetMockTimeSeconds(start + 20000 + 10800 + 5400);
    const FeeRate decayed = pool.RollingMinimumFeeRate(limit);
    EXPECT_EQ(decayed, FeeRate(1414));
    // Below half the incremental rate it is reset to 0.
    SetMockTimeSeconds(start + 20000 + 10800 + 5400 + 3 * 10800);
    EXPECT_EQ(pool.RollingMinimumFeeRate(limit), FeeRate(0));
    EXPECT_EQ(MemPoolTestAccess::RollingMinimum(pool), 0);
    SetMockTimeSeconds(start + 200000);
    EXPECT_EQ(pool.RollingMinimumFeeRate(limit), FeeRate(0));
}

TEST_F(MemPoolLimits, HalfLivesFollowThePoolsUsage) {
    const int64_t start = 1700000000;
    struct HalfLifeCase {
        uint64_t limit_factor_num;  // limit = usage * num / den
        uint64_t limit_factor_den;
        int64_t half_life;
    } cases[] = {{5, 1, 10800}, {3, 1, 21600}, {3, 2, 43200}};
    for (const HalfLifeCase& c : cases) {
        SetMockTimeSeconds(start);
        CTxMemPool pool;
        for (uint32_t i = 0; i < 20; ++i) Add(pool, Confirmed(i), 100000);
        LOCK(pool.m_pool_lock);
        const uint64_t usage = pool.EstimateMemoryUsage();
        const uint64_t limit = usage * c.limit_factor_num / c.limit_factor_den;
        pool.RaiseRollingMinimum(FeeRate(8000));
        pool.RemoveBlockTransactions(EmptyBlock(), 1, nullptr);
        SetMockTimeSeconds(start + c.half_life);
        EXPECT_EQ(pool.RollingMinimumFeeRate(limit), FeeRate(4000)) << c.half_life;
    }
}

TEST_F(MemPoolLimits, EvictionStopsTheDecayUntilTheNextBlock) {
    const int64_t start = 1700000000;
    SetMockTimeSeconds(start);
    CTxMemPool pool;
    LOCK(pool.m_pool_lock);
    pool.RaiseRollingMinimum(FeeRate(8000));
    pool.RemoveBlockTransactions(EmptyBlock(), 1, nullptr);
    SetMockTimeSeconds(start + 10800);
    EXPECT_EQ(pool.RollingMinimumFeeRate(100000000), FeeRate(4000));
    // Raised only upwards; a lower rate changes nothing, not even the decay.
    pool.RaiseRollingMinimum(FeeRate(3000));
    SetMockTimeSeconds(start + 2 * 10800);
    EXPECT_EQ(pool.RollingMinimumFeeRate(100000000), FeeRate(2000));
    pool.RaiseRollingMinimum(FeeRate(6000));
    SetMockTimeSeconds(start + 5 * 10800);
    EXPECT_EQ(pool.RollingMinimumFeeRate(100000000), FeeRate(6000));
}

}  // namespace
