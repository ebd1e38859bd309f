// The pool of a node that mines and connects its own blocks: a fee bump
// replaces its original only with replacement switched on (the original
// leaves as Replaced), and a small pool evicts its cheapest entries and
// raises the minimum fee rate, so the evicted rate is refused afterwards.
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/regtest_fixture.h>
#include <txmempool.h>
#include <util/system.h>
#include <validation.h>
#include <validationinterface.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using testlib::RegtestFixture;

constexpr uint32_t SIGNALS_REPLACEABLE = 0xFFFFFFFD;

// Every removal from the pool with its reason, in order.
class RemovalListener : public CValidationInterface {
public:
    std::vector<std::pair<uint256, MemPoolRemovalReason>> removed;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t) override {
        removed.emplace_back(tx->GetHash(), reason);
    }
};

class RegtestPool : public ::testing::Test {
protected:
    void SetUp() override {
        // The coinbase of block 1 is spendable in the next block.
        m_node.MineBlocks(COINBASE_MATURITY + 1);
        RegisterValidationInterface(&m_listener);
    }
    void TearDown() override {
        m_node.SyncSignals();
        RemoveValidationInterface(&m_listener);
        gArgs.ForceOption("-mempoolreplacement", "0");
        gArgs.ForceOption("-maxmempool", "300");
    }

    // Spends `prevouts` into one output of `value` (replaceable).
    static CTransactionRef Pay(const std::vector<COutPoint>& prevouts, CAmount value) {
        CMutableTransaction tx =
            testlib::SpendMutable(prevouts, {CTxOut(value, testlib::PaddedTrueScript())});
        tx.nVersion = 2;
        for (CTxIn& in : tx.vin) in.nSequence = SIGNALS_REPLACEABLE;
        return MakeTransactionRef(std::move(tx));
    }

    bool Accept(const CTransactionRef& tx, TxCheckState& state,
                std::vector<CTransactionRef>* replaced = nullptr) {
        LOCK(cs_main);
        return AcceptToMemoryPool(m_node.Pool(), state, tx, replaced, false, false);
    }

    RegtestFixture m_node;
    RemovalListener m_listener;
};

TEST_F(RegtestPool, AFeeBumpReplacesOnlyWithReplacementOn) {
    struct Case {
        const char* option;
        bool replaces;
    };
    const Case cases[] = {{"1", true}, {"0", false}};
    int height = 1;
    std::set<uint256> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        gArgs.ForceOption("-mempoolreplacement", c.option);
        const COutPoint coin = m_node.CoinbaseOutput(height);
        const CAmount value = m_node.CoinbaseValue(height++);
        const CTransactionRef original = Pay({coin}, value - 1000);
        TxCheckState first;
        ASSERT_TRUE(Accept(original, first)) << first.ToString();

        const CTransactionRef bump = Pay({coin}, value - 50000);
        TxCheckState state;
        std::vector<CTransactionRef> replaced;
        EXPECT_EQ(Accept(bump, state, &replaced), c.replaces) << state.ToString();
        m_node.SyncSignals();
        if (c.replaces) {
            ASSERT_EQ(replaced.size(), 1u);
            EXPECT_EQ(replaced[0]->GetHash(), original->GetHash());
            EXPECT_FALSE(m_node.Pool().HasTx(original->GetHash()));
            EXPECT_TRUE(m_node.Pool().HasTx(bump->GetHash()));
            ASSERT_FALSE(m_listener.removed.empty());
            EXPECT_EQ(m_listener.removed.back(),
                      std::make_pair(original->GetHash(), MemPoolRemovalReason::Replaced));
        } else {
            EXPECT_EQ(state.GetRejectReason(), "txn-mempool-conflict");
            EXPECT_TRUE(m_node.Pool().HasTx(original->GetHash()));
            EXPECT_FALSE(m_node.Pool().HasTx(bump->GetHash()));
        }
        kept.insert(c.replaces ? bump->GetHash() : original->GetHash());
    }
    // The next block mines what the pool kept, and nothing replaced.
    const std::shared_ptr<const CBlock> block = m_node.MineBlock();
    std::set<uint256> mined;
    for (size_t i = 1; i < block->vtx.size(); ++i) mined.insert(block->vtx[i]->GetHash());
    EXPECT_EQ(mined, kept);
}

TEST_F(RegtestPool, ASmallPoolEvictsTheCheapestAndRaisesTheMinimumFee) {
    // One coinbase split into many coins, mined, then each spent alone
    // at a fee rising with its index.
    constexpr int COINS = 2000;
    const CAmount each = (m_node.CoinbaseValue(1) - 100000) / COINS;
    CMutableTransaction split = testlib::SpendMutable({m_node.CoinbaseOutput(1)}, {});
    for (int i = 0; i < COINS; ++i) split.vout.emplace_back(each, testlib::PaddedTrueScript());
    split.nVersion = 2;
    const CTransactionRef split_tx = MakeTransactionRef(std::move(split));
    m_node.MineBlock({split_tx});

    gArgs.ForceOption("-maxmempool", "1");
    std::vector<CTransactionRef> spends;
    for (int i = 0; i < COINS; ++i) {
        const CTransactionRef tx =
            Pay({COutPoint(split_tx->GetHash(), static_cast<uint32_t>(i))}, each - 1000 - 10 * i);
        TxCheckState state;
        if (!Accept(tx, state)) {
            EXPECT_EQ(state.GetRejectReason(), "mempool full") << i;
            continue;
        }
        spends.push_back(tx);
    }
    m_node.SyncSignals();
    ASSERT_FALSE(m_listener.removed.empty()) << "a pool of 1 MB held " << spends.size();
    EXPECT_LE(m_node.Pool().EstimateMemoryUsage(), 1000000u);
    // The cheapest went first; the last, richest one stayed.
    EXPECT_EQ(m_listener.removed.front(),
              std::make_pair(spends.front()->GetHash(), MemPoolRemovalReason::Evicted));
    EXPECT_TRUE(m_node.Pool().HasTx(spends.back()->GetHash()));

    // The minimum now lies above the evicted rate: a new spend at that rate
    // is refused.
    const FeeRate minimum = m_node.Pool().RollingMinimumFeeRate(1000000);
    EXPECT_GT(minimum.PerKvB(), 1000);
    const CTransactionRef cheap = Pay({m_node.CoinbaseOutput(2)}, m_node.CoinbaseValue(2) - 1000);
    TxCheckState refused;
    EXPECT_FALSE(Accept(cheap, refused));
    EXPECT_EQ(refused.GetRejectReason(), "mempool min fee not met");
}

}  // namespace
