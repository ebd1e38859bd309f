// Signing with the legacy store: transaction inputs checked by the
// interpreter, PSBT filling with its result codes and counts, and message
// signing.
#include <coins.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <util/message.h>
#include <wallet/spkm_test_util.h>

#include <functional>
#include <map>
#include <string>

#include "script/sign_test_util.h"

namespace {

using spkmtest::NewKey;
using signtest::InputVerifies;

// Every funded output carries this same value. Segwit v0 signatures commit to the amount spent, so
// signer and checker must be handed the same CTxOut, amount included.
constexpr CAmount AMOUNT = 50000;
constexpr int SIGHASH_ALL = 1;


// One index ties the fixture together: keys[i] owns spent[i], which is output i of the funding
// transaction and is spent by tx input i. The tests lean on this, for instance when they withhold
// keys[2] and expect input 2 not to count. Reordering one of these lists means reordering the
// others.
class LegacySigning : public ::testing::Test {
protected:
    void SetUp() override {
        for (const CKey& key : keys) ASSERT_TRUE(manager.AddKeyPubKey(key, key.DerivePubKey()));
        // The order is key hash, witness key hash nested in a script hash, then bare witness key
        // hash. No redeem script is added by hand for the nested one: the store learns it when the
        // key is added.
        spent = {
            CTxOut(AMOUNT, DestinationToOutputScript(PKHash(keys[0].DerivePubKey()))),
            CTxOut(AMOUNT, DestinationToOutputScript(ScriptHash(DestinationToOutputScript(
                               WitnessV0KeyHash(keys[1].DerivePubKey()))))),
            CTxOut(AMOUNT, DestinationToOutputScript(WitnessV0KeyHash(keys[2].DerivePubKey()))),
        };
        // The funding transaction needs no inputs of its own, as only its outputs and its hash are
        // used. It must be complete before tx is filled, because its hash goes into each outpoint.
        CMutableTransaction funding_tx;
        funding_tx.vout = spent;
        funding = MakeTransactionRef(CTransaction(funding_tx));
        tx = signtest::SpendingTx(0);
        for (uint32_t i = 0; i < spent.size(); ++i) {
            tx.vin.emplace_back(COutPoint(funding->GetHash(), i));
            // Keyed by outpoint, so signing finds the output behind an input through its prevout
            // and not by position.
            coins[tx.vin[i].prevout] = Coin(spent[i], 1, false, false);
        }
    }

    // The key-hash input carries its previous transaction, the witness
    // inputs their outputs.
    PartiallySignedTx Psbt() const {
        PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
        psbt.inputs[0].non_witness_utxo = funding;
        for (size_t i = 1; i < spent.size(); ++i) psbt.inputs[i].witness_utxo = spent[i];
        return psbt;
    }

    spkmtest::CountingDatabase db;
    // Members are constructed in declaration order: the storage takes db and the manager takes the
    // storage, so these three lines must keep their order.
    spkmtest::TestStorage storage{db, FEATURE_COMPRESSED_KEYS};
    LegacyScriptPubKeyMan manager{storage};
    const std::vector<CKey> keys = {NewKey(), NewKey(), NewKey()};
    std::vector<CTxOut> spent;
    CTransactionRef funding;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
};

TEST_F(LegacySigning, InputsOfTheThreeKeyFormsPassTheInterpreter) {
    std::map<int, std::string> errors;
    ASSERT_TRUE(manager.SignTransactionInputs(tx, coins, SIGHASH_ALL, errors));
    EXPECT_TRUE(errors.empty());
    for (size_t i = 0; i < spent.size(); ++i) EXPECT_TRUE(InputVerifies(tx, i, spent[i])) << i;
    for (const CTxOut& out : spent) {
        // A fresh object for each output keeps data gathered for one script from helping to solve
        // the next.
        SignatureWorkData data;
        EXPECT_TRUE(manager.CanSolve(out.scriptPubKey, data));
    }
}

TEST_F(LegacySigning, AnEncryptedStoreSignsOnlyWhileUnlocked) {
    spkmtest::CountingDatabase other_db;
    spkmtest::TestStorage encrypted{other_db, FEATURE_COMPRESSED_KEYS};
    LegacyScriptPubKeyMan m(encrypted);
    for (const CKey& key : keys) ASSERT_TRUE(m.AddKeyPubKey(key, key.DerivePubKey()));
    WalletRecordBatch batch(other_db);
    // Encryption runs while the storage still reports itself as plain; its flags are set by hand
    // afterwards. The bytes given here must equal master_key below, or the keys could not be
    // decrypted once unlocked.
    ASSERT_TRUE(m.EncryptKeys(SecureBytes(32, 8), &batch));
    encrypted.encrypted = true;
    encrypted.master_key = SecureBytes(32, 8);
    encrypted.locked = true;
    std::map<int, std::string> errors;
    CMutableTransaction locked_tx = tx;
    EXPECT_FALSE(m.SignTransactionInputs(locked_tx, coins, SIGHASH_ALL, errors));
    // One error for each input: the locked store still knows the keys but cannot produce their
    // secrets.
    EXPECT_EQ(errors.size(), 3u);
    std::string signature;
    EXPECT_EQ(m.SignMessageWithKey("hello", PKHash(keys[0].DerivePubKey()), signature),
              MessageSignResult::PrivateKeyNotAvailable);
    encrypted.locked = false;
    errors.clear();
    // The transaction that failed above is used again, which also shows that a failed attempt
    // leaves it signable.
    ASSERT_TRUE(m.SignTransactionInputs(locked_tx, coins, SIGHASH_ALL, errors));
    for (size_t i = 0; i < spent.size(); ++i) EXPECT_TRUE(InputVerifies(locked_tx, i, spent[i]));
}

TEST_F(LegacySigning, FillingAPsbt) {
    // Signing finishes every input and counts it.
    {
        PartiallySignedTx psbt = Psbt();
        // Starting at -1, a value no count can have, exposes a call that never writes the result.
        int n_signed = -1;
        EXPECT_EQ(manager.FillPsbt(psbt, SIGHASH_ALL, true, false, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 3);
        for (const auto& input : psbt.inputs) EXPECT_TRUE(input.HasFinalScripts());
        EXPECT_EQ(CountUnfinishedPsbtInputs(psbt), 0u);
    }
    // Without signing every processed input counts; key origins only on
    // request.
    {
        PartiallySignedTx psbt = Psbt();
        int n_signed = -1;
        EXPECT_EQ(manager.FillPsbt(psbt, SIGHASH_ALL, false, true, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 3);
        for (const auto& input : psbt.inputs) {
            EXPECT_FALSE(input.HasFinalScripts());
            EXPECT_FALSE(input.hd_keypaths.empty());
        }
        PartiallySignedTx bare = Psbt();
        // The count pointer is optional and left out here.
        EXPECT_EQ(manager.FillPsbt(bare, SIGHASH_ALL, false, false), TxErrorCode::Ok);
        for (const auto& input : bare.inputs) EXPECT_TRUE(input.hd_keypaths.empty());
    }
    // A stored sighash type other than the requested one stops signing at
    // that input (code 8); without signing it is no obstacle.
    {
        PartiallySignedTx psbt = Psbt();
        // The value only has to differ from SIGHASH_ALL, which is 1. Input 0 is signed first,
        // input 1 stops the run and input 2 is never reached, so the count is 1 and is reported
        // despite the error.
        psbt.inputs[1].sighash_type = 3;
        int n_signed = -1;
        EXPECT_EQ(manager.FillPsbt(psbt, SIGHASH_ALL, true, false, &n_signed),
                  TxErrorCode::SighashMismatch);
        EXPECT_EQ(n_signed, 1);
        EXPECT_FALSE(psbt.inputs[2].HasFinalScripts());
        PartiallySignedTx unsigned_psbt = Psbt();
        unsigned_psbt.inputs[1].sighash_type = 3;
        EXPECT_EQ(manager.FillPsbt(unsigned_psbt, SIGHASH_ALL, false), TxErrorCode::Ok);
    }
    // An input without any UTXO is skipped. A previous transaction without
    // the spent output: code 1.
    {
        PartiallySignedTx psbt = Psbt();
        // Inputs 1 and 2 still get signed, giving 2, and the skipped input does not turn the
        // result into an error.
        psbt.inputs[0].non_witness_utxo = nullptr;
        int n_signed = -1;
        EXPECT_EQ(manager.FillPsbt(psbt, SIGHASH_ALL, true, false, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 2);
        EXPECT_FALSE(psbt.inputs[0].HasFinalScripts());
        PartiallySignedTx missing = Psbt();
        // The funding transaction has outputs 0 to 2, so 3 is the first index past the end. The
        // prevout hash still matches, which leaves the index as the only thing wrong.
        missing.tx->vin[0].prevout.n = 3;
        EXPECT_EQ(manager.FillPsbt(missing, SIGHASH_ALL, true), TxErrorCode::InputsMissing);
    }
    // Fewer input records than inputs: the bounds check.
    {
        PartiallySignedTx psbt = Psbt();
        // Two records now face three transaction inputs, so reaching the third must throw instead
        // of reading past the vector.
        psbt.inputs.pop_back();
        EXPECT_THROW(manager.FillPsbt(psbt, SIGHASH_ALL, true), std::out_of_range);
    }
}

// Without signing, the count is of the inputs the store could sign: those
// whose key it holds, also encrypted and locked; not an input whose key it
// only watches, nor someone else's.
TEST_F(LegacySigning, WithoutSigningOnlyInputsItCouldSignCount) {
    struct Case {
        const char* name;
        // Takes the storage as well, since the encrypted case has to set its flags. A failing
        // ASSERT inside a lambda returns from that lambda only, so the rest of the case still
        // runs.
        std::function<void(LegacyScriptPubKeyMan&, spkmtest::TestStorage&)> fill;
        int n_signed;
    };
    const std::vector<Case> cases = {
        {"all three keys",
         [&](LegacyScriptPubKeyMan& m, spkmtest::TestStorage&) {
             for (const CKey& key : keys) ASSERT_TRUE(m.AddKeyPubKey(key, key.DerivePubKey()));
         },
         3},
        {"all three keys, encrypted and locked",
         [&](LegacyScriptPubKeyMan& m, spkmtest::TestStorage& s) {
             for (const CKey& key : keys) ASSERT_TRUE(m.AddKeyPubKey(key, key.DerivePubKey()));
             WalletRecordBatch batch(s.Database());
             ASSERT_TRUE(m.EncryptKeys(SecureBytes(32, 8), &batch));
             s.encrypted = true;
             s.master_key = SecureBytes(32, 8);
             s.locked = true;
         },
         3},
        {"the first key; the third only watched",
         [&](LegacyScriptPubKeyMan& m, spkmtest::TestStorage&) {
             ASSERT_TRUE(m.AddKeyPubKey(keys[0], keys[0].DerivePubKey()));
             // Watching the raw public key script makes the public key known but brings no secret,
             // so input 2 stays uncounted and only input 0 is left.
             ASSERT_TRUE(m.AddWatchOnlyScript(PubKeyOutputScript(keys[2].DerivePubKey())));
         },
         1},
        {"the second key, loaded (its nested script learnt with it)",
         [&](LegacyScriptPubKeyMan& m, spkmtest::TestStorage&) {
             // Input 1 needs both the key and the nested script; a count of 1 shows that loading
             // the key alone supplies both.
             ASSERT_TRUE(m.LoadKey(keys[1], keys[1].DerivePubKey()));
         },
         1},
        {"other keys only",
         [&](LegacyScriptPubKeyMan& m, spkmtest::TestStorage&) {
             const CKey other = NewKey();
             ASSERT_TRUE(m.AddKeyPubKey(other, other.DerivePubKey()));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own database, storage and manager, so neither keys nor the locked
        // state carry over to the next.
        spkmtest::CountingDatabase case_db;
        spkmtest::TestStorage case_storage{case_db, FEATURE_COMPRESSED_KEYS};
        LegacyScriptPubKeyMan m(case_storage);
        c.fill(m, case_storage);
        PartiallySignedTx psbt = Psbt();
        int n_signed = -1;
        EXPECT_EQ(m.FillPsbt(psbt, SIGHASH_ALL, false, true, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, c.n_signed);
        for (const auto& input : psbt.inputs) EXPECT_FALSE(input.HasFinalScripts());
    }
}

TEST_F(LegacySigning, MessageSigning) {
    std::string signature;
    ASSERT_EQ(manager.SignMessageWithKey("hello", PKHash(keys[0].DerivePubKey()), signature),
              MessageSignResult::Ok);
    // Verification recovers the public key from the signature and compares its hash with the one
    // in the address, so it needs nothing from the store.
    EXPECT_EQ(VerifyMessageText(DestinationToAddressText(PKHash(keys[0].DerivePubKey())), signature,
                                "hello"),
              MessageVerifyResult::Ok);
    // A key the store has never seen gives the same result code as a held key whose store is
    // locked.
    EXPECT_EQ(manager.SignMessageWithKey("hello", PKHash(NewKey().DerivePubKey()), signature),
              MessageSignResult::PrivateKeyNotAvailable);
}

}  // namespace
