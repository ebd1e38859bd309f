// The signet block solution: a one-key challenge signed here (bare and
// witness forms) and OP_TRUE, against blocks whose commitment carries no
// solution, a malformed one, a marker alone or two marked pushes, and
// against changes to every header field and to the transactions.
#include <consensus/validation.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <key.h>
#include <logging.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <serialize.h>
#include <signet.h>
#include <streams.h>
#include <util/log_capture.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Used twice: as the hash type that goes into the digest and as the byte appended to each
// signature. The two must agree, or the check computes another digest than the one signed.
constexpr int32_t SIGHASH_ALL_TYPE = 1;
// The check returns false both for a solution it cannot read and for one that reads well but does
// not satisfy the challenge; the logged text is what tells the two apart.
const char* const PARSE_FAILURE =
    "CheckSignetBlockSolution: Errors in block (block solution parse failure)\n";
const char* const INVALID = "CheckSignetBlockSolution: Errors in block (block solution invalid)\n";

// The secret is the big-endian number 7, fixed so that each run uses the same key; the last
// argument of Set() selects the compressed public key.
CKey TestKey() {
    unsigned char secret[32] = {};
    secret[31] = 7;
    CKey key;
    key.Set(secret, secret + 32, true);
    return key;
}

Bytes PubKeyBytes(const CKey& key) {
    const CPubKey pub = key.DerivePubKey();
    return Bytes(pub.begin(), pub.end());
}

// The witness commitment script: OP_RETURN, a 36-byte push of the header
// and a 32-byte root, then `extra`.
CScript Commitment(const CScript& extra = CScript()) {
    Bytes script = {0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed};
    // 38 is the opcode and the length byte plus the 36 pushed bytes; six are set above, so 32
    // bytes of 0x5c follow as the root.
    script.resize(38, 0x5c);
    // `extra` is appended as raw script, not wrapped in another push, so a marked push keeps its
    // own push opcode and can be found as a separate element.
    script.insert(script.end(), extra.begin(), extra.end());
    return CScript::FromBytes(script);
}

// Marker and payload share a single push; an empty payload gives a push of the marker alone.
CScript MarkedPush(const Bytes& payload) {
    Bytes data(std::begin(SIGNET_SOLUTION_MARKER), std::end(SIGNET_SOLUTION_MARKER));
    data.insert(data.end(), payload.begin(), payload.end());
    CScript script;
    script.PushBytes(data);
    return script;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A solution payload: an input script and a witness stack, as the node reads them.
Bytes Solution(const CScript& script_sig, const std::vector<Bytes>& witness) {
    Bytes out;
    PositionedVectorWriter writer(SERIALIZE_TYPE_NETWORK, 209, out, 0);
    // The script goes first with its length in front, then the item count and each item with its
    // length. An empty script and an empty stack give the two bytes 00 00, which is still a
    // readable solution.
    writer << script_sig << witness;
    return out;
}

// Builds a coinbase and one ordinary transaction, so tests can change either. hashMerkleRoot keeps
// its default value, as the signet check works from the transactions and not from that field.
CBlock BlockWithCommitment(const CScript& commitment_script, bool with_commitment = true) {
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint(), CScript() << OP_1 << OP_1, 0xffffffff);
    coinbase.vout.emplace_back(50 * 100000000LL, CScript() << OP_TRUE);
    // The commitment has to be the last output, because SetCommitment() replaces whatever output
    // is last.
    if (with_commitment) coinbase.vout.emplace_back(0, commitment_script);
    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint(uint256S("0x77"), 1), CScript() << OP_TRUE, 0xffffffff);
    spend.vout.emplace_back(1000, CScript() << OP_TRUE);

    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256S("0x1234abcd");
    block.nTime = 1700000000;
    block.nBits = 0x1e0377ae;
    block.nNonce = 42;
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block.vtx.push_back(MakeTransactionRef(std::move(spend)));
    return block;
}

// Replaces the coinbase's commitment script (its last output).
void SetCommitment(CBlock& block, const CScript& script) {
    // Transactions in a block are shared and immutable, so the coinbase is copied, edited and put
    // back as a new object. Copies of the block made earlier keep their old coinbase.
    CMutableTransaction coinbase(*block.vtx[0]);
    coinbase.vout.back().scriptPubKey = script;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

// Signs `block` for `challenge`: the signature covers the block with the
// marked push cut back to the marker, so an empty solution stands in while
// the digest is computed; `tail` follows the marked push.
using SolutionMaker = std::function<Bytes(const uint256& digest)>;
// Works in two passes: install an empty solution and compute the digest, then install the real
// one. The digest still holds afterwards because Build() reduces both commitments to the same
// bytes, provided that `tail` is the same in both passes. ASSERT_TRUE needs a void function and
// leaves just this one, so on failure the caller goes on with an unsigned block.
void Sign(CBlock& block, const CScript& challenge, SigVersion sigversion, const CScript& code,
          const SolutionMaker& make, const CScript& tail = CScript()) {
    CScript unsigned_extra = MarkedPush(Solution(CScript(), {}));
    unsigned_extra.insert(unsigned_extra.end(), tail.begin(), tail.end());
    SetCommitment(block, Commitment(unsigned_extra));
    const auto txs = SignetSolutionTxs::Build(block, challenge);
    ASSERT_TRUE(txs.has_value());
    // Signs input 0 with amount 0, the value of the virtual output being spent. The amount is part
    // of the WITNESS_V0 digest, so another number there would spoil the witness signature.
    const uint256 digest =
        ComputeSignatureHash(code, txs->to_sign, 0, SIGHASH_ALL_TYPE, 0, sigversion, nullptr);
    CScript extra = MarkedPush(make(digest));
    extra.insert(extra.end(), tail.begin(), tail.end());
    SetCommitment(block, Commitment(extra));
}

// Script signatures carry their hash type as a last byte after the encoded ECDSA signature.
// EXPECT_TRUE is used because ASSERT_TRUE cannot return from a function with a result.
Bytes SignatureFor(const CKey& key, const uint256& digest) {
    Bytes sig;
    EXPECT_TRUE(key.SignEcdsa(digest, sig));
    sig.push_back(SIGHASH_ALL_TYPE);
    return sig;
}

// Holds two challenges for the same key, a bare public key script and a version 0 witness program,
// with the script needed to sign the latter. The member initializer sets `key` before the
// constructor body uses it.
class SignetSolution : public ::testing::Test {
protected:
    SignetSolution() {
        bare_challenge.PushBytes(PubKeyBytes(key));
        bare_challenge << OP_CHECKSIG;
        const uint160 id = Hash160OfBytes(PubKeyBytes(key));
        witness_challenge << OP_0;
        witness_challenge.PushBytes(Bytes(id.begin(), id.end()));
        // For a key-hash witness program the digest covers this expanded pay-to-key-hash script
        // rather than the program itself; signing over witness_challenge would give a signature
        // that does not verify.
        witness_code << OP_DUP << OP_HASH160;
        witness_code.PushBytes(Bytes(id.begin(), id.end()));
        witness_code << OP_EQUALVERIFY << OP_CHECKSIG;
    }

    Consensus::Params ParamsFor(const CScript& challenge) const {
        Consensus::Params params;
        params.vSignetChallenge.assign(challenge.begin(), challenge.end());
        // The genesis block is accepted without a solution, so this hash must differ from that of
        // the blocks under test, or their checks would pass for the wrong reason.
        params.hashGenesisBlock = uint256S("0xdeadbeef");
        return params;
    }

    // The block signed with the bare one-key challenge.
    CBlock SignedBare(const CScript& tail = CScript()) const {
        CBlock block = BlockWithCommitment(Commitment());
        Sign(
            block, bare_challenge, SigVersion::BASE, bare_challenge,
            [&](const uint256& digest) {
                CScript script_sig;
                script_sig.PushBytes(SignatureFor(key, digest));
                // A bare challenge is satisfied from the input script, so the witness stack stays
                // empty.
                return Solution(script_sig, {});
            },
            tail);
        return block;
    }

    // Runs the check with the "validation" category on; returns what it logged.
    static std::string Logged(const CBlock& block, const Consensus::Params& params, bool& ok) {
        // The category and the capture are both in place before the check runs; a message written
        // earlier would be missed.
        const LogCategoriesOn validation(LogCategory::VALIDATION);
        LogCapture capture;
        ok = CheckSignetBlockSolution(block, params);
        return capture.Text();
    }

    CKey key = TestKey();
    CScript bare_challenge;
    CScript witness_challenge;
    CScript witness_code;
    CScript op_true = CScript() << OP_TRUE;
};

TEST_F(SignetSolution, GenesisNeedsNone) {
    const CBlock block = BlockWithCommitment(CScript(), false);
    Consensus::Params params = ParamsFor(bare_challenge);
    // Without this line the block would be refused, since it has no commitment output; the
    // matching hash is what lets it through.
    params.hashGenesisBlock = block.GetHash();
    EXPECT_TRUE(CheckSignetBlockSolution(block, params));
}

TEST_F(SignetSolution, ParseFailures) {
    // In "trailing bytes" the solution is 01 51 00: a one-byte script and zero witness items,
    // after which the added 00 is left unread. In "short read" the first byte promises five script
    // bytes and one follows.
    const struct {
        const char* name;
        CBlock block;
    } cases[] = {
        {"no commitment", BlockWithCommitment(CScript(), false)},
        {"no transactions", CBlock()},
        // A solution with a byte after the (empty) witness stack.
        {"trailing bytes", BlockWithCommitment(Commitment(MarkedPush(
                               Concat(Solution(CScript() << OP_TRUE, {}), Bytes{0x00}))))},
        // The solution's script length runs past its end.
        {"short read", BlockWithCommitment(Commitment(MarkedPush({0x05, 0x01})))},
    };
    for (const auto& c : cases) {
        // OP_TRUE would accept any readable solution, so its refusal here shows that a parse
        // failure ends the check before the challenge script matters.
        for (const CScript* challenge : {&op_true, &bare_challenge}) {
            // Starts as true so that the false expected below must come from the check.
            bool ok = true;
            const std::string log = Logged(c.block, ParamsFor(*challenge), ok);
            EXPECT_FALSE(ok) << c.name;
            EXPECT_NE(log.find(PARSE_FAILURE), std::string::npos) << c.name << ": " << log;
        }
    }
}

TEST_F(SignetSolution, TrueChallengeNeedsNoSolution) {
    // The commitment is there but holds no marked push. That counts as an empty solution, not as a
    // parse failure, and OP_TRUE succeeds with empty input.
    const CBlock plain = BlockWithCommitment(Commitment());
    EXPECT_TRUE(CheckSignetBlockSolution(plain, ParamsFor(op_true)));
    // The same block fails a challenge that needs a signature.
    bool ok = true;
    // With an empty input script OP_CHECKSIG finds no signature on the stack, so the failure is
    // logged as an invalid solution rather than an unreadable one.
    const std::string log = Logged(plain, ParamsFor(bare_challenge), ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(INVALID), std::string::npos) << log;
}

TEST_F(SignetSolution, MarkerAloneIsNoSolution) {
    // An empty payload is not parsed at all. If it were, reading the script length would run past
    // the end and Build() would return nothing.
    const CBlock block = BlockWithCommitment(Commitment(MarkedPush({})));
    const auto txs = SignetSolutionTxs::Build(block, op_true);
    ASSERT_TRUE(txs.has_value());
    EXPECT_TRUE(txs->to_sign.vin[0].scriptSig.empty());
    EXPECT_TRUE(txs->to_sign.vin[0].witness.IsNull());
    EXPECT_TRUE(CheckSignetBlockSolution(block, ParamsFor(op_true)));
}

// Checks the two virtual transactions field by field: the first commits to the block and carries
// the challenge as its output, the second spends that output with the solution.
TEST_F(SignetSolution, VirtualTransactions) {
    const CBlock block = SignedBare();
    const auto txs = SignetSolutionTxs::Build(block, bare_challenge);
    ASSERT_TRUE(txs.has_value());
    const CMutableTransaction& to_spend = txs->to_spend;
    const CMutableTransaction& to_sign = txs->to_sign;
    EXPECT_EQ(to_spend.nVersion, 0);
    EXPECT_EQ(to_spend.nLockTime, 0U);
    ASSERT_EQ(to_spend.vin.size(), 1U);
    EXPECT_TRUE(to_spend.vin[0].prevout.IsNull());
    EXPECT_EQ(to_spend.vin[0].nSequence, 0U);
    // OP_0, then one 72-byte push: version, previous hash, root, time.
    const CScript& commit = to_spend.vin[0].scriptSig;
    // Two bytes for OP_0 and the push length 0x48, which is 72, then 4 + 32 + 32 + 4 bytes of
    // data.
    ASSERT_EQ(commit.size(), 2U + 72U);
    EXPECT_EQ(commit[0], 0x00);
    EXPECT_EQ(commit[1], 0x48);
    // The version 0x20000000 is stored little-endian at offsets 2 to 5, so its lowest byte is 00
    // and its highest, at offset 5, is 20. The previous hash follows at 6, the root at 38 and the
    // time at 70.
    EXPECT_EQ(commit[2], 0x00);
    EXPECT_EQ(commit[5], 0x20);
    EXPECT_TRUE(
        std::equal(block.hashPrevBlock.begin(), block.hashPrevBlock.end(), commit.begin() + 6));
    // The top byte is cast to unsigned before the shift by 24, which could otherwise reach the
    // sign bit of an int.
    const uint32_t time =
        commit[70] | commit[71] << 8 | commit[72] << 16 | static_cast<uint32_t>(commit[73]) << 24;
    EXPECT_EQ(time, block.nTime);
    ASSERT_EQ(to_spend.vout.size(), 1U);
    EXPECT_EQ(to_spend.vout[0].nValue, 0);
    EXPECT_EQ(to_spend.vout[0].scriptPubKey, bare_challenge);

    EXPECT_EQ(to_sign.nVersion, 0);
    // The link by hash is what ties a signature to the block: a change to the committed fields
    // changes this prevout and with it the digest.
    EXPECT_EQ(to_sign.vin[0].prevout, COutPoint(to_spend.GetHash(), 0));
    EXPECT_EQ(to_sign.vin[0].nSequence, 0U);
    EXPECT_EQ(to_sign.vout[0].scriptPubKey, CScript() << OP_RETURN);
    EXPECT_FALSE(to_sign.vin[0].scriptSig.empty());
}

TEST_F(SignetSolution, SignedOneKeyChallenges) {
    CBlock witness_block = BlockWithCommitment(Commitment());
    Sign(witness_block, witness_challenge, SigVersion::WITNESS_V0, witness_code,
         [&](const uint256& digest) {
             // A native witness program requires an empty input script; the stack holds the
             // signature first and the public key second.
             return Solution(CScript(), {SignatureFor(key, digest), PubKeyBytes(key)});
         });
    const struct {
        const char* name;
        CBlock block;
        CScript challenge;
    } signed_blocks[] = {
        {"bare", SignedBare(), bare_challenge},
        {"witness", witness_block, witness_challenge},
    };
    for (const auto& s : signed_blocks) {
        const Consensus::Params params = ParamsFor(s.challenge);
        EXPECT_TRUE(CheckSignetBlockSolution(s.block, params)) << s.name;

        // What the signature does not cover, and what it does.
        const struct {
            const char* what;
            std::function<void(CBlock&)> change;
            bool still_valid;
        } changes[] = {
            {"nonce", [](CBlock& b) { b.nNonce += 1; }, true},
            {"bits", [](CBlock& b) { b.nBits = 0x207fffff; }, true},
            {"merkle root field", [](CBlock& b) { b.hashMerkleRoot = uint256S("0x99"); }, true},
            {"time", [](CBlock& b) { b.nTime += 1; }, false},
            {"version", [](CBlock& b) { b.nVersion ^= 4; }, false},
            {"previous hash", [](CBlock& b) { b.hashPrevBlock = uint256S("0x4321"); }, false},
            {"a transaction",
             [](CBlock& b) {
                 CMutableTransaction tx(*b.vtx[1]);
                 tx.vout[0].nValue += 1;
                 b.vtx[1] = MakeTransactionRef(std::move(tx));
             },
             false},
            {"the coinbase",
             [](CBlock& b) {
                 CMutableTransaction tx(*b.vtx[0]);
                 // Output 0 is the payout, so this alters the coinbase without touching the
                 // commitment or its solution.
                 tx.vout[0].nValue -= 1;
                 b.vtx[0] = MakeTransactionRef(std::move(tx));
             },
             false},
            {"an added transaction", [](CBlock& b) { b.vtx.push_back(b.vtx[1]); }, false},
        };
        // The root is computed from the transactions, which is why the header's own root field may
        // change freely. Repeating the second transaction is noticed because three leaves hash as
        // ((c,s),(s,s)), while the signed block had (c,s).
        for (const auto& c : changes) {
            // Each change starts from a fresh copy, so one that breaks the signature cannot hide
            // the result of the next.
            CBlock changed = s.block;
            c.change(changed);
            EXPECT_EQ(CheckSignetBlockSolution(changed, params), c.still_valid)
                << s.name << ": " << c.what;
        }
        // Another key's challenge refuses the solution.
        CScript other;
        // The other challenge is bare in both rounds. The bare block answers it with a signature
        // by the wrong key, the witness block with an empty input script.
        unsigned char secret[32] = {};
        secret[31] = 9;
        CKey other_key;
        other_key.Set(secret, secret + 32, true);
        other.PushBytes(PubKeyBytes(other_key));
        other << OP_CHECKSIG;
        EXPECT_FALSE(CheckSignetBlockSolution(s.block, ParamsFor(other))) << s.name;
    }
}

TEST_F(SignetSolution, TheSolutionIsCutOutOfTheCommitment) {
    // Two different solutions commit to the same virtual spend.
    const CBlock a = BlockWithCommitment(Commitment(MarkedPush(Solution(CScript() << OP_1, {}))));
    const CBlock b =
        BlockWithCommitment(Commitment(MarkedPush(Solution(CScript() << OP_2, {{0x01, 0x02}}))));
    const auto ta = SignetSolutionTxs::Build(a, op_true);
    const auto tb = SignetSolutionTxs::Build(b, op_true);
    // Both results are dereferenced below, so the test must stop here if either is empty.
    ASSERT_TRUE(ta && tb);
    // Equal hashes mean that the root inside to_spend was computed with the solution bytes
    // removed; otherwise no signature could be placed in the block it signs.
    EXPECT_EQ(ta->to_spend.GetHash(), tb->to_spend.GetHash());
    EXPECT_NE(ta->to_sign.vin[0].scriptSig, tb->to_sign.vin[0].scriptSig);
    EXPECT_EQ(tb->to_sign.vin[0].witness.stack, (std::vector<Bytes>{{0x01, 0x02}}));
}

TEST_F(SignetSolution, OnlyTheFirstMarkedPushCounts) {
    // A second marked push stays in the commitment as it is: covered by the
    // signature, contributing nothing to the solution.
    const CScript second = MarkedPush({0xde, 0xad});
    const CBlock block = SignedBare(second);
    EXPECT_TRUE(CheckSignetBlockSolution(block, ParamsFor(bare_challenge)));

    CBlock changed = block;
    CScript commitment = changed.vtx[0]->vout.back().scriptPubKey;
    // Turns the last byte of the second push from 0xad into 0xac. Lengths and the first push stay
    // as they were, so the refusal comes from the changed digest, not from parsing.
    commitment.back() ^= 1;
    SetCommitment(changed, commitment);
    EXPECT_FALSE(CheckSignetBlockSolution(changed, ParamsFor(bare_challenge)));
}

TEST_F(SignetSolution, CommitmentIsTheLastMatchingOutput) {
    CBlock block = BlockWithCommitment(Commitment());
    CMutableTransaction coinbase(*block.vtx[0]);
    // An earlier commitment output with a solution that would be refused,
    // and a short look-alike after the real one.
    coinbase.vout.insert(coinbase.vout.begin(), CTxOut(0, Commitment(MarkedPush(Bytes{0x05}))));
    // The push announces 36 bytes but four follow, so the script is shorter than the 38 bytes of a
    // full commitment and must not match.
    coinbase.vout.emplace_back(0, CScript::FromBytes(Bytes{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}));
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // The outputs are now the early commitment, the payout, the real commitment and the
    // look-alike, at indexes 0 to 3.
    EXPECT_EQ(WitnessCommitmentIndex(block), 2);
    // Passes because the real commitment has no marked push. Had output 0 been taken, its payload
    // 0x05 would promise five script bytes with none behind it, a parse failure even for OP_TRUE.
    EXPECT_TRUE(CheckSignetBlockSolution(block, ParamsFor(op_true)));
}

}  // namespace
