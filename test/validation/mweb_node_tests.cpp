// The checks that tie an extension block to its canonical block, as tables
// of blocks built the way a miner builds them: extension blocks from the
// extension-block builder over a coin view, canonical peg-in outputs paying
// their kernels, and the HogEx spending the previous HogEx and the peg-ins.
// Then the extension-block validator's peg comparisons, block connection's
// amounts, and the pool's check of one transaction.
#include <consensus/amount.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/index_tree.h>
#include <lib/mem_db.h>
#include <lib/network_params.h>
#include <mw/common/Logger.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/mw_chain_util.h>
#include <mw/node/BlockValidator.h>
#include <mweb/mweb_node.h>
#include <node_warnings.h>
#include <shutdown_request.h>
#include <util/dbwrapper_error.h>
#include <util/scratch_dir.h>
#include <validation.h>
#include <versionbits.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using mwtest::BuiltMwebTx;
using testlib::FakeOutPoint;
using testlib::HogExScript;
using testlib::PegInScript;

// Fixture entry h carries TIME + 150 * h, while the blocks built here all carry TIME itself,
// whatever height they are checked at.
constexpr uint32_t TIME = 1700000000;

// Regtest with the extension block scheduled by height over windows of 4
// blocks: it becomes active a few blocks up the chain.
Consensus::Params ActivatingParams() {
    // Taken by value, so the changes below stay in this copy. The tests don't assume the height
    // these settings lead to: the fixture looks it up on its own chain and keeps it in
    // `activation`.
    Consensus::Params params = testlib::NetworkParams("regtest")->GetConsensus();
    params.nConfirmationWindow = 4;
    params.nActivationThreshold = 3;
    Consensus::DeploymentParams& mweb = params.deployments[Consensus::DEPLOYMENT_MWEB];
    mweb.nStartTime = 0;
    mweb.nTimeout = 0;
    mweb.nStartHeight = 0;
    mweb.nTimeoutHeight = 4;
    return params;
}

// The reference points into the transaction held by `built`, so `built` has to outlive it. A
// transaction without a kernel makes at(0) throw.
const mw::Hash& KernelId(const BuiltMwebTx& built) {
    return built.tx->GetKernels().at(0).GetKernelID();
}

// The kernel's peg-in covers the new coins plus the fee: PegIn({1000}, 10) gives 1010. Kernel 0
// must have a peg-in, because the optional is dereferenced unchecked.
CAmount PegInAmount(const BuiltMwebTx& built) { return *built.tx->GetKernels().at(0).GetPegIn(); }

// What a canonical block is made of; Build() assembles it.
struct BlockParts {
    // Height the block is meant for. PrevOf() turns it into the parent entry, and it has to be
    // raised by hand together with the coinbase and the extension header.
    int height = 0;
    std::vector<CTransactionRef> coinbase_and_txs;
    // Kept mutable and apart from the other transactions so that a test can alter it up to the
    // moment Build() freezes it.
    CMutableTransaction hogex;
    mw::Block::CPtr mweb;

    // Works on copies, so the same parts can be changed and built again. The HogEx goes in last,
    // which is the position the checks demand. The previous-block hash stays null, since the
    // checks are handed the parent as an index entry.
    CBlock Build() const {
        std::vector<CTransactionRef> txs = coinbase_and_txs;
        txs.push_back(MakeTransactionRef(hogex));
        CBlock block = testlib::BlockOf(uint256(), TIME, std::move(txs));
        block.mweb_block = mweb;
        return block;
    }
};

// Shared ground for the tests below: a chain of 24 index entries that crosses activation, an empty
// extension-block coin view, and a capture of the extension block's log. Tests put their own
// caches over `view` and never write to it, so a block connected in one cache is unknown to the
// next.
class MwebNodeChecks : public ::testing::Test {
protected:
    MwebNodeChecks() : params(ActivatingParams()) {
        // The deployment cache is global and outlives a test. Clearing it here and in the
        // destructor keeps answers worked out for one test's parameters and entries from reaching
        // another.
        g_deploymentCaches.Clear();
        CBlockIndex* walk = nullptr;
        for (int h = 0; h < 24; ++h) {
            walk = tree.Add(walk, TIME + 150 * static_cast<uint32_t>(h));
            // The position in `chain` is the entry's height, so the parent of a block at height h
            // is chain[h - 1].
            chain.push_back(walk);
        }
        // Activity is asked of the parent, so `activation` is the height of the first block that
        // must carry an extension block, not of the entry that reports it. If no entry reports it,
        // the value stays 0 and PrevOf() would index below the vector; ActivationIsPartWayUp
        // guards against that.
        for (int h = 1; h < 24; ++h) {
            if (IsMwebDeploymentActive(chain[h - 1], params)) {
                activation = h;
                break;
            }
        }
        db = std::make_shared<testlib::MemDB>();
        // Opened without a header, so the view starts with no best block and no coins.
        view = mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr, db);
        MwebLog::SetSink([this](const std::string& line) { log.push_back(line); });
    }
    ~MwebNodeChecks() override {
        // The sink captures `this`, so it has to be replaced before `log` is destroyed.
        MwebLog::SetSink({});
        g_deploymentCaches.Clear();
    }

    // The first extension block: a peg-in transaction per entry of
    // `pegins` (one kernel each), each paid by its own canonical output.
    BlockParts FirstBlock(const std::vector<BuiltMwebTx>& pegins) {
        BlockParts parts;
        parts.height = activation;
        parts.coinbase_and_txs.push_back(testlib::CoinbaseTx(activation));
        std::vector<mw::Transaction::CPtr> mweb_txs;
        // Sum of peg-ins less their fees, which is what the HogEx must lock. For PegIn({1000}, 10)
        // and PegIn({2000}, 20) it is (1010 - 10) + (2020 - 20) = 3000, and the remaining 30 is
        // the HogEx's own fee.
        CAmount locked = 0;
        for (size_t i = 0; i < pegins.size(); ++i) {
            const BuiltMwebTx& built = pegins[i];
            // The made-up outpoint differs per entry, which keeps the paying transactions
            // distinct.
            const CTransactionRef tx =
                testlib::SpendTx({FakeOutPoint(static_cast<uint32_t>(i))},
                                 {CTxOut(PegInAmount(built), PegInScript(KernelId(built)))});
            parts.coinbase_and_txs.push_back(tx);
            // HogEx inputs follow the order of the paying transactions, because the check compares
            // them by position. No input for an earlier HogEx comes first, since this is the first
            // extension block.
            parts.hogex.vin.emplace_back(COutPoint(tx->GetHash(), 0));
            mweb_txs.push_back(built.tx);
            locked += PegInAmount(built) - built.tx->GetKernels().at(0).GetFee().value_or(0);
        }
        // The extension block has to exist before output 0 is written, because that output's
        // script commits to its header hash.
        parts.mweb = mwtest::NextBlock(view, activation, mweb_txs);
        parts.hogex.m_isHogEx = true;
        parts.hogex.vout.emplace_back(locked, HogExScript(parts.mweb->GetHash()));
        return parts;
    }

    const CBlockIndex* PrevOf(const BlockParts& parts) const { return chain[parts.height - 1]; }

    // Checks `block` over the entry below `height`.
    BlockCheckState Validate(const CBlock& block, int height) {
        LOCK(cs_main);
        BlockCheckState state;
        const bool valid =
            MWEB::Node::ValidateExtensionBlock(block, params, chain[height - 1], state);
        // The return value and the state must agree, so callers need only look at the state.
        EXPECT_EQ(valid, state.IsValid());
        return state;
    }

    Consensus::Params params;
    testlib::IndexTree tree;
    // Pointers to the entries made by `tree`, indexed by height.
    std::vector<CBlockIndex*> chain;
    int activation = 0;
    // Declared before `view`, so the view is destroyed first and the directory is still there
    // while it closes.
    ScratchDir dir;
    std::shared_ptr<testlib::MemDB> db;
    mw::ICoinsView::Ptr view;
    mwtest::MwebTxFactory factory;
    std::vector<std::string> log;
};

// What a table row expects in the state: the exact reject reason and the kind of refusal. An
// accepted block leaves an empty reason and BLOCK_RESULT_NONE, as in PASS.
struct Expect {
    std::string reason;
    BlockCheckResult result;
};

// INVALID puts the fault on the block itself. MISMATCH says that the data delivered with it does
// not fit, which judges this copy and not the block.
constexpr auto INVALID = BlockCheckResult::BLOCK_INVALID;
constexpr auto MISMATCH = BlockCheckResult::BLOCK_DATA_MISMATCH;
const Expect PASS{"", BlockCheckResult::BLOCK_RESULT_NONE};

TEST_F(MwebNodeChecks, ActivationIsPartWayUp) {
    // Leaves room for an inactive parent: chain[activation - 2] is then at least entry 1, so tests
    // can check a block one below activation.
    ASSERT_GT(activation, 2);
    EXPECT_FALSE(IsMwebDeploymentActive(chain[activation - 2], params));
}

TEST_F(MwebNodeChecks, FirstExtensionBlockTable) {
    const BuiltMwebTx a = factory.PegIn({1000}, 10);
    const BuiltMwebTx b = factory.PegIn({2000}, 20);

    struct Case {
        const char* name;
        // Applied to freshly built parts for each row, so changes don't add up from one row to the
        // next.
        std::function<void(BlockParts&)> change;
        int height_offset;  // checked over a parent this much lower
        Expect expected;
    };
    // Rows that alter something another part commits to also repair that commitment. Otherwise an
    // earlier check would refuse the block and the intended one would never be reached.
    const std::vector<Case> cases = {
        {"valid", [](BlockParts&) {}, 0, PASS},
        {"extension block before activation",
         [](BlockParts&) {},
         1,
         {"unexpected-mweb-data", MISMATCH}},
        {"no extension block after activation",
         [](BlockParts& p) { p.mweb.reset(); },
         0,
         {"mweb-missing", MISMATCH}},
        {"peg-in output in the coinbase",
         [&](BlockParts& p) {
             // Nothing in the block spends the coinbase, so its new hash needs no repair
             // elsewhere.
             CMutableTransaction coinbase(*p.coinbase_and_txs[0]);
             coinbase.vout.emplace_back(5, PegInScript(KernelId(a)));
             p.coinbase_and_txs[0] = MakeTransactionRef(std::move(coinbase));
         },
         0,
         {"bad-tx-unexpected-pegin", INVALID}},
        {"peg-in output in the HogEx",
         [&](BlockParts& p) { p.hogex.vout.emplace_back(5, PegInScript(KernelId(a))); },
         0,
         {"bad-tx-unexpected-pegin", INVALID}},
        {"last transaction not the HogEx",
         [](BlockParts& p) { p.hogex.m_isHogEx = false; },
         0,
         {"hogex-missing", MISMATCH}},
        {"a second HogEx before the last",
         [](BlockParts& p) {
             // Build() appends the real HogEx after this one, so the last transaction is still a
             // proper HogEx and only the position of the extra one is wrong.
             CMutableTransaction other =
                 testlib::SpendMutable({FakeOutPoint(77)}, {CTxOut(1, testlib::TrueScript())});
             other.m_isHogEx = true;
             p.coinbase_and_txs.push_back(MakeTransactionRef(std::move(other)));
         },
         0,
         {"bad-hogex-position", MISMATCH}},
        {"HogEx output 0 not a HogEx script",
         [](BlockParts& p) { p.hogex.vout[0].scriptPubKey = testlib::TrueScript(); },
         0,
         {"bad-hogex", INVALID}},
        {"HogEx committing to another header",
         [](BlockParts& p) { p.hogex.vout[0].scriptPubKey = HogExScript(mw::Hash()); },
         0,
         {"mweb-hash-mismatch", MISMATCH}},
        {"extension header one block too high",
         [&](BlockParts& p) {
             // The script is rewritten for the new header. With the old hash the block would fail
             // as mweb-hash-mismatch before its height mattered.
             p.mweb = mwtest::NextBlock(view, p.height + 1, {a.tx, b.tx});
             p.hogex.vout[0].scriptPubKey = HogExScript(p.mweb->GetHash());
         },
         0,
         {"mweb-height-mismatch", INVALID}},
        {"peg-in inputs swapped",
         [](BlockParts& p) { std::swap(p.hogex.vin[0], p.hogex.vin[1]); },
         0,
         {"pegin-mismatch", INVALID}},
        {"a peg-in not spent",
         [](BlockParts& p) { p.hogex.vin.pop_back(); },
         0,
         {"pegins-missing", INVALID}},
        {"an input beyond the peg-ins",
         [](BlockParts& p) { p.hogex.vin.emplace_back(FakeOutPoint(99)); },
         0,
         {"extra-hogex-input", INVALID}},
        {"input 0 spending a previous HogEx, which the first has none of",
         [](BlockParts& p) { p.hogex.vin.insert(p.hogex.vin.begin(), CTxIn(FakeOutPoint(98))); },
         0,
         {"pegin-mismatch", INVALID}},
        {"canonical peg-in amount differs from the kernel's",
         [](BlockParts& p) {
             // Raising the output from 1010 to 1011 changes the transaction's hash, so HogEx input
             // 0 is pointed at the new one. The inputs then match by position, and the amount is
             // left for the extension-block validator to refuse.
             CMutableTransaction tx(*p.coinbase_and_txs[1]);
             tx.vout[0].nValue += 1;
             p.coinbase_and_txs[1] = MakeTransactionRef(std::move(tx));
             p.hogex.vin[0].prevout = COutPoint(p.coinbase_and_txs[1]->GetHash(), 0);
         },
         0,
         {"bad-blk-mweb", MISMATCH}},
        {"HogEx paying a peg-out nobody asked for",
         [](BlockParts& p) { p.hogex.vout.emplace_back(5, testlib::TrueScript()); },
         0,
         {"bad-blk-mweb", MISMATCH}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockParts parts = FirstBlock({a, b});
        c.change(parts);
        // An offset of 1 checks the unchanged block over chain[activation - 2], where the
        // deployment is not yet active.
        const BlockCheckState state = Validate(parts.Build(), parts.height - c.height_offset);
        EXPECT_EQ(state.GetRejectReason(), c.expected.reason);
        EXPECT_EQ(state.GetResult(), c.expected.result);
    }
}

TEST_F(MwebNodeChecks, BeforeActivationABlockWithoutExtensionPasses) {
    // Neither an extension block nor a HogEx is asked for at this height.
    CBlock block = testlib::BlockOf(uint256(), TIME, {testlib::CoinbaseTx(activation - 1)});
    EXPECT_TRUE(Validate(block, activation - 1).IsValid());
}

TEST_F(MwebNodeChecks, FirstHogExWithoutPegInsHasNoInputs) {
    BlockParts parts = FirstBlock({});
    EXPECT_TRUE(parts.hogex.vin.empty());
    EXPECT_TRUE(Validate(parts.Build(), parts.height).IsValid());
    // With no peg-ins to match, even the first input is one too many.
    parts.hogex.vin.emplace_back(FakeOutPoint(3));
    EXPECT_EQ(Validate(parts.Build(), parts.height).GetRejectReason(), "extra-hogex-input");
}

TEST_F(MwebNodeChecks, LaterHogExSpendsThePreviousHogExFirst) {
    const BuiltMwebTx a = factory.PegIn({1000}, 10);
    BlockParts parts = FirstBlock({a});
    // The same block one higher: now input 0 must spend the previous HogEx.
    parts.height += 1;
    parts.coinbase_and_txs[0] = testlib::CoinbaseTx(parts.height);
    // The header holds the height, so a block one higher needs a new extension block and with it a
    // new script in output 0.
    parts.mweb = mwtest::NextBlock(view, parts.height, {a.tx});
    parts.hogex.vout[0].scriptPubKey = HogExScript(parts.mweb->GetHash());
    // Input 0 is taken for the previous HogEx, so the one peg-in input is
    // missing.
    EXPECT_EQ(Validate(parts.Build(), parts.height).GetRejectReason(), "pegins-missing");

    // A made-up outpoint is enough here: this check only reserves input 0 for the previous HogEx.
    // Whether it is the recorded one is decided at connection, see
    // SecondBlockSpendsTheRecordedHogEx.
    parts.hogex.vin.insert(parts.hogex.vin.begin(), CTxIn(FakeOutPoint(50)));
    EXPECT_TRUE(Validate(parts.Build(), parts.height).IsValid());

    // Only the coinbase and the HogEx: exactly one input.
    BlockParts empty = FirstBlock({});
    empty.height += 1;
    empty.coinbase_and_txs[0] = testlib::CoinbaseTx(empty.height);
    empty.mweb = mwtest::NextBlock(view, empty.height, {});
    empty.hogex.vout[0].scriptPubKey = HogExScript(empty.mweb->GetHash());
    // No input at all gets this reason too. Without peg-ins the count must be exactly one, and
    // zero fails the same comparison as two would.
    EXPECT_EQ(Validate(empty.Build(), empty.height).GetRejectReason(), "extra-hogex-input");
    empty.hogex.vin.emplace_back(FakeOutPoint(50));
    EXPECT_TRUE(Validate(empty.Build(), empty.height).IsValid());
}

TEST_F(MwebNodeChecks, FailedValidationLogsTheBlockAndTheError) {
    const BuiltMwebTx a = factory.PegIn({1000}, 10);
    BlockParts parts = FirstBlock({a});
    CMutableTransaction tx(*parts.coinbase_and_txs[1]);
    // The output now pays 1009 where the kernel says 1010. As in the table above, the HogEx input
    // is pointed at the changed transaction so that the validator is reached.
    tx.vout[0].nValue -= 1;
    parts.coinbase_and_txs[1] = MakeTransactionRef(std::move(tx));
    parts.hogex.vin[0].prevout = COutPoint(parts.coinbase_and_txs[1]->GetHash(), 0);
    const BlockCheckState state = Validate(parts.Build(), parts.height);
    // The state only says that the validator failed. The cause, PEGIN_MISMATCH, is found in the
    // log line alone.
    EXPECT_EQ(state.ToString(), "bad-blk-mweb, BlockValidator::ValidateBlock failed");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ValidateBlock(20) - Failed to validate " + parts.mweb->Format() +
                              ". Error: ValidatePegInCoins: Consensus Error: PEGIN_MISMATCH\n");
}

TEST_F(MwebNodeChecks, NodeChecksRefuseExtensionDataOnTransactions) {
    CMutableTransaction tx =
        testlib::SpendMutable({FakeOutPoint(1)}, {CTxOut(1, testlib::TrueScript())});
    CBlock block = testlib::BlockOf(uint256(), TIME, {testlib::CoinbaseTx(1)});
    // Each call gets its own state, so the refusal below can't be mixed up with this pass.
    BlockCheckState clean;
    EXPECT_TRUE(MWEB::Node::CheckNoMwebData(block, clean));
    // The extension part must be attached while the transaction is still mutable, before
    // MakeTransactionRef.
    tx.m_mwebTx = factory.PegIn({5}).tx;
    block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    BlockCheckState state;
    EXPECT_FALSE(MWEB::Node::CheckNoMwebData(block, state));
    EXPECT_EQ(state.ToString(),
              "unexpected-mweb-data, Block contains transactions with MWEB data attached");
    EXPECT_EQ(state.GetResult(), MISMATCH);
}

// The validator alone, over one extension block with peg-ins and peg-outs.
class BlockValidatorPegs : public MwebNodeChecks {
protected:
    // A and B are declared further down, but member initialisers run before this body, so they are
    // ready for use. The amounts balance: coins of 1000 + 600 = 1600 go to a coin of 100, a fee of
    // 20 and peg-outs of 500 + 500 + 480.
    BlockValidatorPegs() {
        pegin = factory.PegIn({1000, 600}, 10);
        auto cache = std::make_shared<mw::CoinsViewCache>(view);
        // The peg-in block at height 10 is applied to the cache so that its coins exist for the
        // spend at height 11. The fixture's `view` stays empty.
        cache->ApplyBlock(mwtest::NextBlock(cache, 10, {pegin.tx}));
        spend = factory.Spend(pegin.coins, {100}, 20, {A, A, B});
        block = mwtest::NextBlock(cache, 11, {spend.tx});
    }

    // The block under test holds only the spend, so no peg-ins are expected and the peg-outs alone
    // decide the result.
    bool Pegouts(const std::vector<PegOutCoin>& expected) {
        return mw::BlockValidator::ValidateBlock(block, {}, expected);
    }

    const PegOutCoin A{500, {0x51, 0x52}};
    const PegOutCoin B{480, {0x53}};
    BuiltMwebTx pegin;
    BuiltMwebTx spend;
    mw::Block::CPtr block;
};

TEST_F(BlockValidatorPegs, PegOutsCompareAsMultisets) {
    // Same amount as A, and its script starts with A's two bytes. It must still count as a
    // different peg-out, so scripts have to be compared over their full length.
    const PegOutCoin longer{500, {0x51, 0x52, 0x00}};
    const struct {
        const char* name;
        std::vector<PegOutCoin> expected;
        bool valid;
    } cases[] = {
        {"same order", {A, A, B}, true},
        {"another order", {B, A, A}, true},
        {"one output for two equal requests", {A, B}, false},
        {"as many outputs, but the other one twice", {A, B, B}, false},
        {"a third equal output", {A, A, A, B}, false},
        {"amount differs", {A, A, PegOutCoin(481, {0x53})}, false},
        {"script differs", {A, longer, B}, false},
        {"none", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Pegouts(c.expected), c.valid) << c.name;
    }
}

TEST_F(BlockValidatorPegs, FirstOfTwoExpectedPegInsWithOneKernelCounts) {
    // With a fee of 0 the kernel's peg-in is exactly 700.
    const BuiltMwebTx one = factory.PegIn({700}, 0);
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mw::Block::CPtr with_pegin = mwtest::NextBlock(cache, 10, {one.tx});
    const mw::Hash& kernel = KernelId(one);
    // Both entries name the same kernel and only the first is compared with it: 700 then 5 passes,
    // 5 then 700 fails. The leftover entry does not cause a refusal.
    EXPECT_TRUE(mw::BlockValidator::ValidateBlock(
        with_pegin, {PegInCoin(700, kernel), PegInCoin(5, kernel)}, {}));
    EXPECT_FALSE(mw::BlockValidator::ValidateBlock(
        with_pegin, {PegInCoin(5, kernel), PegInCoin(700, kernel)}, {}));
    // A peg-in kernel with no canonical entry at all is refused as well.
    EXPECT_FALSE(mw::BlockValidator::ValidateBlock(with_pegin, {}, {}));
    // Called directly, the comparison throws; ValidateBlock turns such a failure into false.
    EXPECT_THROW(mw::BlockValidator::ValidatePegInCoins(*with_pegin, {PegInCoin(701, kernel)}),
                 ValidationException);
}

TEST_F(BlockValidatorPegs, OwnValidationFailsBeforeThePegs) {
    // A header whose kernel root is wrong.
    const mw::Header& h = *block->GetHeader();
    // Every field but the kernel root is copied from the good header, so the root is the only
    // thing that can fail.
    const auto header = std::make_shared<const mw::Header>(
        h.GetHeight(), h.GetOutputRoot(), mw::Hash(), h.GetLeafsetRoot(), h.GetKernelOffset(),
        h.GetStealthOffset(), h.GetNumTXOs(), h.GetNumKernels());
    const auto broken = std::make_shared<const mw::Block>(header, block->GetTxBody());
    log.clear();
    // The peg-outs passed are the right ones, so the refusal can only come from the block's own
    // validation. The single log line shows that nothing was reported after it.
    EXPECT_FALSE(mw::BlockValidator::ValidateBlock(broken, {}, {A, A, B}));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Error: Validate: Consensus Error: MMR_MISMATCH"), std::string::npos)
        << log[0];
}

// Block connection of the first and second extension blocks.
class MwebConnect : public MwebNodeChecks {
protected:
    MwebConnect() {
        pegin = factory.PegIn({1000}, 10);
        first = FirstBlock({pegin});
    }

    BlockCheckState Connect(const BlockParts& parts, mw::CoinsViewCache& cache,
                            mw::BlockUndo::CPtr* undo_out = nullptr) {
        // Tests that already hold cs_main call this helper, so it relies on the lock being
        // recursive.
        LOCK(cs_main);
        BlockCheckState state;
        mw::BlockUndo::CPtr undo;
        const bool valid =
            MWEB::Node::ConnectBlock(parts.Build(), params, PrevOf(parts), undo, cache, state);
        EXPECT_EQ(valid, state.IsValid());
        // Undo data must come back exactly when the connection succeeds. That holds only for
        // blocks with an extension block; a plain block succeeds without undo data and is
        // therefore connected without this helper.
        EXPECT_EQ(valid, undo != nullptr);
        if (undo_out) *undo_out = undo;
        return state;
    }

    // Each cache starts from the empty view, so a block applied to one can be connected again in
    // another.
    std::shared_ptr<mw::CoinsViewCache> FreshCache() {
        return std::make_shared<mw::CoinsViewCache>(view);
    }

    BuiltMwebTx pegin;
    BlockParts first;
};

TEST_F(MwebConnect, FirstBlockTable) {
    LOCK(cs_main);
    struct Case {
        const char* name;
        std::function<void(BlockParts&, CBlockIndex&)> change;
        Expect expected;
    };
    // The first block pegs in 1010 with a fee of 10 and locks 1000. One unit more leaves a HogEx
    // fee of 9 instead of 10; paying 2000 would make it negative, 1010 - 2000 = -990. Moving one
    // unit to another output keeps the fee at 10, but output 0 then holds 999 instead of 1000.
    const std::vector<Case> cases = {
        {"valid", [](BlockParts&, CBlockIndex&) {}, PASS},
        {"peg-ins push the locked amount out of range",
         [](BlockParts&, CBlockIndex& prev) {
             LOCK(cs_main);
             // Any peg-in on top of MAX_MONEY leaves the valid range, so the sum fails before fees
             // are compared.
             prev.mweb_amount = MAX_MONEY;
         },
         {"accumulated-pegin-outofrange", INVALID}},
        {"HogEx paying more than it holds",
         [](BlockParts& p, CBlockIndex&) { p.hogex.vout[0].nValue += 1; },
         {"bad-txns-mweb-fee-mismatch", INVALID}},
        {"HogEx outputs beyond the previous amount and the peg-ins",
         [](BlockParts& p, CBlockIndex&) { p.hogex.vout[0].nValue = 2000; },
         {"bad-txns-mweb-fee-mismatch", INVALID}},
        {"amount moved from output 0 to another output",
         [](BlockParts& p, CBlockIndex&) {
             p.hogex.vout[0].nValue -= 1;
             p.hogex.vout.emplace_back(1, testlib::TrueScript());
         },
         {"mweb-amount-mismatch", INVALID}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockParts parts = first;
        CBlockIndex& prev = *chain[parts.height - 1];
        // The index entry is shared by all rows, unlike `parts` and the cache, so its amount is
        // put back after the connection.
        const CAmount saved = prev.mweb_amount;
        c.change(parts, prev);
        auto cache = FreshCache();
        const BlockCheckState state = Connect(parts, *cache);
        prev.mweb_amount = saved;
        EXPECT_EQ(state.GetRejectReason(), c.expected.reason);
        EXPECT_EQ(state.GetResult(), c.expected.result);
    }
}

TEST_F(MwebConnect, ConnectionAppliesTheBlockOnce) {
    auto cache = FreshCache();
    mw::BlockUndo::CPtr undo;
    ASSERT_TRUE(Connect(first, *cache, &undo).IsValid());
    EXPECT_EQ(undo->GetNewOutputIDs().size(), pegin.coins.size());
    // Compares pointers: the cache holds the very header object of the connected block.
    EXPECT_EQ(cache->GetBestHeader(), first.mweb->GetHeader());
    EXPECT_NE(cache->FindUTXOs(pegin.coins[0].output.GetOutputID()), nullptr);

    // The cache already contains the block, so applying it a second time fails. That failure is
    // reported as a data mismatch and not as an invalid block.
    const BlockCheckState again = Connect(first, *cache);
    EXPECT_EQ(again.GetRejectReason(), "mweb-connect-failed");
    EXPECT_EQ(again.GetResult(), MISMATCH);
    // rfind with position 0 tests for a prefix; the text after it comes from the underlying error
    // and is left open.
    EXPECT_EQ(again.GetDebugMessage().rfind(
                  "MWEB::Node::ConnectBlock(): Failed to connect MWEB block: ", 0),
              0u)
        << again.GetDebugMessage();
}

// The committed coins under a cache, whose lookups fail with `fault`.
class FailingCoins : public mw::ICoinsView {
public:
    // The base class is initialised before the members, so `base` is read for its header and
    // database before it is moved into m_base.
    FailingCoins(mw::ICoinsView::Ptr base, std::function<void()> fault)
        : ICoinsView(base->GetBestHeader(), base->GetDatabase()),
          m_base(std::move(base)),
          m_fault(std::move(fault)) {}
    // Presents itself as a stored view, so that a CoinsViewCache can be placed on it as on the
    // real database.
    bool IsCache() const override { return false; }
    UTXO::CPtr FindUTXOs(const mw::Hash&) const override {
        // The faults used below all throw, so the return is reached only with a fault that does
        // nothing, and then means "no such coin".
        m_fault();
        return nullptr;
    }
    void WriteBatch(mw::DBBatch*, const mw::CoinsViewUpdates&, const mw::Header::CPtr&) override {}
    // Leaf set and MMR come from the real view, so coin lookups are the only thing that fails.
    ILeafSet::Ptr GetLeafSet() const override { return m_base->GetLeafSet(); }
    IMMR::Ptr GetOutputPMMR() const override { return m_base->GetOutputPMMR(); }
    bool HasUTXOInCache(const mw::Hash&) const override { return false; }
    void CleanupFiles() override {}

private:
    mw::ICoinsView::Ptr m_base;
    std::function<void()> m_fault;
};

// Coins that cannot be read (a database record, a leaf-set or MMR file)
// stop the node and judge nothing; any other refusal of the application is
// the copy's data mismatch.
TEST_F(MwebConnect, UnreadableCoinsStopTheNodeOtherFailuresAreTheCopys) {
    LOCK(cs_main);
    const struct {
        const char* name;
        std::function<void()> fault;
        bool fatal;
    } cases[] = {
        {"database record", [] { throw dbwrapper_error("corrupt coin"); }, true},
        {"state file", [] { throw FileException("Tried to read past end of x", "Read"); }, true},
        {"anything else", [] { throw std::runtime_error("odd"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new cache holds no coins of its own, so a lookup falls through to the failing view.
        mw::CoinsViewCache cache(std::make_shared<FailingCoins>(view, c.fault));
        BlockCheckState state;
        mw::BlockUndo::CPtr undo;
        EXPECT_FALSE(
            MWEB::Node::ConnectBlock(first.Build(), params, PrevOf(first), undo, cache, state));
        EXPECT_EQ(IsShutdownPending(), c.fatal);
        if (c.fatal) {
            // An error state leaves the block unjudged, whereas an invalid state refuses it. The
            // two must not be confused, or a local read fault would condemn a good block.
            EXPECT_TRUE(state.IsError());
            EXPECT_EQ(state.GetRejectReason().rfind("Error reading from database: ", 0), 0u)
                << state.GetRejectReason();
        } else {
            EXPECT_TRUE(state.IsInvalid());
            EXPECT_EQ(state.GetRejectReason(), "mweb-connect-failed");
            EXPECT_EQ(state.GetResult(), MISMATCH);
        }
        // The warning and the shutdown request are global. Left set, they would make the last row,
        // which expects no shutdown, fail and would leak into other tests.
        SetGeneralWarning({});
        CancelShutdownRequest();
    }
}

TEST_F(MwebConnect, BlockWithoutExtensionChangesNothing) {
    LOCK(cs_main);
    auto cache = FreshCache();
    CBlock plain = testlib::BlockOf(uint256(), TIME, {testlib::CoinbaseTx(3)});
    BlockCheckState state;
    mw::BlockUndo::CPtr undo;
    // With no extension block there is nothing to apply: the call succeeds, hands back no undo
    // data and leaves the cache without a best header. Whether such a block is allowed at its
    // height is for ValidateExtensionBlock.
    EXPECT_TRUE(MWEB::Node::ConnectBlock(plain, params, chain[2], undo, *cache, state));
    EXPECT_EQ(undo, nullptr);
    EXPECT_EQ(cache->GetBestHeader(), nullptr);
}

TEST_F(MwebConnect, SecondBlockSpendsTheRecordedHogEx) {
    LOCK(cs_main);
    auto cache = FreshCache();
    ASSERT_TRUE(Connect(first, *cache).IsValid());
    const CTransactionRef first_hogex = first.Build().vtx.back();
    CBlockIndex& first_entry = *chain[first.height];
    // Stands in for what connecting the whole block would record in its entry. The second block's
    // check reads the HogEx hash and the locked amount from there, not from the cache.
    first_entry.hogex_hash = first_hogex->GetHash();
    first_entry.mweb_amount = first_hogex->vout[0].nValue;

    const BuiltMwebTx more = factory.PegIn({300}, 5);
    BlockParts second;
    second.height = first.height + 1;
    const CTransactionRef pay = testlib::SpendTx(
        {FakeOutPoint(40)}, {CTxOut(PegInAmount(more), PegInScript(KernelId(more)))});
    second.coinbase_and_txs = {testlib::CoinbaseTx(second.height), pay};
    // Built over the cache that already holds the first block, so the header's roots continue from
    // that state.
    second.mweb = mwtest::NextBlock(cache, second.height, {more.tx});
    second.hogex.m_isHogEx = true;
    second.hogex.vin = {CTxIn(COutPoint(first_hogex->GetHash(), 0)),
                        CTxIn(COutPoint(pay->GetHash(), 0))};
    // The inputs hold 1000 from the first HogEx and 305 from the peg-in. Locking 1300 leaves 5,
    // the kernel's fee.
    second.hogex.vout.emplace_back(first_entry.mweb_amount + 300,
                                   HogExScript(second.mweb->GetHash()));
    EXPECT_TRUE(Validate(second.Build(), second.height).IsValid());

    BlockParts wrong = second;
    // Right transaction, wrong output: only output 0 of the previous HogEx carries the locked
    // amount.
    wrong.hogex.vin[0].prevout = COutPoint(first_hogex->GetHash(), 1);
    // Tried on a separate cache, so that `cache` stays at the first block for the valid connection
    // below.
    const BlockCheckState refused = Connect(wrong, *FreshCache());
    EXPECT_EQ(refused.GetRejectReason(), "invalid-hogex-input");
    EXPECT_EQ(refused.GetResult(), INVALID);

    EXPECT_TRUE(Connect(second, *cache).IsValid());
    first_entry.hogex_hash.Clear();
    first_entry.mweb_amount = 0;
}

// The pool's check of one transaction with peg-in outputs.
TEST_F(MwebNodeChecks, PoolTransactionTable) {
    LOCK(cs_main);
    const BuiltMwebTx one = factory.PegIn({1000}, 10);
    const mw::Hash& kernel = KernelId(one);
    const CAmount amount = PegInAmount(one);
    const mw::Transaction& mweb = *one.tx;
    // Only the kernel offset is replaced. Kernels, amounts and counts still match the outputs, so
    // the transaction passes the peg-in comparisons and fails at the sums.
    const mw::Transaction::CPtr unbalanced =
        MakeMwebTransaction(mwtest::Blind(0x77), mweb.GetStealthOffset(), mweb.GetInputs(),
                            mweb.GetOutputs(), mweb.GetKernels());
    using R = TxValidationResult;
    // Two outputs for one kernel would also break the count, but the duplicate is reported first,
    // and with the milder result.
    const struct {
        const char* name;
        std::vector<CTxOut> outputs;
        mw::Transaction::CPtr part;
        std::string reason;
        R result;
    } cases[] = {
        {"matching", {CTxOut(amount, PegInScript(kernel))}, one.tx, "", R::TX_RESULT_NONE},
        {"one kernel paid twice",
         {CTxOut(amount, PegInScript(kernel)), CTxOut(amount, PegInScript(kernel))},
         one.tx,
         "duplicate-tx-pegins",
         R::TX_INVALID_NO_PENALTY},
        {"peg-in output without an extension part",
         {CTxOut(amount, PegInScript(kernel))},
         nullptr,
         "pegin-count-mismatch",
         R::TX_WITNESS_BAD},
        {"peg-in kernel without an output",
         {CTxOut(amount, testlib::TrueScript())},
         one.tx,
         "pegin-count-mismatch",
         R::TX_WITNESS_BAD},
        {"amount differs",
         {CTxOut(amount - 1, PegInScript(kernel))},
         one.tx,
         "pegin-mismatch",
         R::TX_WITNESS_BAD},
        {"another kernel",
         {CTxOut(amount, PegInScript(mw::Hash()))},
         one.tx,
         "pegin-mismatch",
         R::TX_WITNESS_BAD},
        {"sums that do not balance",
         {CTxOut(amount, PegInScript(kernel))},
         unbalanced,
         "bad-mweb-txn",
         R::TX_WITNESS_BAD},
        {"no peg-ins at all", {CTxOut(5, testlib::TrueScript())}, nullptr, "", R::TX_RESULT_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx = testlib::SpendMutable({FakeOutPoint(1)}, c.outputs);
        // A null part leaves an ordinary transaction, which passes as long as it has no peg-in
        // outputs.
        tx.m_mwebTx = c.part;
        TxCheckState state;
        const bool valid =
            MWEB::Node::CheckMwebTransaction(MakeTransactionRef(std::move(tx)), state);
        EXPECT_EQ(valid, c.reason.empty());
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetResult(), c.result);
        // Refusals here are told by the reason alone; no debug text is added.
        EXPECT_EQ(state.GetDebugMessage(), "");
    }
}

}  // namespace
