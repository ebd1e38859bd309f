// The pool across reorganisations on a regtest node: an extension-only
// transaction mined in a block comes back through the pool's kernel cache
// when the block is disconnected, the HogEx never does, the
// disconnected-transaction queue is trimmed, oldest first, once its
// accounted usage passes 20,000,000 bytes, and the pool keeps no spend of
// a coin the new tip lacks: one that only a disconnected block made, or one
// that the connected branch spends otherwise.
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <txmempool.h>
#include <validation.h>
#include <validation/pool_test_util.h>

#include <memory>
#include <set>
#include <vector>

namespace {

using pooltest::Removal;
using pooltest::RemovalRecorder;
using testlib::BlockContents;
using testlib::RegtestFixture;
using BlockRef = std::shared_ptr<const CBlock>;

bool InPool(RegtestFixture& node, const uint256& txid) {
    LOCK(node.Pool().m_pool_lock);
    return node.Pool().FindEntry(txid).has_value();
}

// Every input of every pooled transaction, plain or extension, is an
// output of a pooled transaction or a coin of the tip: what the pool's
// consistency check asserts.
::testing::AssertionResult EveryInputExists(RegtestFixture& node) {
    LOCK(cs_main);
    LOCK(node.Pool().m_pool_lock);
    const CCoinsViewCache& coins = node.State().CoinsTip();
    for (const MemPoolEntry& entry : node.Pool().Entries()) {
        for (const TxInputRef& input : entry.GetTx().ListInputRefs()) {
            if (!node.Pool().FindEntryForInput(input) && !coins.HaveCoin(input.GetIndex())) {
                return ::testing::AssertionFailure()
                       << entry.GetTx().GetHash().ToHex() << " spends a coin the tip lacks";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

CTransactionRef ExtensionOnly(const mw::Transaction::CPtr& mweb) {
    CMutableTransaction tx;
    tx.m_mwebTx = mweb;
    return MakeTransactionRef(std::move(tx));
}

void Accept(RegtestFixture& node, const CTransactionRef& tx) {
    LOCK(cs_main);
    TxCheckState state;
    ASSERT_TRUE(AcceptToMemoryPool(node.Pool(), state, tx, nullptr, false, false))
        << state.ToString();
}

// A block on the tip pegging `value` (less a fee of 1000) in to the test
// wallet from the coinbase of `coinbase_height`; the block is mined
// directly, so the pool never holds the peg-in.
mwtest::BuiltMwebTx MinePegIn(RegtestFixture& node, mwtest::MwebTxFactory& factory,
                              int coinbase_height, CAmount value) {
    mwtest::BuiltMwebTx pegin = factory.PegIn({static_cast<uint64_t>(value)}, 1000);
    const CAmount pegin_amount = value + 1000;
    BlockContents contents;
    contents.txs = {testlib::SpendTx(
        {node.CoinbaseOutput(coinbase_height)},
        {CTxOut(pegin_amount, testlib::PegInScript(pegin.tx->GetKernels().at(0).GetKernelID())),
         CTxOut(node.CoinbaseValue(coinbase_height) - pegin_amount - 1000,
                testlib::PaddedTrueScript())})};
    contents.mweb_txs = {pegin.tx};
    node.MineBlock(contents);
    return pegin;
}

// A pooled extension-only spend of coins that only a block's extension
// part made (the block mined directly, the pool never holding the
// transaction that made them), and its pooled child. Disconnecting the
// block leaves the coins nowhere: neither spend may stay.
TEST(ReorgPool, SpendsOfExtensionCoinsOnlyADisconnectedBlockMadeLeave) {
    const struct {
        const char* name;
        bool extension_only_maker;  // else the peg-in itself
    } cases[] = {{"peg-in", false}, {"extension-only payment", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegtestFixture node;
        node.MineBlocks(431);
        mwtest::MwebTxFactory factory;
        std::vector<mwtest::OwnedCoin> coins = MinePegIn(node, factory, 1, 10 * COIN).coins;
        if (c.extension_only_maker) {
            const mwtest::BuiltMwebTx payment = factory.Spend(coins, {10 * COIN - 5000}, 5000);
            BlockContents contents;
            contents.mweb_txs = {payment.tx};
            contents.coinbase_bonus = 5000;
            node.MineBlock(contents);
            coins = payment.coins;
        }
        const BlockRef maker = node.ActiveBlocks().back();
        const uint64_t value = coins.at(0).value;
        const mwtest::BuiltMwebTx spend = factory.Spend(coins, {value - 5000}, 5000);
        const mwtest::BuiltMwebTx child = factory.Spend(spend.coins, {value - 10000}, 5000);
        const CTransactionRef plain = node.SpendCoinbase(2);
        for (const mw::Transaction::CPtr& mweb : {spend.tx, child.tx}) {
            Accept(node, ExtensionOnly(mweb));
        }
        Accept(node, plain);

        BlockCheckState state;
        ASSERT_TRUE(
            InvalidateBlock(state, RegtestFixture::Params(), node.Lookup(maker->GetHash())));
        EXPECT_FALSE(InPool(node, ExtensionOnly(spend.tx)->GetHash()));
        EXPECT_FALSE(InPool(node, ExtensionOnly(child.tx)->GetHash()));
        EXPECT_TRUE(InPool(node, plain->GetHash()));
        EXPECT_TRUE(EveryInputExists(node));
    }
}

// A pooled spend of a confirmed extension coin, with a child, and a block
// whose extension part spends that coin in another way: connected on the
// tip, or on a side branch that a reorganisation makes active. The pool
// spend and its child leave as conflicts.
TEST(ReorgPool, AnExtensionDoubleSpendInABlockTakesThePoolSpendAway) {
    for (const bool side_branch : {false, true}) {
        SCOPED_TRACE(side_branch ? "side branch" : "tip");
        RegtestFixture node;
        node.MineBlocks(431);
        mwtest::MwebTxFactory factory;
        const std::vector<mwtest::OwnedCoin> coins = MinePegIn(node, factory, 1, 10 * COIN).coins;
        const CBlockIndex* fork = node.Tip();
        if (side_branch) node.MineBlocks(1);
        const mwtest::BuiltMwebTx spend = factory.Spend(coins, {10 * COIN - 5000}, 5000);
        const mwtest::BuiltMwebTx child = factory.Spend(spend.coins, {10 * COIN - 10000}, 5000);
        for (const mw::Transaction::CPtr& mweb : {spend.tx, child.tx}) {
            Accept(node, ExtensionOnly(mweb));
        }
        RemovalRecorder recorder;
        RegisterValidationInterface(&recorder);

        BlockContents other;
        other.mweb_txs = {factory.Spend(coins, {10 * COIN - 7000}, 7000).tx};
        other.coinbase_bonus = 7000;
        const BlockRef first = node.MakeBlock(other, fork);
        ASSERT_TRUE(node.Process(first));
        if (side_branch) {
            ASSERT_TRUE(node.Process(node.MakeBlock({}, node.Lookup(first->GetHash()))));
        }
        EXPECT_EQ(node.Tip()->nHeight, fork->nHeight + (side_branch ? 2 : 1));
        EXPECT_FALSE(InPool(node, ExtensionOnly(spend.tx)->GetHash()));
        EXPECT_FALSE(InPool(node, ExtensionOnly(child.tx)->GetHash()));
        EXPECT_TRUE(EveryInputExists(node));
        std::set<uint256> conflicted;
        for (const Removal& r : recorder.Removals()) {
            if (r.reason == MemPoolRemovalReason::Conflicted) conflicted.insert(r.txid);
        }
        EXPECT_EQ(conflicted, (std::set<uint256>{ExtensionOnly(spend.tx)->GetHash(),
                                                 ExtensionOnly(child.tx)->GetHash()}));
        RemoveValidationInterface(&recorder);
    }
}

TEST(ReorgPool, ExtensionOnlyTransactionsReturnThroughTheKernelCache) {
    RegtestFixture node;
    node.MineBlocks(431);
    mwtest::MwebTxFactory factory;
    const mwtest::BuiltMwebTx pegin = factory.PegIn({10 * COIN}, 1000);
    const CAmount pegin_amount = 10 * COIN + 1000;
    BlockContents first;
    CMutableTransaction pay = testlib::SpendMutable(
        {node.CoinbaseOutput(1)},
        {CTxOut(pegin_amount, testlib::PegInScript(pegin.tx->GetKernels().at(0).GetKernelID())),
         CTxOut(node.CoinbaseValue(1) - pegin_amount - 1000, testlib::PaddedTrueScript())});
    first.txs = {MakeTransactionRef(std::move(pay))};
    first.mweb_txs = {pegin.tx};
    node.MineBlock(first);

    // An extension-only spend of the peg-in's coin, through the pool.
    const mwtest::BuiltMwebTx spend = factory.Spend(pegin.coins, {10 * COIN - 5000}, 5000);
    CMutableTransaction mweb_only;
    mweb_only.m_mwebTx = spend.tx;
    const CTransactionRef tx = MakeTransactionRef(std::move(mweb_only));
    {
        LOCK(cs_main);
        TxCheckState state;
        ASSERT_TRUE(AcceptToMemoryPool(node.Pool(), state, tx, nullptr, false, false))
            << state.ToString();
    }
    BlockContents carrying;
    carrying.mweb_txs = {spend.tx};
    carrying.coinbase_bonus = 5000;
    const BlockRef mined = node.MineBlock(carrying);
    EXPECT_FALSE(InPool(node, tx->GetHash()));
    {
        LOCK(node.Pool().m_pool_lock);
        EXPECT_TRUE(node.Pool().HasRecentKernel(spend.tx->GetKernels().at(0).GetKernelID()));
    }

    BlockCheckState state;
    ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), node.Lookup(mined->GetHash())));
    EXPECT_TRUE(InPool(node, tx->GetHash()));
    EXPECT_FALSE(InPool(node, mined->vtx.back()->GetHash())) << "never the HogEx";
    {
        LOCK(node.Pool().m_pool_lock);
        EXPECT_EQ(node.Pool().size(), 1u);
    }
}

// A transaction whose unlocking script is `script_bytes` long, counted by
// the disconnected-transaction queue like any other.
CTransactionRef Filler(size_t script_bytes) {
    CMutableTransaction tx;
    tx.vin.emplace_back(testlib::FakeOutPoint(1, 0x3c));
    tx.vin[0].scriptSig = CScript::FromBytes(std::vector<unsigned char>(script_bytes, 0x01));
    tx.vout.emplace_back(1, testlib::TrueScript());
    return MakeTransactionRef(std::move(tx));
}

uint64_t QueuedUsage(const std::vector<CTransactionRef>& txs) {
    DisconnectedTxPool queue;
    for (const CTransactionRef& tx : txs) queue.Enqueue(tx);
    const uint64_t usage = queue.EstimateMemoryUsage();
    queue.Clear();
    return usage;
}

TEST(ReorgPool, DisconnectedQueueIsTrimmedAboveTwentyMillionBytes) {
    RegtestFixture node;
    node.MineBlocks(101);
    const CTransactionRef spend = node.SpendCoinbase(1);
    const BlockRef tip = node.MineBlock({spend});

    // The longest filler that, with the tip's transactions, stays within
    // the limit; one allocation step more passes it.
    const auto total = [&](size_t script_bytes) {
        std::vector<CTransactionRef> all = {Filler(script_bytes)};
        all.insert(all.end(), tip->vtx.rbegin(), tip->vtx.rend());
        return QueuedUsage(all);
    };
    size_t low = 19000000, high = 20000000;
    ASSERT_LE(total(low), MAX_DISCONNECTED_TX_POOL_BYTES);
    ASSERT_GT(total(high), MAX_DISCONNECTED_TX_POOL_BYTES);
    while (high - low > 1) {
        const size_t mid = low + (high - low) / 2;
        (total(mid) <= MAX_DISCONNECTED_TX_POOL_BYTES ? low : high) = mid;
    }

    const struct {
        size_t script_bytes;
        bool trimmed;
    } cases[] = {{low, false}, {high, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(total(c.script_bytes));
        const CTransactionRef filler = Filler(c.script_bytes);
        Chainstate& chainstate = node.State();
        LOCK2(cs_main, chainstate.m_pool.m_pool_lock);
        DisconnectedTxPool queue;
        queue.Enqueue(filler);
        BlockCheckState state;
        ASSERT_TRUE(chainstate.DisconnectTip(state, RegtestFixture::Params(), &queue));
        EXPECT_EQ(queue.size(), c.trimmed ? tip->vtx.size() : tip->vtx.size() + 1);
        EXPECT_EQ(queue.Oldest()->GetHash(),
                  c.trimmed ? tip->vtx.back()->GetHash() : filler->GetHash());
        RefreshPoolAfterReorg(chainstate.m_pool, queue, true);
        EXPECT_TRUE(chainstate.m_pool.FindEntry(spend->GetHash()).has_value());
        // Back to the tip for the next case.
        DisconnectedTxPool none;
        ConnectedBlocksTrace trace;
        ASSERT_TRUE(chainstate.ConnectTip(state, RegtestFixture::Params(),
                                          node.Lookup(tip->GetHash()), tip, trace, none));
    }
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip->GetHash());
}

}  // namespace
