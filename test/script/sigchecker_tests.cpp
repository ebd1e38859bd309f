// The transaction signature checkers with real keys: ECDSA and Schnorr
// answers, the error codes of the Schnorr check, lock times and sequences.
#include <gtest/gtest.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>

#include "script_test_util.h"

using namespace scripttest;

namespace {

// Fixture with a fresh two-input, one-output transaction for each test, since the framework builds
// a new object per test; LockTime and Sequence can therefore edit tx without touching the others.
// The ECDSA tests sign for input 1, while the Schnorr, lock time and sequence tests work on input
// 0.
class CheckerTest : public ::testing::Test {
protected:
    // Taken once for the whole suite and given back after its last test, so the two calls must
    // stay paired.
    static void SetUpTestSuite() { VerifyContextRef::Acquire(); }
    static void TearDownTestSuite() { VerifyContextRef::Release(); }

    CheckerTest() {
        tx.vin.resize(2);
        tx.vin[0].prevout = COutPoint(uint256::FromBytes(Bytes(32, 3)), 1);
        tx.vin[1].prevout = COutPoint(uint256::FromBytes(Bytes(32, 4)), 0);
        // The taproot part of the cache is computed only when an input with a witness spends a
        // taproot output, so this stack must not be empty. Its content does not matter: signatures
        // are handed to the checker directly.
        tx.vin[0].witness.stack = {Bytes(64, 0)};
        tx.vout.emplace_back(900, Asm("1"));
    }

    CMutableTransaction tx;
    // Must stay different from TestKey(10), which supplies the foreign signature in the Schnorr
    // table.
    const TestKey key{9};
};

// Counts the elliptic-curve checks that reach the digest stage.
class CountingChecker : public MutableTransactionSignatureChecker {
public:
    using MutableTransactionSignatureChecker::MutableTransactionSignatureChecker;
    // Mutable because the overridden method is const. It keeps adding up across calls, so a test
    // sets it to 0 before each probe.
    mutable int ecdsa_checks = 0;

protected:
    // Counts the call and then gives the base class's answer, so results are unchanged. A count of
    // 0 after a refusal shows that the key or signature was turned away before any digest was
    // checked.
    bool VerifyEcdsaDigest(const Bytes& sig, const CPubKey& pubkey,
                           const uint256& digest) const override {
        ++ecdsa_checks;
        return MutableTransactionSignatureChecker::VerifyEcdsaDigest(sig, pubkey, digest);
    }
};

TEST_F(CheckerTest, BaseCheckerAcceptsNothing) {
    const BaseSignatureChecker base;
    ScriptExecData execdata;
    // Preset so that a write by the checker would show.
    ScriptErrorCode error = ScriptErrorCode::SUCCESS;
    EXPECT_FALSE(base.EcdsaSignatureValid(GOOD_SIG, key.pubkey, CScript(), SigVersion::BASE));
    EXPECT_FALSE(
        base.SchnorrSignatureValid(GOOD_SCHNORR, key.xonly, SigVersion::TAPROOT, execdata, &error));
    // The refusal leaves the error as it was, so the returned false is the only sign of failure
    // here.
    EXPECT_EQ(error, ScriptErrorCode::SUCCESS);
    EXPECT_FALSE(base.LockTimeSatisfied(ScriptNumber(0)));
    EXPECT_FALSE(base.SequenceSatisfied(ScriptNumber(0)));
}

TEST_F(CheckerTest, EcdsaKeyFormsAndHashTypes) {
    const CScript code = Asm("1");
    // The two types cover the same parts of the transaction, but the type value itself is hashed
    // too, so the digests differ and each needs its own signature.
    const uint256 digest1 = ComputeSignatureHash(code, tx, 1, 1, 0, SigVersion::BASE, nullptr);
    const uint256 digest5 = ComputeSignatureHash(code, tx, 1, 5, 0, SigVersion::BASE, nullptr);
    const Bytes sig1 = key.SignEcdsa(digest1, 1);
    const Bytes sig5 = key.SignEcdsa(digest5, 5);

    CountingChecker checker(tx, 1, 0);
    EXPECT_TRUE(checker.EcdsaSignatureValid(sig1, key.pubkey, code, SigVersion::BASE));
    // The checker takes any final byte; hash type 5 covers what ALL covers.
    EXPECT_TRUE(checker.EcdsaSignatureValid(sig5, key.pubkey, code, SigVersion::BASE));
    // Another script code gives another digest, so the same signature no longer fits.
    EXPECT_FALSE(checker.EcdsaSignatureValid(sig1, key.pubkey, Asm("2"), SigVersion::BASE));
    // The last byte is the hash type and is not part of the signature proper. With 2 in its place
    // the checker hashes for type 2, while the signature was made over the type 1 digest.
    Bytes retyped = sig1;
    retyped.back() = 2;
    EXPECT_FALSE(checker.EcdsaSignatureValid(retyped, key.pubkey, code, SigVersion::BASE));

    struct KeyCase {
        const char* what;
        Bytes key;
        // The answer is false for every key here; this tells a refusal by form from a failed curve
        // check.
        bool reaches_digest;
    };
    // The first byte fixes the expected length: 02 and 03 go with 33 bytes, 04, 06 and 07 with 65.
    // This key and the next one break that pairing.
    Bytes k33_04 = key.pubkey;
    k33_04[0] = 0x04;
    Bytes k65_02(65, 0x11);
    k65_02[0] = 0x02;
    // Length and first byte agree here, so the key passes the form test and fails only at the
    // digest stage, with a count of 1.
    Bytes k65_06(65, 0x11);
    k65_06[0] = 0x06;
    const KeyCase keys[] = {
        {"empty", {}, false},
        {"33 bytes starting 04", k33_04, false},
        {"65 bytes starting 02", k65_02, false},
        {"65 bytes starting 06", k65_06, true},
    };
    for (const KeyCase& k : keys) {
        // The valid checks above have already raised the counter.
        checker.ecdsa_checks = 0;
        EXPECT_FALSE(checker.EcdsaSignatureValid(sig1, k.key, code, SigVersion::BASE)) << k.what;
        EXPECT_EQ(checker.ecdsa_checks, k.reaches_digest ? 1 : 0) << k.what;
    }
    checker.ecdsa_checks = 0;
    // An empty signature has no final byte to read a hash type from, so it has to be refused
    // before a digest is computed.
    EXPECT_FALSE(checker.EcdsaSignatureValid({}, key.pubkey, code, SigVersion::BASE));
    EXPECT_EQ(checker.ecdsa_checks, 0);
}

TEST_F(CheckerTest, SchnorrSizesHashTypesAndSignatures) {
    const CTransaction ctx(tx);
    // One entry per input, in input order. Entry 0 is a version 1 output holding the test key,
    // which makes input 0 a taproot key spend.
    std::vector<CTxOut> spent = {
        CTxOut(100, Asm("1 [" + testlib::ToHex(key.xonly.data(), 32) + "]")),
        CTxOut(200, Asm("1"))};
    TxSighashCache cache;
    // The list is moved into the cache and must not be read afterwards.
    cache.Init(ctx, std::move(spent));
    ASSERT_TRUE(cache.m_bip341_taproot_ready);
    ScriptExecData execdata;
    // Declares the annex question settled; none is marked as seen, so the digests are those of a
    // spend without an annex.
    execdata.m_annex_init = true;

    uint256 digest0, digest1;
    ASSERT_TRUE(
        ComputeSchnorrSignatureHash(digest0, execdata, ctx, 0, 0, SigVersion::TAPROOT, cache));
    ASSERT_TRUE(
        ComputeSchnorrSignatureHash(digest1, execdata, ctx, 0, 1, SigVersion::TAPROOT, cache));
    const Bytes sig0 = key.SignSchnorr(digest0);
    // A 64-byte signature stands for type 0 by its length alone; any other type is appended as a
    // 65th byte, so sig1 is 64 + 1 bytes.
    const Bytes sig1 = Cat({key.SignSchnorr(digest1), Bytes{1}});

    const TransactionSignatureChecker checker(ctx, 0, 100, cache);
    struct Row {
        const char* what;
        Bytes sig;
        ScriptErrorCode expected;
    };
    // Size is judged first, then the type byte, then the signature. An explicit 00 is a type error
    // because the default is expressed only by leaving the byte out. Sig0 followed by 01 passes
    // size and type, yet fails because the type 1 digest differs from the one it signed.
    const Row rows[] = {
        {"64 bytes, default type", sig0, ScriptErrorCode::SUCCESS},
        {"65 bytes, type 1", sig1, ScriptErrorCode::SUCCESS},
        {"63 bytes", Bytes(sig0.begin(), sig0.end() - 1), ScriptErrorCode::SCHNORR_SIG_SIZE},
        {"66 bytes", Cat({sig1, Bytes{1}}), ScriptErrorCode::SCHNORR_SIG_SIZE},
        {"65 bytes ending 00", Cat({sig0, Bytes{0}}), ScriptErrorCode::SCHNORR_HASH_TYPE},
        {"65 bytes ending 84", Cat({sig0, Bytes{0x84}}), ScriptErrorCode::SCHNORR_HASH_TYPE},
        {"default signature with type 1", Cat({sig0, Bytes{1}}),
         ScriptErrorCode::SCHNORR_SIG_INVALID},
        {"another key's signature", TestKey(10).SignSchnorr(digest0),
         ScriptErrorCode::SCHNORR_SIG_INVALID},
    };
    for (const Row& row : rows) {
        // Preset to SUCCESS, so a valid row holds even if the checker writes nothing on success.
        ScriptErrorCode error = ScriptErrorCode::SUCCESS;
        EXPECT_EQ(checker.SchnorrSignatureValid(row.sig, key.xonly, SigVersion::TAPROOT, execdata,
                                                &error),
                  row.expected == ScriptErrorCode::SUCCESS)
            << row.what;
        EXPECT_EQ(error, row.expected) << row.what;
    }

    // A checker without precomputed data refuses instead of stopping.
    const TransactionSignatureChecker bare(ctx, 0, 100);
    ScriptErrorCode error = ScriptErrorCode::SUCCESS;
    EXPECT_FALSE(
        bare.SchnorrSignatureValid(sig0, key.xonly, SigVersion::TAPROOT, execdata, &error));
    // Missing precomputed data is reported with the same code as a bad signature.
    EXPECT_EQ(error, ScriptErrorCode::SCHNORR_SIG_INVALID);
}

TEST_F(CheckerTest, RealSpendsOfEachForm) {
    // NULL_ON_FAILURE decides the error expected at the end of this test: a non-empty signature
    // that fails is an error of its own, not just a false result.
    const uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS |
                           SCRIPT_VERIFY_TAPROOT_RULES | SCRIPT_VERIFY_STRICT_ENCODING |
                           SCRIPT_VERIFY_LOW_S_VALUES | SCRIPT_VERIFY_NULL_ON_FAILURE |
                           SCRIPT_VERIFY_CLEAN_STACK;
    // Sized beforehand because Finish writes the 20 hash bytes into it.
    Bytes key_hash(20);
    Hash160Hasher().Write(key.pubkey).Finish(key_hash);
    // Serves twice: as the legacy output script and as the script code signed by the witness key
    // hash spend.
    CScript p2pkh;
    p2pkh << OP_DUP << OP_HASH160;
    p2pkh.PushBytes(key_hash);
    p2pkh << OP_EQUALVERIFY << OP_CHECKSIG;
    CScript p2wpkh;
    p2wpkh << OP_0;
    p2wpkh.PushBytes(key_hash);

    // Legacy: input 1 spends the key hash.
    {
        // Works on a copy, so the scriptSig filled in here does not reach the witness case, which
        // needs an empty one.
        CMutableTransaction spend = tx;
        const uint256 digest =
            ComputeSignatureHash(p2pkh, spend, 1, 1, 0, SigVersion::BASE, nullptr);
        // Signature first, key second: OP_DUP OP_HASH160 expects the key on top of the stack.
        spend.vin[1].scriptSig.PushBytes(key.SignEcdsa(digest, 1));
        spend.vin[1].scriptSig.PushBytes(key.pubkey);
        const CTransaction ctx(spend);
        const TransactionSignatureChecker checker(ctx, 1, 0);
        ScriptErrorCode error;
        EXPECT_TRUE(VerifyInputScript(ctx.vin[1].scriptSig, p2pkh, &ctx.vin[1].witness, flags,
                                      checker, &error))
            << ScriptErrorText(error);
    }
    // Witness key hash: the amount is signed.
    {
        CMutableTransaction spend = tx;
        // The script code is the p2pkh form of the key hash, not the p2wpkh output script itself.
        const uint256 digest =
            ComputeSignatureHash(p2pkh, spend, 1, 1, 5000, SigVersion::WITNESS_V0, nullptr);
        spend.vin[1].witness.stack = {key.SignEcdsa(digest, 1), key.pubkey};
        const CTransaction ctx(spend);
        TxSighashCache cache;
        cache.Init(ctx, {CTxOut(1, Asm("1")), CTxOut(5000, p2wpkh)});
        ScriptErrorCode error;
        const TransactionSignatureChecker right(ctx, 1, 5000, cache);
        EXPECT_TRUE(VerifyInputScript(CScript(), p2wpkh, &ctx.vin[1].witness, flags, right, &error))
            << ScriptErrorText(error);
        // The cache still holds 5000 for this input, so the failure shows that the amount hashed
        // is the one given to the checker.
        const TransactionSignatureChecker wrong_amount(ctx, 1, 5001, cache);
        EXPECT_FALSE(
            VerifyInputScript(CScript(), p2wpkh, &ctx.vin[1].witness, flags, wrong_amount, &error));
        EXPECT_EQ(error, ScriptErrorCode::NON_NULL_FAILED_SIG);
    }
}

TEST_F(CheckerTest, LegacyScriptCodeLosesItsOwnSignature) {
    // The signature commits to the script code without its own push, so a
    // script may carry the signature it is checked with.
    const CScript tail = Asm("OP_DROP [" + testlib::ToHex(key.pubkey.data(), 33) + "] OP_CHECKSIG");
    // Signs the tail alone. At run time the script code is the signature push plus the tail, and
    // removing that push leaves just these bytes.
    const uint256 digest = ComputeSignatureHash(tail, tx, 1, 1, 0, SigVersion::BASE, nullptr);
    const Bytes sig = key.SignEcdsa(digest, 1);
    CScript spk;
    spk.PushBytes(sig);
    // Appended as raw bytes, not as a push, so the tail's opcodes run. The script's own copy of
    // the signature is dropped, and OP_CHECKSIG uses the one from script_sig.
    spk.insert(spk.end(), tail.begin(), tail.end());
    CScript script_sig;
    script_sig.PushBytes(sig);
    const MutableTransactionSignatureChecker checker(tx, 1, 0);
    ScriptErrorCode error;
    EXPECT_TRUE(VerifyInputScript(script_sig, spk, nullptr, SCRIPT_VERIFY_P2SH, checker, &error))
        << ScriptErrorText(error);
    // Under CONST_SCRIPT_CODE, finding the signature in the script code is an error instead of a
    // removal.
    EXPECT_FALSE(VerifyInputScript(script_sig, spk, nullptr,
                                   SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_CONST_SCRIPT_CODE, checker,
                                   &error));
    EXPECT_EQ(error, ScriptErrorCode::SIG_IN_SCRIPT_CODE);
}

TEST_F(CheckerTest, MultisigSignaturesInKeyOrder) {
    const TestKey k1(31), k2(32), k3(33);
    CScript spk;
    spk << OP_2;
    for (const TestKey* k : {&k1, &k2, &k3}) spk.PushBytes(k->pubkey);
    spk << OP_3 << OP_CHECKMULTISIG;
    // Every signature is made over the same digest, because the script code is the whole script
    // whichever key signs.
    const uint256 digest = ComputeSignatureHash(spk, tx, 1, 1, 0, SigVersion::BASE, nullptr);
    const Bytes s1 = k1.SignEcdsa(digest, 1);
    const Bytes s3 = k3.SignEcdsa(digest, 1);
    const MutableTransactionSignatureChecker checker(tx, 1, 0);
    const uint32_t flags =
        SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_ZERO_DUMMY | SCRIPT_VERIFY_STRICT_ENCODING;
    auto run = [&](const Bytes& first, const Bytes& second, ScriptErrorCode& error) {
        CScript script_sig;
        // OP_CHECKMULTISIG pops one element more than it uses, and ZERO_DUMMY requires that
        // element to be empty.
        script_sig << OP_0;
        script_sig.PushBytes(first);
        script_sig.PushBytes(second);
        return VerifyInputScript(script_sig, spk, nullptr, flags, checker, &error);
    };
    ScriptErrorCode error;
    EXPECT_TRUE(run(s1, s3, error)) << ScriptErrorText(error);
    // Keys and signatures are matched in one direction without going back, so the swapped pair
    // runs out of keys. NULL_ON_FAILURE is not set, hence the plain FALSE_RESULT.
    EXPECT_FALSE(run(s3, s1, error));
    EXPECT_EQ(error, ScriptErrorCode::FALSE_RESULT);
}

TEST_F(CheckerTest, LockTime) {
    struct Row {
        uint32_t tx_lock_time;
        int64_t n;
        uint32_t sequence;
        bool satisfied;
    };
    // Values below 500000000 are heights, the rest are times, and the two kinds never compare:
    // 500000000 against 499999999 fails although it is larger. Within one kind the transaction's
    // value must be at least n, so 100 meets 100 but not 101.
    const Row rows[] = {
        {499999999, 500000000, 0, false},  // height against time
        {500000000, 499999999, 0, false},
        {100, 100, 0, true},
        {100, 101, 0, false},
        {100, 0, 0, true},
        {100, 100, 0xFFFFFFFFU, false},  // a final input ignores lock time
        {600000000, 500000000, 0xFFFFFFFEU, true},
    };
    for (const Row& row : rows) {
        tx.nLockTime = row.tx_lock_time;
        tx.vin[0].nSequence = row.sequence;
        const MutableTransactionSignatureChecker checker(tx, 0, 0);
        EXPECT_EQ(checker.LockTimeSatisfied(ScriptNumber(row.n)), row.satisfied)
            << row.tx_lock_time << " vs " << row.n;
    }
}

TEST_F(CheckerTest, Sequence) {
    struct Row {
        int32_t version;
        uint32_t sequence;
        int64_t n;
        bool satisfied;
    };
    // Bit 31 switches the input's relative lock off, bit 22 selects time over height, and the low
    // 16 bits are the value. Both sides must agree in bit 22: 0x00400000 + 32 meets 0x00400000 +
    // 16 because 32 >= 16, but not a plain 10. For 0x00010000 + 10 the mask drops bit 16 and
    // leaves 10 >= 10.
    const Row rows[] = {
        {1, 10, 5, false},
        {2, 10, 5, true},
        {static_cast<int32_t>(0xFFFFFFFFU), 10, 5, true},  // version read unsigned
        {2, 0x80000000U, 0, false},                        // disabled on the input
        {2, 0x00400000U + 32, 0x00400000 + 16, true},
        {2, 0x00400000U + 32, 10, false},  // time against height
        {2, 10, 0x00400000 + 1, false},
        {2, 10, 11, false},
        {2, 0x00010000U + 10, 10, true},  // bits outside the mask ignored
    };
    for (const Row& row : rows) {
        // Version 1 fails with the same numbers that pass under version 2; relative locks start at
        // version 2.
        tx.nVersion = row.version;
        tx.vin[0].nSequence = row.sequence;
        const MutableTransactionSignatureChecker checker(tx, 0, 0);
        EXPECT_EQ(checker.SequenceSatisfied(ScriptNumber(row.n)), row.satisfied)
            << row.version << "/" << row.sequence << "/" << row.n;
    }
}

}  // namespace
