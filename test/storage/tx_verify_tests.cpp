/*
 * Checks the rules a transaction must meet against the chain and the coins it spends, and the step
 * that applies it to a coins cache. Lock times, relative locks and signature-operation counts are
 * tried on hand-built transactions; value, maturity and extension-block rules run against a cache
 * laid over a small map of coins. Many cases sit in tables whose rows step across a limit, and a
 * loop runs the function under test once for each row. The last test applies a transaction and
 * reads back both the undo list and the cache. Commitments and signatures are filler made from a
 * byte, so no expectation rests on their being valid.
 */
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <lib/mem_db.h>
#include <mw/mw_test_util.h>
#include <mw/node/CoinsView.h>
#include <script/interpreter.h>
#include <storage/coins_test_util.h>
#include <util/scratch_dir.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using coinstest::MakeCoin;
using coinstest::MapView;
using coinstest::Point;

namespace {

// Both blinding factors stay at their default, since the tests look only at the inputs, kernels
// and outputs. The vectors are taken by value and moved on, so a caller can pass a braced list.
mw::Transaction::CPtr MwebWith(std::vector<Input> inputs, std::vector<Kernel> kernels,
                               std::vector<Output> outputs = {}) {
    return MakeMwebTransaction(BlindingFactor(), BlindingFactor(), std::move(inputs),
                               std::move(outputs), std::move(kernels));
}

// The feature bit and the height go together: the height is the only optional field set, so the
// lock is the one thing such a kernel adds to a transaction.
Kernel LockKernel(int32_t height) {
    return Kernel(KernelFeature::HeightLock, std::nullopt, std::nullopt, {}, height, std::nullopt,
                  {}, mwtest::Commit(0x90), mwtest::Sig(0x91));
}

// Every input gets the same sequence and an empty script; a test that needs one input to differ
// changes it afterwards. The amount is not compared with the coins spent, which lets a test ask
// for more than its inputs hold.
CMutableTransaction Spending(std::vector<COutPoint> prevouts, CAmount out_value,
                             uint32_t sequence = CTxIn::SEQUENCE_FINAL) {
    CMutableTransaction tx;
    for (const COutPoint& p : prevouts) tx.vin.emplace_back(p, CScript(), sequence);
    tx.vout.emplace_back(out_value, coinstest::KeyHashScript(9));
    return tx;
}

}  // namespace

// Lock times are compared strictly: 499999999 is passed at height 500000000 but not at 499999999.
// From 500000000 on the value is a time, so that row fails at time 500000000 although its height
// is 2000000000. A kernel's height lock is met one block earlier in comparison, at the height
// itself: 1000 passes at 1000 and fails at 999.
TEST(IsTxFinal, LockTimesHeightsAndKernelLocks) {
    struct Case {
        const char* name;
        uint32_t lock_time;
        uint32_t sequence;
        std::optional<int32_t> kernel_lock;
        int32_t height;
        int64_t time;
        bool final;
    };
    // One below the final value is the smallest change that lets the lock time count.
    constexpr uint32_t NOT_FINAL = CTxIn::SEQUENCE_FINAL - 1;
    constexpr uint32_t FINAL = CTxIn::SEQUENCE_FINAL;
    const Case cases[] = {
        {"kernel lock above the height", 0, FINAL, 1000, 999, 0, false},
        {"kernel lock at the height", 0, FINAL, 1000, 1000, 0, true},
        {"no lock time", 0, NOT_FINAL, std::nullopt, 1, 0, true},
        {"height lock passed", 499999999, NOT_FINAL, std::nullopt, 500000000, 0, true},
        {"height lock at the height", 499999999, NOT_FINAL, std::nullopt, 499999999, 2000000000,
         false},
        {"height lock, final sequences", 499999999, FINAL, std::nullopt, 499999999, 0, true},
        {"time lock passed", 500000000, NOT_FINAL, std::nullopt, 0, 500000001, true},
        {"time lock at the time", 500000000, NOT_FINAL, std::nullopt, 2000000000, 500000000, false},
        {"time lock, final sequences", 500000000, FINAL, std::nullopt, 0, 500000000, true},
    };
    for (const Case& c : cases) {
        // The first input is final in every row and only the second takes the row's sequence. A
        // check that stopped at the first input would call the transaction final and miss the
        // lock.
        CMutableTransaction tx = Spending({Point(1), Point(2)}, 1, FINAL);
        tx.vin[1].nSequence = c.sequence;
        tx.nLockTime = c.lock_time;
        // The kernel-lock rows keep a lock time of 0 and final sequences, so the kernel alone
        // decides their outcome.
        if (c.kernel_lock) tx.m_mwebTx = MwebWith({}, {LockKernel(*c.kernel_lock)});
        EXPECT_EQ(IsTxFinal(CTransaction(tx), c.height, c.time), c.final) << c.name;
    }
    // With no inputs there is no sequence that could switch the lock time on, so the transaction
    // is final although its lock, 100, lies above height 50.
    CMutableTransaction no_inputs;
    no_inputs.nLockTime = 100;
    EXPECT_TRUE(IsTxFinal(CTransaction(no_inputs), 50, 0));
}

// Holds a chain that reaches past the block under test, so a coin height such as 72 exists in the
// tree and still is not an ancestor of that block.
class SequenceLocks : public ::testing::Test {
protected:
    SequenceLocks() {
        CBlockIndex* tip = tree.Add(nullptr, GENESIS_TIME);
        tip = tree.Extend(tip, 100, GENESIS_TIME + 600);
        block = &tree.At(70);
    }

    static constexpr uint32_t GENESIS_TIME = 1000000;
    testlib::IndexTree tree;
    // Points into the tree, which the fixture owns, so it stays valid for the whole test.
    CBlockIndex* block;
};

// The pair holds the last height and the last time at which the transaction is still locked, with
// -1 for no lock. A coin at height 50 with a relative lock of 10 gives 50 + 10 - 1 = 59, and a
// relative lock of 0 gives 49. Time locks count units of 512 seconds, so 2 units add 1024 - 1 to
// the starting time.
TEST_F(SequenceLocks, ComputedPairs) {
    // A time lock starts from the median time of the block before the one that holds the coin:
    // block 19 for a coin at height 20. A coin in block 0 has no earlier block and starts from
    // block 0 itself.
    const int64_t mtp19 = tree.At(19).MedianPastTime();
    const int64_t mtp0 = tree.At(0).MedianPastTime();
    struct Case {
        const char* name;
        int32_t version;
        int flags;
        std::vector<uint32_t> sequences;
        std::vector<int> heights;
        LockPair expected;
        // The function writes to the heights it is given: an input whose lock is disabled has its
        // height set to 0, and the others keep theirs.
        std::vector<int> heights_after;
    };
    const uint32_t TIME = SEQUENCE_LOCKTIME_TYPE_FLAG;
    const uint32_t OFF = SEQUENCE_LOCKTIME_DISABLE_FLAG;
    // In the row with several inputs the height locks give 60 + 5 - 1 = 64 and 40 + 30 - 1 = 69,
    // and the larger one is kept. The disabled third input adds nothing, and the fourth fills the
    // time half on its own. Version -1 enforces locks because the version is compared as an
    // unsigned number.
    const Case cases[] = {
        {"version 1", 1, 3, {10}, {50}, {-1, -1}, {50}},
        {"no enforcement flag", 2, 2, {10}, {50}, {-1, -1}, {50}},
        {"height lock", 2, 1, {10}, {50}, {59, -1}, {50}},
        {"relative zero", 2, 1, {0}, {50}, {49, -1}, {50}},
        {"negative version is large", -1, 1, {10}, {50}, {59, -1}, {50}},
        {"disabled input", 2, 1, {OFF | 10}, {50}, {-1, -1}, {0}},
        {"time lock", 2, 1, {TIME | 2}, {20}, {-1, mtp19 + 1024 - 1}, {20}},
        {"time lock on a genesis coin", 2, 1, {TIME | 1}, {0}, {-1, mtp0 + 512 - 1}, {0}},
        {"largest of several",
         2,
         1,
         {5, 30, OFF, TIME | 1},
         {60, 40, 10, 20},
         {69, mtp19 + 511},
         {60, 40, 0, 20}},
        // Only a damaged coin record stands above the block: its time lock
        // is never met (the walk to its height found no block).
        {"time lock on a coin above the block",
         2,
         1,
         {10, TIME | 1},
         {50, 72},
         {59, std::numeric_limits<int64_t>::max()},
         {50, 72}},
        {"time lock on a coin far above the block",
         2,
         1,
         {TIME | 1},
         {1 << 30},
         {-1, std::numeric_limits<int64_t>::max()},
         {1 << 30}},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx;
        // All inputs name the same output. That does no harm here, because coin heights come from
        // the separate vector, matched to the inputs by position.
        for (uint32_t sequence : c.sequences) tx.vin.emplace_back(Point(1), CScript(), sequence);
        tx.nVersion = c.version;
        // A copy is passed because the call changes it, while the row itself is const.
        std::vector<int> heights = c.heights;
        EXPECT_EQ(ComputeSequenceLockTimes(CTransaction(tx), c.flags, heights, *block), c.expected)
            << c.name;
        EXPECT_EQ(heights, c.heights_after) << c.name;
    }
}

// Both halves must lie strictly below the block's values: height 69 is met at block 70 and 70 is
// not, and the time is held against the parent's median time, not the block's own. The largest
// 64-bit time can therefore never be met.
TEST_F(SequenceLocks, SatisfiedAgainstHeightAndParentMedianTime) {
    const int64_t parent_mtp = block->pprev->MedianPastTime();
    EXPECT_TRUE(SequenceLockTimesSatisfied(*block, {69, parent_mtp - 1}));
    EXPECT_FALSE(SequenceLockTimesSatisfied(*block, {70, -1}));
    EXPECT_FALSE(SequenceLockTimesSatisfied(*block, {-1, parent_mtp}));
    EXPECT_TRUE(SequenceLockTimesSatisfied(*block, {-1, -1}));
    EXPECT_FALSE(SequenceLockTimesSatisfied(*block, {-1, std::numeric_limits<int64_t>::max()}));

    // A height lock of 0 is met by every later block.
    CMutableTransaction tx;
    // A coin at height 70 with sequence 0 gives 70 + 0 - 1 = 69, below the block's height.
    // Sequence 1 gives 70, which is not, so the same coin has to wait one more block.
    tx.vin.emplace_back(Point(1), CScript(), 0);
    std::vector<int> heights = {70};
    EXPECT_TRUE(CheckTxSequenceLocks(CTransaction(tx), LOCKTIME_VERIFY_SEQUENCE, heights, *block));
    tx.vin[0].nSequence = 1;
    // Set again because the call before may have written to it.
    heights = {70};
    EXPECT_FALSE(CheckTxSequenceLocks(CTransaction(tx), LOCKTIME_VERIFY_SEQUENCE, heights, *block));
}

// One transaction carries each kind of signature operation, so a single set of totals shows how
// the kinds add up and which flag brings in which kind.
TEST(SigOps, LegacyRedeemScriptAndWitnessCounts) {
    // Output scripts of the spending transaction: one CHECKSIG, one bare
    // CHECKMULTISIG (20 when counted inaccurately).
    CScript key_hash = coinstest::KeyHashScript(5);
    CScript multisig;
    // The OP_1 in front shows that the inaccurate count ignores the number of keys and charges 20.
    multisig << OP_1 << OP_CHECKMULTISIG;
    // A 2-of-3 redeem script behind a script-hash output.
    CScript redeem;
    redeem << OP_2;
    for (int i = 0; i < 3; ++i) redeem.PushBytes(std::vector<unsigned char>(33, 0x02));
    // Here the count is the accurate one: the OP_3 before CHECKMULTISIG makes it 3, not 20.
    redeem << OP_3 << OP_CHECKMULTISIG;
    CScript script_hash;
    script_hash << OP_HASH160;
    // These bytes are not the hash of the redeem script. Counting does not compare the two; it
    // only needs the output to have the script-hash form.
    script_hash.PushBytes(std::vector<unsigned char>(20, 0x33));
    script_hash << OP_EQUAL;
    CScript witness_key_hash;
    witness_key_hash << OP_0;
    witness_key_hash.PushBytes(std::vector<unsigned char>(20, 0x44));

    MapView base;
    base.coins[Point(1)] = MakeCoin(100, 1, false, false, script_hash);
    base.coins[Point(2)] = MakeCoin(100, 1, false, false, witness_key_hash);
    CCoinsViewCache view(&base);

    CMutableTransaction tx;
    CScript script_sig;
    // The whole redeem script goes in as one push, since the last push of the input script is what
    // gets counted. Its operations add nothing to the legacy count, which sees them as data.
    script_sig.PushBytes(std::vector<unsigned char>(redeem.begin(), redeem.end()));
    tx.vin.emplace_back(Point(1), script_sig);
    tx.vin.emplace_back(Point(2));
    tx.vin[1].witness.stack = {std::vector<unsigned char>(71, 0x30),
                               std::vector<unsigned char>(33, 0x02)};
    tx.vout.emplace_back(1, key_hash);
    tx.vout.emplace_back(1, multisig);
    // Peg-out scripts count too: two CHECKSIGs.
    tx.m_mwebTx = MwebWith({}, {Kernel(KernelFeature::PegOut, std::nullopt, std::nullopt,
                                       {PegOutCoin(300, {0xac, 0xac})}, std::nullopt, std::nullopt,
                                       {}, mwtest::Commit(0x92), mwtest::Sig(0x93))});
    const CTransaction ctx(tx);

    // One from the key-hash output, 20 from the bare multisig and 2 from the peg-out script make
    // 23.
    EXPECT_EQ(LegacySigOpCount(ctx), 1u + 20u + 2u);
    EXPECT_EQ(P2SHSigOpCount(ctx, view), 3u);
    struct Case {
        uint32_t flags;
        int64_t cost;
    };
    // Legacy and script-hash operations weigh 4 each and witness ones 1: 4 * 23 = 92, then 92 + 12
    // = 104, then 105 with the witness key hash.
    const Case cases[] = {
        {0, 4 * 23},
        {SCRIPT_VERIFY_P2SH, 4 * 23 + 4 * 3},
        {SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS, 4 * 23 + 4 * 3 + 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TxSigOpCost(ctx, view, c.flags), c.cost) << c.flags;
    }

    // A coinbase has no coin to look up, so its script-hash count is 0 and no witness is counted.
    // Two operations in its input script and one in its output leave 3, at a weight of 4 each.
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), CScript() << OP_CHECKSIG << OP_CHECKSIG);
    coinbase.vout.emplace_back(1, key_hash);
    const CTransaction ccoinbase(coinbase);
    EXPECT_EQ(P2SHSigOpCount(ccoinbase, view), 0u);
    EXPECT_EQ(TxSigOpCost(ccoinbase, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), 4 * 3);
}

// Coins for the input checks: transparent ones in the base, extension-block
// ones in the extension-block cache of the cache under test.
class InputChecks : public ::testing::Test {
protected:
    // The base receives its extension-block view before the cache is built over it, and the stored
    // output goes only into the cache. All transparent coins stand at height 100, so a spend
    // height of 200 means depth 100.
    InputChecks() {
        base.mweb = mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr,
                                          std::make_shared<testlib::MemDB>());
        base.coins[Point(1)] = MakeCoin(5 * COIN, 100);
        base.coins[Point(2)] = MakeCoin(3 * COIN, 100, true);         // coinbase
        base.coins[Point(3)] = MakeCoin(2 * COIN, 100, false, true);  // peg-out
        base.coins[Point(4)] = MakeCoin(MAX_MONEY, 100);
        base.coins[Point(5)] = MakeCoin(1, 100);
        view = std::make_unique<CCoinsViewCache>(&base);
        view->MwebCache()->AddUTXO(90, stored);
    }

    // An input spending `stored`, with its commitment and receiver key.
    Input MwebInput(const Commitment& commit, const PublicKey& key) const {
        // The output id is always the stored one, so the lookup succeeds whatever commitment or
        // key is passed, and a wrong one reaches the comparison with the stored output.
        return Input(0, stored.GetOutputID(), commit, std::nullopt, key, {}, mwtest::Sig(0x64));
    }

    // Members are destroyed in reverse order: the cache goes before the map it reads from, and the
    // directory goes last, after the views that use it.
    ScratchDir dir;
    MapView base;
    std::unique_ptr<CCoinsViewCache> view;
    const Output stored = mwtest::MakeOutput(0x20);
};

TEST_F(InputChecks, TableOfOutcomes) {
    struct Case {
        const char* name;
        // A function rather than a transaction, so that each one is built in the loop, right
        // before its check.
        std::function<CMutableTransaction()> make;
        int spend_height;
        std::string reason;
        TxValidationResult result;
        std::string debug;
        CAmount fee;
    };
    const Input matching = MwebInput(stored.GetCommitment(), stored.GetReceiverPubKey());
    const Input other_key = MwebInput(stored.GetCommitment(), mwtest::Key(0x77));
    const Input other_commit = MwebInput(mwtest::Commit(0x78), stored.GetReceiverPubKey());
    using R = TxValidationResult;
    // Depth is the spend height less the coin's 100: a coinbase at 199 is at depth 99, one short
    // of the 100 it needs, and a peg-out needs 6. An expected fee is inputs less outputs plus
    // kernel fees, so the row with both gives 5 - 4 coins + 10.
    const Case cases[] = {
        {"plain", [] { return Spending({Point(1)}, 4 * COIN); }, 200, "", R::TX_RESULT_NONE, "",
         COIN},
        {"missing input",
         [] {
             return Spending({Point(1), Point(9)}, 1);
         },
         200, "bad-txns-inputs-missingorspent", R::TX_INPUTS_MISSING,
         "CheckTxInputs: inputs missing/spent", 0},
        {"coinbase at depth 99", [] { return Spending({Point(2)}, 1); }, 199,
         "bad-txns-premature-spend-of-coinbase", R::TX_PREMATURE,
         "tried to spend coinbase at depth 99", 0},
        {"coinbase at depth 100", [] { return Spending({Point(2)}, 1); }, 200, "",
         R::TX_RESULT_NONE, "", 3 * COIN - 1},
        {"peg-out at depth 5", [] { return Spending({Point(3)}, 1); }, 105,
         "bad-txns-premature-spend-of-pegout", R::TX_PREMATURE,
         "tried to spend pegout output at depth 5", 0},
        {"peg-out at depth 6", [] { return Spending({Point(3)}, 1); }, 106, "", R::TX_RESULT_NONE,
         "", 2 * COIN - 1},
        {"inputs above the money limit",
         [] {
             return Spending({Point(4), Point(5)}, 1);
         },
         200, "bad-txns-inputvalues-outofrange", R::TX_CONSENSUS, "", 0},
        {"less in than out", [] { return Spending({Point(5)}, 2); }, 200, "bad-txns-in-belowout",
         R::TX_CONSENSUS, "value in (0.00000001) < value out (0.00000002)", 0},
        {"extension only: the kernels' fees",
         [] {
             CMutableTransaction tx;
             tx.m_mwebTx = MwebWith({}, {mwtest::FeeKernel(10), mwtest::FeeKernel(5, 0x72)});
             return tx;
         },
         200, "", R::TX_RESULT_NONE, "", 15},
        {"both fees",
         [] {
             CMutableTransaction tx = Spending({Point(1)}, 4 * COIN);
             tx.m_mwebTx = MwebWith({}, {mwtest::FeeKernel(10)});
             return tx;
         },
         200, "", R::TX_RESULT_NONE, "", COIN + 10},
        {"matching extension-block input",
         [&] {
             CMutableTransaction tx;
             tx.m_mwebTx = MwebWith({matching}, {mwtest::FeeKernel(7)});
             return tx;
         },
         200, "", R::TX_RESULT_NONE, "", 7},
        {"other receiver key",
         [&] {
             CMutableTransaction tx;
             tx.m_mwebTx = MwebWith({other_key}, {mwtest::FeeKernel(7)});
             return tx;
         },
         200, "bad-txns-input-mismatch", R::TX_CONSENSUS,
         "CheckTxInputs: MWEB input doesn't match UTXO", 0},
        {"other commitment",
         [&] {
             CMutableTransaction tx;
             tx.m_mwebTx = MwebWith({other_commit}, {mwtest::FeeKernel(7)});
             return tx;
         },
         200, "bad-txns-input-mismatch", R::TX_CONSENSUS,
         "CheckTxInputs: MWEB input doesn't match UTXO", 0},
        {"kernel fees above the money limit",
         [] {
             // The transparent part leaves a fee of 1 - 0 = 1. Adding the kernel's MAX_MONEY takes
             // the total one above the limit.
             CMutableTransaction tx = Spending({Point(5)}, 0);
             tx.m_mwebTx = MwebWith({}, {mwtest::FeeKernel(MAX_MONEY)});
             return tx;
         },
         200, "bad-txns-mwebfee-outofrange", R::TX_CONSENSUS, "", 0},
    };
    for (const Case& c : cases) {
        TxCheckState state;
        CAmount fee = -1;
        // All rows share one cache, which works because the check spends nothing. The state is new
        // for each row, so no reject reason carries over.
        const bool ok = CheckTxInputs(CTransaction(c.make()), state, *view, c.spend_height, fee);
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        EXPECT_EQ(state.GetResult(), c.result) << c.name;
        EXPECT_EQ(state.GetDebugMessage(), c.debug) << c.name;
        // The fee has a meaning only on success; on a rejection its value is left open.
        if (ok) {
            EXPECT_EQ(fee, c.fee) << c.name;
        }
    }
}

// Reaches the second of two lookups: the presence check passes and fetching the output then fails,
// which gives a different reject reason from a transparent input that is missing.
TEST_F(InputChecks, ExtensionBlockInputMissingFromItsView) {
    // A view that reports the id present but cannot give its output: the
    // extension-block lookup is the one that fails.
    class Inconsistent : public MapView {
    public:
        bool HaveCoin(const OutputRef& ref) const override {
            return std::holds_alternative<mw::Hash>(ref) || MapView::HaveCoin(ref);
        }
        bool MwebUTXO(const mw::Hash&, Output&) const override { return false; }
    };
    Inconsistent inconsistent;
    // The fixture's own cache holds the stored output and would find it, so the check runs on a
    // cache over the inconsistent view.
    CCoinsViewCache cache(&inconsistent);
    CMutableTransaction tx;
    tx.m_mwebTx = MwebWith({MwebInput(stored.GetCommitment(), stored.GetReceiverPubKey())},
                           {mwtest::FeeKernel(1)});
    TxCheckState state;
    CAmount fee;
    EXPECT_FALSE(CheckTxInputs(CTransaction(tx), state, cache, 200, fee));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-inputs-missing");
    EXPECT_EQ(state.GetDebugMessage(), "CheckTxInputs: MWEB inputs missing");
}

TEST_F(InputChecks, ApplyTxSpendsIntoUndoAndAddsOutputs) {
    // Point 3 comes before point 1 so that the undo list can show it follows the order of the
    // inputs.
    CMutableTransaction tx = Spending({Point(3), Point(1)}, 6 * COIN);
    tx.vout.emplace_back(COIN, coinstest::KeyHashScript(8));
    const Output created = mwtest::MakeOutput(0x40);
    tx.m_mwebTx = MwebWith({MwebInput(stored.GetCommitment(), stored.GetReceiverPubKey())},
                           {mwtest::FeeKernel(1)}, {created});
    // In such a transaction the outputs after the first are peg-outs, hence a coin at index 1 that
    // is a peg-out and one at index 0 that is not.
    tx.m_isHogEx = true;
    const CTransaction ctx(tx);
    // One entry is already there, to show that the call appends and does not clear the list.
    std::vector<Coin> undo = {MakeCoin(42)};
    ApplyTxToCoinsWithUndo(ctx, *view, undo, 300);

    ASSERT_EQ(undo.size(), 3u);
    EXPECT_EQ(undo[0].out.nValue, 42);
    EXPECT_EQ(undo[1], base.coins[Point(3)]);
    EXPECT_EQ(undo[2], base.coins[Point(1)]);
    EXPECT_FALSE(view->HaveCoin(OutputRef(Point(1))));
    EXPECT_FALSE(view->HaveCoin(OutputRef(Point(3))));
    for (uint32_t i = 0; i < 2; ++i) {
        const Coin& coin = view->CoinOrEmpty(COutPoint(ctx.GetHash(), i));
        EXPECT_EQ(coin.nHeight, 300u);
        EXPECT_EQ(coin.IsPegOut(), i == 1);
    }
    // The extension-block part: its input spent, its output added at the
    // pool height whatever the block's.
    EXPECT_FALSE(view->HaveCoin(OutputRef(stored.GetOutputID())));
    const UTXO::CPtr added = view->MwebCache()->FindUTXOs(created.GetOutputID());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetBlockHeight(), 0x7fffffff);

    // A coinbase spends nothing and may overwrite its own outputs.
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), coinstest::ScriptOfSize(4));
    coinbase.vout.emplace_back(50, coinstest::KeyHashScript(1));
    const CTransaction ccoinbase(coinbase);
    // The same transaction has the same id, so the second call meets the coin of the first, still
    // unspent. The coin ends with the later height, 302.
    ApplyTxToCoins(ccoinbase, *view, 301);
    ApplyTxToCoins(ccoinbase, *view, 302);
    EXPECT_EQ(view->CoinOrEmpty(COutPoint(ccoinbase.GetHash(), 0)).nHeight, 302u);
}
