// Blocks with valid proof of work whose extension block fails only once it
// meets the chain's coins. The node refuses each, stays on its tip and goes
// on connecting blocks. A failure of what the block's hash commits to (the
// HogEx against the kernels) marks the block failed, and its descendants
// with it. A failure in the extension block's inputs and outputs, which a
// relay can change without changing the hash, drops only the stored copy:
// the block stays unjudged, and the right copy connects when it comes.
#include <chain.h>
#include <consensus/merkle.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/peg_in_block.h>
#include <lib/refused_extension_blocks.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <shutdown_request.h>
#include <validation.h>
#include <validationinterface.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testlib::BlockContents;
using testlib::RegtestFixture;
using BlockRef = std::shared_ptr<const CBlock>;

constexpr int ACTIVATION_HEIGHT = 432;
constexpr std::chrono::seconds PATIENCE{20};

// The verdicts validation gives on one block, the last one kept.
class Verdicts final : public CValidationInterface {
public:
    explicit Verdicts(const uint256& hash) : m_hash(hash) {}
    void BlockChecked(const CBlock& block, const BlockCheckState& state) override {
        if (block.GetHash() != m_hash) return;
        ++m_count;
        m_last = state;
    }
    int Count() const { return m_count; }
    const BlockCheckState& Last() const { return m_last; }

private:
    uint256 m_hash;
    int m_count = 0;
    BlockCheckState m_last;
};

// ProcessNewBlock of `block`, into `verdicts` on it. A node still busy
// with it after PATIENCE fails the test (it kept retrying the block), which
// then stops: the block would hold the node's next step too.
void ProcessBounded(RegtestFixture& node, const BlockRef& block,
                    std::shared_ptr<Verdicts>& verdicts) {
    verdicts = std::make_shared<Verdicts>(block->GetHash());
    AddSharedValidationInterface(verdicts);
    const bool ended = testlib::EndsWithin(PATIENCE, [&] { node.Process(block); });
    RemoveSharedValidationInterface(verdicts);
    ASSERT_TRUE(ended) << "the node was still connecting block " << block->GetHash().ToHex()
                       << " after " << PATIENCE.count() << " s, checked " << verdicts->Count()
                       << " times";
}

uint32_t StatusOf(RegtestFixture& node, const uint256& hash) {
    LOCK(cs_main);
    const CBlockIndex* entry = node.Lookup(hash);
    return entry == nullptr ? 0 : entry->nStatus;
}

bool IsCandidate(RegtestFixture& node, const uint256& hash) {
    LOCK(cs_main);
    CBlockIndex* entry = node.Lookup(hash);
    return entry != nullptr && node.State().setBlockIndexCandidates.count(entry) > 0;
}

// The block index's invariants asserted after every change, while it
// lives.
class IndexChecks {
public:
    IndexChecks() : m_was(g_check_block_index) { g_check_block_index = true; }
    ~IndexChecks() { g_check_block_index = m_was; }

private:
    bool m_was;
};

// The node past activation with a peg-in coin at the activation block.
struct PeggedNode {
    RegtestFixture node;
    mwtest::MwebTxFactory factory;
    mwtest::BuiltMwebTx pegin;

    PeggedNode() {
        node.MineBlocks(ACTIVATION_HEIGHT - 1);
        node.MineBlock(testlib::PegInContents(node, factory, 1, 40 * COIN, pegin));
        node.MineBlock();
    }
};

enum class Outcome {
    Failed,    // marked failed, its data kept
    Unjudged,  // no data and no failure: a good copy would be taken
};

struct RefusedCase {
    const char* name;
    std::function<BlockRef(PeggedNode&)> make;
    const char* reason;
    const char* debug_part;  // found in the debug message
    BlockCheckResult result;
    Outcome outcome;
};

// A peg-in kernel that no canonical output pays.
BlockRef UnpaidPegIn(PeggedNode& pegged) {
    BlockContents contents;
    contents.mweb_txs = {pegged.factory.PegIn({COIN}, 1000).tx};
    return pegged.node.MakeBlock(contents);
}

// A peg-out request that the HogEx does not pay.
BlockRef UnpaidPegOut(PeggedNode& pegged) {
    BlockContents contents;
    contents.mweb_txs = {pegged.factory
                             .Spend(pegged.pegin.coins, {10 * COIN}, 1000,
                                    {PegOutCoin(30 * COIN - 1000, testlib::TrueWitnessProgram())})
                             .tx};
    contents.coinbase_bonus = 1000;
    return testlib::Remade(pegged.node.MakeBlock(contents), [](CBlock& b) {
        testlib::EditHogEx(b, [](CMutableTransaction& hogex) { hogex.vout.pop_back(); });
    });
}

// The peg-in of the activation block again: its output is a coin the chain
// has.
BlockRef RepeatedPegIn(PeggedNode& pegged) {
    BlockContents again = testlib::PegInContents(pegged.node, 2, pegged.pegin);
    const mw::Hash coin = pegged.pegin.coins.at(0).output.GetOutputID();
    again.mweb_view_edit = [coin](mw::CoinsViewCache& view) { view.SpendUTXO(coin); };
    return pegged.node.MakeBlock(again);
}

const RefusedCase REFUSED_CASES[] = {
    {"SpendsACoinNoBlockMade",
     [](PeggedNode& p) { return testlib::SpendOfAMissingCoin(p.node, p.factory); },
     "mweb-connect-failed", "SpendUTXO: Consensus Error: UTXO_MISSING",
     BlockCheckResult::BLOCK_DATA_MISMATCH, Outcome::Unjudged},
    {"AddsACoinTheChainHas", RepeatedPegIn, "mweb-connect-failed",
     "AddUTXO: Consensus Error: DUPLICATES", BlockCheckResult::BLOCK_DATA_MISMATCH,
     Outcome::Unjudged},
    {"CopyWithAMadeUpInput",
     [](PeggedNode& p) { return testlib::WithMadeUpInput(*p.node.MakeBlock()); },
     "mweb-connect-failed", "SpendUTXO: Consensus Error: UTXO_MISSING",
     BlockCheckResult::BLOCK_DATA_MISMATCH, Outcome::Unjudged},
    {"HogExKeepsAUnitTheKernelsDoNot",
     [](PeggedNode& p) { return testlib::KeepingAUnit(p.node.MakeBlock()); }, "bad-txns-mweb-fee-mismatch",
     "HogEx fee does not match MWEB fee.", BlockCheckResult::BLOCK_INVALID, Outcome::Failed},
    {"PegInKernelWithoutItsOutput", UnpaidPegIn, "bad-blk-mweb",
     "BlockValidator::ValidateBlock failed", BlockCheckResult::BLOCK_DATA_MISMATCH,
     Outcome::Unjudged},
    {"PegOutTheHogExDoesNotPay", UnpaidPegOut, "bad-blk-mweb",
     "BlockValidator::ValidateBlock failed", BlockCheckResult::BLOCK_DATA_MISMATCH,
     Outcome::Unjudged},
};

// Named in the test's output by its case.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class MwebRefusedBlock : public ::testing::TestWithParam<RefusedCase> {};

// The block is refused with its reason, by the template check and by
// processing: before it is stored when the extension block disagrees with
// the canonical block, on connection when it disagrees with the coins. The
// node stays on its tip, and a valid block on the same parent connects
// afterwards.
TEST_P(MwebRefusedBlock, IsRefusedOnceAndAValidSiblingConnects) {
    const RefusedCase& c = GetParam();
    PeggedNode pegged;
    const IndexChecks checks;
    RegtestFixture& node = pegged.node;
    const uint256 tip = node.Tip()->GetBlockHash();
    const BlockRef bad = c.make(pegged);
    ASSERT_EQ(bad->hashPrevBlock, tip);

    // The template check (a block proposal) refuses it alike, and stores
    // nothing.
    {
        BlockCheckState check;
        LOCK(cs_main);
        EXPECT_FALSE(TestBlockValidity(check, RegtestFixture::Params(), *bad, ChainActive().Tip()));
        EXPECT_EQ(check.GetRejectReason(), c.reason);
        EXPECT_EQ(check.GetResult(), c.result);
        EXPECT_EQ(node.Lookup(bad->GetHash()), nullptr);
    }

    std::shared_ptr<Verdicts> verdicts;
    ASSERT_NO_FATAL_FAILURE(ProcessBounded(node, bad, verdicts));
    ASSERT_GE(verdicts->Count(), 1);
    EXPECT_EQ(verdicts->Count(), 1) << "checked once";
    EXPECT_EQ(verdicts->Last().GetRejectReason(), c.reason);
    EXPECT_NE(verdicts->Last().GetDebugMessage().find(c.debug_part), std::string::npos)
        << verdicts->Last().GetDebugMessage();
    EXPECT_EQ(verdicts->Last().GetResult(), c.result);
    EXPECT_FALSE(IsShutdownPending()) << "the block's fault, not the node's";
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    EXPECT_FALSE(IsCandidate(node, bad->GetHash()));
    const uint32_t status = StatusOf(node, bad->GetHash());
    if (c.outcome == Outcome::Failed) {
        EXPECT_TRUE(status & BLOCK_FAILED_VALID);
    } else {
        EXPECT_EQ(status & BLOCK_FAILED_MASK, 0u);
        EXPECT_EQ(status & BLOCK_HAVE_DATA, 0u);
    }

    const BlockRef sibling = node.MineBlock();
    EXPECT_EQ(sibling->hashPrevBlock, tip);
}

INSTANTIATE_TEST_SUITE_P(Cases, MwebRefusedBlock, ::testing::ValuesIn(REFUSED_CASES),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// A fork whose first block fails against the tip's branch: the node tries
// the heavier fork, finds its first block invalid, marks its child failed
// with it and goes back to its tip.
TEST(MwebRefusedBlocks, AFailedForkBlockTakesItsChildAndLeavesTheTip) {
    PeggedNode pegged;
    const IndexChecks checks;
    RegtestFixture& node = pegged.node;
    const CBlockIndex* parent = node.Tip();
    const BlockRef honest = node.MakeBlock();
    const BlockRef bad = testlib::KeepingAUnit(honest);
    ASSERT_TRUE(node.Process(honest));
    const uint256 tip = node.Tip()->GetBlockHash();
    ASSERT_EQ(tip, honest->GetHash());
    // The child the bad block's miner builds: the honest block's child,
    // moved onto the bad block, whose HogEx it spends and whose unit it
    // keeps too.
    const uint256 bad_hogex = bad->vtx.back()->GetHash();
    const BlockRef child = testlib::Remade(node.MakeBlock(), [&](CBlock& b) {
        b.hashPrevBlock = bad->GetHash();
        testlib::EditHogEx(b, [&](CMutableTransaction& hogex) {
            hogex.vin[0].prevout = COutPoint(bad_hogex, 0);
            hogex.vout[0].nValue -= 1;
        });
    });
    {
        BlockCheckState state;
        ASSERT_TRUE(
            g_chainman.AcceptHeaders({bad->GetBlockHeader()}, state, RegtestFixture::Params()))
            << state.ToString();
    }
    ASSERT_TRUE(node.Process(child));
    std::shared_ptr<Verdicts> verdicts;
    ASSERT_NO_FATAL_FAILURE(ProcessBounded(node, bad, verdicts));
    EXPECT_EQ(verdicts->Last().GetRejectReason(), "bad-txns-mweb-fee-mismatch");

    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    EXPECT_TRUE(StatusOf(node, bad->GetHash()) & BLOCK_FAILED_VALID);
    EXPECT_TRUE(StatusOf(node, child->GetHash()) & BLOCK_FAILED_ANCESTOR);
    EXPECT_FALSE(IsCandidate(node, child->GetHash()));
    {
        LOCK(cs_main);
        EXPECT_EQ(ChainActive().Tip()->pprev, parent);
    }
    node.MineBlock();
    EXPECT_EQ(node.Tip()->pprev->GetBlockHash(), tip);
}

// A relay's altered copy of a valid block arrives first, after the block's
// child: the copy is dropped, the child waits again, and the right copy,
// with the same hash, then connects with its child.
TEST(MwebRefusedBlocks, AnAlteredCopyLeavesTheBlockToItsRightCopy) {
    std::vector<BlockRef> blocks;
    {
        PeggedNode pegged;
        // The right block spends the peg-in coin, so its body has inputs.
        BlockContents spending;
        spending.mweb_txs = {pegged.factory.Spend(pegged.pegin.coins, {40 * COIN - 1000}, 1000).tx};
        spending.coinbase_bonus = 1000;
        pegged.node.MineBlock(spending);
        pegged.node.MineBlock();
        blocks = pegged.node.ActiveBlocks();
    }
    const BlockRef right = blocks[blocks.size() - 2];
    const BlockRef child = blocks.back();
    const BlockRef altered = testlib::WithMadeUpInput(*right);
    ASSERT_EQ(altered->GetHash(), right->GetHash());

    RegtestFixture node;
    for (size_t i = 0; i + 2 < blocks.size(); ++i) ASSERT_TRUE(node.Process(blocks[i]));
    const IndexChecks checks;
    const uint256 tip = node.Tip()->GetBlockHash();
    {
        BlockCheckState state;
        ASSERT_TRUE(
            g_chainman.AcceptHeaders({right->GetBlockHeader()}, state, RegtestFixture::Params()));
    }
    ASSERT_TRUE(node.Process(child));
    std::shared_ptr<Verdicts> verdicts;
    ASSERT_NO_FATAL_FAILURE(ProcessBounded(node, altered, verdicts));
    EXPECT_EQ(verdicts->Last().GetRejectReason(), "mweb-connect-failed");
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip);
    EXPECT_EQ(StatusOf(node, right->GetHash()) & (BLOCK_FAILED_MASK | BLOCK_HAVE_DATA), 0u);
    EXPECT_FALSE(IsCandidate(node, child->GetHash()));
    EXPECT_TRUE(StatusOf(node, child->GetHash()) & BLOCK_HAVE_DATA);

    ASSERT_NO_FATAL_FAILURE(ProcessBounded(node, right, verdicts));
    EXPECT_TRUE(verdicts->Last().IsValid()) << verdicts->Last().ToString();
    EXPECT_EQ(node.Tip()->GetBlockHash(), child->GetHash());
}

}  // namespace
