// Block processing on a regtest node: new blocks through ProcessNewBlock,
// reorganisations to a heavier branch mined by a second node with the
// signals in their order and the disconnected transactions back in the
// pool, manual invalidation and reconsideration, preferring one of two
// equal tips, "-stopatheight", the filter on unrequested blocks, mutated
// and invalid blocks, block connection's consensus refusals through
// TestBlockValidity (inline and with script-check workers), and rebuilding
// the coins as of an older block on a throw-away view.
#include <consensus/consensus.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <lib/block_factory.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <pow.h>
#include <shutdown_request.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <util/settings.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using testlib::BlockContents;
using testlib::RegtestFixture;
using testlib::RegtestFixtureOptions;
using BlockRef = std::shared_ptr<const CBlock>;

// Records the queued chain signals as "D <hash>", "C <hash>", "T <hash>".
// Signals queued before it was made are not seen.
class ChainEvents final : public CValidationInterface {
public:
    explicit ChainEvents(RegtestFixture& node) {
        node.SyncSignals();
        RegisterValidationInterface(this);
    }
    ~ChainEvents() { RemoveValidationInterface(this); }

    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex*,
                        const BlockFilePositions&) override {
        Add("C " + block->GetHash().ToHex());
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                           const CBlockIndex*) override {
        Add("D " + block->GetHash().ToHex());
    }
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*, bool) override {
        Add("T " + tip->GetBlockHash().ToHex());
    }
    void BlockChecked(const CBlock& block, const BlockCheckState& state) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_checked.push_back(state.IsValid() ? "valid" : state.GetRejectReason());
    }

    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> Checked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_checked;
    }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<std::string> m_checked;
};

std::string Ev(char kind, const BlockRef& block) {
    return std::string(1, kind) + " " + block->GetHash().ToHex();
}

uint32_t Status(RegtestFixture& node, const BlockRef& block) {
    LOCK(cs_main);
    const CBlockIndex* entry = FindBlockIndexByHash(block->GetHash());
    return entry == nullptr ? 0xffffffff : entry->nStatus;
}

bool InPool(RegtestFixture& node, const CTransactionRef& tx) {
    LOCK(node.Pool().m_pool_lock);
    return node.Pool().FindEntry(tx->GetHash()).has_value();
}

size_t PoolSize(RegtestFixture& node) {
    LOCK(node.Pool().m_pool_lock);
    return node.Pool().size();
}

TEST(ChainActivation, HeavierBranchFromAnotherNodeWins) {
    // The second node: the same 101 blocks, then five of its own.
    std::vector<BlockRef> branch;
    {
        RegtestFixture other;
        other.MineBlocks(101);
        BlockContents contents;
        contents.coinbase_tag = 1;
        for (int i = 0; i < 5; ++i) branch.push_back(other.MineBlock(contents));
    }

    // Optional: the node stops before a clean one starts below.
    std::optional<RegtestFixture> holder(std::in_place);
    RegtestFixture& node = *holder;
    const std::vector<BlockRef> base = node.MineBlocks(101);
    const CTransactionRef spend = node.SpendCoinbase(1);
    std::vector<BlockRef> own;
    own.push_back(node.MineBlock({spend}));
    own.push_back(node.MineBlock());
    own.push_back(node.MineBlock());
    ASSERT_EQ(node.Height(), 104);
    EXPECT_FALSE(InPool(node, spend));

    ChainEvents events(node);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(node.Process(branch[i]));
        EXPECT_EQ(node.Tip()->GetBlockHash(), own.back()->GetHash()) << "less or equal work";
    }
    ASSERT_TRUE(node.Process(branch[3]));
    ASSERT_TRUE(node.Process(branch[4]));
    node.SyncSignals();

    EXPECT_EQ(node.Tip()->GetBlockHash(), branch[4]->GetHash());
    const std::vector<std::string> expected = {
        Ev('D', own[2]),    Ev('D', own[1]),    Ev('D', own[0]),    Ev('C', branch[0]),
        Ev('C', branch[1]), Ev('C', branch[2]), Ev('C', branch[3]), Ev('T', branch[3]),
        Ev('C', branch[4]), Ev('T', branch[4]),
    };
    EXPECT_EQ(events.Events(), expected);
    // The spend of the abandoned branch is back, its coinbases are not.
    EXPECT_TRUE(InPool(node, spend));
    EXPECT_EQ(PoolSize(node), 1u);
    {
        LOCK(cs_main);
        EXPECT_TRUE(node.State().CoinsTip().HaveCoin(
            OutputRef(COutPoint(branch[4]->vtx[0]->GetHash(), 0))));
        EXPECT_FALSE(
            node.State().CoinsTip().HaveCoin(OutputRef(COutPoint(own[2]->vtx[0]->GetHash(), 0))));
    }

    // A node fed the winning chain from scratch holds the same coins.
    const testlib::ChainStateSnapshot reorganised = node.Snapshot();
    const std::vector<BlockRef> chain = node.ActiveBlocks();
    holder.reset();
    RegtestFixture clean;
    for (const BlockRef& block : chain) ASSERT_TRUE(clean.Process(block));
    const testlib::ChainStateSnapshot fresh = clean.Snapshot();
    EXPECT_EQ(fresh.tip, reorganised.tip);
    EXPECT_EQ(fresh.coins, reorganised.coins);
    EXPECT_EQ(fresh.coins.size(), 106u);
}

TEST(ChainActivation, InvalidateTwelveDeepReturnsTenBlocksAndReconsiderRestores) {
    RegtestFixture node;
    node.MineBlocks(120);
    std::vector<CTransactionRef> spends;
    std::vector<BlockRef> blocks;
    for (int i = 1; i <= 12; ++i) {
        spends.push_back(node.SpendCoinbase(i));
        blocks.push_back(node.MineBlock({spends.back()}));
    }
    const uint256 tip_hash = node.Tip()->GetBlockHash();
    CBlockIndex* first = node.Lookup(blocks[0]->GetHash());
    ASSERT_EQ(first->nHeight, 121);

    // Where the undo records lie, and how much undo data the file holds.
    const auto undo_layout = [&] {
        LOCK(cs_main);
        std::vector<std::pair<int, unsigned int>> positions;
        for (const BlockRef& block : blocks) {
            const CBlockIndex* entry = node.Lookup(block->GetHash());
            positions.emplace_back(entry->nFile, entry->nUndoPos);
        }
        LOCK(g_last_block_file_mutex);
        return std::make_pair(positions, g_block_file_infos.at(0).nUndoBytes);
    };
    const auto undo_before = undo_layout();

    ChainEvents events(node);
    BlockCheckState state;
    ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), first));
    ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
    node.SyncSignals();
    EXPECT_EQ(node.Height(), 120);

    // The first ten disconnected (the top ten blocks) come back; the last
    // two do not.
    EXPECT_EQ(PoolSize(node), 10u);
    for (size_t i = 0; i < spends.size(); ++i) {
        EXPECT_EQ(InPool(node, spends[i]), i >= 2) << "spend of block " << 121 + i;
    }
    // Only the block asked for keeps the direct failure.
    EXPECT_EQ(Status(node, blocks[0]) & BLOCK_FAILED_MASK, BLOCK_FAILED_VALID);
    for (size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(Status(node, blocks[i]) & BLOCK_FAILED_MASK, BLOCK_FAILED_ANCESTOR) << i;
    }
    const std::vector<std::string> seen = events.Events();
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen.front(), Ev('D', blocks.back()));
    EXPECT_EQ(seen.back(), Ev('D', blocks.front()));

    ClearBlockFailureFlags(first);
    ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    EXPECT_EQ(PoolSize(node), 0u);
    // Reconnected blocks keep the undo records written the first time.
    EXPECT_EQ(undo_layout(), undo_before);

    // A block off the active chain is only marked.
    BlockContents contents;
    contents.coinbase_tag = 7;
    const BlockRef side = node.MakeBlock(contents, node.Lookup(blocks[10]->GetHash()));
    ASSERT_TRUE(node.Process(side));
    ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), node.Lookup(side->GetHash())));
    EXPECT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    EXPECT_EQ(Status(node, side) & BLOCK_FAILED_MASK, BLOCK_FAILED_VALID);
}

TEST(ChainActivation, PreciousBlockAlternatesEqualTips) {
    RegtestFixture node;
    node.MineBlocks(3);
    const CBlockIndex* base = node.Tip();
    const BlockRef a = node.MineBlock();
    BlockContents contents;
    contents.coinbase_tag = 1;
    const BlockRef b = node.MakeBlock(contents, base);
    ASSERT_TRUE(node.Process(b));
    // Equal work: the block seen first stays.
    EXPECT_EQ(node.Tip()->GetBlockHash(), a->GetHash());

    BlockCheckState state;
    const auto prefer = [&](const BlockRef& block) {
        EXPECT_TRUE(PreciousBlock(state, RegtestFixture::Params(), node.Lookup(block->GetHash())));
        return node.Tip()->GetBlockHash();
    };
    EXPECT_EQ(prefer(b), b->GetHash());
    EXPECT_EQ(WITH_LOCK(cs_main, node.Lookup(b->GetHash())->nSequenceId), -1);
    EXPECT_EQ(prefer(a), a->GetHash());
    EXPECT_EQ(WITH_LOCK(cs_main, node.Lookup(a->GetHash())->nSequenceId), -2);
    EXPECT_EQ(prefer(b), b->GetHash());
    EXPECT_EQ(WITH_LOCK(cs_main, node.Lookup(b->GetHash())->nSequenceId), -3);

    // Less work than the tip: nothing changes.
    const BlockRef c = node.MineBlock();
    const int32_t before = WITH_LOCK(cs_main, node.Lookup(a->GetHash())->nSequenceId);
    EXPECT_EQ(prefer(a), c->GetHash());
    EXPECT_EQ(WITH_LOCK(cs_main, node.Lookup(a->GetHash())->nSequenceId), before);
    // The chain grew: the ids start again at -1.
    EXPECT_EQ(prefer(c), c->GetHash());
    EXPECT_EQ(WITH_LOCK(cs_main, node.Lookup(c->GetHash())->nSequenceId), -1);
}

TEST(ChainActivation, StopAtHeightRequestsShutdown) {
    RegtestFixtureOptions options;
    options.args = {{"-stopatheight", "5"}};
    RegtestFixture node(options);
    node.MineBlocks(4);
    EXPECT_FALSE(IsShutdownPending());
    node.MineBlock();
    EXPECT_TRUE(IsShutdownPending());
    CancelShutdownRequest();
}

TEST(ChainActivation, UnrequestedBlocksTooFarAheadAreIgnored) {
    std::vector<BlockRef> chain;
    {
        RegtestFixture other;
        chain = other.MineBlocks(289);
    }
    RegtestFixture node;
    // Headers may be at most two hours ahead of the clock.
    SetMockTimeSeconds(chain.back()->nTime);
    std::vector<BlockHeader> headers;
    for (const BlockRef& block : chain) headers.push_back(*block);
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders(headers, state, RegtestFixture::Params()));

    const struct {
        int height;
        bool requested;
        bool stored;
    } cases[] = {
        {289, false, false},
        {288, false, true},
        {289, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        bool new_block = false;
        EXPECT_TRUE(node.Process(chain[c.height - 1], c.requested, &new_block));
        EXPECT_EQ(new_block, c.stored);
        EXPECT_EQ((Status(node, chain[c.height - 1]) & BLOCK_HAVE_DATA) != 0, c.stored);
    }
    // Stored again: nothing new.
    bool new_block = true;
    EXPECT_TRUE(node.Process(chain[287], true, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_EQ(node.Height(), 0);
}

TEST(ChainActivation, MutatedBlocksAreNotMarkedFailed) {
    RegtestFixture node;
    node.MineBlocks(101);
    std::vector<CTransactionRef> spends;
    for (int i = 1; i <= 3; ++i) {
        spends.push_back(node.SpendCoinbase(i));
    }
    // Three transactions: repeating the last keeps the Merkle root.
    BlockContents contents;
    contents.txs = {spends[0], spends[1]};
    const BlockRef good = node.MakeBlock(contents);

    const struct {
        const char* name;
        std::function<void(CBlock&)> change;
        const char* reason;
    } cases[] = {
        {"transaction list off the Merkle root",
         [&](CBlock& block) { block.vtx.push_back(spends[2]); }, "bad-txnmrklroot"},
        {"last transaction twice, same Merkle root",
         [&](CBlock& block) { block.vtx.push_back(block.vtx.back()); }, "bad-txns-duplicate"},
    };
    // First with the block unknown, then with its header accepted ahead, as
    // from a peer's "headers": the entry is there and must stay unmarked.
    for (const bool header_known : {false, true}) {
        if (header_known) {
            SetMockTimeSeconds(good->nTime);
            BlockCheckState state;
            ASSERT_TRUE(g_chainman.AcceptHeaders({*good}, state, RegtestFixture::Params()));
            ASSERT_NE(node.Lookup(good->GetHash()), nullptr);
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (header_known ? ", header known" : ""));
            auto bad = std::make_shared<CBlock>(*good);
            c.change(*bad);
            ASSERT_EQ(bad->GetHash(), good->GetHash());
            ChainEvents events(node);
            EXPECT_FALSE(node.Process(bad));
            EXPECT_EQ(events.Checked(), std::vector<std::string>{c.reason});
            if (!header_known) {
                // Refused before any entry is made: the real block may still come.
                EXPECT_EQ(node.Lookup(bad->GetHash()), nullptr);
                continue;
            }
            EXPECT_EQ(Status(node, bad) & (BLOCK_FAILED_MASK | BLOCK_HAVE_DATA), 0u);
            CBlockIndex* entry = node.Lookup(bad->GetHash());
            LOCK(cs_main);
            EXPECT_EQ(g_chainman.m_blockman.m_failed_blocks.count(entry), 0u);
        }
    }
    // The real block still connects.
    ASSERT_TRUE(node.Process(good));
    EXPECT_EQ(node.Tip()->GetBlockHash(), good->GetHash());

    // A block that breaks a rule only block connection sees is marked.
    BlockContents greedy;
    greedy.coinbase_bonus = 1;
    const BlockRef invalid = node.MakeBlock(greedy);
    ChainEvents events(node);
    EXPECT_TRUE(node.Process(invalid)) << "activation itself does not fail";
    EXPECT_EQ(events.Checked(), std::vector<std::string>{"bad-cb-amount"});
    EXPECT_EQ(Status(node, invalid) & BLOCK_FAILED_MASK, BLOCK_FAILED_VALID);
    EXPECT_EQ(node.Tip()->GetBlockHash(), good->GetHash());
}

// A new block's proof of work is checked whether its header came first or
// with it, and an entry made from a checked header says so (the later
// checks of the block then skip the hash).
TEST(ChainActivation, ProofOfWorkIsCheckedWhicheverComesFirst) {
    RegtestFixture node;
    node.MineBlocks(2);
    const BlockRef good = node.MakeBlock();
    auto unsolved = std::make_shared<CBlock>(*good);
    while (ProofOfWorkSatisfied(unsolved->ComputePowHash(), unsolved->nBits,
                                RegtestFixture::Params().GetConsensus())) {
        ++unsolved->nNonce;
    }
    {
        ChainEvents events(node);
        EXPECT_FALSE(node.Process(unsolved));
        EXPECT_EQ(events.Checked(), std::vector<std::string>{"high-hash"});
        EXPECT_EQ(node.Lookup(unsolved->GetHash()), nullptr);
    }
    // The block alone, no header before it.
    ASSERT_TRUE(node.Process(good));
    ASSERT_EQ(node.Tip()->GetBlockHash(), good->GetHash());
    {
        LOCK(cs_main);
        EXPECT_TRUE(node.Tip()->m_pow_checked);
    }
    // The header first, then the block.
    const BlockRef next = node.MakeBlock();
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({*next}, state, RegtestFixture::Params()));
    {
        LOCK(cs_main);
        const CBlockIndex* entry = node.Lookup(next->GetHash());
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->m_pow_checked);
        EXPECT_TRUE(HeaderPowChecked(entry, *next));
    }
    ASSERT_TRUE(node.Process(next));
    EXPECT_EQ(node.Tip()->GetBlockHash(), next->GetHash());
}

// The refusals of block connection, through TestBlockValidity on the tip.
class ConnectRefusals : public ::testing::TestWithParam<int> {};

TEST_P(ConnectRefusals, BlockConnectionRules) {
    RegtestFixtureOptions options;
    options.script_threads = GetParam();
    RegtestFixture node(options);
    node.MineBlocks(100);
    // An output only the number 2 unlocks.
    CScript needs_two;
    needs_two << OP_2 << OP_EQUAL;
    CMutableTransaction lock = testlib::SpendMutable(
        {node.CoinbaseOutput(1)}, {CTxOut(node.CoinbaseValue(1) - 1000, needs_two)});
    const CTransactionRef locked = MakeTransactionRef(lock);
    node.MineBlock({locked});
    node.MineBlocks(1);

    const CAmount value2 = node.CoinbaseValue(2);
    const CTransactionRef fee_1000 =
        RegtestFixture::Spend({node.CoinbaseOutput(2)}, {value2 - 1000});
    CMutableTransaction wrong_unlock = testlib::SpendMutable(
        {COutPoint(locked->GetHash(), 0)}, {CTxOut(1000, testlib::PaddedTrueScript())});
    wrong_unlock.vin[0].scriptSig << OP_3;
    CMutableTransaction right_unlock = wrong_unlock;
    right_unlock.vin[0].scriptSig = CScript() << OP_2;

    const std::string script_failure =
        GetParam() > 0 ? "block-validation-failed" : "mandatory-script-verify-flag-failed";
    const struct {
        const char* name;
        std::vector<CTransactionRef> txs;
        CAmount bonus;
        std::string reason;
    } cases[] = {
        {"coinbase takes exactly the fees", {fee_1000}, 1000, ""},
        {"one unit more", {fee_1000}, 1001, "bad-cb-amount"},
        {"missing input",
         {RegtestFixture::Spend({testlib::FakeOutPoint(3)}, {1000})},
         0,
         "bad-txns-inputs-missingorspent"},
        {"immature coinbase",
         {RegtestFixture::Spend({node.CoinbaseOutput(5)}, {1000})},
         0,
         "bad-txns-premature-spend-of-coinbase"},
        {"script fails", {MakeTransactionRef(wrong_unlock)}, 0, script_failure},
        {"script passes", {MakeTransactionRef(right_unlock)}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockContents contents;
        contents.txs = c.txs;
        contents.coinbase_bonus = c.bonus;
        const BlockRef block = node.MakeBlock(contents);
        BlockCheckState state;
        LOCK(cs_main);
        const bool ok =
            TestBlockValidity(state, RegtestFixture::Params(), *block, ChainActive().Tip());
        EXPECT_EQ(ok, c.reason.empty()) << state.ToString();
        EXPECT_EQ(state.GetRejectReason().substr(0, c.reason.size()), c.reason);
        // Nothing was stored or changed.
        EXPECT_EQ(FindBlockIndexByHash(block->GetHash()), nullptr);
    }
    EXPECT_EQ(node.Height(), 102);
}

// A refusal found after a transaction's checks went to the queue returns
// before the queue ran them all: draining them on the way out still reads
// each check's signature data, which must outlive that drain (a sanitizer
// build sees the fault; every build sees the refusal and, with the exact
// fee, the block passing).
TEST_P(ConnectRefusals, ChecksQueuedBeforeALateRefusalAreDrainedSafely) {
    RegtestFixtureOptions options;
    options.script_threads = GetParam();
    RegtestFixture node(options);
    node.MineBlocks(100);
    const testlib::P2wpkhKey signer(9);
    constexpr uint32_t INPUTS = 64;
    const CAmount each = node.CoinbaseValue(1) / (INPUTS + 1);
    CMutableTransaction fund = testlib::SpendMutable({node.CoinbaseOutput(1)}, {});
    fund.vout.assign(INPUTS, CTxOut(each, signer.script_pubkey));
    const CTransactionRef funding = MakeTransactionRef(std::move(fund));
    node.MineBlock({funding});

    std::vector<COutPoint> prevouts;
    for (uint32_t n = 0; n < INPUTS; ++n) prevouts.emplace_back(funding->GetHash(), n);
    CMutableTransaction spend = testlib::SpendMutable(
        prevouts, {CTxOut(INPUTS * each - 1000, testlib::PaddedTrueScript())});
    TxSighashCache cache;
    cache.Init(spend, std::vector<CTxOut>(INPUTS, CTxOut(each, signer.script_pubkey)));
    for (uint32_t n = 0; n < INPUTS; ++n) signer.SignInput(spend, n, each, cache);
    const CTransactionRef signed_spend = MakeTransactionRef(std::move(spend));

    for (const CAmount bonus : {CAmount{1001}, CAmount{1000}}) {
        SCOPED_TRACE(bonus);
        BlockContents contents;
        contents.txs = {signed_spend};
        contents.coinbase_bonus = bonus;
        const BlockRef block = node.MakeBlock(contents);
        BlockCheckState state;
        LOCK(cs_main);
        const bool ok =
            TestBlockValidity(state, RegtestFixture::Params(), *block, ChainActive().Tip());
        EXPECT_EQ(ok, bonus == 1000) << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), bonus == 1000 ? "" : "bad-cb-amount");
    }
}

INSTANTIATE_TEST_SUITE_P(InlineAndQueued, ConnectRefusals, ::testing::Values(0, 2));

TEST(ChainActivation, ArbitraryChainRebuildsOlderCoinsOnAThrowAwayView) {
    RegtestFixture node;
    node.MineBlocks(100);
    std::vector<CTransactionRef> spends;
    for (int i = 1; i <= 10; ++i) {
        spends.push_back(node.SpendCoinbase(i));
        node.MineBlock({spends.back()});
    }
    const uint256 tip_hash = node.Tip()->GetBlockHash();

    LOCK(cs_main);
    CCoinsViewCache& coins = node.State().CoinsTip();
    {
        // The tip itself: nothing changes.
        CCoinsViewCache view(&coins);
        BlockCheckState state;
        ASSERT_TRUE(
            ActivateArbitraryChain(state, view, RegtestFixture::Params(), ChainActive().Tip()));
        EXPECT_EQ(view.GetBestBlock(), tip_hash);
        EXPECT_EQ(view.CachedCoinCount(), 0u);
    }
    {
        // Ten deep: the ten spends are undone there, the chain untouched.
        const CBlockIndex* target = ChainActive().AtHeight(100);
        CCoinsViewCache view(&coins);
        BlockCheckState state;
        ASSERT_TRUE(ActivateArbitraryChain(state, view, RegtestFixture::Params(), target));
        EXPECT_EQ(view.GetBestBlock(), target->GetBlockHash());
        for (int i = 1; i <= 10; ++i) {
            EXPECT_TRUE(view.HaveCoin(OutputRef(node.CoinbaseOutput(i))));
            EXPECT_FALSE(coins.HaveCoin(OutputRef(node.CoinbaseOutput(i))));
            EXPECT_FALSE(view.HaveCoin(OutputRef(COutPoint(spends[i - 1]->GetHash(), 0))));
        }
        EXPECT_EQ(ChainActive().Tip()->GetBlockHash(), tip_hash);
        EXPECT_EQ(coins.GetBestBlock(), tip_hash);
    }
    {
        // Without the undo data there is nothing to disconnect with.
        fs::remove(UndoFileSequence(GetBlocksDirectory()).FileName(FlatFilePos(0, 0)));
        CCoinsViewCache view(&coins);
        BlockCheckState state;
        LogCapture log;
        EXPECT_FALSE(ActivateArbitraryChain(state, view, RegtestFixture::Params(),
                                            ChainActive().AtHeight(105)));
        EXPECT_NE(log.NewText().find("ERROR: ActivateArbitraryChain(): DisconnectBlock " +
                                     tip_hash.ToHex() + " failed"),
                  std::string::npos);
    }
}

}  // namespace

namespace {

// Stores `block` without activating it, as a peer's requested block would
// be before its turn.
void Store(const std::shared_ptr<const CBlock>& block) {
    LOCK(cs_main);
    BlockCheckState state;
    ASSERT_TRUE(GetActiveChainstate().AcceptBlock(block, state, RegtestFixture::Params(), nullptr,
                                                  true, nullptr, nullptr))
        << state.ToString();
}

// Headers of blocks made on blocks that are not stored yet.
void AddHeader(const BlockRef& block) {
    SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), block->nTime));
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({*block}, state, RegtestFixture::Params()));
}

TEST(ChainActivation, ExtendingConnectsOneBlockPerPass) {
    RegtestFixture node;
    std::vector<BlockRef> ahead;
    const CBlockIndex* prev = node.Tip();
    for (int i = 0; i < 100; ++i) {
        ahead.push_back(node.MakeBlock({}, prev));
        AddHeader(ahead.back());
        prev = node.Lookup(ahead.back()->GetHash());
    }
    for (const BlockRef& block : ahead) Store(block);
    EXPECT_EQ(node.Height(), 0);

    ChainEvents events(node);
    BlockCheckState state;
    ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
    node.SyncSignals();
    EXPECT_EQ(node.Height(), 100);
    // Each pass ends once the tip gained work: one block, then its tip.
    std::vector<std::string> expected;
    for (const BlockRef& block : ahead) {
        expected.push_back(Ev('C', block));
        expected.push_back(Ev('T', block));
    }
    EXPECT_EQ(events.Events(), expected);
}

TEST(ChainActivation, InvalidBlockInTheMiddleOfABranchStopsThere) {
    RegtestFixture node;
    node.MineBlocks(2);
    std::vector<BlockRef> branch;
    const CBlockIndex* prev = node.Tip();
    for (int i = 0; i < 5; ++i) {
        BlockContents contents;
        // Block connection finds this one paying too much; acceptance cannot.
        if (i == 2) contents.coinbase_bonus = 1;
        branch.push_back(node.MakeBlock(contents, prev));
        AddHeader(branch.back());
        prev = node.Lookup(branch.back()->GetHash());
    }
    for (const BlockRef& block : branch) Store(block);

    BlockCheckState state;
    ASSERT_TRUE(ActivateBestChain(state, RegtestFixture::Params())) << "not a local failure";
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(node.Tip()->GetBlockHash(), branch[1]->GetHash());
    EXPECT_EQ(Status(node, branch[2]) & BLOCK_FAILED_MASK, BLOCK_FAILED_VALID);
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(Status(node, branch[i]) & BLOCK_FAILED_MASK, BLOCK_FAILED_ANCESTOR) << i;
    }
    LOCK(cs_main);
    EXPECT_EQ(g_best_invalid, node.Lookup(branch[4]->GetHash()));
}

TEST(ChainActivation, UnrequestedBlocksWithLessWorkAreIgnored) {
    RegtestFixture node;
    node.MineBlocks(3);
    const CBlockIndex* base = node.Tip()->pprev;
    node.MineBlock();
    BlockContents contents;
    contents.coinbase_tag = 1;
    const BlockRef side = node.MakeBlock(contents, base);
    bool new_block = true;
    EXPECT_TRUE(node.Process(side, false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_EQ(Status(node, side) & BLOCK_HAVE_DATA, 0u);
    EXPECT_TRUE(node.Process(side, true, &new_block));
    EXPECT_TRUE(new_block);
    EXPECT_EQ(Status(node, side) & BLOCK_HAVE_DATA, uint32_t{BLOCK_HAVE_DATA});
    EXPECT_NE(node.Tip()->GetBlockHash(), side->GetHash());
}

TEST(ChainActivation, ConnectingWithoutTheBlockFileIsFatal) {
    RegtestFixture node;
    const std::vector<BlockRef> blocks = node.MineBlocks(3);
    CBlockIndex* top = node.Lookup(blocks.back()->GetHash());
    BlockCheckState state;
    ASSERT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), top));
    ClearBlockFailureFlags(top);
    fs::remove(BlockFilePathForPos(FlatFilePos(WITH_LOCK(cs_main, top->nFile), 0)));

    EXPECT_FALSE(ActivateBestChain(state, RegtestFixture::Params()));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Failed to read block");
    EXPECT_TRUE(IsShutdownPending());
    EXPECT_EQ(node.Tip()->GetBlockHash(), blocks[1]->GetHash());
    EXPECT_EQ(Status(node, blocks.back()) & BLOCK_FAILED_MASK, 0u)
        << "a local fault, not the block's";
    CancelShutdownRequest();
}

TEST(ChainActivation, WitnessCommitmentIsTheLastLongEnoughOutput) {
    const auto commitment = [](size_t size, unsigned char fill) {
        std::vector<unsigned char> script(std::begin(WITNESS_COMMITMENT_HEADER),
                                          std::end(WITNESS_COMMITMENT_HEADER));
        script.resize(size, fill);
        return CTxOut(0, CScript::FromBytes(script));
    };
    const struct {
        const char* name;
        std::vector<CTxOut> outputs;
        int index;
    } cases[] = {
        {"none", {}, -1},
        {"one", {commitment(38, 1)}, 1},
        {"two: the later",
         {commitment(38, 1), CTxOut(1, testlib::TrueScript()), commitment(40, 2)},
         3},
        {"37 bytes is too short", {commitment(37, 1)}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CBlock block;
        block.vtx.push_back(testlib::CoinbaseTx(1, 50 * COIN, c.outputs));
        EXPECT_EQ(WitnessCommitmentIndex(block), c.index);
    }
    EXPECT_EQ(WitnessCommitmentIndex(CBlock()), -1);
}

}  // namespace

namespace {

TEST(ChainActivation, SignatureOperationCostLimitCountsRedeemScripts) {
    RegtestFixture node;
    node.MineBlocks(100);
    // A redeem script that passes without running its 100 bare
    // OP_CHECKMULTISIGs, each counted as 20 signature operations: 8,000 of
    // cost per input spending it.
    CScript redeem;
    redeem << OP_1 << OP_IF << OP_1 << OP_ELSE;
    for (int i = 0; i < 100; ++i) redeem << OP_CHECKMULTISIG;
    redeem << OP_ENDIF;
    const std::vector<unsigned char> redeem_bytes(redeem.begin(), redeem.end());
    const uint160 redeem_hash = Hash160OfBytes(redeem_bytes);
    CScript p2sh;
    p2sh << OP_HASH160;
    p2sh.PushBytes(std::vector<unsigned char>(redeem_hash.begin(), redeem_hash.end()));
    p2sh << OP_EQUAL;
    CMutableTransaction fund = testlib::SpendMutable({node.CoinbaseOutput(1)}, {});
    fund.vout.assign(12, CTxOut(COIN, p2sh));
    const CTransactionRef funding = MakeTransactionRef(std::move(fund));
    node.MineBlock({funding});

    const auto spend = [&](uint32_t first, uint32_t count) {
        std::vector<COutPoint> prevouts;
        for (uint32_t n = first; n < first + count; ++n) {
            prevouts.emplace_back(funding->GetHash(), n);
        }
        CMutableTransaction tx = testlib::SpendMutable(
            prevouts, {CTxOut(count * COIN - 1000, testlib::PaddedTrueScript())});
        for (CTxIn& in : tx.vin) in.scriptSig.PushBytes(redeem_bytes);
        return MakeTransactionRef(std::move(tx));
    };
    const struct {
        const char* name;
        uint32_t last_inputs;  // the last transaction's; the first has 9
        bool valid;
    } cases[] = {
        {"exactly 80,000", 1, true},
        {"the last transaction passes it", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BlockContents contents;
        contents.txs = {spend(0, 9), spend(9, c.last_inputs)};
        contents.coinbase_bonus = 2000;
        const BlockRef block = node.MakeBlock(contents);
        BlockCheckState state;
        LOCK(cs_main);
        EXPECT_EQ(TestBlockValidity(state, RegtestFixture::Params(), *block, ChainActive().Tip()),
                  c.valid)
            << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), c.valid ? "" : "bad-blk-sigops");
    }
}

}  // namespace

namespace {

TEST(ChainActivation, ArbitraryChainConnectsABranchOfSeveralBlocks) {
    RegtestFixture node;
    node.MineBlocks(100);
    const CBlockIndex* fork = node.Tip();
    node.MineBlocks(4);
    const uint256 tip_hash = node.Tip()->GetBlockHash();
    // A stored branch of three blocks, less work than the chain; its
    // second block spends a coinbase.
    std::vector<BlockRef> branch;
    const CBlockIndex* prev = fork;
    for (int i = 0; i < 3; ++i) {
        BlockContents contents;
        contents.coinbase_tag = 9;
        if (i == 1) contents.txs = {node.SpendCoinbase(1)};
        branch.push_back(node.MakeBlock(contents, prev));
        ASSERT_TRUE(node.Process(branch.back()));
        prev = node.Lookup(branch.back()->GetHash());
    }
    ASSERT_EQ(node.Tip()->GetBlockHash(), tip_hash);
    BlockCheckState state;

    LOCK(cs_main);
    CCoinsViewCache view(&node.State().CoinsTip());
    ASSERT_TRUE(ActivateArbitraryChain(state, view, RegtestFixture::Params(),
                                       FindBlockIndexByHash(branch[2]->GetHash())))
        << state.ToString();
    EXPECT_EQ(view.GetBestBlock(), branch[2]->GetHash());
    EXPECT_TRUE(view.HaveCoin(OutputRef(COutPoint(branch[2]->vtx[0]->GetHash(), 0))));
    EXPECT_TRUE(view.HaveCoin(OutputRef(COutPoint(branch[1]->vtx[1]->GetHash(), 0))));
    EXPECT_FALSE(view.HaveCoin(OutputRef(node.CoinbaseOutput(1))));
    EXPECT_EQ(ChainActive().Tip()->GetBlockHash(), tip_hash);
    EXPECT_TRUE(node.State().CoinsTip().HaveCoin(OutputRef(node.CoinbaseOutput(1))));
}

// A fixture forces its data directory and options while it lives and
// takes them back when it goes: a node started later in the process (a
// benchmark's forked child) reads its own command line, which a forced
// value, even an empty one, would outweigh.
TEST(ChainActivation, FixtureTakesBackWhatItForced) {
    const auto forced = [](const std::string& key) {
        return gArgs.WithSettingsLocked(
            [&](util::SettingsStore& s) { return s.forced_values.count(key) > 0; });
    };
    {
        RegtestFixtureOptions options;
        options.args = {{"-maxmempool", "300"}};
        RegtestFixture node(options);
        EXPECT_TRUE(forced("datadir"));
        EXPECT_TRUE(forced("maxmempool"));
    }
    EXPECT_FALSE(forced("datadir"));
    EXPECT_FALSE(forced("maxmempool"));
}

}  // namespace
