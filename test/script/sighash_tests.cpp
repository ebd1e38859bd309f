// Signature hashes: the published BIP 143 and BIP 341 vectors, the cache
// giving the same digests as none, and the parts a digest must ignore.
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/data_file.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <serialize.h>
#include <streams.h>
#include <univalue.h>

#include <regex>
#include <string>
#include <vector>

#include "script_test_util.h"

using namespace scripttest;

namespace {

// Returns the mutable form so that callers can add witnesses before making the fixed transaction.
CMutableTransaction ReadTx(const std::string& hex) {
    const Bytes raw = H(hex);
    CDataStream ds(raw, SERIALIZE_TYPE_NETWORK, 70017);
    CMutableTransaction tx;
    ds >> tx;
    return tx;
}

// The display form of a digest is its bytes in order.
std::string HexOf(const uint256& h) { return testlib::ToHex(h.data(), h.size()); }

// Reads the lowest byte first: 10 27 followed by six zero bytes gives 0x2710, or 10000. Needs at
// least 8 bytes. Each byte is widened before the shift, since shifts up to 56 would not fit an
// int.
uint64_t ReadLE64(const Bytes& b) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
    return v;
}

// Strips the CompactSize length the vectors print before a script code.
CScript ScriptCodeOf(const std::string& hex) {
    const Bytes raw = H(hex);
    // A first byte below 253 is the length itself; 253 announces a two-byte length, three bytes in
    // all. A code starting with 19 therefore loses one byte and keeps 25. This covers scripts up
    // to 65535 bytes; the input must not be empty.
    const size_t skip = raw[0] < 253 ? 1 : 3;
    return CScript(raw.begin() + skip, raw.end());
}

// One published digest with all the inputs needed to compute it again.
struct Bip143Case {
    std::string tx_hex;
    // Comes from the table in Bip143Cases, not from the text file.
    uint32_t n_in;
    CScript script_code;
    CAmount amount;
    // Kept at full width because the digest hashes all four bytes of the type.
    int32_t hash_type;
    std::string sighash;
};

// Every "sigHash:" line of the published examples with the transaction,
// script code, amount and hash type in force where it stands. The examples
// name the signed input only in prose; these are the inputs in file order.
std::vector<Bip143Case> Bip143Cases() {
    // Indexed by the number of cases found so far, so entry k belongs to the k-th sigHash line.
    // Adding or reordering examples in the file means changing this list in step.
    const std::vector<uint32_t> inputs = {1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    const std::string text = testlib::ReadVectorFile("bip143-examples.txt");
    std::istringstream lines(text);
    // The capture may be empty, which means that the hex stands on a following line.
    const std::regex tx_re("unsigned transaction:\\s*([0-9a-f]*)");
    // Asks for at least 20 hex digits and nothing else on the line, so short values and prose are
    // not taken for a transaction.
    const std::regex hex_line_re("^\\s*([0-9a-f]{20,})\\s*$");
    const std::regex code_re("scriptCode:\\s+([0-9a-f]+)");
    // Exactly 16 digits, the 8 bytes ReadLE64 needs; the type pattern below likewise fixes 4
    // bytes.
    const std::regex amount_re("amount:\\s+([0-9a-f]{16})");
    const std::regex type_re("nHashType:\\s+([0-9a-f]{8})");
    const std::regex sighash_re("sigHash:\\s+([0-9a-f]{64})");

    std::vector<Bip143Case> cases;
    // These keep their values from line to line. A sigHash line takes whatever was seen last, so
    // several of them can share one transaction or amount.
    std::string tx, code, amount, type;
    bool tx_on_next_line = false;
    std::string line;
    // Holds positions inside line, so matches are copied into strings before the next getline
    // overwrites it.
    std::smatch m;
    while (std::getline(lines, line)) {
        // Tried first, and only while a transaction is awaited. Lines that are not bare hex fall
        // through to the other patterns and leave the flag set.
        if (tx_on_next_line && std::regex_search(line, m, hex_line_re)) {
            tx = m[1];
            tx_on_next_line = false;
        } else if (std::regex_search(line, m, tx_re)) {
            tx = m[1];
            tx_on_next_line = tx.empty();
        } else if (std::regex_search(line, m, code_re)) {
            code = m[1];
        } else if (std::regex_search(line, m, amount_re)) {
            amount = m[1];
        } else if (std::regex_search(line, m, type_re)) {
            type = m[1];
        } else if (std::regex_search(line, m, sighash_re)) {
            // Guards the table lookup below. Too many lines stop here; too few are caught by the
            // count of 13 in the test.
            if (cases.size() >= inputs.size()) throw std::runtime_error("unexpected sigHash line");
            const Bytes t = H(type);
            // The table is read before the case is added, so the first sigHash line uses entry 0.
            // The type is stored lowest byte first: 83000000 becomes 0x83.
            cases.push_back({tx, inputs[cases.size()], ScriptCodeOf(code),
                             static_cast<CAmount>(ReadLE64(H(amount))),
                             static_cast<int32_t>(t[0] | t[1] << 8 | t[2] << 16 | t[3] << 24),
                             m[1]});
        }
    }
    return cases;
}

TEST(Bip143, PublishedDigestsWithAndWithoutCache) {
    const auto cases = Bip143Cases();
    // Without this count, a pattern that stopped matching would leave the loop with nothing to
    // check.
    ASSERT_EQ(cases.size(), 13U);
    for (const Bip143Case& c : cases) {
        const CMutableTransaction mtx = ReadTx(c.tx_hex);
        const uint256 plain = ComputeSignatureHash(c.script_code, mtx, c.n_in, c.hash_type,
                                                   c.amount, SigVersion::WITNESS_V0, nullptr);
        EXPECT_EQ(HexOf(plain), c.sighash);

        // The unsigned examples carry no witness; give every input one so that
        // the cache computes the BIP 143 part. Witnesses are not hashed.
        CMutableTransaction with_witness = mtx;
        for (CTxIn& in : with_witness.vin) in.witness.stack = {Bytes{1}};
        const CTransaction tx(with_witness);
        TxSighashCache cache;
        // BIP 143 hashes need no spent outputs, so an empty list is enough; it also keeps the
        // taproot part from being computed.
        cache.Init(tx, {});
        ASSERT_TRUE(cache.m_bip143_ready);
        EXPECT_FALSE(cache.m_bip341_taproot_ready);
        const uint256 cached = ComputeSignatureHash(c.script_code, tx, c.n_in, c.hash_type,
                                                    c.amount, SigVersion::WITNESS_V0, &cache);
        EXPECT_EQ(HexOf(cached), c.sighash);
    }
}

// Holds the verify context for the suite, because these tests check Schnorr signatures and taproot
// commitments as well as digests.
struct Bip341Fixture : ::testing::Test {
    static void SetUpTestSuite() { VerifyContextRef::Acquire(); }
    static void TearDownTestSuite() { VerifyContextRef::Release(); }

    // Parses the file anew on each call and returns the tree by value. Callers keep it in a local,
    // since the references and leaf pointers they take point into it.
    static UniValue Vectors() {
        UniValue v;
        // Throws on bad input; an empty tree would let the loops over its entries pass without
        // checking anything.
        if (!v.read(testlib::ReadVectorFile("bip341-wallet-test-vectors.json"))) {
            throw std::runtime_error("bad json");
        }
        return v;
    }
};

TEST_F(Bip341Fixture, KeyPathDigestsAndSignatures) {
    const UniValue vectors = Vectors();
    const UniValue& key_path = vectors["keyPathSpending"];
    for (size_t t = 0; t < key_path.size(); ++t) {
        const UniValue& given = key_path[t]["given"];
        const UniValue& inter = key_path[t]["intermediary"];
        // The unsigned transaction is the one digested and verified. The witnessed copy below only
        // feeds the cache, which works because no witness enters the hashes.
        const CTransaction tx(ReadTx(given["rawUnsignedTx"].get_str()));
        std::vector<CTxOut> spent;
        const UniValue& utxos = given["utxosSpent"];
        for (size_t i = 0; i < utxos.size(); ++i) {
            const Bytes spk = H(utxos[i]["scriptPubKey"].get_str());
            spent.emplace_back(utxos[i]["amountSats"].get_int64(), CScript(spk.begin(), spk.end()));
        }
        // Witnesses make Init see the taproot inputs.
        CMutableTransaction mtx(tx);
        for (CTxIn& in : mtx.vin) in.witness.stack = {Bytes(64, 1)};
        const CTransaction witnessed(mtx);
        TxSighashCache cache;
        // Passes a copy, because the amounts and scripts in spent are still needed for each input
        // below.
        cache.Init(witnessed, std::vector<CTxOut>(spent));
        ASSERT_TRUE(cache.m_bip341_taproot_ready);
        // These five hashes are shared by the inputs of the transaction. Comparing them before the
        // final digests shows which part is wrong when a digest fails.
        EXPECT_EQ(HexOf(cache.m_prevouts_sha), inter["hashPrevouts"].get_str());
        EXPECT_EQ(HexOf(cache.m_sequences_sha), inter["hashSequences"].get_str());
        EXPECT_EQ(HexOf(cache.m_outputs_sha), inter["hashOutputs"].get_str());
        EXPECT_EQ(HexOf(cache.m_spent_amounts_sha), inter["hashAmounts"].get_str());
        EXPECT_EQ(HexOf(cache.m_spent_scripts_sha), inter["hashScriptPubkeys"].get_str());

        const UniValue& spends = key_path[t]["inputSpending"];
        for (size_t s = 0; s < spends.size(); ++s) {
            const UniValue& sg = spends[s]["given"];
            const uint32_t n_in = static_cast<uint32_t>(sg["txinIndex"].get_int());
            const uint8_t hash_type = static_cast<uint8_t>(sg["hashType"].get_int());
            ScriptExecData execdata;
            execdata.m_annex_init = true;
            uint256 digest;
            ASSERT_TRUE(ComputeSchnorrSignatureHash(digest, execdata, tx, n_in, hash_type,
                                                    SigVersion::TAPROOT, cache));
            EXPECT_EQ(HexOf(digest), spends[s]["intermediary"]["sigHash"].get_str());

            // The published witness spends the output through the real checker.
            CScriptWitness witness;
            const UniValue& items = spends[s]["expected"]["witness"];
            for (size_t w = 0; w < items.size(); ++w)
                witness.stack.push_back(H(items[w].get_str()));
            // The checker gets no witness through the transaction; the published one goes to
            // VerifyInputScript as an argument of its own.
            const TransactionSignatureChecker checker(tx, n_in, spent[n_in].nValue, cache);
            ScriptErrorCode error;
            EXPECT_TRUE(VerifyInputScript(
                CScript(), spent[n_in].scriptPubKey, &witness,
                SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT_RULES, checker,
                &error))
                << ScriptErrorText(error);
            // Flips one bit in the signature's first byte. Length and any type byte stay as they
            // were, so the failure has to be SCHNORR_SIG_INVALID and not a size or type error.
            witness.stack[0][0] ^= 1;
            EXPECT_FALSE(VerifyInputScript(
                CScript(), spent[n_in].scriptPubKey, &witness,
                SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT_RULES, checker,
                &error));
            EXPECT_EQ(error, ScriptErrorCode::SCHNORR_SIG_INVALID);
        }
    }
}

// Walks the tree depth first: an object is a leaf, an array is a branch, and null means that the
// output has no scripts. For [A, [B, C]] the result is A, B, C. The pointers refer into the given
// tree, which must outlive them.
void CollectLeaves(const UniValue& tree, std::vector<const UniValue*>& leaves) {
    if (tree.isNull()) return;
    if (tree.isObject()) {
        leaves.push_back(&tree);
        return;
    }
    for (size_t i = 0; i < tree.size(); ++i) CollectLeaves(tree[i], leaves);
}

TEST_F(Bip341Fixture, ScriptPathCommitmentsOfThePublishedTrees) {
    const UniValue vectors = Vectors();
    const UniValue& entries = vectors["scriptPubKey"];
    // Refuses every signature, so a leaf that checks one cannot succeed. That does not matter
    // here, because the commitment is tested before the leaf script runs.
    BaseSignatureChecker checker;
    const uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT_RULES;
    size_t spends_checked = 0;
    for (size_t e = 0; e < entries.size(); ++e) {
        std::vector<const UniValue*> leaves;
        CollectLeaves(entries[e]["given"]["scriptTree"], leaves);
        const Bytes spk = H(entries[e]["expected"]["scriptPubKey"].get_str());
        const CScript output(spk.begin(), spk.end());
        for (const UniValue* leaf : leaves) {
            const int id = (*leaf)["id"].get_int();
            const Bytes script = H((*leaf)["script"].get_str());
            // Control blocks are looked up by the leaf's id, not by its place in the walk, so the
            // two orders need not agree.
            Bytes control = H(entries[e]["expected"]["scriptPathControlBlocks"][id].get_str());
            CScriptWitness witness;
            // The control block comes last and the script just before it; no arguments for the
            // script are supplied.
            witness.stack = {script, control};
            ScriptErrorCode error;
            // The result is ignored on purpose of the check below, which looks only at the error
            // code.
            VerifyInputScript(CScript(), output, &witness, flags, checker, &error);
            // The commitment holds; what happens after it depends on the leaf.
            EXPECT_NE(error, ScriptErrorCode::WITNESS_MISMATCH) << e << "/" << id;
            EXPECT_NE(error, ScriptErrorCode::CONTROL_BLOCK_SIZE) << e << "/" << id;
            // The last byte belongs to the final path node, or to the internal key when the tree
            // is a single leaf. Either way the computed output key changes, while the block keeps
            // its length and leaf version.
            witness.stack[1].back() ^= 0x01;
            EXPECT_FALSE(VerifyInputScript(CScript(), output, &witness, flags, checker, &error));
            EXPECT_EQ(error, ScriptErrorCode::WITNESS_MISMATCH) << e << "/" << id;
            ++spends_checked;
        }
    }
    // Makes the test fail if no leaf was found at all.
    EXPECT_GT(spends_checked, 0U);
}

// A transaction with three inputs and two outputs, and the outputs it spends.
CMutableTransaction SampleTx() {
    // Three inputs against two outputs: input 2 has no output of its own, and the tests of SINGLE
    // depend on that.
    CMutableTransaction tx;
    tx.nVersion = 2;
    tx.nLockTime = 77;
    for (unsigned char i = 0; i < 3; ++i) {
        CTxIn in;
        // Each input gets its own hash, index and sequence. Input 0 spends output 0 of a hash of
        // 01 bytes, input 1 output 1 of a hash of 02 bytes.
        in.prevout = COutPoint(uint256::FromBytes(Bytes(32, static_cast<unsigned char>(i + 1))), i);
        in.nSequence = 0xfffffff0U + i;
        // Gives each input a witness so that the cache has something to compute; the cache test
        // clears these stacks again.
        in.witness.stack = {Bytes(64, 1)};
        tx.vin.push_back(in);
    }
    tx.vout.emplace_back(
        1000, Asm("OP_DUP OP_HASH160 [" + std::string(40, 'a') + "] OP_EQUALVERIFY OP_CHECKSIG"));
    tx.vout.emplace_back(2000, Asm("1"));
    return tx;
}

// One output per input of SampleTx, in the same order. Inputs 0 and 2 spend version 1 outputs with
// 32-byte programs, input 1 a version 0 output with 20 bytes, so a cache built from both needs the
// BIP 143 and the taproot parts.
std::vector<CTxOut> SampleSpent() {
    std::vector<CTxOut> out;
    out.emplace_back(5000, Asm("1 [" + std::string(64, 'b') + "]"));
    out.emplace_back(6000, Asm("0 [" + std::string(40, 'c') + "]"));
    out.emplace_back(7000, Asm("1 [" + std::string(64, 'd') + "]"));
    return out;
}

// The amount is passed as 0 because the legacy scheme does not hash it.
uint256 Legacy(const CMutableTransaction& tx, uint32_t n_in, int32_t hash_type,
               const CScript& code = Asm("1")) {
    return ComputeSignatureHash(code, tx, n_in, hash_type, 0, SigVersion::BASE, nullptr);
}

TEST(LegacySighash, SingleWithoutMatchingOutputIsOne) {
    CMutableTransaction tx = SampleTx();
    // Type 3 is SINGLE, and index 2 is past the two outputs. The legacy scheme then gives the
    // number one, stored lowest byte first, instead of a hash. ANYONECANPAY, as in 0x83, does not
    // alter that.
    const uint256 one = Legacy(tx, 2, 3);
    EXPECT_EQ(HexOf(one), "01" + std::string(62, '0'));
    EXPECT_EQ(Legacy(tx, 2, 0x83), one);
    // Input 1 does have output 1, so a real digest comes back.
    EXPECT_NE(Legacy(tx, 1, 3), one);
}

TEST(LegacySighash, WhatEachHashTypeCovers) {
    const CMutableTransaction base = SampleTx();
    struct Change {
        const char* what;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*apply)(CMutableTransaction&);
    };
    // Input 1 is the signer, so vin[0] is the other input and the second output is the one SINGLE
    // covers. The order here is the column order of Row::covers.
    const Change changes[] = {
        {"other input's sequence", [](CMutableTransaction& t) { t.vin[0].nSequence ^= 1; }},
        {"other input's outpoint", [](CMutableTransaction& t) { t.vin[0].prevout.n ^= 1; }},
        {"first output", [](CMutableTransaction& t) { t.vout[0].nValue += 1; }},
        {"second output", [](CMutableTransaction& t) { t.vout[1].nValue += 1; }},
        {"signed input's sequence", [](CMutableTransaction& t) { t.vin[1].nSequence ^= 1; }},
    };
    // Whether the digest of input 1 changes, per hash type, per change above.
    struct Row {
        int32_t hash_type;
        bool covers[5];
    };
    // NONE (2) drops the outputs and the other inputs' sequences but keeps their outpoints. SINGLE
    // (3) does the same and adds back output 1. The 0x80 bit also drops the other outpoints. Only
    // the signer's own sequence changes the digest under every type.
    const Row rows[] = {
        {1, {true, true, true, true, true}},        {0, {true, true, true, true, true}},
        {4, {true, true, true, true, true}},        {2, {false, true, false, false, true}},
        {3, {false, true, false, true, true}},      {0x81, {false, false, true, true, true}},
        {0x82, {false, false, false, false, true}}, {0x83, {false, false, false, true, true}},
    };
    for (const Row& row : rows) {
        const uint256 before = Legacy(base, 1, row.hash_type);
        for (size_t i = 0; i < std::size(changes); ++i) {
            // Starts from the base each time, so exactly one change is measured.
            CMutableTransaction changed = base;
            changes[i].apply(changed);
            // Checks both directions: a covered part must change the digest, and an uncovered part
            // must not.
            EXPECT_EQ(Legacy(changed, 1, row.hash_type) != before, row.covers[i])
                << "hash type " << row.hash_type << ", " << changes[i].what;
        }
    }
    // Types 0 and 4 act as ALL but the full value is hashed.
    EXPECT_NE(Legacy(base, 1, 0), Legacy(base, 1, 1));
    EXPECT_NE(Legacy(base, 1, 4), Legacy(base, 1, 1));
}

TEST(LegacySighash, KnownPreimageAndSeparatorRemoval) {
    // The fields hold differing bytes, so a value written in the wrong byte order would alter the
    // preimage. The amount 0x0102030405060708, for instance, appears as 08 07 down to 01.
    CMutableTransaction tx;
    tx.nVersion = 1;
    tx.nLockTime = 0x11223344;
    CTxIn in;
    in.prevout = COutPoint(uint256::FromBytes(Bytes(32, 0xaa)), 5);
    in.nSequence = 0x01020304;
    tx.vin.push_back(in);
    tx.vout.emplace_back(0x0102030405060708LL, Asm("1"));

    // Built by hand: version, 1 input, outpoint, script code 01 51, sequence,
    // 1 output, amount, script 01 51, lock time, hash type.
    const Bytes preimage =
        H("01000000"
          "01" +
          std::string(64, 'a') +
          "05000000"
          "0151"
          "04030201"
          "01"
          "0807060504030201"
          "0151"
          "44332211"
          "01000000");
    // The legacy digest is SHA-256 applied twice, the second time to the 32-byte first result.
    unsigned char first[32], second[32];
    Sha256Hasher().Update(preimage.data(), preimage.size()).Finish(first);
    Sha256Hasher().Update(first, 32).Finish(second);
    const std::string expected = testlib::ToHex(second, 32);

    EXPECT_EQ(HexOf(Legacy(tx, 0, 1, Asm("1"))), expected);
    // Both separators are taken out before the length is written, which leaves the same 01 51 as
    // in the preimage.
    EXPECT_EQ(HexOf(Legacy(tx, 0, 1, Asm("OP_CODESEPARATOR 1 OP_CODESEPARATOR"))), expected);
    // A 0xab inside pushed data is not a separator.
    EXPECT_NE(Legacy(tx, 0, 1, Asm("[ab] OP_DROP 1")), Legacy(tx, 0, 1, Asm("[] OP_DROP 1")));
    // The witness version 0 scheme hashes the script code unchanged.
    EXPECT_NE(ComputeSignatureHash(Asm("OP_CODESEPARATOR 1"), tx, 0, 1, 0, SigVersion::WITNESS_V0,
                                   nullptr),
              ComputeSignatureHash(Asm("1"), tx, 0, 1, 0, SigVersion::WITNESS_V0, nullptr));
}

TEST(WitnessV0Sighash, AnyoneCanPaySingleWithoutOutputHashesZeros) {
    const CMutableTransaction tx = SampleTx();
    // Input 2 has no output of its own: only the input itself is covered.
    CMutableTransaction changed = tx;
    // Alters an output, another input's sequence and another input's outpoint, none of which type
    // 0x83 covers for input 2.
    changed.vout[0].nValue += 1;
    changed.vin[0].nSequence ^= 1;
    changed.vin[1].prevout.n ^= 1;
    const CScript code = Asm("1");
    EXPECT_EQ(ComputeSignatureHash(code, tx, 2, 0x83, 9, SigVersion::WITNESS_V0, nullptr),
              ComputeSignatureHash(code, changed, 2, 0x83, 9, SigVersion::WITNESS_V0, nullptr));
    // Unlike the legacy scheme, a missing output does not turn the whole digest into a constant:
    // the amount still counts, so 9 and 10 differ.
    EXPECT_NE(ComputeSignatureHash(code, tx, 2, 0x83, 9, SigVersion::WITNESS_V0, nullptr),
              ComputeSignatureHash(code, tx, 2, 0x83, 10, SigVersion::WITNESS_V0, nullptr));
}

// Execution data of a key path spend without an annex: the annex state is marked as known and
// nothing else is set.
ScriptExecData KeyPathData() {
    ScriptExecData d;
    d.m_annex_init = true;
    return d;
}

TEST(TaprootSighash, HashTypesAnnexAndTapscriptFields) {
    const CTransaction tx(SampleTx());
    TxSighashCache cache;
    cache.Init(tx, SampleSpent());
    ASSERT_TRUE(cache.m_bip341_taproot_ready);
    ASSERT_TRUE(cache.m_bip143_ready);  // input 1 spends a version 0 output

    // Turns a refusal into a text that no hex digest can equal, so both outcomes can be compared
    // in the same way.
    auto digest = [&](uint8_t type, const ScriptExecData& d, uint32_t n_in = 0,
                      SigVersion v = SigVersion::TAPROOT) {
        uint256 out;
        const bool ok = ComputeSchnorrSignatureHash(out, d, tx, n_in, type, v, cache);
        return ok ? HexOf(out) : std::string("refused");
    };
    const ScriptExecData plain = KeyPathData();
    // Types 0 and 1 cover the same parts, yet the type byte is hashed as well, so three different
    // digests are expected. A single refusal would also count as a distinct entry, hence the check
    // for "refused".
    const std::set<std::string> distinct = {digest(0x00, plain), digest(0x01, plain),
                                            digest(0x81, plain)};
    EXPECT_EQ(distinct.size(), 3U);
    EXPECT_EQ(distinct.count("refused"), 0U);
    for (uint8_t bad : {0x04, 0x80, 0x84}) EXPECT_EQ(digest(bad, plain), "refused");
    // The third answer to the same situation: legacy gives one, version 0 hashes zeros, and
    // taproot gives no digest.
    EXPECT_EQ(digest(0x03, plain, 2), "refused");  // SINGLE without a matching output
    EXPECT_NE(digest(0x03, plain, 1), "refused");

    ScriptExecData annexed = plain;
    // First only the presence of an annex changes, then its hash. Both must alter the digest, so
    // the hash is set after the first digest has been taken.
    annexed.m_annex_seen = true;
    const std::string with_annex = digest(0x00, annexed);
    annexed.m_annex_sha256 = uint256::FromBytes(Bytes(32, 9));
    EXPECT_NE(digest(0x00, annexed), with_annex);
    EXPECT_NE(with_annex, digest(0x00, plain));

    ScriptExecData leaf = plain;
    // A tapscript digest also covers the leaf hash and the separator position, so both are marked
    // as set before it is asked for.
    leaf.m_tapleaf_hash_init = true;
    leaf.m_codeseparator_pos_init = true;
    // The value that means no OP_CODESEPARATOR has been executed.
    leaf.m_codeseparator_pos = 0xFFFFFFFFU;
    const std::string no_separator = digest(0x00, leaf, 0, SigVersion::TAPSCRIPT);
    EXPECT_NE(no_separator, digest(0x00, plain));
    // Only the position changes, so the differing digest shows that it is hashed.
    leaf.m_codeseparator_pos = 3;
    EXPECT_NE(digest(0x00, leaf, 0, SigVersion::TAPSCRIPT), no_separator);
}

TEST(TxSighashCacheInit, ComputesOnlyWhatWitnessInputsNeed) {
    CMutableTransaction no_witness = SampleTx();
    for (CTxIn& in : no_witness.vin) in.witness.stack.clear();
    {
        TxSighashCache cache;
        // The transaction is a temporary that ends with this statement; afterwards only the
        // cache's own fields are read.
        cache.Init(CTransaction(no_witness), SampleSpent());
        EXPECT_FALSE(cache.m_bip143_ready);
        EXPECT_FALSE(cache.m_bip341_taproot_ready);
        // The spent outputs are kept even when no input calls for any hashes.
        EXPECT_TRUE(cache.m_spent_outputs_ready);
        EXPECT_TRUE(cache.m_prevouts_sha.IsNull());
    }
    CMutableTransaction taproot_only = no_witness;
    // The only input with a witness now spends a version 1 output, so the BIP 143 part is not
    // needed.
    taproot_only.vin[0].witness.stack = {Bytes(64, 1)};
    {
        TxSighashCache cache;
        cache.Init(CTransaction(taproot_only), SampleSpent());
        EXPECT_FALSE(cache.m_bip143_ready);
        EXPECT_TRUE(cache.m_bip341_taproot_ready);
    }
    {
        TxSighashCache cache;
        // Without spent outputs Init cannot tell which version an input spends. It prepares the
        // BIP 143 part, while the taproot part cannot be built without the spent amounts and
        // scripts.
        cache.Init(CTransaction(taproot_only), {});
        EXPECT_TRUE(cache.m_bip143_ready);
        EXPECT_FALSE(cache.m_bip341_taproot_ready);
        EXPECT_FALSE(cache.m_spent_outputs_ready);
    }
}

TEST(Sighash, ExtensionBlockPartChangesNoDigest) {
    const CMutableTransaction plain = SampleTx();
    // Both transactions share inputs, outputs, version and lock time; only the two extension
    // fields differ.
    CMutableTransaction extended = plain;
    extended.m_mwebTx = std::make_shared<const mw::Transaction>();
    extended.m_isHogEx = true;
    const CTransaction tx_plain(plain);
    const CTransaction tx_extended(extended);

    // Each transaction fills its own cache, so the comparison also covers the hashes computed by
    // Init.
    TxSighashCache cache_plain, cache_extended;
    cache_plain.Init(tx_plain, SampleSpent());
    cache_extended.Init(tx_extended, SampleSpent());
    const CScript code = Asm("1");
    for (uint32_t n_in = 0; n_in < plain.vin.size(); ++n_in) {
        // Type 3 on input 2 has no matching output, so its legacy digest is one on both sides.
        for (int32_t type : {1, 2, 3, 0x81}) {
            EXPECT_EQ(
                ComputeSignatureHash(code, tx_plain, n_in, type, 5, SigVersion::BASE, nullptr),
                ComputeSignatureHash(code, tx_extended, n_in, type, 5, SigVersion::BASE, nullptr));
            EXPECT_EQ(ComputeSignatureHash(code, tx_plain, n_in, type, 5, SigVersion::WITNESS_V0,
                                           &cache_plain),
                      ComputeSignatureHash(code, tx_extended, n_in, type, 5, SigVersion::WITNESS_V0,
                                           &cache_extended));
        }
        // Type 0 is used for the taproot digest because it is accepted for every input, whereas
        // SINGLE would be refused for input 2.
        uint256 a, b;
        ASSERT_TRUE(ComputeSchnorrSignatureHash(a, KeyPathData(), tx_plain, n_in, 0,
                                                SigVersion::TAPROOT, cache_plain));
        ASSERT_TRUE(ComputeSchnorrSignatureHash(b, KeyPathData(), tx_extended, n_in, 0,
                                                SigVersion::TAPROOT, cache_extended));
        EXPECT_EQ(a, b);
    }
}

}  // namespace
