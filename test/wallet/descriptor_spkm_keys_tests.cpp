// The descriptor key manager's private keys and signing: encryption and the
// master-key check, refused writes during encryption, keys that do not
// decrypt, transaction inputs checked by the interpreter, PSBT filling and
// message signing.
#include <coins.h>
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sign.h>
#include <util/bip32.h>
#include <util/log_capture.h>
#include <util/message.h>
#include <wallet/crypter.h>
#include <wallet/descriptor_spkm_fixture.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace dspkmtest;

namespace {

CKey KeyOf(unsigned char byte) {
    unsigned char secret[32] = {};
    secret[31] = byte;
    CKey key;
    key.Set(secret, secret + 32, true);
    return key;
}

std::vector<unsigned char> Encrypted(const SecureBytes& master_key, const CKey& key,
                                     const CPubKey& pubkey) {
    std::vector<unsigned char> secret;
    if (!EncryptKeySecret(master_key, key, pubkey, secret)) throw std::runtime_error("encrypt");
    return secret;
}

CTxDestination HandOut(DescriptorScriptPubKeyMan& manager, OutputType type) {
    CTxDestination dest;
    std::string error;
    if (!manager.GetNewDestination(type, dest, error)) throw std::runtime_error(error);
    return dest;
}

CScript ScriptOf(const CTxDestination& dest) { return DestinationToOutputScript(dest); }

bool InputVerifies(const CMutableTransaction& tx, uint32_t n, const CTxOut& spent) {
    const MutableTransactionSignatureChecker checker(tx, n, spent.nValue);
    return VerifyInputScript(tx.vin[n].scriptSig, spent.scriptPubKey, &tx.vin[n].witness,
                             SIGNING_VERIFY_FLAGS, checker);
}

// After encryption every key is in the encrypted map and its record is the
// encrypted one; the right master key passes, a wrong one does not, also
// for a manager rebuilt from the records.
TEST(DescriptorSpkmKeys, EncryptThenCheckMasterKey) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const ExtPrivateKey master = SeedMasterKey();
    const CPubKey master_pub = master.key.DerivePubKey();
    DescriptorScriptPubKeyMan manager(storage, false);
    ASSERT_TRUE(manager.SetupDescriptorGeneration(master, OutputType::LEGACY));
    const uint256 id = manager.ManagerId();
    const SecureBytes right = MasterKeyOf(0x11), wrong = MasterKeyOf(0x22);

    EXPECT_FALSE(manager.CheckMasterKey(right));
    WalletRecordBatch batch(*db);
    ASSERT_TRUE(manager.EncryptKeys(right, &batch));
    EXPECT_TRUE(manager.HoldsPrivateKeys());
    EXPECT_TRUE(HasKeyRecord(*db, DBKeys::WALLETDESCRIPTORCKEY, id, master_pub));
    EXPECT_FALSE(HasKeyRecord(*db, DBKeys::WALLETDESCRIPTORKEY, id, master_pub));
    EXPECT_FALSE(manager.EncryptKeys(right, &batch));

    storage.Encrypt(right);
    EXPECT_FALSE(manager.CheckMasterKey(wrong));
    EXPECT_TRUE(manager.CheckMasterKey(right));

    TestStorage locked_storage(*db);
    locked_storage.encrypted = locked_storage.locked = true;
    ManagerMap loaded = LoadManagers(*db, locked_storage);
    DescriptorScriptPubKeyMan& rebuilt = *loaded.at(id);
    EXPECT_TRUE(rebuilt.HoldsPrivateKeys());
    EXPECT_FALSE(rebuilt.CheckMasterKey(wrong));
    EXPECT_TRUE(rebuilt.CheckMasterKey(right));

    // Locked, the cache still hands out; only signing needs the key.
    const CTxDestination dest = HandOut(rebuilt, OutputType::LEGACY);
    std::string signature;
    EXPECT_EQ(rebuilt.SignMessageWithKey("text", std::get<PKHash>(dest), signature),
              MessageSignResult::PrivateKeyNotAvailable);
    locked_storage.Encrypt(right);
    EXPECT_EQ(rebuilt.SignMessageWithKey("text", std::get<PKHash>(dest), signature),
              MessageSignResult::Ok);

    // A manager without encrypted keys passes any key.
    DescriptorScriptPubKeyMan empty(storage, false);
    EXPECT_TRUE(empty.CheckMasterKey(wrong));
    EXPECT_TRUE(empty.EncryptKeys(right, nullptr));
}

// Keys in key-id order: the first decrypting and a later one not is a
// corrupt file; the first not decrypting is a wrong passphrase.
TEST(DescriptorSpkmKeys, SomeKeysDecryptButNotAll) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const SecureBytes right = MasterKeyOf(0x11), other = MasterKeyOf(0x33);
    CKey first = KeyOf(1), second = KeyOf(2);
    if (KeyId(second.DerivePubKey()) < KeyId(first.DerivePubKey())) std::swap(first, second);
    const CPubKey first_pub = first.DerivePubKey(), second_pub = second.DerivePubKey();

    struct Case {
        const char* name;
        SecureBytes first_under, second_under;
        bool result;
        std::string thrown;
    };
    const Case cases[] = {
        {"both decrypt", right, right, true, ""},
        {"first only", right, other, false, PARTIAL_DECRYPTION_ERROR},
        {"second only", other, right, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorScriptPubKeyMan manager(storage, false);
        ASSERT_TRUE(manager.LoadEncryptedDescriptorKey(KeyId(first_pub), first_pub,
                                                       Encrypted(c.first_under, first, first_pub)));
        ASSERT_TRUE(manager.LoadEncryptedDescriptorKey(
            KeyId(second_pub), second_pub, Encrypted(c.second_under, second, second_pub)));
        LogCapture log;
        bool result = !c.result;
        EXPECT_EQ(
            testlib::WhatOf<std::runtime_error>([&] { result = manager.CheckMasterKey(right); }),
            c.thrown);
        const std::string logged = log.NewText();
        if (c.thrown.empty()) {
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(logged.find("Some keys decrypt"), std::string::npos);
        } else {
            EXPECT_NE(
                logged.find("The wallet is probably corrupted: Some keys decrypt but not all."),
                std::string::npos);
        }
    }

    // An encrypted key is refused beside plain ones.
    DescriptorScriptPubKeyMan plain(storage, false);
    ASSERT_TRUE(plain.LoadDescriptorKey(KeyId(first_pub), first));
    EXPECT_FALSE(plain.LoadEncryptedDescriptorKey(KeyId(second_pub), second_pub,
                                                  Encrypted(right, second, second_pub)));
}

// For every refused "walletdescriptorckey" (or cache digest) write the
// encryption fails and the manager keeps its plain keys; the aborted
// transaction keeps their records. It succeeds only when every encrypted
// record and the digest were written.
TEST(DescriptorSpkmKeys, EncryptionFailsOnEveryRefusedWrite) {
    const SecureBytes right = MasterKeyOf(0x11);
    const CKey extra[] = {KeyOf(5), KeyOf(6)};
    // The cache's digest, then the three encrypted keys.
    for (int refused = 1; refused <= 5; ++refused) {
        SCOPED_TRACE("refused write " + std::to_string(refused));
        RefusingDatabase db(MemoryWalletDatabase());
        TestStorage storage(db);
        DescriptorScriptPubKeyMan manager(storage, false);
        const ExtPrivateKey master = SeedMasterKey();
        ASSERT_TRUE(manager.SetupDescriptorGeneration(master, OutputType::LEGACY));
        for (const CKey& key : extra) manager.AddDescriptorKey(key, key.DerivePubKey());
        std::vector<CPubKey> pubkeys{master.key.DerivePubKey()};
        for (const CKey& key : extra) pubkeys.push_back(key.DerivePubKey());
        const uint256 id = manager.ManagerId();

        WalletRecordBatch batch(db);
        ASSERT_TRUE(batch.BeginDbTxn());
        db.RefuseWrite(refused);
        const bool ok = manager.EncryptKeys(right, &batch);
        db.RefuseWrite(0);
        ASSERT_TRUE(ok ? batch.CommitDbTxn() : batch.AbortDbTxn());

        EXPECT_EQ(ok, refused == 5);
        EXPECT_EQ(HasCacheDigestRecord(db, id), ok);
        for (const CPubKey& pubkey : pubkeys) {
            EXPECT_EQ(HasKeyRecord(db, DBKeys::WALLETDESCRIPTORKEY, id, pubkey), !ok);
            EXPECT_EQ(HasKeyRecord(db, DBKeys::WALLETDESCRIPTORCKEY, id, pubkey), ok);
        }
        EXPECT_TRUE(manager.HoldsPrivateKeys());
        // Plain keys are still held exactly when the encryption failed.
        EXPECT_EQ(manager.CheckMasterKey(right), ok);
        if (!ok) {
            const CTxDestination dest = HandOut(manager, OutputType::LEGACY);
            std::string signature;
            EXPECT_EQ(manager.SignMessageWithKey("text", std::get<PKHash>(dest), signature),
                      MessageSignResult::Ok);
        }
    }
}

// An encrypted key that decrypts to a secret of another public key is left
// out of the keys used: hardened derivation from it fails instead of
// producing scripts of a wrong key.
TEST(DescriptorSpkmKeys, KeyThatDoesNotVerifyIsNotUsed) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const SecureBytes right = MasterKeyOf(0x11);
    storage.Encrypt(right);
    const ExtPrivateKey master = SeedMasterKey();
    const CPubKey master_pub = master.key.DerivePubKey();
    const std::string xpub = EncodeExtPublicKeyText(master.ToPublic());
    for (const bool wrong_secret : {false, true}) {
        SCOPED_TRACE(wrong_secret ? "wrong secret" : "right secret");
        // A descriptor of its own: an expansion remembers its parent key.
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> desc =
            ParseDescriptorText("wpkh(" + xpub + "/0'/*)", keys, error, false);
        ASSERT_TRUE(desc) << error;
        DescriptorScriptPubKeyMan manager(storage, WalletDescriptor(desc, 1, 0, 0, 0));
        const CKey stored = wrong_secret ? KeyOf(9) : master.key;
        ASSERT_TRUE(manager.LoadEncryptedDescriptorKey(KeyId(master_pub), master_pub,
                                                       Encrypted(right, stored, master_pub)));
        EXPECT_EQ(manager.TopUp(3), !wrong_secret);
        EXPECT_EQ(manager.ListScriptPubKeys().size(), wrong_secret ? 0u : 3u);
    }
}

// Inputs paying the legacy, p2sh-segwit and bech32 managers, each manager
// signing its own: the interpreter accepts all three.
TEST(DescriptorSpkmKeys, SignedInputsPassTheInterpreter) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const ExtPrivateKey master = SeedMasterKey();
    const OutputType types[] = {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32};
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> managers;
    CMutableTransaction tx;
    std::map<COutPoint, Coin> coins;
    std::vector<CTxOut> spent;
    for (size_t i = 0; i < 3; ++i) {
        managers.push_back(std::make_unique<DescriptorScriptPubKeyMan>(storage, false));
        ASSERT_TRUE(managers.back()->SetupDescriptorGeneration(master, types[i]));
        spent.emplace_back(100000 + i, ScriptOf(HandOut(*managers.back(), types[i])));
        uint256 prev;
        prev.data()[0] = static_cast<unsigned char>(i + 1);
        tx.vin.emplace_back(COutPoint(prev, static_cast<uint32_t>(i)));
        coins.emplace(tx.vin.back().prevout, Coin(spent.back(), 100, false, false));
    }
    tx.vout.emplace_back(250000, CScript() << OP_TRUE);

    std::map<int, std::string> errors;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("manager " + std::to_string(i));
        const bool complete = managers[i]->SignTransactionInputs(tx, coins, 1, errors);
        EXPECT_EQ(complete, i == 2);
        EXPECT_EQ(errors.count(static_cast<int>(i)), 0u);
    }
    EXPECT_TRUE(errors.empty());
    for (uint32_t n = 0; n < 3; ++n) {
        SCOPED_TRACE("input " + std::to_string(n));
        EXPECT_TRUE(InputVerifies(tx, n, spent[n]));
    }
    EXPECT_FALSE(tx.vin[0].scriptSig.empty());
    EXPECT_TRUE(tx.vin[0].witness.IsNull());
    EXPECT_FALSE(tx.vin[1].scriptSig.empty());
    EXPECT_FALSE(tx.vin[1].witness.IsNull());
    EXPECT_TRUE(tx.vin[2].scriptSig.empty());
    EXPECT_FALSE(tx.vin[2].witness.IsNull());

    // Locked: the input is left unsigned with its reason.
    CMutableTransaction unsigned_tx = tx;
    for (CTxIn& in : unsigned_tx.vin) {
        in.scriptSig.clear();
        in.witness.stack.clear();
    }
    const SecureBytes master_key = MasterKeyOf(0x11);
    WalletRecordBatch batch(*db);
    ASSERT_TRUE(managers[2]->EncryptKeys(master_key, &batch));
    storage.Encrypt(master_key);
    storage.locked = true;
    errors.clear();
    EXPECT_FALSE(managers[2]->SignTransactionInputs(unsigned_tx, coins, 1, errors));
    EXPECT_EQ(errors.count(2), 1u);
    EXPECT_FALSE(InputVerifies(unsigned_tx, 2, spent[2]));
}

struct PsbtSetup {
    std::unique_ptr<WalletDatabase> db = MemoryWalletDatabase();
    TestStorage storage{*db};
    DescriptorScriptPubKeyMan manager{storage, false};
    CPubKey key0;              // the manager's key at index 0
    CTxOut mine, foreign;      // outputs the two inputs spend
    CTransactionRef key_hash;  // a transaction paying key0's key hash
    PartiallySignedTx psbt;

    PsbtSetup() {
        if (!manager.SetupDescriptorGeneration(SeedMasterKey(), OutputType::BECH32)) {
            throw std::runtime_error("set-up");
        }
        const CTxDestination dest0 = HandOut(manager, OutputType::BECH32);
        const CTxDestination dest1 = HandOut(manager, OutputType::BECH32);
        const auto provider = manager.SigningProviderForScript(ScriptOf(dest0), false);
        key0 = provider->pubkey_map.begin()->second;
        mine = CTxOut(50000, ScriptOf(dest0));
        foreign = CTxOut(60000, ScriptOf(WitnessV0KeyHash(KeyId(KeyOf(7).DerivePubKey()))));
        CMutableTransaction funding;
        funding.vout.emplace_back(70000, ScriptOf(PKHash(KeyId(key0))));
        key_hash = MakeTransactionRef(std::move(funding));

        CMutableTransaction tx;
        uint256 prev;
        prev.data()[0] = 1;
        tx.vin.emplace_back(COutPoint(prev, 0));
        prev.data()[0] = 2;
        tx.vin.emplace_back(COutPoint(prev, 0));
        tx.vin.emplace_back(COutPoint(key_hash->GetHash(), 0));
        tx.vout.emplace_back(1000, ScriptOf(dest1));
        tx.vout.emplace_back(2000, foreign.scriptPubKey);
        psbt = PartiallySignedTx::FromTransaction(tx);
        psbt.inputs[0].witness_utxo = mine;
        psbt.inputs[1].witness_utxo = foreign;
        // A script the manager does not record, found through its key path.
        psbt.inputs[2].non_witness_utxo = key_hash;
        psbt.inputs[2].hd_keypaths[key0] = KeyOrigin();
    }
};

// Signing finalises the manager's inputs and counts only those; without
// signing the same inputs count (the other key's input does not) and
// nothing is signed; origins only with the key-paths flag.
TEST(DescriptorSpkmKeys, FillPsbtSignsAndCounts) {
    struct Case {
        bool sign, bip32derivs;
        int n_signed;
    };
    for (const Case& c :
         {Case{true, true, 2}, Case{true, false, 2}, Case{false, true, 2}, Case{false, false, 2}}) {
        SCOPED_TRACE(std::string(c.sign ? "sign" : "no sign") +
                     (c.bip32derivs ? ", origins" : ", no origins"));
        PsbtSetup s;
        int n_signed = -1;
        EXPECT_EQ(s.manager.FillPsbt(s.psbt, 1, c.sign, c.bip32derivs, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, c.n_signed);
        EXPECT_EQ(s.psbt.inputs[0].HasFinalScripts(), c.sign);
        EXPECT_FALSE(s.psbt.inputs[1].HasFinalScripts());
        EXPECT_EQ(s.psbt.inputs[2].HasFinalScripts(), c.sign);
        EXPECT_EQ(s.psbt.outputs[0].hd_keypaths.size(), c.bip32derivs ? 1u : 0u);
        EXPECT_TRUE(s.psbt.outputs[1].hd_keypaths.empty());
        if (!c.sign) {
            EXPECT_TRUE(s.psbt.inputs[0].partial_sigs.empty());
            EXPECT_EQ(s.psbt.inputs[0].hd_keypaths.count(s.key0), c.bip32derivs ? 1u : 0u);
            if (c.bip32derivs) {
                const KeyOrigin& origin = s.psbt.inputs[0].hd_keypaths.at(s.key0);
                EXPECT_EQ(WriteKeyPath(origin.path), "m/84'/2'/0'/0/0");
            }
            continue;
        }
        CMutableTransaction tx = *s.psbt.tx;
        tx.vin[0].witness = s.psbt.inputs[0].final_script_witness;
        tx.vin[2].scriptSig = s.psbt.inputs[2].final_script_sig;
        EXPECT_TRUE(InputVerifies(tx, 0, s.mine));
        EXPECT_TRUE(InputVerifies(tx, 2, s.key_hash->vout[0]));
    }
}

// Without signing, a locked encrypted manager still counts the inputs it
// could sign once unlocked, its own script's and the one found by its key
// path; a manager of public keys only counts none of its own inputs.
TEST(DescriptorSpkmKeys, FillPsbtWithoutSigningCountsWhatItCouldSign) {
    {
        SCOPED_TRACE("encrypted and locked");
        PsbtSetup s;
        WalletRecordBatch batch(*s.db);
        ASSERT_TRUE(s.manager.EncryptKeys(MasterKeyOf(0x11), &batch));
        s.storage.encrypted = s.storage.locked = true;
        int n_signed = -1;
        EXPECT_EQ(s.manager.FillPsbt(s.psbt, 1, false, true, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 2);
    }
    {
        SCOPED_TRACE("public keys only");
        const auto db = MemoryWalletDatabase();
        TestStorage storage(*db);
        auto watch_only = ManagerOfText(
            storage, "wpkh(" + EncodeExtPublicKeyText(SeedMasterKey().ToPublic()) + "/5/*)");
        ASSERT_TRUE(watch_only->TopUp(2));
        const CTxDestination watched = HandOut(*watch_only, OutputType::BECH32);
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint(uint256S("01"), 0));
        tx.vout.emplace_back(1000, ScriptOf(watched));
        PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
        psbt.inputs[0].witness_utxo = CTxOut(50000, ScriptOf(watched));
        int n_signed = -1;
        EXPECT_EQ(watch_only->FillPsbt(psbt, 1, false, true, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 0);
        // Its data still went in.
        EXPECT_EQ(psbt.inputs[0].hd_keypaths.size(), 1u);
    }
}

TEST(DescriptorSpkmKeys, FillPsbtRefusals) {
    {
        SCOPED_TRACE("sighash of the record differs");
        PsbtSetup s;
        s.psbt.inputs[0].sighash_type = 3;
        int n_signed = -1;
        EXPECT_EQ(s.manager.FillPsbt(s.psbt, 1, true, true, &n_signed),
                  TxErrorCode::SighashMismatch);
        EXPECT_EQ(n_signed, 0);
        EXPECT_FALSE(s.psbt.inputs[2].HasFinalScripts());
        EXPECT_TRUE(s.psbt.outputs[0].hd_keypaths.empty());
        EXPECT_EQ(s.manager.FillPsbt(s.psbt, 1, false, true, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 2);
    }
    {
        SCOPED_TRACE("previous output index beyond its transaction");
        PsbtSetup s;
        s.psbt.tx->vin[2].prevout.n = 1;
        EXPECT_EQ(s.manager.FillPsbt(s.psbt, 1, true, false), TxErrorCode::InputsMissing);
    }
    {
        SCOPED_TRACE("input without its spent output is skipped");
        PsbtSetup s;
        s.psbt.inputs[0].witness_utxo = CTxOut();
        int n_signed = -1;
        EXPECT_EQ(s.manager.FillPsbt(s.psbt, 1, false, false, &n_signed), TxErrorCode::Ok);
        EXPECT_EQ(n_signed, 1);
    }
    {
        SCOPED_TRACE("no unsigned transaction");
        PsbtSetup s;
        PartiallySignedTx empty;
        EXPECT_EQ(s.manager.FillPsbt(empty), TxErrorCode::PsbtMalformed);
    }
}

TEST(DescriptorSpkmKeys, MessageSigning) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const ExtPrivateKey master = SeedMasterKey();
    DescriptorScriptPubKeyMan legacy(storage, false);
    ASSERT_TRUE(legacy.SetupDescriptorGeneration(master, OutputType::LEGACY));
    const PKHash mine = std::get<PKHash>(HandOut(legacy, OutputType::LEGACY));
    auto watch_only =
        ManagerOfText(storage, "pkh(" + EncodeExtPublicKeyText(master.ToPublic()) + "/5/*)");
    ASSERT_TRUE(watch_only->TopUp(2));
    const PKHash watched = std::get<PKHash>(HandOut(*watch_only, OutputType::LEGACY));

    std::string signature;
    ASSERT_EQ(legacy.SignMessageWithKey("a message", mine, signature), MessageSignResult::Ok);
    EXPECT_EQ(VerifyMessageText(DestinationToAddressText(mine), signature, "a message"),
              MessageVerifyResult::Ok);
    EXPECT_EQ(
        legacy.SignMessageWithKey("a message", PKHash(KeyId(KeyOf(3).DerivePubKey())), signature),
        MessageSignResult::PrivateKeyNotAvailable);
    EXPECT_EQ(watch_only->SignMessageWithKey("a message", watched, signature),
              MessageSignResult::PrivateKeyNotAvailable);

    // Result 2 needs a key that is found but cannot sign: an invalid key
    // (the signer's one failure). The load refuses it, and a key of another
    // public key (a file's check hash does not tie the two together), so
    // signing without the key answers 1 and every key found signs.
    const CPubKey single_pub = KeyOf(4).DerivePubKey();
    auto single = ManagerOfText(storage, "pkh(" + BytesToHex(single_pub) + ")");
    ASSERT_TRUE(single->TopUp(1));
    EXPECT_FALSE(single->LoadDescriptorKey(KeyId(single_pub), CKey()));
    EXPECT_FALSE(single->LoadDescriptorKey(KeyId(single_pub), KeyOf(5)));
    signature = "untouched";
    EXPECT_EQ(single->SignMessageWithKey("a message", PKHash(KeyId(single_pub)), signature),
              MessageSignResult::PrivateKeyNotAvailable);
    EXPECT_EQ(signature, "untouched");
    // With the right key the same manager signs.
    ASSERT_TRUE(single->LoadDescriptorKey(KeyId(single_pub), KeyOf(4)));
    EXPECT_EQ(single->SignMessageWithKey("a message", PKHash(KeyId(single_pub)), signature),
              MessageSignResult::Ok);
    EXPECT_EQ(VerifyMessageText(DestinationToAddressText(PKHash(KeyId(single_pub))), signature,
                                "a message"),
              MessageVerifyResult::Ok);
}

// Metadata and solving data of handed-out destinations; stealth addresses
// have neither; the key ids a script involves.
TEST(DescriptorSpkmKeys, MetadataAndSolvingData) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const ExtPrivateKey master = SeedMasterKey();
    DescriptorScriptPubKeyMan manager(storage, false);
    ASSERT_TRUE(manager.SetupDescriptorGeneration(master, OutputType::BECH32));
    const CTxDestination dest = HandOut(manager, OutputType::BECH32);

    const std::unique_ptr<KeyMetadataRecord> meta = manager.MetadataFor(dest);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->version, KeyMetadataRecord::CURRENT_VERSION);
    EXPECT_EQ(meta->create_time, manager.FirstKeyTime());
    EXPECT_TRUE(meta->origin_known);
    EXPECT_EQ(WriteKeyPath(meta->key_origin.path), "m/84'/2'/0'/0/0");
    const uint160 master_id = master.key.DerivePubKey().Hash160Id();
    EXPECT_TRUE(std::equal(master_id.begin(), master_id.begin() + 4, meta->key_origin.fingerprint));
    EXPECT_FALSE(manager.MetadataFor(WitnessV0KeyHash(KeyId(KeyOf(4).DerivePubKey()))));

    const ScriptOrStealth target = ScriptOrStealth::FromDestination(dest);
    const std::unique_ptr<SigningProvider> solving = manager.SolvingProviderFor(target);
    ASSERT_TRUE(solving);
    CKey no_key;
    EXPECT_FALSE(solving->LookupKey(KeyId(std::get<WitnessV0KeyHash>(dest)), no_key));
    SignatureWorkData data;
    EXPECT_TRUE(manager.CanSolve(target, data));
    EXPECT_EQ(CollectKeyIdsOfScript(target, *solving),
              std::vector<KeyId>{KeyId(std::get<WitnessV0KeyHash>(dest))});

    const CPubKey spend = KeyOf(8).DerivePubKey(), scan = KeyOf(9).DerivePubKey();
    const StealthAddress stealth(PublicKey(std::vector<uint8_t>(scan.begin(), scan.end())),
                                 PublicKey(std::vector<uint8_t>(spend.begin(), spend.end())));
    EXPECT_FALSE(manager.SolvingProviderFor(ScriptOrStealth(stealth)));
    EXPECT_FALSE(manager.CanSolve(ScriptOrStealth(stealth), data));
    EXPECT_EQ(CollectKeyIdsOfScript(ScriptOrStealth(stealth), g_empty_signing_provider),
              std::vector<KeyId>{KeyId(spend)});
}

}  // namespace
