// The pool's consistency check: when it runs, chains that must wait for
// their parents, extension-block parents, planted faults it must catch, and
// ten thousand random operations over both layers that must never trip it.
#include <gtest/gtest.h>
#include <lib/pool_driver.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <validation/chain_test_util.h>
#include <validation/pool_test_util.h>

#include <map>

using namespace pooltest;

namespace {

// An in-memory chain state with confirmed coins named by seeds.
class Chain {
public:
    Chain() {
        db = std::make_unique<CCoinsViewDB>(dir.Path() / "chainstate", 1 << 20, true, false);
        db->SetMwebView(mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr, db->MwebDatabase()));
        tip = std::make_unique<CCoinsViewCache>(db.get());
    }
    COutPoint Confirm(uint32_t seed, CAmount value = 100000) {
        const COutPoint outpoint(Hash256Of(seed), 0);
        tip->PutCoin(outpoint, Coin(CTxOut(value, P2pkhScript()), 5, false, false), false);
        return outpoint;
    }
    Output ConfirmMweb(uint32_t seed) {
        const Output output = MwebOutput(seed);
        tip->MwebCache()->AddUTXO(5, output);
        return output;
    }

    ScratchDir dir;
    std::unique_ptr<CCoinsViewDB> db;
    std::unique_ptr<CCoinsViewCache> tip;
};

class MemPoolConsistency : public PoolTest {};

TEST_F(MemPoolConsistency, RunsOnlyWithAThreshold) {
    LogCategoriesOn mempool(LogCategory::MEMPOOL);
    Chain chain;
    CTxMemPool pool;
    const CTransactionRef tx = Spending({chain.Confirm(1)});
    Add(pool, tx, 1000);
    {
        LogCapture log;
        pool.CheckConsistency(*chain.tip, 11);
        EXPECT_EQ(log.NewText().find("Checking mempool"), std::string::npos);
    }
    pool.SetCheckFrequency(1);
    LogCapture log;
    pool.CheckConsistency(*chain.tip, 11);
    EXPECT_NE(log.NewText().find("Checking mempool with 1 transactions and 1 inputs\n"),
              std::string::npos);
}

TEST_F(MemPoolConsistency, ChildrenWaitForTheirParentsOverBothLayers) {
    Chain chain;
    CTxMemPool pool;
    pool.SetCheckFrequency(1);
    const Output confirmed = chain.ConfirmMweb(70);
    const Output created = MwebOutput(71);
    // A chain added child first in the pool's order of iteration does not
    // matter: the check waits for the parents.
    const CTransactionRef a = TxBuilder()
                                  .Spend(chain.Confirm(1))
                                  .Pay(90000, P2pkhScript())
                                  .Mweb(MwebPart({pooldriver::InputSpending(confirmed, 1)},
                                                 {created}, {FeeOnlyKernel(72)}))
                                  .Build();
    const CTransactionRef b = Spending({Out(a)});
    const CTransactionRef c = TxBuilder()
                                  .Spend(Out(b))
                                  .Pay(5000, P2pkhScript())
                                  .Mweb(MwebPart({pooldriver::InputSpending(created, 2)},
                                                 {MwebOutput(73)}, {FeeOnlyKernel(74)}))
                                  .Build();
    Add(pool, a, 1000);
    Add(pool, b, 1000);
    Add(pool, c, 1000);
    // C's extension-block input makes A a parent, like a prevout would.
    EXPECT_EQ(EntryOf(pool, c).GetMemPoolParentsConst().size(), 2u);
    for (int i = 0; i < 20; ++i) pool.CheckConsistency(*chain.tip, 11);
}

TEST_F(MemPoolConsistency, PlantedFaultsAreCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children die with their chain's scratch directory: inside this one.
    ScratchTempDirectory children;
    Chain chain;
    CTxMemPool pool;
    pool.SetCheckFrequency(1);
    const CTransactionRef parent = Spending({chain.Confirm(1)});
    const CTransactionRef child = Spending({Out(parent)});
    Add(pool, parent, 1000);
    Add(pool, child, 1000);
    pool.CheckConsistency(*chain.tip, 11);

    // An ancestor fee sum not moved with a prioritisation.
    EXPECT_DEATH(
        {
            MemPoolTestAccess::AddToAncestorFees(pool, child->GetHash(), 1);
            pool.CheckConsistency(*chain.tip, 11);
        },
        "it->GetModFeesWithAncestors\\(\\) == nFeesCheck");
    // A spend recorded for a transaction that left the pool.
    const CTransactionRef gone = Spending({chain.Confirm(2)});
    EXPECT_DEATH(
        {
            MemPoolTestAccess::PlantNextTx(pool, COutPoint(Hash256Of(3), 0), gone.get());
            pool.CheckConsistency(*chain.tip, 11);
        },
        "it2 != mapTx.end\\(\\)");
    // An input that neither the chain nor the pool holds.
    EXPECT_DEATH(
        {
            Add(pool, Spending({COutPoint(Hash256Of(99), 0)}), 1000);
            pool.CheckConsistency(*chain.tip, 11);
        },
        "pcoins->HaveCoin\\(input.GetIndex\\(\\)\\)");
    // Inputs that do not cover the outputs.
    EXPECT_DEATH(
        {
            Add(pool, TxBuilder().Spend(chain.Confirm(4, 10)).Pay(20, P2pkhScript()).Build(), 1000);
            pool.CheckConsistency(*chain.tip, 11);
        },
        "fCheckResult");
}

TEST_F(MemPoolConsistency, InputsCheckAtTheHeightAfterTheBestBlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The children die with their chain's scratch directory: inside this one.
    ScratchTempDirectory children;
    chaintest::GlobalChainGuard global;
    const std::vector<CBlockIndex*> headers =
        chaintest::AddHeaders(g_chainman.m_blockman, nullptr, 101);
    Chain chain;
    // A coinbase output of height 1 may be spent from height 101 on.
    const COutPoint coinbase(Hash256Of(7), 0);
    chain.tip->PutCoin(coinbase, Coin(CTxOut(100000, P2pkhScript()), 1, true, false), false);
    CTxMemPool pool;
    pool.SetCheckFrequency(1);
    Add(pool, Spending({coinbase}), 1000);
    chain.tip->SetBestBlock(headers[100]->GetBlockHash());
    pool.CheckConsistency(*chain.tip);
    chain.tip->SetBestBlock(headers[99]->GetBlockHash());
    EXPECT_DEATH(pool.CheckConsistency(*chain.tip), "fCheckResult");
}

// Ten thousand operations from a seeded generator; each is followed by the
// check at threshold 1. Every kind of operation must have had its effect.
TEST_F(MemPoolConsistency, RandomOperationsNeverTripTheCheck) {
    ScratchDir dir;
    FastRng rng(true);
    pooldriver::PoolDriver driver(dir.Path(), [&](uint64_t range) { return rng.NextBelow(range); });
    size_t largest = 0;
    size_t with_mweb_parent = 0;
    for (int i = 0; i < 10000; ++i) {
        driver.Step();
        ASSERT_TRUE(driver.OrdersHold()) << "after operation " << i;
        LOCK(driver.pool.m_pool_lock);
        largest = std::max(largest, driver.pool.size());
        for (const MemPoolEntry& e : driver.pool.Entries()) {
            if (!e.GetTx().m_mwebTx) continue;
            for (const Input& in : e.GetTx().m_mwebTx->GetInputs()) {
                if (driver.pool.FindEntryForInput(TxInputRef(in.GetOutputID()))) {
                    ++with_mweb_parent;
                }
            }
        }
    }
    EXPECT_GE(largest, 25u);
    EXPECT_GT(driver.Stats().added, 4000u);
    EXPECT_GT(with_mweb_parent, 0u);
    std::map<MemPoolRemovalReason, size_t> reasons;
    for (const Removal& r : recorder.Removals()) reasons[r.reason]++;
    for (MemPoolRemovalReason reason :
         {MemPoolRemovalReason::Expired, MemPoolRemovalReason::Evicted,
          MemPoolRemovalReason::Reorganised, MemPoolRemovalReason::Conflicted,
          MemPoolRemovalReason::Replaced}) {
        EXPECT_GT(reasons[reason], 0u) << static_cast<int>(reason);
    }
    EXPECT_GT(driver.Stats().kernel_mined, 0u);
    EXPECT_GT(driver.Stats().mweb_conflicts, 0u);
    EXPECT_GT(driver.Stats().lost, 0u);
    EXPECT_GT(driver.Stats().listed_mined, 0u);
    EXPECT_GT(driver.Stats().readded, 0u);
    EXPECT_GT(driver.Stats().relinked, 0u);
}

}  // namespace
