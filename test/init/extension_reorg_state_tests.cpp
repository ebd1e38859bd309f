// Invalidating and reconsidering the extension block's activation block,
// and reorganising across peg-in and peg-out blocks both ways, leave at
// every tip the state a clean node fed the same blocks holds: the set hash
// of the unspent outputs, the extension-block header and the roots of its
// leaf set and outputs.
#include <coins.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <node/coinstats.h>
#include <validation.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testlib::BlockContents;
using testlib::PegInContents;
using testlib::RegtestFixture;
using BlockRef = std::shared_ptr<const CBlock>;

constexpr int ACTIVATION_HEIGHT = 432;

struct TipState {
    testlib::ChainStateSnapshot snapshot;
    uint256 utxo_hash;
    bool operator==(const TipState&) const = default;
};

TipState StateOf(RegtestFixture& node) {
    TipState state;
    state.snapshot = node.Snapshot();
    CoinSetStats stats;
    LOCK(cs_main);
    EXPECT_TRUE(GetUTXOStats(&node.State().CoinsDB(), stats, CoinStatsHashKind::HashSerialized));
    state.utxo_hash = stats.hash_serialized;
    return state;
}

// A tip seen on the node under test: the active chain up to it and its state.
struct Seen {
    std::string what;
    std::vector<BlockRef> chain;
    TipState state;
};

// Peg-out of all the coin holds beyond `kept` and the fee.
BlockContents PegOutContents(mwtest::MwebTxFactory& factory, const mwtest::OwnedCoin& coin,
                             CAmount kept) {
    const CAmount out = static_cast<CAmount>(coin.value) - kept - 1000;
    BlockContents contents;
    contents.mweb_txs = {factory
                             .Spend({coin}, {static_cast<uint64_t>(kept)}, 1000,
                                    {PegOutCoin(out, testlib::TrueWitnessProgram())})
                             .tx};
    contents.coinbase_bonus = 1000;
    return contents;
}

TEST(ExtensionReorgState, EveryTipEqualsACleanNodeFedItsBlocks) {
    std::vector<Seen> seen;
    {
        RegtestFixture node;
        auto see = [&](const std::string& what) {
            seen.push_back({what, node.ActiveBlocks(), StateOf(node)});
        };
        node.MineBlocks(ACTIVATION_HEIGHT - 1);
        see("before activation");
        const CBlockIndex* below_activation = node.Tip();

        mwtest::MwebTxFactory factory;
        mwtest::BuiltMwebTx pegin;
        const BlockRef activation =
            node.MineBlock(PegInContents(node, factory, 1, 40 * COIN, pegin));
        ASSERT_TRUE(activation->mweb_block);
        see("peg-in at activation");
        ASSERT_EQ(node.MineBlock(PegOutContents(factory, pegin.coins.at(0), 10 * COIN))
                      ->vtx.back()
                      ->vout.size(),
                  2u);
        see("after the peg-out");
        node.MineBlocks(6);
        see("main tip");

        BlockCheckState state;
        CBlockIndex* activation_entry = node.Lookup(activation->GetHash());
        ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), activation_entry));
        ASSERT_EQ(node.Height(), ACTIVATION_HEIGHT - 1);
        see("activation block invalidated");
        {
            LOCK(cs_main);
            ClearBlockFailureFlags(activation_entry);
        }
        ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
        see("activation block reconsidered");
        const int main_height = node.Height();
        const uint256 main_tip_hash = node.Tip()->GetBlockHash();

        // A heavier branch from below the activation block, with a peg-in
        // and a peg-out of its own: the node disconnects the peg-out and
        // peg-in blocks of the main chain and connects the branch's.
        mwtest::MwebTxFactory other;
        mwtest::BuiltMwebTx branch_pegin;
        BlockContents first = PegInContents(node, other, 3, 25 * COIN, branch_pegin);
        first.coinbase_tag = 1;
        std::vector<BlockRef> branch = {node.MakeBlock(first, below_activation)};
        ASSERT_TRUE(node.Process(branch.back()));
        BlockContents second = PegOutContents(other, branch_pegin.coins.at(0), 5 * COIN);
        second.coinbase_tag = 1;
        branch.push_back(node.MakeBlock(second, node.Lookup(branch.back()->GetHash())));
        ASSERT_TRUE(node.Process(branch.back()));
        while (static_cast<int>(ACTIVATION_HEIGHT - 1 + branch.size()) <= main_height) {
            BlockContents empty;
            empty.coinbase_tag = 1;
            CBlockIndex* prev = node.Lookup(branch.back()->GetHash());
            ASSERT_NE(prev, nullptr);
            branch.push_back(node.MakeBlock(empty, prev));
            ASSERT_TRUE(node.Process(branch.back()));
        }
        ASSERT_EQ(node.Tip()->GetBlockHash(), branch.back()->GetHash());
        see("branch across the main chain's peg-in and peg-out");

        // And back: the main chain grows heavier again and the branch's
        // peg-out and peg-in are disconnected.
        CBlockIndex* main_tip = node.Lookup(main_tip_hash);
        ASSERT_NE(main_tip, nullptr);
        for (int i = 0; i < 2; ++i) {
            const BlockRef block = node.MakeBlock({}, main_tip);
            ASSERT_TRUE(node.Process(block));
            main_tip = node.Lookup(block->GetHash());
        }
        ASSERT_EQ(node.Tip(), main_tip);
        see("back across the branch's peg-in and peg-out");
    }

    // Clean nodes: one per chain, fed in order and compared at each tip
    // that chain passes through.
    std::map<uint256, TipState> clean;
    std::vector<const Seen*> longest_first;
    for (const Seen& s : seen) longest_first.push_back(&s);
    std::stable_sort(longest_first.begin(), longest_first.end(), [](const Seen* a, const Seen* b) {
        return a->chain.size() > b->chain.size();
    });
    for (const Seen* longest : longest_first) {
        const Seen& s = *longest;
        if (clean.count(s.chain.back()->GetHash())) continue;
        RegtestFixture node;
        for (const BlockRef& block : s.chain) {
            ASSERT_TRUE(node.Process(block));
            for (const Seen& other : seen) {
                if (other.chain.back()->GetHash() == block->GetHash() &&
                    !clean.count(block->GetHash())) {
                    clean.emplace(block->GetHash(), StateOf(node));
                }
            }
        }
    }
    for (const Seen& s : seen) {
        SCOPED_TRACE(s.what);
        const TipState& expected = clean.at(s.chain.back()->GetHash());
        EXPECT_EQ(s.state.utxo_hash, expected.utxo_hash);
        EXPECT_EQ(s.state.snapshot.mweb_header, expected.snapshot.mweb_header);
        EXPECT_EQ(s.state.snapshot.leafset_root, expected.snapshot.leafset_root);
        EXPECT_EQ(s.state.snapshot.output_root, expected.snapshot.output_root);
        EXPECT_EQ(s.state.snapshot, expected.snapshot);
        EXPECT_FALSE(s.state.utxo_hash.IsNull());
    }
    // The tips differ where their extension state does.
    EXPECT_NE(seen[1].state.snapshot.leafset_root, seen[0].state.snapshot.leafset_root);
    EXPECT_NE(seen[6].state.utxo_hash, seen[5].state.utxo_hash);
}

}  // namespace
