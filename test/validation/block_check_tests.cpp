// The context-free and contextual block checks as a table of blocks with
// their reject reasons and result codes, the sizes at their limits, the
// passed-checks flag, the subsidy and the witness commitment a producer
// adds.
#include <consensus/consensus.h>
#include <consensus/validation.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <validation.h>
#include <versionbits.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using testlib::BlockOf;
using testlib::CoinbaseTx;
using testlib::FakeOutPoint;
using testlib::SpendTx;
using testlib::TrueScript;

// The static keeps the parameter object alive until the program exits, so the reference returned
// here, and pointers to it in the case tables, stay valid.
const Consensus::Params& Regtest() {
    static const auto params = testlib::NetworkParams("regtest");
    return params->GetConsensus();
}

const Consensus::Params& Main() {
    static const auto params = testlib::NetworkParams("main");
    return params->GetConsensus();
}

// The contextual tests give the parent entries TIME - 1000, so a block built with this time is
// later than its parent.
constexpr uint32_t TIME = 1700000000;

CTxOut Output(CAmount value, CScript script = TrueScript()) { return CTxOut(value, script); }

// `n` selects the made-up output being spent. Tests that need several distinct transactions pass
// different numbers.
CTransactionRef Spend(uint32_t n, CScript script = TrueScript()) {
    return SpendTx({FakeOutPoint(n)}, {Output(1000, std::move(script))});
}

// A solved regtest block holding a coinbase for `height` and `txs`.
CBlock SolvedBlock(std::vector<CTransactionRef> txs, int height = 1) {
    // The coinbase goes to the front, so the first transaction passed in ends up as vtx[1], where
    // several tests look for it.
    txs.insert(txs.begin(), CoinbaseTx(height));
    CBlock block = BlockOf(uint256(), TIME, std::move(txs));
    // Solved last, because the nonce belongs to the finished header. A test that changes a header
    // field afterwards has to solve the block again, or the proof of work fails first and hides
    // the check it is after.
    testlib::SolveBlock(block, Regtest());
    return block;
}

// The opcode becomes raw script bytes, one per repetition, so `count` is the script's length in
// bytes as well as its number of operations.
CScript Repeated(opcodetype op, size_t count) {
    std::vector<unsigned char> bytes(count, static_cast<unsigned char>(op));
    return CScript::FromBytes(bytes);
}

// A block whose serialization without witness and extension block is
// exactly `stripped` bytes: a coinbase and one spend whose output script is
// padded to fit.
CBlock BlockOfStrippedSize(uint64_t stripped) {
    // Leaves out the same parts as the size being aimed at; counting witness or extension data
    // would make the loop settle on a wrong padding.
    const int version = BLOCK_CHECK_STREAM_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB;
    size_t pad = 0;
    for (int step = 0; step < 8; ++step) {
        CBlock block = SolvedBlock({Spend(1, Repeated(OP_0, pad))});
        const uint64_t size = BlockSerializedSize(block, version);
        if (size == stripped) return block;
        // When the block is too large the unsigned difference wraps, and adding it lowers `pad` by
        // the right amount. Aiming at 1,000,000, the first pass measures the block without padding
        // and adds all that is lacking. The script's length prefix then grows from 1 to 5 bytes
        // and the second pass measures 1,000,004; taking 4 off makes the third exact.
        pad += stripped - size;  // the script's length prefix may grow: try again
    }
    throw std::runtime_error("size not reached");
}

// Appends a witness item of `bytes` bytes to the spend's input.
CTransactionRef WithWitness(const CTransactionRef& tx, size_t bytes, size_t input = 0) {
    // Works on a copy, since the transaction behind the reference is shared and constant. The
    // witness is not part of the transaction's hash, so that stays the same.
    CMutableTransaction m(*tx);
    m.vin[input].witness.stack.push_back(std::vector<unsigned char>(bytes, 0x77));
    return MakeTransactionRef(std::move(m));
}

// A regtest block of weight `weight` whose coinbase commits to its
// witnesses: a spend with a large output script and a witness sized to fit.
CBlock BlockOfWeight(uint64_t weight) {
    // Starts a little under the aim: for 4,000,000 this is 999,800 and `pad` becomes 999,600,
    // leaving room for the header, the coinbase and the other fields. The loop makes up the rest.
    const uint64_t base_stripped = weight / WITNESS_SCALE_FACTOR - 200;
    size_t pad = base_stripped - 200;
    size_t witness = 100;
    for (int step = 0; step < 32; ++step) {
        CBlock block = BlockOf(
            uint256(), TIME, {CoinbaseTx(1), WithWitness(Spend(1, Repeated(OP_0, pad)), witness)});
        (void)AddWitnessCommitment(block, nullptr, Regtest());
        // The commitment adds an output to the coinbase and so changes its hash; the root has to
        // be computed after that. The block is not solved, as its users pass it to the contextual
        // check, which does not look at the proof of work.
        testlib::UpdateMerkleRoot(block);
        const uint64_t got = BlockWeight(block);
        if (got == weight) return block;
        const int64_t diff = static_cast<int64_t>(weight) - static_cast<int64_t>(got);
        // Four units per script byte, one per witness byte.
        pad += diff / 4;
        // Corrects the remainder without ever shortening the witness. A difference of 7 adds 1
        // script byte and 3 witness bytes. A difference of -5 divides to -1 with remainder -1: the
        // witness grows by 3 and the script loses 1 + 1 bytes, which is 3 - 8 = -5. A length
        // prefix that changes size is caught by the next pass.
        witness += diff % 4 + (diff < 0 && diff % 4 != 0 ? 4 : 0);
        if (diff < 0 && diff % 4 != 0) pad -= 1;
    }
    throw std::runtime_error("weight not reached");
}

// What a check reports, in a form the tables can state as well. A valid block has an empty reason
// and BLOCK_RESULT_NONE.
struct Outcome {
    bool valid;
    std::string reason;
    BlockCheckResult result;
};

// Starts from a new state each time and makes sure that the return value and the state agree.
// Although the block is passed as const, a full check that succeeds sets its fChecksPassed, so a
// second call with the same object may return early.
Outcome Check(const CBlock& block, const Consensus::Params& params, bool check_pow = true,
              bool check_merkle_root = true) {
    BlockCheckState state;
    const bool valid = CheckBlock(block, state, params, check_pow, check_merkle_root);
    EXPECT_EQ(valid, state.IsValid());
    return {valid, state.GetRejectReason(), state.GetResult()};
}

// Takes cs_main itself for the contextual check. `prev` is the parent, so the block is judged at
// the parent's height plus one.
Outcome Contextual(const CBlock& block, const Consensus::Params& params, const CBlockIndex* prev) {
    LOCK(cs_main);
    BlockCheckState state;
    const bool valid = ContextualCheckBlock(block, state, params, prev);
    EXPECT_EQ(valid, state.IsValid());
    return {valid, state.GetRejectReason(), state.GetResult()};
}

constexpr auto NONE = BlockCheckResult::BLOCK_RESULT_NONE;
constexpr auto INVALID = BlockCheckResult::BLOCK_INVALID;
// Expected where the body, and not the header, is at fault in a way that leaves the block's hash
// unchanged: a wrong root, repeated transactions, or witness data that does not fit. Another body
// for the same header could still be valid, so these cases must not turn into BLOCK_INVALID.
constexpr auto MISMATCH = BlockCheckResult::BLOCK_DATA_MISMATCH;
constexpr auto BAD_HEADER = BlockCheckResult::BLOCK_BAD_HEADER;

// The block is made by a function when its turn comes, so the large ones, with a million entries
// or a million bytes, exist one at a time.
struct BlockCase {
    const char* name;
    std::function<CBlock()> make;
    bool check_merkle_root;
    Outcome expected;
};

class BlockChecks : public ::testing::Test {
protected:
    // The deployment caches are global. Clearing them before and after keeps states worked out for
    // one test's index entries and altered parameters from reaching another test.
    void SetUp() override { WITH_LOCK(cs_main, g_deploymentCaches.Clear()); }
    void TearDown() override { WITH_LOCK(cs_main, g_deploymentCaches.Clear()); }
};

// Cases at a limit come in pairs, one that just passes and one that just fails. Each faulty block
// is otherwise good enough to get past the checks that come earlier, so the reason names the fault
// that was planted.
TEST_F(BlockChecks, ContextFreeTable) {
    const std::vector<BlockCase> cases = {
        {"valid", [] { return SolvedBlock({Spend(1)}); }, true, {true, "", NONE}},
        {"proof of work misses the target",
         [] {
             // Left unsolved and given a far harder target than regtest's, so the hash misses it.
             CBlock block = BlockOf(uint256(), TIME, {CoinbaseTx(1)}, 0x1d00ffff);
             return block;
         },
         true,
         {false, "high-hash", BAD_HEADER}},
        {"no transactions",
         [] {
             // Solved even without transactions, so that the proof of work passes and the length
             // check is reached.
             CBlock block = BlockOf(uint256(), TIME, {});
             testlib::SolveBlock(block, Regtest());
             return block;
         },
         true,
         {false, "bad-blk-length", INVALID}},
        {"1,000,001 transactions",
         [] {
             CBlock block = SolvedBlock({});
             // Copies the reference, not the transaction, so a million entries share one coinbase.
             // The header keeps the root of the single transaction, which is why this case turns
             // the root check off.
             block.vtx.resize(1000001, block.vtx[0]);
             return block;
         },
         false,
         {false, "bad-blk-length", INVALID}},
        {"stripped size 1,000,000",
         [] { return BlockOfStrippedSize(1000000); },
         true,
         {true, "", NONE}},
        {"stripped size 1,000,001",
         [] { return BlockOfStrippedSize(1000001); },
         true,
         {false, "bad-blk-length", INVALID}},
        {"witness bytes do not count towards the size",
         [] {
             CBlock block = BlockOfStrippedSize(1000000);
             // The block already stands at the stripped limit, so these 5000 bytes would make it
             // fail if they counted.
             block.vtx[1] = WithWitness(block.vtx[1], 5000);
             testlib::UpdateMerkleRoot(block);
             testlib::SolveBlock(block, Regtest());
             return block;
         },
         true,
         {true, "", NONE}},
        {"wrong Merkle root",
         [] {
             CBlock block = SolvedBlock({Spend(1)});
             // One flipped bit is enough. Solving comes after it because the root is part of the
             // hashed header; otherwise the answer would be high-hash.
             block.hashMerkleRoot.data()[0] ^= 1;
             testlib::SolveBlock(block, Regtest());
             return block;
         },
         true,
         {false, "bad-txnmrklroot", MISMATCH}},
        {"wrong Merkle root, root unchecked",
         [] {
             CBlock block = SolvedBlock({Spend(1)});
             block.hashMerkleRoot.data()[0] ^= 1;
             testlib::SolveBlock(block, Regtest());
             return block;
         },
         false,
         {true, "", NONE}},
        {"the last two transactions repeated, same root",
         [] {
             // With the coinbase this makes six transactions, whose hashes pair up into three
             // nodes. The third node has no partner and is paired with itself. Appending
             // transactions 4 and 5 again creates a real fourth node equal to the third, so the
             // root does not change.
             CBlock block = SolvedBlock({Spend(1), Spend(2), Spend(3), Spend(4), Spend(5)});
             const uint256 root = block.hashMerkleRoot;
             block.vtx.push_back(block.vtx[4]);
             block.vtx.push_back(block.vtx[5]);
             // Makes sure that the repetition is invisible to the root, so that the case tests the
             // duplicate check and not a root mismatch.
             EXPECT_EQ(MerkleRootOfBlockTxs(block), root);
             return block;
         },
         true,
         {false, "bad-txns-duplicate", MISMATCH}},
        {"an odd count whose last transaction occurs once",
         [] {
             // Three transactions: the tree pairs the last hash with itself while computing the
             // root, and that must not be taken for a repeated transaction.
             return SolvedBlock({Spend(1), Spend(2)});
         },
         true,
         {true, "", NONE}},
        {"coinbase input index 0xfffffffe",
         [] {
             CMutableTransaction coinbase(*CoinbaseTx(1));
             // A coinbase is recognised by a null outpoint, whose index is 0xffffffff. One less
             // makes this an ordinary input, so the block has no coinbase at all.
             coinbase.vin[0].prevout.n = 0xfffffffe;
             CBlock block = BlockOf(uint256(), TIME, {MakeTransactionRef(std::move(coinbase))});
             testlib::SolveBlock(block, Regtest());
             return block;
         },
         true,
         {false, "bad-cb-missing", INVALID}},
        {"second coinbase",
         [] { return SolvedBlock({CoinbaseTx(2)}); },
         true,
         {false, "bad-cb-multiple", INVALID}},
        {"a transaction failing its own check",
         [] {
             // Spending one outpoint twice fails the transaction's own check, whose reason is
             // passed on as the block's reason.
             return SolvedBlock({SpendTx({FakeOutPoint(1), FakeOutPoint(1)}, {Output(1)})});
         },
         true,
         {false, "bad-txns-inputs-duplicate", INVALID}},
        {"20,000 legacy signature operations",
         [] { return SolvedBlock({Spend(1, Repeated(OP_CHECKSIG, 20000))}); },
         true,
         {true, "", NONE}},
        {"20,001 legacy signature operations",
         [] { return SolvedBlock({Spend(1, Repeated(OP_CHECKSIG, 20001))}); },
         true,
         {false, "bad-blk-sigops", INVALID}},
        {"extension data on a transaction",
         [] {
             CMutableTransaction tx(*Spend(1));
             // An empty object will do, as the case expects its mere presence to be refused.
             tx.m_mwebTx = std::make_shared<const mw::Transaction>();
             return SolvedBlock({MakeTransactionRef(std::move(tx))});
         },
         true,
         {false, "unexpected-mweb-data", MISMATCH}},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlock block = c.make();
        const Outcome got = Check(block, Regtest(), true, c.check_merkle_root);
        EXPECT_EQ(got.valid, c.expected.valid);
        EXPECT_EQ(got.reason, c.expected.reason);
        EXPECT_EQ(got.result, c.expected.result);
    }
}

TEST_F(BlockChecks, SignetSolutionOnlyWithTheProofOfWork) {
    // Built on regtest's parameters, so the target stays easy enough to solve within a test.
    Consensus::Params signet = Regtest();
    signet.fSignetBlocks = true;
    const CScript challenge = CScript() << OP_TRUE;
    signet.vSignetChallenge.assign(challenge.begin(), challenge.end());
    // Not the first block (which needs no solution), and without one.
    uint256 prev;
    prev.data()[0] = 1;
    CBlock block = BlockOf(prev, TIME, {CoinbaseTx(1), Spend(1)});
    testlib::SolveBlock(block, signet);

    BlockCheckState state;
    EXPECT_FALSE(CheckBlock(block, state, signet));
    EXPECT_EQ(state.ToString(), "bad-signet-blksig, signet block signature validation failure");
    EXPECT_EQ(state.GetResult(), INVALID);
    EXPECT_FALSE(block.fChecksPassed);
    // With the proof of work unchecked the missing solution is not looked for either, so the same
    // block passes.
    const Outcome unchecked = Check(block, signet, false, true);
    EXPECT_TRUE(unchecked.valid);
    // Has to come last: a full check that succeeds sets the block's flag, and any check after that
    // would pass whatever parameters it is given.
    EXPECT_TRUE(Check(block, Regtest()).valid);
}

TEST_F(BlockChecks, HeaderAloneChecksOnlyTheProofOfWork) {
    // Its hash misses the target, so the verdict depends on the last argument of CheckBlockHeader
    // alone.
    const CBlock hard = BlockOf(uint256(), TIME, {CoinbaseTx(1)}, 0x1d00ffff);
    BlockCheckState state;
    EXPECT_FALSE(CheckBlockHeader(hard, state, Regtest(), true));
    EXPECT_EQ(state.ToString(), "high-hash, proof of work failed");
    BlockCheckState unchecked;
    EXPECT_TRUE(CheckBlockHeader(hard, unchecked, Regtest(), false));
}

TEST_F(BlockChecks, PassedFlagOnlyAfterAFullCheck) {
    CBlock block = SolvedBlock({Spend(1)});
    block.hashMerkleRoot.data()[0] ^= 1;
    // Solved again for the changed root, so the root is the one thing wrong with this block.
    testlib::SolveBlock(block, Regtest());

    // Without the root check the wrong root goes unnoticed, and the flag
    // stays clear so that a later full check looks again.
    EXPECT_TRUE(Check(block, Regtest(), true, false).valid);
    EXPECT_FALSE(block.fChecksPassed);
    EXPECT_TRUE(Check(block, Regtest(), false, true).valid == false);
    EXPECT_FALSE(block.fChecksPassed);
    // The partial pass above must not have marked the block; if it had, this call would return
    // early and accept the wrong root.
    const Outcome full = Check(block, Regtest());
    EXPECT_EQ(full.reason, "bad-txnmrklroot");
    EXPECT_FALSE(block.fChecksPassed);

    CBlock good = SolvedBlock({Spend(1)});
    EXPECT_TRUE(Check(good, Regtest()).valid);
    EXPECT_TRUE(good.fChecksPassed);
    // Once passed, the block is not examined again.
    good.vtx.clear();
    EXPECT_TRUE(Check(good, Regtest()).valid);
}

// A header that header acceptance checked is not hashed again for its
// block, and only for that header byte for byte. The block is solved for
// regtest's target alone, so main's parameters refuse it whenever it is
// hashed: passing under them shows the acceptance's verdict was used.
TEST_F(BlockChecks, AHeaderCheckedAtAcceptanceIsNotHashedAgain) {
    const CBlock block = SolvedBlock({Spend(1)});
    // The premise of the whole test: without an entry, main's parameters refuse this block.
    ASSERT_EQ(Check(block, Main()).reason, "high-hash");
    CBlockIndex checked(block);
    // The entry takes its header fields from the block; this flag is what tells it apart from
    // `loaded`, which is built the same way.
    checked.m_pow_checked = true;
    // As an entry loaded from the block index database is: never checked by
    // this process.
    const CBlockIndex loaded(block);
    // Captured by reference in the table below, so it must live as long as the cases do.
    uint256 other_parent;
    other_parent.data()[0] = 1;
    const struct {
        const char* name;
        std::function<void(CBlock&)> change;
        const CBlockIndex* entry;
        bool passes;
    } cases[] = {
        {"the checked header", [](CBlock&) {}, &checked, true},
        {"no entry", [](CBlock&) {}, nullptr, false},
        {"an entry never checked", [](CBlock&) {}, &loaded, false},
        {"another nonce", [](CBlock& b) { b.nNonce ^= 1; }, &checked, false},
        {"another time", [](CBlock& b) { ++b.nTime; }, &checked, false},
        {"other bits", [](CBlock& b) { b.nBits = 0x207ffffe; }, &checked, false},
        {"another version", [](CBlock& b) { b.nVersion |= 4; }, &checked, false},
        {"another Merkle root", [](CBlock& b) { b.hashMerkleRoot.data()[31] ^= 1; }, &checked,
         false},
        {"another parent", [&](CBlock& b) { b.hashPrevBlock = other_parent; }, &checked, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy. The original never passed a full check, so the copy
        // starts with fChecksPassed clear and cannot return early.
        CBlock copy = block;
        c.change(copy);
        EXPECT_EQ(HeaderPowChecked(c.entry, copy), c.passes);
        BlockCheckState state;
        // A changed header is expected to fail as high-hash even when its root or parent was
        // altered, since the proof of work is judged before the transactions.
        EXPECT_EQ(CheckBlock(copy, state, Main(), true, true, c.entry), c.passes);
        if (!c.passes) {
            EXPECT_EQ(state.GetRejectReason(), "high-hash");
        }
        EXPECT_EQ(copy.fChecksPassed, c.passes);
    }
    // Without the proof-of-work check the entry changes nothing.
    CBlock unchecked = block;
    // CheckBlock takes the state by non-const reference, which a temporary cannot bind to;
    // dereferencing the pointer gives an object that lives until the call is over.
    EXPECT_TRUE(
        CheckBlock(unchecked, *std::make_unique<BlockCheckState>(), Main(), false, true, &loaded));
}

TEST_F(BlockChecks, FailedTransactionNamesItself) {
    const CBlock block = SolvedBlock({SpendTx({FakeOutPoint(1), FakeOutPoint(1)}, {Output(1)})});
    BlockCheckState state;
    ASSERT_FALSE(CheckBlock(block, state, Regtest()));
    // The hash is that of vtx[1], the spend with the repeated input, and not of the coinbase or
    // the block. The expected text ends in a blank.
    EXPECT_EQ(state.GetDebugMessage(),
              "Transaction check failed (tx hash " + block.vtx[1]->GetHash().ToHex() + ") ");
}

// An unsolved block for the contextual checks. The coinbase must be in place before the commitment
// is added, since that is where the commitment goes.
CBlock WithCommitment(std::vector<CTransactionRef> txs, int height = 1) {
    txs.insert(txs.begin(), CoinbaseTx(height));
    CBlock block = BlockOf(uint256(), TIME, std::move(txs));
    (void)AddWitnessCommitment(block, nullptr, Regtest());
    testlib::UpdateMerkleRoot(block);
    return block;
}

// Replaces the coinbase's reserved value after the commitment was computed with 32 zero bytes, and
// leaves the commitment as it was. A value of the wrong shape therefore fails on its size, and one
// of the right size with other bytes fails on the match.
CBlock WithCoinbaseWitness(std::vector<std::vector<unsigned char>> stack) {
    CBlock block = WithCommitment({WithWitness(Spend(1), 10)});
    CMutableTransaction coinbase(*block.vtx[0]);
    coinbase.vin[0].witness.stack = std::move(stack);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    testlib::UpdateMerkleRoot(block);
    return block;
}

// Puts the bytes into the coinbase exactly as given, so a case can hold a height that is cut short
// or encoded in another form. There is no witness and no commitment, so the height rule decides
// the result.
CBlock WithCoinbaseScript(std::vector<unsigned char> script_sig) {
    CMutableTransaction coinbase(*CoinbaseTx(0));
    coinbase.vin[0].scriptSig = CScript::FromBytes(script_sig);
    return BlockOf(uint256(), TIME, {MakeTransactionRef(std::move(coinbase))});
}

struct ContextCase {
    const char* name;
    std::function<CBlock()> make;
    // Neither pointer owns anything: the parameters and index entries are locals of the test and
    // must outlive the table.
    const Consensus::Params* params;
    const CBlockIndex* prev;
    Outcome expected;
};

TEST_F(BlockChecks, ContextualTable) {
    testlib::IndexTree tree;
    // The parent at height 0, so blocks checked against it stand at height 1.
    const CBlockIndex* genesis = tree.Add(nullptr, TIME - 1000);

    // Regtest applies the witness rules from height 0; this copy from 100.
    Consensus::Params late_witness = Regtest();
    // Height 1 lies below this, so here any witness is unexpected, even one that is properly
    // committed to.
    late_witness.nSegwitHeight = 100;
    // Main, without the extension block (its version-bits walk needs the
    // whole chain), over a parent at 709,999: the coinbase-height rule
    // applies from 710,000.
    Consensus::Params main = Main();
    main.deployments[Consensus::DEPLOYMENT_MWEB].nStartTime =
        Consensus::DeploymentParams::NEVER_ACTIVE;
    // An entry at this height without ancestors. The block checked on top of it is at 710,000, the
    // first height at which the rule applies.
    const CBlockIndex* main_prev = tree.AddRoot(709999, TIME - 1000);
    // A network whose coinbase-height rule applies from height 16.
    Consensus::Params early_height = main;
    // Heights up to 16 are pushed by a single opcode and not as data, so a rule that starts at 16
    // reaches that form.
    early_height.nBIP34Height = 16;
    const CBlockIndex* at_15 = tree.AddRoot(15, TIME - 1000);

    const std::vector<ContextCase> cases = {
        {"valid with a witness commitment",
         [] { return WithCommitment({WithWitness(Spend(1), 10)}); },
         &Regtest(),
         genesis,
         {true, "", NONE}},
        {"non-final transaction",
         [] {
             CMutableTransaction tx = testlib::SpendMutable({FakeOutPoint(1)}, {Output(1)});
             // A lock time has to be below the block's height, and 1 is not below 1. The sequence
             // of 0 is needed as well, because inputs that all have the maximum sequence make a
             // transaction final whatever its lock time.
             tx.nLockTime = 1;
             tx.vin[0].nSequence = 0;
             return WithCommitment({MakeTransactionRef(std::move(tx))});
         },
         &Regtest(),
         genesis,
         {false, "bad-txns-nonfinal", INVALID}},
        {"lock time below the height is final",
         [] {
             CMutableTransaction tx = testlib::SpendMutable({FakeOutPoint(1)}, {Output(1)});
             // 0 is below height 1, so the transaction is final in spite of its sequence.
             tx.nLockTime = 0;
             tx.vin[0].nSequence = 0;
             return WithCommitment({MakeTransactionRef(std::move(tx))});
         },
         &Regtest(),
         genesis,
         {true, "", NONE}},
        {"witness without a commitment",
         [] {
             return BlockOf(uint256(), TIME, {CoinbaseTx(1), WithWitness(Spend(1), 10)});
         },
         &Regtest(),
         genesis,
         {false, "unexpected-witness", MISMATCH}},
        {"witness below the witness height, even with a commitment",
         [] { return WithCommitment({WithWitness(Spend(1), 10)}); },
         &late_witness,
         genesis,
         {false, "unexpected-witness", MISMATCH}},
        {"no witness below the witness height",
         [] {
             return BlockOf(uint256(), TIME, {CoinbaseTx(1), Spend(1)});
         },
         &late_witness,
         genesis,
         {true, "", NONE}},
        {"reserved value of two items",
         [] {
             // Each item has the right size of 32 bytes; it is the count of two that fails.
             return WithCoinbaseWitness(
                 {std::vector<unsigned char>(32, 0), std::vector<unsigned char>(32, 0)});
         },
         &Regtest(),
         genesis,
         {false, "bad-witness-nonce-size", MISMATCH}},
        {"reserved value of 31 bytes",
         [] { return WithCoinbaseWitness({std::vector<unsigned char>(31, 0)}); },
         &Regtest(),
         genesis,
         {false, "bad-witness-nonce-size", MISMATCH}},
        {"another reserved value breaks the commitment",
         [] { return WithCoinbaseWitness({std::vector<unsigned char>(32, 1)}); },
         &Regtest(),
         genesis,
         {false, "bad-witness-merkle-match", MISMATCH}},
        {"weight 4,000,000",
         [] { return BlockOfWeight(4000000); },
         &Regtest(),
         genesis,
         {true, "", NONE}},
        {"weight 4,000,001",
         [] { return BlockOfWeight(4000001); },
         &Regtest(),
         genesis,
         {false, "bad-blk-weight", INVALID}},
        {"height 710,000 as 03 70 d5 0a",
         [] {
             // 0x03 pushes three bytes, lowest first: 0x70 + 0xd5 * 256 + 0x0a * 65536 = 112 +
             // 54528 + 655360 = 710,000. The 0x51 after them shows that the script need only begin
             // with the height.
             return WithCoinbaseScript({0x03, 0x70, 0xd5, 0x0a, 0x51});
         },
         &main,
         main_prev,
         {true, "", NONE}},
        {"height 710,000 written as 710,001",
         [] {
             return WithCoinbaseScript({0x03, 0x71, 0xd5, 0x0a, 0x51});
         },
         &main,
         main_prev,
         {false, "bad-cb-height", INVALID}},
        {"height 710,000 cut short",
         [] {
             // The push announces three bytes but two follow, so a comparison with the expected
             // start must look at the script's length before its bytes.
             return WithCoinbaseScript({0x03, 0x70, 0xd5});
         },
         &main,
         main_prev,
         {false, "bad-cb-height", INVALID}},
        {"height 16 as 0x60",
         [] {
             // 0x60 is OP_16, the one-byte push of 16; the byte after it is free.
             return WithCoinbaseScript({0x60, 0x00});
         },
         &early_height,
         at_15,
         {true, "", NONE}},
        {"height 16 as a data push",
         [] {
             // Pushes the value 16 too, but as one byte of data. The rule compares bytes, not
             // numbers, so this form is refused.
             return WithCoinbaseScript({0x01, 0x10});
         },
         &early_height,
         at_15,
         {false, "bad-cb-height", INVALID}},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = Contextual(c.make(), *c.params, c.prev);
        EXPECT_EQ(got.valid, c.expected.valid);
        EXPECT_EQ(got.reason, c.expected.reason);
        EXPECT_EQ(got.result, c.expected.result);
    }
}

TEST_F(BlockChecks, ContextualDebugMessagesNameTheCheck) {
    // Held for the whole test, as it calls ContextualCheckBlock directly and not through
    // Contextual.
    LOCK(cs_main);
    testlib::IndexTree tree;
    const CBlockIndex* genesis = tree.Add(nullptr, TIME - 1000);
    BlockCheckState state;
    ASSERT_FALSE(ContextualCheckBlock(BlockOfWeight(4000001), state, Regtest(), genesis));
    EXPECT_EQ(state.GetDebugMessage(), "ContextualCheckBlock : weight limit failed");
    // A second state, since the first already carries the weight failure.
    BlockCheckState witness;
    ASSERT_FALSE(
        ContextualCheckBlock(BlockOf(uint256(), TIME, {CoinbaseTx(1), WithWitness(Spend(1), 10)}),
                             witness, Regtest(), genesis));
    EXPECT_EQ(witness.GetDebugMessage(), "ContextualCheckBlock : unexpected witness data found");
}

TEST_F(BlockChecks, WeightIgnoresTheExtensionBlock) {
    CBlock block = WithCommitment({Spend(1)});
    const uint64_t weight = BlockWeight(block);
    // The HogEx mark makes the block format carry the extension block.
    CMutableTransaction hogex = testlib::SpendMutable({FakeOutPoint(9)}, {Output(0)});
    hogex.m_isHogEx = true;
    block.vtx.push_back(MakeTransactionRef(std::move(hogex)));
    // Measured with the HogEx transaction in place but before the extension block, so the
    // comparison below isolates the extension block's share.
    const uint64_t with_hogex = BlockWeight(block);
    block.mweb_block =
        std::make_shared<const mw::Block>(std::make_shared<const mw::Header>(), TxBody());
    EXPECT_EQ(BlockWeight(block), with_hogex);
    // Guards against an empty proof: the extension block really is serialized when asked for, so
    // the equal weights come from leaving it out.
    EXPECT_GT(BlockSerializedSize(block, BLOCK_CHECK_STREAM_VERSION),
              BlockSerializedSize(block, BLOCK_CHECK_STREAM_VERSION | SERIALIZE_NO_MWEB));
    EXPECT_GT(with_hogex, weight);
}

TEST(BlockSubsidy, HalvesEveryIntervalAndEndsAfter64) {
    const Consensus::Params& params = Main();
    const int interval = params.nHalvingInterval;
    ASSERT_EQ(interval, 840000);
    // Each halving shifts the subsidy right by one bit: 5,000,000,000 >> 32 is 1 and >> 33 is 0.
    // From 64 halvings on, a 64-bit shift would no longer be defined, so those heights must give
    // zero without one. The largest int height lies 2556 intervals up.
    const struct {
        int height;
        CAmount subsidy;
    } cases[] = {
        {0, 5000000000},        {interval - 1, 5000000000},
        {interval, 2500000000}, {2 * interval, 1250000000},
        {32 * interval, 1},     {33 * interval, 0},
        {63 * interval, 0},     {64 * interval, 0},
        {2147483647, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BlockSubsidyAtHeight(c.height, params), c.subsidy) << c.height;
    }
}

TEST_F(BlockChecks, WitnessCommitmentIsAddedOnce) {
    CBlock block = BlockOf(uint256(), TIME, {CoinbaseTx(1), WithWitness(Spend(1), 10)});
    // The null parent stands for a block at height 0, where regtest already applies the witness
    // rules.
    const std::vector<unsigned char> script = AddWitnessCommitment(block, nullptr, Regtest());
    ASSERT_EQ(script.size(), MINIMUM_WITNESS_COMMITMENT);
    EXPECT_TRUE(std::equal(std::begin(WITNESS_COMMITMENT_HEADER),
                           std::end(WITNESS_COMMITMENT_HEADER), script.begin()));
    EXPECT_EQ(block.vtx[0]->vout.back().nValue, 0);
    ASSERT_EQ(block.vtx[0]->vin[0].witness.stack.size(), 1u);
    EXPECT_EQ(block.vtx[0]->vin[0].witness.stack[0], std::vector<unsigned char>(32, 0));

    // Holding a reference keeps the old coinbase alive, so an equal pointer later proves that it
    // was not rebuilt. The second call finds a commitment and returns an empty script.
    const CTransactionRef coinbase = block.vtx[0];
    EXPECT_TRUE(AddWitnessCommitment(block, nullptr, Regtest()).empty());
    EXPECT_EQ(block.vtx[0], coinbase);
    EXPECT_EQ(block.vtx[0]->vout.size(), 2u);

    // A network that never applies the witness rules gets none.
    Consensus::Params never = Regtest();
    never.nSegwitHeight = Consensus::Params::SEGWIT_NEVER;
    CBlock plain = BlockOf(uint256(), TIME, {CoinbaseTx(1)});
    EXPECT_TRUE(AddWitnessCommitment(plain, nullptr, never).empty());
    EXPECT_EQ(plain.vtx[0]->vout.size(), 1u);
}

TEST_F(BlockChecks, WitnessNonceLeavesAnExistingWitness) {
    // Five bytes are not a valid reserved value, yet they must stay: the nonce is filled in only
    // where the coinbase has no witness.
    CBlock block = WithCoinbaseWitness({std::vector<unsigned char>(5, 9)});
    const CTransactionRef coinbase = block.vtx[0];
    FillWitnessNonce(block, nullptr, Regtest());
    EXPECT_EQ(block.vtx[0], coinbase);
}

TEST_F(BlockChecks, ScriptFlagsFollowTheHeights) {
    testlib::IndexTree tree;
    // Each rule gets a height of its own, so a flag that follows the wrong height shows up at a
    // definite step.
    Consensus::Params params = Regtest();
    params.nP2SHHeight = 1;
    params.nBIP66Height = 2;
    params.nBIP65Height = 3;
    params.nCSVHeight = 4;
    params.nSegwitHeight = 5;
    // Switched off here so that its flags do not appear in any of the expected values.
    params.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime =
        Consensus::DeploymentParams::NEVER_ACTIVE;
    CBlockIndex* walk = tree.Add(nullptr, TIME);
    // Indexed by height: entry 0 is for the root, and each later one adds what starts at that
    // height. Height 5 adds two flags at once, as the zero-dummy rule starts together with the
    // witness rules.
    const uint32_t expected[] = {
        0,
        SCRIPT_VERIFY_P2SH,
        SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DER_SIGNATURES,
        SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DER_SIGNATURES | SCRIPT_VERIFY_LOCK_TIME_OPCODE,
        SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DER_SIGNATURES | SCRIPT_VERIFY_LOCK_TIME_OPCODE |
            SCRIPT_VERIFY_SEQUENCE_OPCODE,
        SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DER_SIGNATURES | SCRIPT_VERIFY_LOCK_TIME_OPCODE |
            SCRIPT_VERIFY_SEQUENCE_OPCODE | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_ZERO_DUMMY,
    };
    EXPECT_EQ(BlockScriptVerifyFlags(walk, params), expected[0]);
    for (int height = 1; height <= 5; ++height) {
        walk = tree.Add(walk, TIME + height);
        EXPECT_EQ(BlockScriptVerifyFlags(walk, params), expected[height]) << height;
    }
    // Taproot, always active on regtest.
    EXPECT_EQ(BlockScriptVerifyFlags(walk, Regtest()) & SCRIPT_VERIFY_TAPROOT_RULES,
              SCRIPT_VERIFY_TAPROOT_RULES);
}

}  // namespace
