// The extension block on a regtest node: the miners' signals activate it
// at height 432, after which every block carries an extension block and a
// HogEx paying the locked total to 58 20 || header hash; a peg-in locks
// coins, a peg-out releases them through the HogEx, whose peg-out output
// matures at depth 6; invalidating and reconsidering the activation block
// gives back the same extension-block state.
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <mw/db/CoinsDB.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MMR.h>
#include <mw/mw_chain_util.h>
#include <node_warnings.h>
#include <shutdown_request.h>
#include <tinyformat.h>
#include <txdb.h>
#include <util/system.h>
#include <validation.h>

#include <memory>
#include <vector>

namespace {

using testlib::BlockContents;
using testlib::RegtestFixture;
using BlockRef = std::shared_ptr<const CBlock>;

constexpr int ACTIVATION_HEIGHT = 432;

using testlib::TrueWitnessProgram;

struct ExtensionState {
    mw::Hash header_hash;
    CAmount locked = 0;
    uint256 hogex;
    bool operator==(const ExtensionState&) const = default;
};

ExtensionState TipState(RegtestFixture& node) {
    LOCK(cs_main);
    const CBlockIndex* tip = ChainActive().Tip();
    EXPECT_TRUE(tip->nStatus & BLOCK_MWEB_STORED);
    ExtensionState state;
    if (tip->mweb_header) state.header_hash = tip->mweb_header->GetHash();
    state.locked = tip->mweb_amount;
    state.hogex = tip->hogex_hash;
    return state;
}

// The chain of the test below; ends with the node's snapshot and blocks.
void BuildThroughActivation(RegtestFixture& node, testlib::ChainStateSnapshot& snapshot,
                            std::vector<BlockRef>& blocks) {
    node.MineBlocks(ACTIVATION_HEIGHT - 1);
    EXPECT_FALSE(WITH_LOCK(cs_main, node.Tip()->nStatus) & BLOCK_MWEB_STORED);
    {
        LOCK(cs_main);
        EXPECT_TRUE(node.State().IsMwebActiveAtTip());
        EXPECT_FALSE(
            IsMwebDeploymentActive(node.Tip()->pprev, RegtestFixture::Params().GetConsensus()));
    }

    // A peg-in of 40 coins (the kernel keeps 1000 as its fee).
    mwtest::MwebTxFactory factory;
    mwtest::BuiltMwebTx pegin;
    const BlockRef activation =
        node.MineBlock(testlib::PegInContents(node, factory, 1, 40 * COIN, pegin));
    ASSERT_EQ(node.Height(), ACTIVATION_HEIGHT);
    ASSERT_TRUE(activation->mweb_block);

    const CTransaction& hogex = *activation->vtx.back();
    EXPECT_TRUE(hogex.m_isHogEx);
    std::vector<uint8_t> expected_script = {0x58, 0x20};
    const mw::Hash& header_hash = activation->mweb_block->GetHash();
    expected_script.insert(expected_script.end(), header_hash.data(),
                           header_hash.data() + header_hash.size());
    EXPECT_EQ(
        std::vector<uint8_t>(hogex.vout[0].scriptPubKey.begin(), hogex.vout[0].scriptPubKey.end()),
        expected_script);
    const ExtensionState after_pegin = TipState(node);
    EXPECT_EQ(after_pegin.locked, 40 * COIN);
    EXPECT_EQ(after_pegin.header_hash, header_hash);
    EXPECT_EQ(after_pegin.hogex, hogex.GetHash());

    // An empty extension block keeps the total; its HogEx spends the last.
    const BlockRef empty = node.MineBlock();
    EXPECT_EQ(empty->vtx.back()->vin.at(0).prevout, COutPoint(hogex.GetHash(), 0));
    EXPECT_EQ(TipState(node).locked, 40 * COIN);

    // A peg-out of what the coin holds beyond 10 coins and the fee.
    const CAmount pegout_amount = 30 * COIN - 1000;
    const mwtest::BuiltMwebTx spend = factory.Spend(
        pegin.coins, {10 * COIN}, 1000, {PegOutCoin(pegout_amount, TrueWitnessProgram())});
    BlockContents third;
    third.mweb_txs = {spend.tx};
    third.coinbase_bonus = 1000;
    const BlockRef pegout_block = node.MineBlock(third);
    const CTransaction& pegout_hogex = *pegout_block->vtx.back();
    ASSERT_EQ(pegout_hogex.vout.size(), 2u);
    EXPECT_EQ(pegout_hogex.vout[1].nValue, pegout_amount);
    EXPECT_EQ(TipState(node).locked, 10 * COIN);
    const int pegout_height = node.Height();

    // The peg-out output matures at depth 6.
    CMutableTransaction claim =
        testlib::SpendMutable({COutPoint(pegout_hogex.GetHash(), 1)},
                              {CTxOut(pegout_amount - 1000, testlib::PaddedTrueScript())});
    claim.vin[0].witness.stack = {{0x51}};
    BlockContents claiming;
    claiming.txs = {MakeTransactionRef(claim)};
    claiming.coinbase_bonus = 1000;
    // Depth 5: refused.
    while (node.Height() < pegout_height + PEGOUT_MATURITY - 2) node.MineBlock();
    {
        const BlockRef early = node.MakeBlock(claiming);
        BlockCheckState state;
        LOCK(cs_main);
        EXPECT_FALSE(
            TestBlockValidity(state, RegtestFixture::Params(), *early, ChainActive().Tip()));
        EXPECT_EQ(state.GetRejectReason(), "bad-txns-premature-spend-of-pegout");
    }
    // Depth 6: accepted.
    node.MineBlock();
    node.MineBlock(claiming);
    EXPECT_EQ(node.Height(), pegout_height + PEGOUT_MATURITY);

    // Invalidating the activation block takes the extension state back to
    // none; reconsidering it restores the same tip state.
    const ExtensionState at_tip = TipState(node);
    const uint256 tip_hash = node.Tip()->GetBlockHash();
    CBlockIndex* activation_entry = node.Lookup(activation->GetHash());
    BlockCheckState state;
    ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), activation_entry));
    EXPECT_EQ(node.Height(), ACTIVATION_HEIGHT - 1);
    {
        LOCK(cs_main);
        EXPECT_FALSE(node.State().CoinsTip().HaveCoin(OutputRef(COutPoint(hogex.GetHash(), 0))));
    }
    ClearBlockFailureFlags(activation_entry);
    ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    EXPECT_EQ(TipState(node), at_tip);

    // A check connection checks the extension block too: a HogEx that
    // locks one unit less than the extension block (a fee the extension
    // block does not have) fails there.
    {
        auto greedy = std::make_shared<CBlock>(*node.MakeBlock());
        CMutableTransaction hogex(*greedy->vtx.back());
        hogex.vout[0].nValue -= 1;
        greedy->vtx.back() = MakeTransactionRef(std::move(hogex));
        CMutableTransaction coinbase(*greedy->vtx[0]);
        coinbase.vout.pop_back();
        greedy->vtx[0] = MakeTransactionRef(std::move(coinbase));
        LOCK(cs_main);
        AddWitnessCommitment(*greedy, ChainActive().Tip(), RegtestFixture::Params().GetConsensus());
        greedy->hashMerkleRoot = MerkleRootOfBlockTxs(*greedy);
        testlib::SolveBlock(*greedy, RegtestFixture::Params().GetConsensus());
        BlockCheckState check;
        EXPECT_FALSE(
            TestBlockValidity(check, RegtestFixture::Params(), *greedy, ChainActive().Tip()));
        EXPECT_EQ(check.GetRejectReason(), "bad-txns-mweb-fee-mismatch");
    }

    // The next extension block still connects on the restored state.
    node.MineBlock();
    EXPECT_EQ(TipState(node).locked, 10 * COIN);

    snapshot = node.Snapshot();
    blocks = node.ActiveBlocks();
}

TEST(MwebChain, ActivatesAt432AndCarriesPegInsAndPegOuts) {
    testlib::ChainStateSnapshot reorganised;
    std::vector<BlockRef> blocks;
    {
        RegtestFixture node;
        BuildThroughActivation(node, reorganised, blocks);
    }
    ASSERT_FALSE(blocks.empty());
    // A node fed the same blocks from scratch holds the same state.
    RegtestFixture node;
    for (const BlockRef& block : blocks) ASSERT_TRUE(node.Process(block));
    const testlib::ChainStateSnapshot clean = node.Snapshot();
    EXPECT_EQ(clean.tip, reorganised.tip);
    EXPECT_EQ(clean.coins, reorganised.coins);
    EXPECT_EQ(clean.leafset_root, reorganised.leafset_root);
    EXPECT_EQ(clean.output_root, reorganised.output_root);
    EXPECT_EQ(clean.outputs, reorganised.outputs);
    EXPECT_GT(clean.outputs, 0u);
}

}  // namespace

namespace {

// A side branch past activation that was never connected is rebuilt on a
// throw-away view: each of its blocks' HogEx spends the one before, which
// the check must find although the branch entries were never connected;
// the entries are left as they were, and the view holds what connecting
// the branch for real gives.
TEST(MwebChain, ArbitraryChainConnectsANeverConnectedBranch) {
    RegtestFixture node;
    node.MineBlocks(ACTIVATION_HEIGHT + 8);
    const CBlockIndex* fork = nullptr;
    {
        LOCK(cs_main);
        fork = ChainActive().AtHeight(ACTIVATION_HEIGHT + 3);
    }
    std::vector<const CBlockIndex*> branch;
    mwtest::MwebTxFactory factory;
    for (int i = 0; i < 4; ++i) {
        BlockContents contents;
        if (i == 1) {
            // A peg-in on the branch, so its extension blocks differ.
            mwtest::BuiltMwebTx pegin;
            contents = testlib::PegInContents(node, factory, 2, 5 * COIN, pegin);
        }
        contents.coinbase_tag = 7;
        const BlockRef block = node.MakeBlock(contents, branch.empty() ? fork : branch.back());
        ASSERT_TRUE(node.Process(block));
        branch.push_back(node.Lookup(block->GetHash()));
    }
    const uint256 tip_hash = node.Tip()->GetBlockHash();
    ASSERT_NE(branch.back()->GetBlockHash(), tip_hash);

    mw::Hash leafset_root;
    mw::Hash output_root;
    {
        LOCK(cs_main);
        std::vector<uint32_t> status;
        for (const CBlockIndex* entry : branch) status.push_back(entry->nStatus);
        CCoinsViewCache view(&node.State().CoinsTip());
        BlockCheckState state;
        ASSERT_TRUE(ActivateArbitraryChain(state, view, RegtestFixture::Params(), branch.back()))
            << state.ToString();
        EXPECT_EQ(view.GetBestBlock(), branch.back()->GetBlockHash());
        leafset_root = view.MwebCache()->GetLeafSet()->Root();
        output_root = mmr::RootFromPeaks(*view.MwebCache()->GetOutputPMMR());
        for (size_t i = 0; i < branch.size(); ++i) {
            EXPECT_EQ(branch[i]->nStatus, status[i]);
            EXPECT_TRUE(branch[i]->hogex_hash.IsNull());
            EXPECT_EQ(branch[i]->mweb_header, nullptr);
        }
        EXPECT_EQ(ChainActive().Tip()->GetBlockHash(), tip_hash);
        EXPECT_EQ(node.State().CoinsTip().GetBestBlock(), tip_hash);
    }

    // Connected for real, the branch gives the same extension state.
    BlockCheckState state;
    CBlockIndex* first_above_fork = nullptr;
    {
        LOCK(cs_main);
        first_above_fork = ChainActive().AtHeight(fork->nHeight + 1);
    }
    ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), first_above_fork));
    ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
    ASSERT_EQ(node.Tip()->GetBlockHash(), branch.back()->GetBlockHash());
    const testlib::ChainStateSnapshot connected = node.Snapshot();
    EXPECT_EQ(connected.leafset_root, leafset_root);
    EXPECT_EQ(connected.output_root, output_root);
}

// The first extension block has no earlier integrating transaction to
// spend, and without peg-ins its HogEx has no input at all: the template's
// own validity check takes it, and so does block connection, on the node
// that mined it and on one that only receives the chain.
TEST(MwebChain, TheFirstExtensionBlockWithoutPegInsHasAHogExWithoutInputs) {
    std::vector<BlockRef> chain;
    {
        RegtestFixture miner;
        miner.MineBlocks(ACTIVATION_HEIGHT - 1);
        const BlockRef built = miner.MakeBlock();
        ASSERT_NE(built->mweb_block, nullptr);
        ASSERT_TRUE(built->vtx.back()->m_isHogEx);
        EXPECT_TRUE(built->vtx.back()->vin.empty());
        {
            LOCK(cs_main);
            BlockCheckState state;
            EXPECT_TRUE(TestBlockValidity(state, RegtestFixture::Params(), *built, miner.Tip(),
                                          false, false))
                << state.ToString();
        }
        // The pool's template: CreateNewBlock runs the same check and throws
        // when it fails; then the block is connected.
        const BlockRef mined = miner.MineBlock();
        ASSERT_EQ(miner.Height(), ACTIVATION_HEIGHT);
        const CTransactionRef& hogex = mined->vtx.back();
        ASSERT_TRUE(hogex->m_isHogEx);
        EXPECT_TRUE(hogex->vin.empty());
        ASSERT_EQ(hogex->vout.size(), 1u);
        EXPECT_EQ(hogex->vout[0].nValue, 0);
        chain = miner.ActiveBlocks();
    }
    RegtestFixture receiver;
    for (const BlockRef& block : chain) ASSERT_TRUE(receiver.Process(block));
    EXPECT_EQ(receiver.Height(), ACTIVATION_HEIGHT);
    EXPECT_EQ(receiver.Tip()->GetBlockHash(), chain.back()->GetHash());
}

TEST(MwebChain, StaysOffWhenTheDeploymentNeverStarts) {
    // The regtest schedule, to put back afterwards.
    SelectNetwork("regtest");
    const Consensus::DeploymentParams schedule =
        testlib::RegtestFixture::Params().GetConsensus().deployments[Consensus::DEPLOYMENT_MWEB];
    {
        testlib::RegtestFixtureOptions options;
        options.args = {{"-vbparams", "mweb:-2:0"}};
        testlib::RegtestFixture node(options);
        node.MineBlocks(ACTIVATION_HEIGHT);
        EXPECT_FALSE(node.MineBlock()->mweb_block);
        LOCK(cs_main);
        EXPECT_FALSE(node.State().IsMwebActiveAtTip());

        mwtest::MwebTxFactory factory;
        CMutableTransaction mweb_only;
        mweb_only.m_mwebTx = factory.PegIn({COIN}, 1000).tx;
        TxCheckState state;
        EXPECT_FALSE(AcceptToMemoryPool(node.Pool(), state, MakeTransactionRef(mweb_only), nullptr,
                                        false, false));
        EXPECT_EQ(state.GetRejectReason(), "mweb-before-activation");
    }
    gArgs.ForceOption("-vbparams",
                      StringFormat("mweb:%d:%d:%d:%d", schedule.nStartTime, schedule.nTimeout,
                                   schedule.nStartHeight, schedule.nTimeoutHeight));
    SelectNetwork("regtest");
    EXPECT_EQ(testlib::RegtestFixture::Params()
                  .GetConsensus()
                  .deployments[Consensus::DEPLOYMENT_MWEB]
                  .nStartTime,
              schedule.nStartTime);
}

}  // namespace

namespace {

// An extension-block coin whose record is damaged on disk: the block that
// spends it is valid, so the node stops with the database error instead of
// refusing the block.
TEST(MwebChain, AnUnreadableCoinStopsTheNodeInsteadOfRefusingTheBlock) {
    RegtestFixture node;
    node.MineBlocks(ACTIVATION_HEIGHT - 1);
    mwtest::MwebTxFactory factory;
    mwtest::BuiltMwebTx pegin;
    node.MineBlock(testlib::PegInContents(node, factory, 1, 40 * COIN, pegin));
    // The coin now lives only in the database.
    node.State().ForceFlushStateToDisk();
    const CBlockIndex* before = node.Tip();
    BlockContents spending;
    spending.mweb_txs = {factory.Spend(pegin.coins, {40 * COIN - 1000}, 1000).tx};
    spending.coinbase_bonus = 1000;
    const BlockRef block = node.MakeBlock(spending);
    {
        LOCK(cs_main);
        node.State().CoinsDB().Store().WriteKeyValue(
            'U' + CoinTable::KeyText(pegin.coins[0].output.GetOutputID()), uint8_t{0x05});
    }
    node.Process(block);
    EXPECT_TRUE(IsShutdownPending());
    EXPECT_EQ(node.Tip(), before);
    {
        LOCK(cs_main);
        const CBlockIndex* entry = node.Lookup(block->GetHash());
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0u) << "a local fault, not the block's";
    }
    SetGeneralWarning({});
    CancelShutdownRequest();
}

}  // namespace
