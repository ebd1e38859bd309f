// Coin lookup over the chain state and the pool, and broadcast: outputs
// already in the chain, pool refusals as codes, the fee ceiling, waiting
// for the listeners, and announcing again.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <net.h>
#include <node/coin.h>
#include <node/node_context.h>
#include <node/transaction.h>
#include <scheduler.h>
#include <script/sigcache.h>
#include <txmempool.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using blockstoragetest::BlockStorage;
using blockstoragetest::TIME;

// Counts the pool additions the listeners see.
class AddedListener : public CValidationInterface {
public:
    std::atomic<int> added{0};
    void TransactionAddedToMempool(const CTransactionRef&, uint64_t) override { ++added; }
};

class Broadcast : public BlockStorage {
protected:
    static void SetUpTestSuite() { blockstoragetest::SizeScriptCaches(); }
    void SetUp() override {
        BlockStorage::SetUp();
        GlobalMainSignals().AttachScheduler(m_scheduler);
        m_service = std::thread([this] { m_scheduler.RunTaskLoop(); });
        RegisterValidationInterface(&m_listener);
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, false);
        g_require_standard = false;
        SetMockTimeSeconds(TIME + 20 * 150);
        m_node.mempool = std::make_unique<CTxMemPool>();
        m_node.connman = std::make_unique<CConnman>(1, 2);
        SetRelayTransactionHook(
            [this](const uint256& txid, const uint256&) { m_relayed.push_back(txid); });
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.GetActiveChainstate();
        chainstate.OpenCoinsDatabase(1 << 20, true, false, "chainstate", m_dir.Path());
        chainstate.CreateCoinsCache(1 << 20);
        const auto chain = chaintest::AddHeaders(g_chainman.m_blockman, nullptr, 20);
        chainstate.m_chain.SetTip(chain.back());
        for (uint32_t i = 0; i < 4; ++i) {
            chainstate.CoinsTip().PutCoin(
                Funding(i), Coin(CTxOut(COIN, testlib::PaddedTrueScript()), 1, false, false),
                false);
        }
        chainstate.CoinsTip().SetBestBlock(chain.back()->GetBlockHash());
    }
    void TearDown() override {
        SetRelayTransactionHook(nullptr);
        SyncWithValidationInterfaceQueue();
        UnregisterEveryValidationInterface();
        m_scheduler.Stop();
        m_service.join();
        GlobalMainSignals().DetachScheduler();
        m_node.connman.reset();
        m_node.mempool.reset();
        {
            LOCK(cs_main);
            chaintest::GlobalChainGuard::Reset();
        }
        g_block_tree_db.reset();
        g_require_standard = true;
        BlockStorage::TearDown();
        SelectNetwork("main");
    }

    static COutPoint Funding(uint32_t i) { return testlib::FakeOutPoint(i, 0x66); }
    static CTransactionRef Spend(const COutPoint& in, CAmount fee) {
        return testlib::SpendTx({in}, {CTxOut(COIN - fee, testlib::PaddedTrueScript())});
    }

    CScheduler m_scheduler;
    std::thread m_service;
    AddedListener m_listener;
    NodeContext m_node;
    std::vector<uint256> m_relayed;
};

TEST_F(Broadcast, RefusalsAsCodes) {
    std::string err;
    // An output of it is a coin already.
    const CTransactionRef mined = Spend(Funding(0), 1000);
    {
        LOCK(cs_main);
        GetActiveChainstate().CoinsTip().PutCoin(COutPoint(mined->GetHash(), 0),
                                                 Coin(mined->vout[0], 5, false, false), false);
    }
    EXPECT_EQ(SubmitTransactionToNode(m_node, mined, err, 0, true, false),
              TransactionErrorCode::AlreadyInChain);
    EXPECT_EQ(m_node.mempool->size(), 0u);
    EXPECT_TRUE(m_relayed.empty());

    EXPECT_EQ(SubmitTransactionToNode(m_node, Spend(testlib::FakeOutPoint(9), 1000), err, 0, false,
                                      false),
              TransactionErrorCode::InputsMissing);
    EXPECT_EQ(err, "bad-txns-inputs-missingorspent");
    EXPECT_EQ(SubmitTransactionToNode(m_node, Spend(Funding(1), 0), err, 0, false, false),
              TransactionErrorCode::MempoolRejected);
    EXPECT_EQ(err.rfind("min relay fee not met, ", 0), 0u) << err;

    // A refusal with nothing to say is a failure, never "Valid".
    TxCheckState errored;
    errored.Error("broken");
    EXPECT_EQ(TxErrorFromPoolState(errored, err), TransactionErrorCode::MempoolFailed);
    EXPECT_EQ(err, "broken");
}

TEST_F(Broadcast, FeeCeiling) {
    struct Case {
        CAmount ceiling;
        TransactionErrorCode code;
    };
    const Case cases[] = {
        {0, TransactionErrorCode::Ok},
        {5000, TransactionErrorCode::Ok},
        {4999, TransactionErrorCode::FeeAboveMaximum},
    };
    uint32_t funding = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ceiling);
        const CTransactionRef tx = Spend(Funding(funding++), 5000);
        std::string err;
        EXPECT_EQ(SubmitTransactionToNode(m_node, tx, err, c.ceiling, false, false), c.code);
        EXPECT_EQ(m_node.mempool->HasTx(tx->GetHash()), c.code == TransactionErrorCode::Ok);
    }
}

TEST_F(Broadcast, WaitsForTheListenersAndAnnouncesAgain) {
    const CTransactionRef tx = Spend(Funding(0), 2000);
    std::string err;
    ASSERT_EQ(SubmitTransactionToNode(m_node, tx, err, 0, true, true), TransactionErrorCode::Ok);
    EXPECT_EQ(m_listener.added.load(), 1);
    EXPECT_EQ(m_node.mempool->GetUnbroadcast().count(tx->GetHash()), 1u);
    ASSERT_EQ(m_relayed.size(), 1u);
    // In the pool already: announced again, not accepted again.
    ASSERT_EQ(SubmitTransactionToNode(m_node, tx, err, 0, true, true), TransactionErrorCode::Ok);
    EXPECT_EQ(m_relayed.size(), 2u);
    SyncWithValidationInterfaceQueue();
    EXPECT_EQ(m_listener.added.load(), 1);
}

TEST_F(Broadcast, CoinsFromTheChainAndThePool) {
    const CTransactionRef tx = Spend(Funding(0), 2000);
    std::string err;
    ASSERT_EQ(SubmitTransactionToNode(m_node, tx, err, 0, false, false), TransactionErrorCode::Ok);
    std::map<COutPoint, Coin> coins{
        {Funding(1), Coin()},
        {COutPoint(tx->GetHash(), 0), Coin()},
        {testlib::FakeOutPoint(9), Coin(CTxOut(1, testlib::PaddedTrueScript()), 3, true, true)}};
    FindCoinsInViews(m_node, coins);
    EXPECT_EQ(coins[Funding(1)].nHeight, 1u);
    EXPECT_EQ(coins[Funding(1)].out.nValue, COIN);
    EXPECT_EQ(coins[COutPoint(tx->GetHash(), 0)].nHeight,
              static_cast<uint32_t>(MEMPOOL_HEIGHT_MARKER));
    const Coin& missing = coins[testlib::FakeOutPoint(9)];
    EXPECT_TRUE(missing.IsSpent());
    EXPECT_FALSE(missing.IsCoinBase());
    EXPECT_FALSE(missing.IsPegOut());
    EXPECT_EQ(missing.nHeight, 0u);
}

}  // namespace
