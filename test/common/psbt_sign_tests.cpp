// PSBT roles that sign: the published creator, updater, signer, combiner,
// finalizer and extractor steps, a 2-of-3 witness multisig passed as Base64
// between two signers, and the signing edge cases (final inputs, wrong or
// missing UTXOs, dummy signatures, output updates, extraction).
#include <base58.h>
#include <psbt.h>
#include <script/interpreter.h>
#include <script/sigchecker.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <util/strencodings.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "psbt_test_util.h"

namespace {

using namespace psbttest;

constexpr int SIGHASH_ALL = 1;
// The top bit of a BIP 32 child index, so 0' is 0x80000000 and 3' is 0x80000003.
constexpr uint32_t HARDENED = 0x80000000;

// Transaction ids are displayed with their bytes reversed, so the text cannot be copied into the
// hash as plain bytes.
uint256 TxidFromDisplay(const char* hex) {
    uint256 id;
    id.AssignHex(hex);
    return id;
}

CTransactionRef TxFromHex(const std::string& hex) {
    CDataStream s(Hex(hex), SERIALIZE_TYPE_NETWORK, 70017);
    CTransactionRef tx;
    s >> tx;
    // Leftover bytes would mean that the text holds more than one transaction. The ASSERT macros
    // need a function returning void, so helpers that return a value use EXPECT and carry on after
    // a failure.
    EXPECT_TRUE(s.empty());
    return tx;
}

// Uses the same stream type and version as TxFromHex, so the bytes can be compared with published
// hex.
Bytes WriteTx(const CMutableTransaction& tx) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << tx;
    return Bytes(s.begin(), s.end());
}

// The published keys: the master key of the vectors and its children
// m/0'/0'/i'.
struct Bip174Keys {
    ExtPrivateKey master;
    // The fingerprint is the first four bytes of the hash of the master public key. For i = 2 the
    // path is 0x80000000, 0x80000000, 0x80000002.
    KeyOrigin OriginOf(uint32_t i) const {
        KeyOrigin origin;
        const uint160 id = master.key.DerivePubKey().Hash160Id();
        std::memcpy(origin.fingerprint, id.data(), 4);
        origin.path = {HARDENED, HARDENED, HARDENED | i};
        return origin;
    }
    // Walks the path that OriginOf records, so a key and its stated origin cannot drift apart. The
    // steps are hardened and need the private key, which is why the walk starts from the private
    // master. k is a copy and serves as both parent and result of each step.
    CKey Child(uint32_t i) const {
        ExtPrivateKey k = master;
        for (uint32_t step : OriginOf(i).path) EXPECT_TRUE(k.DeriveChild(k, step));
        return k.key;
    }

    Bip174Keys() {
        std::vector<unsigned char> payload;
        EXPECT_TRUE(DecodeBase58CheckText(
            "tprv8ZgxMBicQKsPd9TeAdPADNnSyH9SSUUbTVeFszDE23Ki6TBB5nCefAdHkK8Fm3qMQR6sHwA56zqRmKmx"
            "nHk37JkiFzvncDqoKmPWubu7hDF",
            payload, 78));
        EXPECT_EQ(payload.size(), 78u);
        // The 78-byte payload is four version bytes followed by the 74 bytes that are decoded
        // here.
        master.Decode74(payload.data() + 4);
        EXPECT_TRUE(master.key.IsValid());
    }
};

// The secret of a WIF text of the vectors: version byte, 32 bytes, 0x01.
CKey KeyFromWif(const std::string& wif) {
    std::vector<unsigned char> payload;
    EXPECT_TRUE(DecodeBase58CheckText(wif, payload, 34));
    EXPECT_EQ(payload.size(), 34u);
    CKey key;
    // Skips the version byte and takes 32 bytes. The trailing 0x01 marks a compressed key, hence
    // the fixed true.
    key.Set(std::span<const unsigned char>(payload.data() + 1, 32), true);
    return key;
}

// Holds secrets and public keys but no scripts and no origins. A signer using it depends on the
// scripts that the updater has put into the PSBT.
FlatSigningProvider KeysProvider(const std::vector<CKey>& keys) {
    FlatSigningProvider provider;
    for (const CKey& key : keys) {
        provider.key_map[KeyId(key.DerivePubKey())] = key;
        provider.pubkey_map[KeyId(key.DerivePubKey())] = key.DerivePubKey();
    }
    return provider;
}

// Signs a copy, so both signers can start from the same updated PSBT. The result of each call is
// dropped because one signer alone cannot complete these inputs.
PartiallySignedTx SignAll(const PartiallySignedTx& in, const SigningProvider& provider) {
    PartiallySignedTx out = in;
    for (size_t i = 0; i < out.inputs.size(); ++i) {
        SignOnePsbtInput(provider, out, i, SIGHASH_ALL);
    }
    return out;
}

TEST(PsbtRolesTest, PublishedStepsThroughTheOperations) {
    const std::vector<Vector> steps = VectorsOf("roles", "");
    // The steps are used by index up to 10, so a wrong count must stop the test here. 0 is the
    // creator, 1 and 2 the updater, 3 and 4 the signers, 5 the combiner, 6 the finalizer, 7 the
    // extracted transaction, and 8 to 10 the merge of unknown records.
    ASSERT_EQ(steps.size(), 11u);
    const Bip174Keys keys;

    // Creator.
    CMutableTransaction tx;
    tx.nVersion = 2;
    tx.vin.emplace_back(COutPoint(
        TxidFromDisplay("75ddabb27b8845f5247975c8a5ba7c6f336c4570708ebe230caf6db5217ae858"), 0));
    tx.vin.emplace_back(COutPoint(
        TxidFromDisplay("1dea7cd05979072a3578cab271c02244ea8a090bbb46aa680a65ecd027048d83"), 1));
    tx.vout.emplace_back(149990000,
                         CScript::FromBytes(Hex("0014d85c2b71d0060b09c9886aeb815e50991dda124d")));
    tx.vout.emplace_back(100000000,
                         CScript::FromBytes(Hex("001400aea9a2e5f0f876a588df5546e8742d1d87008f")));
    // The records start out empty, one for each input and output, so psbt.inputs[i] belongs to
    // tx.vin[i].
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    EXPECT_EQ(ToBase64(Write(psbt)), steps[0].base64);

    // Updater: the previous transactions, the scripts and the key origins,
    // through a provider that hides secrets.
    FlatSigningProvider solving;
    // The first and third scripts are multisigs. The second is a version 0 witness program, 00 and
    // a push of 32 bytes, so its input is resolved in two steps, from redeem script to witness
    // script. Each script is stored under its own id so that both steps find theirs.
    for (const char* script :
         {"5221029583bf39ae0a609747ad199addd634fa6108559d6c5cd39b4c2183f1ab96e07f2102dab61ff49a14db"
          "6a7d02b0cd1fbb78fc4b18312b5b4e54dae4dba2fbfef536d752ae",
          "00208c2353173743b595dfb4a07b72ba8e42e3797da74e87fe7d9d7497e3b2028903",
          "522103089dc10c7ac6db54f91329af617333db388cead0c231f723379d1b99030b02dc21023add904f3d6d"
          "cf59ddb906b0dee23529b7ffb9ed50e5e86151926860221f0e7352ae"}) {
        const CScript s = CScript::FromBytes(Hex(script));
        solving.script_map[ScriptId(s)] = s;
    }
    const char* pubkeys[] = {
        "029583bf39ae0a609747ad199addd634fa6108559d6c5cd39b4c2183f1ab96e07f",
        "02dab61ff49a14db6a7d02b0cd1fbb78fc4b18312b5b4e54dae4dba2fbfef536d7",
        "03089dc10c7ac6db54f91329af617333db388cead0c231f723379d1b99030b02dc",
        "023add904f3d6dcf59ddb906b0dee23529b7ffb9ed50e5e86151926860221f0e73",
        "03a9a4c37f5996d3aa25dbac6b570af0650394492942460b354753ed9eeca58771",
        "027f6399757d2eff55a136ad02c684b1838b6556e5f1b6b34282a94b6b50051096",
    };
    // The position in the list is the last path index, and the assertion ties each published key
    // to its derived child. Keys 0 to 3 occur in the two multisigs; 4 and 5 are there for the
    // output records.
    for (uint32_t i = 0; i < 6; ++i) {
        const CPubKey pubkey(Hex(pubkeys[i]));
        ASSERT_EQ(keys.Child(i).DerivePubKey(), pubkey) << i;
        solving.pubkey_map[KeyId(pubkey)] = pubkey;
        solving.origin_map[KeyId(pubkey)] = {pubkey, keys.OriginOf(i)};
    }
    // The published previous transactions: the first is spent by input 1
    // (a witness output), the second by input 0.
    const std::vector<Vector> previous = VectorsOf("previous tx", "");
    ASSERT_EQ(previous.size(), 2u);
    const CTransactionRef prev1 = TxFromHex(previous[0].hex);
    const CTransactionRef prev0 = TxFromHex(previous[1].hex);
    ASSERT_EQ(prev0->GetHash(), tx.vin[0].prevout.hash);
    ASSERT_EQ(prev1->GetHash(), tx.vin[1].prevout.hash);
    // Input 0 gets its whole previous transaction and input 1 just the output it spends, at index
    // 1 as in its outpoint.
    psbt.inputs[0].non_witness_utxo = prev0;
    psbt.inputs[1].witness_utxo = prev1->vout[1];
    const Vector& updated = steps[1];
    // The first flag hides the secrets; the second leaves the key origins visible, which the
    // updater needs for the key paths.
    const HidingSigningProvider public_only(&solving, true, false);
    for (size_t i = 0; i < 2; ++i) {
        // False is the expected result, since nothing can be signed without secrets. The call is
        // made for its side effect of filling in the scripts and key paths. There are two inputs
        // and two outputs, so one loop serves both.
        EXPECT_FALSE(SignOnePsbtInput(public_only, psbt, i, SIGHASH_ALL));
        UpdatePsbtOutputRecord(public_only, psbt, i);
    }
    EXPECT_EQ(ToBase64(Write(psbt)), updated.base64);

    // Set only after the comparison above, because the published steps show the PSBT first without
    // and then with the signature hash type.
    for (PsbtInputRecord& in : psbt.inputs) in.sighash_type = SIGHASH_ALL;
    EXPECT_EQ(ToBase64(Write(psbt)), steps[2].base64);

    // The published WIF keys are the derived children.
    EXPECT_EQ(KeyFromWif("cP53pDbR5WtAD8dYAW9hhTjuvvTVaEiQBdrz9XPrgLBeRFiyCbQr"), keys.Child(0));
    EXPECT_EQ(KeyFromWif("cR6SXDoyfQrcp4piaiHE97Rsgta9mNhGTen9XeonVgwsh4iSgw6d"), keys.Child(2));
    EXPECT_EQ(KeyFromWif("cT7J9YpCwY3AVRFSjN6ukeEeWY6mhpbJPxRaDaP5QTdygQRxP9Au"), keys.Child(1));
    EXPECT_EQ(KeyFromWif("cNBc3SWUip9PPm1GjRoLEJT6T41iNzCYtD7qro84FMnM5zEqeJsE"), keys.Child(3));

    // Signer 1: RFC 6979 signatures, both with a short R, equal the
    // published bytes.
    const PartiallySignedTx signed1 = SignAll(psbt, KeysProvider({keys.Child(0), keys.Child(2)}));
    EXPECT_EQ(ToBase64(Write(signed1)), steps[3].base64);

    // Signer 2: our signer grinds for a short R, so a published signature
    // with a 33-byte R differs; every other one is equal.
    const PartiallySignedTx signed2 = SignAll(psbt, KeysProvider({keys.Child(1), keys.Child(3)}));
    const PartiallySignedTx published2 = Decode(Hex(steps[4].hex));
    // Both counts are checked after the loop, so a run in which one of the branches was never
    // taken fails.
    int equal = 0, regrinded = 0;
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(signed2.inputs[i].partial_sigs.size(), 1u);
        const auto& ours = signed2.inputs[i].partial_sigs.begin()->second;
        const auto& theirs = published2.inputs[i].partial_sigs.begin()->second;
        EXPECT_EQ(ours.first, theirs.first);
        // In a DER signature byte 0 is 30, byte 1 the total length, byte 2 the tag 02 and byte 3
        // the length of R. 0x20 means 32 bytes; a 33-byte R carries a leading zero because its top
        // bit is set.
        if (theirs.second[3] == 0x20) {
            EXPECT_EQ(ours.second, theirs.second);
            ++equal;
        } else {
            EXPECT_NE(ours.second, theirs.second);
            // Our signer tried further nonces until R fitted into 32 bytes, so the signature
            // differs although the key and the message are the same.
            EXPECT_EQ(ours.second[3], 0x20);
            ++regrinded;
        }
    }
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(regrinded, 1);

    // Combiner, finalizer and extractor on the published PSBTs.
    PartiallySignedTx combined;
    // Merges the published second signer and not signed2, whose one differing signature would
    // change every later step.
    ASSERT_EQ(MergePsbtList(combined, {Decode(Hex(steps[3].hex)), published2}),
              TransactionErrorCode::Ok);
    EXPECT_EQ(ToBase64(Write(combined)), steps[5].base64);
    // Replaces the partial signatures by final scripts in place. Extraction below runs on the
    // already finished PSBT.
    EXPECT_TRUE(CompletePsbtInputs(combined));
    EXPECT_EQ(ToBase64(Write(combined)), steps[6].base64);
    CMutableTransaction extracted;
    ASSERT_TRUE(CompletePsbtAndExtractTx(combined, extracted));
    EXPECT_EQ(testlib::ToHex(WriteTx(extracted)), steps[7].hex);

    // And on our own signatures: the extracted inputs verify.
    PartiallySignedTx ours;
    ASSERT_EQ(MergePsbtList(ours, {signed1, signed2}), TransactionErrorCode::Ok);
    // Having enough signatures does not make an input finished; it counts as such only once its
    // final scripts are built. Extraction does that itself and changes the PSBT passed in, so the
    // count falls from 2 to 0.
    EXPECT_EQ(CountUnfinishedPsbtInputs(ours), 2u);
    CMutableTransaction ours_tx;
    ASSERT_TRUE(CompletePsbtAndExtractTx(ours, ours_tx));
    EXPECT_EQ(CountUnfinishedPsbtInputs(ours), 0u);
    for (uint32_t i = 0; i < 2; ++i) {
        CTxOut spent;
        // Input 0 finds its output through the full transaction and input 1 through the stored
        // output, and both must still be there after finalising.
        ASSERT_TRUE(ours.GetInputUtxo(i, spent));
        // A version 0 witness signature commits to the amount spent, so a wrong value here would
        // make input 1 fail.
        const MutableTransactionSignatureChecker checker(ours_tx, i, spent.nValue);
        EXPECT_TRUE(VerifyInputScript(ours_tx.vin[i].scriptSig, spent.scriptPubKey,
                                      &ours_tx.vin[i].witness, SIGNING_VERIFY_FLAGS, checker))
            << i;
    }

    // Combining unknown records orders them by key.
    PartiallySignedTx unknowns;
    ASSERT_EQ(MergePsbtList(unknowns, {Decode(Hex(steps[8].hex)), Decode(Hex(steps[9].hex))}),
              TransactionErrorCode::Ok);
    EXPECT_EQ(ToBase64(Write(unknowns)), steps[10].base64);
}

// ---------------------------------------------------------------------------

struct MultisigSetup {
    // Members are initialised in the order they are declared: secrets, public keys, witness
    // script, output script. Each line uses the ones before it, so they must not be reordered.
    CKey k1 = KeyFromByte(0x31), k2 = KeyFromByte(0x32), k3 = KeyFromByte(0x33);
    CPubKey p1 = k1.DerivePubKey(), p2 = k2.DerivePubKey(), p3 = k3.DerivePubKey();
    CScript witness_script = MultisigOutputScript(2, {p1, p2, p3});
    CScript output_script = DestinationToOutputScript(WitnessV0ScriptHash(witness_script));
    FlatSigningProvider solving;
    CTransactionRef funding;

    MultisigSetup() {
        // The provider gets the script and the key origins but no secrets, so by itself it can
        // update a PSBT but not sign it.
        solving.script_map[ScriptId(witness_script)] = witness_script;
        // Grows by one for each key, giving p1, p2 and p3 the paths 0', 1' and 2'.
        uint32_t i = 0;
        for (const CPubKey& p : {p1, p2, p3})
            solving.origin_map[KeyId(p)] = {p, Origin(0xabcdef01, {HARDENED | i++})};
        CMutableTransaction f;
        f.vin.emplace_back(COutPoint(TxidFromDisplay("11"), 0));
        // Puts the multisig output at index 1, so code that ignored the outpoint index would pick
        // up the wrong script and amount.
        f.vout.emplace_back(700000, CScript() << OP_TRUE);
        f.vout.emplace_back(5000000, output_script);
        funding = MakeTransactionRef(std::move(f));
    }

    // Spends the 5000000 of output 1 and pays 4990000, leaving 10000 as the fee. No UTXO is
    // attached; a test that signs has to add it first.
    PartiallySignedTx Created() const {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint(funding->GetHash(), 1));
        tx.vout.emplace_back(4990000, DestinationToOutputScript(WitnessV0KeyHash(p1)));
        return PartiallySignedTx::FromTransaction(tx);
    }
};

// Plays a signer who receives nothing but the text and holds one key: decode, sign, encode.
std::string SignBase64(const std::string& text, const CKey& key) {
    PartiallySignedTx psbt;
    std::string error;
    EXPECT_TRUE(DecodePsbtBase64(psbt, text, error)) << error;
    // False although a signature was added, because the script asks for two.
    EXPECT_FALSE(SignOnePsbtInput(KeysProvider({key}), psbt, 0, SIGHASH_ALL));
    return ToBase64(Write(psbt));
}

TEST(PsbtRolesTest, TwoOfThreeWitnessMultisigBetweenTwoSigners) {
    const MultisigSetup m;
    PartiallySignedTx psbt = m.Created();
    psbt.inputs[0].witness_utxo = m.funding->vout[1];

    // Updater: the witness script and the three key paths.
    SignatureWorkData missing;
    const HidingSigningProvider public_only(&m.solving, true, false);
    EXPECT_FALSE(SignOnePsbtInput(public_only, psbt, 0, SIGHASH_ALL, &missing));
    EXPECT_EQ(psbt.inputs[0].witness_script, m.witness_script);
    EXPECT_EQ(psbt.inputs[0].hd_keypaths.size(), 3u);
    EXPECT_TRUE(psbt.inputs[0].partial_sigs.empty());
    EXPECT_EQ(missing.unsigned_keys.size(), 3u);
    const std::string updated = ToBase64(Write(psbt));

    // Each signer gets the text, adds one signature and hands a text back.
    const std::string from_a = SignBase64(updated, m.k1);
    const std::string from_b = SignBase64(updated, m.k3);
    PartiallySignedTx a, b;
    std::string error;
    ASSERT_TRUE(DecodePsbtBase64(a, from_a, error));
    ASSERT_TRUE(DecodePsbtBase64(b, from_b, error));
    // Partial signatures are filed under the hash of the public key; the entry holds the key and
    // the signature.
    EXPECT_EQ(a.inputs[0].partial_sigs.count(m.p1.Hash160Id()), 1u);
    EXPECT_EQ(b.inputs[0].partial_sigs.count(m.p3.Hash160Id()), 1u);

    // One signature is not enough to finalise; the record stays partial.
    PartiallySignedTx only_a = a;
    EXPECT_FALSE(CompletePsbtInputs(only_a));
    EXPECT_EQ(Write(only_a), Write(a));
    CMutableTransaction untouched;
    // A marker value: a failed extraction must leave the caller's transaction alone, not hand back
    // a half-built one.
    untouched.nLockTime = 77;
    EXPECT_FALSE(CompletePsbtAndExtractTx(only_a, untouched));
    EXPECT_EQ(untouched.nLockTime, 77u);
    EXPECT_TRUE(untouched.vin.empty());

    PartiallySignedTx combined;
    ASSERT_EQ(MergePsbtList(combined, {a, b}), TransactionErrorCode::Ok);
    EXPECT_EQ(combined.inputs[0].partial_sigs.size(), 2u);
    CMutableTransaction final_tx;
    ASSERT_TRUE(CompletePsbtAndExtractTx(combined, final_tx));
    // Once the final witness exists, the data that served to build it is dropped. That is why the
    // signatures are compared below with a and b, not with the merged PSBT.
    EXPECT_TRUE(combined.inputs[0].partial_sigs.empty());
    EXPECT_TRUE(combined.inputs[0].witness_script.empty());
    EXPECT_TRUE(combined.inputs[0].hd_keypaths.empty());

    const std::vector<Bytes>& stack = final_tx.vin[0].witness.stack;
    // An empty item for the extra element that OP_CHECKMULTISIG pops, two signatures in the order
    // of their keys in the script, and the witness script last.
    ASSERT_EQ(stack.size(), 4u);
    EXPECT_TRUE(stack[0].empty());
    EXPECT_EQ(stack[1], a.inputs[0].partial_sigs.at(m.p1.Hash160Id()).second);
    EXPECT_EQ(stack[2], b.inputs[0].partial_sigs.at(m.p3.Hash160Id()).second);
    EXPECT_EQ(stack[3], Bytes(m.witness_script.begin(), m.witness_script.end()));
    // A native witness output leaves the script of the input empty; the whole proof is in the
    // witness.
    EXPECT_TRUE(final_tx.vin[0].scriptSig.empty());
    const MutableTransactionSignatureChecker checker(final_tx, 0, m.funding->vout[1].nValue);
    EXPECT_TRUE(VerifyInputScript(final_tx.vin[0].scriptSig, m.output_script,
                                  &final_tx.vin[0].witness, SIGNING_VERIFY_FLAGS, checker));
}

TEST(PsbtSigningTest, DummySignaturesOfTheFinalSize) {
    const MultisigSetup m;
    PartiallySignedTx psbt = m.Created();
    psbt.inputs[0].witness_utxo = m.funding->vout[1];
    psbt.inputs[0].witness_script = m.witness_script;
    // The public keys come from the witness script; no secret is needed.
    EXPECT_TRUE(SignOnePsbtInput(g_empty_signing_provider, psbt, 0, SIGHASH_ALL, nullptr, true));
    const std::vector<Bytes>& stack = psbt.inputs[0].final_script_witness.stack;
    ASSERT_EQ(stack.size(), 4u);
    // Six bytes of DER framing, 32 bytes each for R and S and one signature hash byte make 71.
    // Dummies of this size let a caller measure the signed transaction before signing.
    EXPECT_EQ(stack[1].size(), 71u);
    EXPECT_EQ(stack[2].size(), 71u);
}

TEST(PsbtSigningTest, FailedAttemptsLeaveTheRecord) {
    const MultisigSetup m;
    const CScript key_hash = DestinationToOutputScript(PKHash(m.p1));
    CMutableTransaction prev;
    prev.vout.emplace_back(1000, key_hash);
    const CTransactionRef prev_ref = MakeTransactionRef(prev);
    // Has the same output but another lock time, which is enough to give it another id.
    CMutableTransaction wrong_prev = prev;
    wrong_prev.nLockTime = 1;
    // Holds the right key, so a refusal in the cases below comes from the UTXO data and not from a
    // missing secret.
    const FlatSigningProvider signer = KeysProvider({m.k1});

    struct Case {
        const char* name;
        std::function<void(PsbtInputRecord&)> setup;
        uint32_t prevout_n;
        bool uses_other_id;
    };
    const Case cases[] = {
        {"no UTXO", [](PsbtInputRecord&) {}, 0, false},
        // The amount of a witness UTXO is not committed to by a legacy
        // signature, so a key-hash output must come with its transaction.
        {"witness UTXO of a key-hash output",
         [&](PsbtInputRecord& in) { in.witness_utxo = prev.vout[0]; }, 0, false},
        {"UTXO transaction of another id",
         [&](PsbtInputRecord& in) { in.non_witness_utxo = MakeTransactionRef(wrong_prev); }, 0,
         false},
        {"outpoint index beyond the UTXO's outputs",
         [&](PsbtInputRecord& in) { in.non_witness_utxo = prev_ref; }, 1, false},
    };
    for (const Case& c : cases) {
        CMutableTransaction tx;
        // The outpoint names prev in each case. Only the index varies, and index 1 is past the
        // single output of prev.
        tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), c.prevout_n));
        tx.vout.emplace_back(900, key_hash);
        PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
        c.setup(psbt.inputs[0]);
        // An unrelated record that must survive as well. The whole PSBT is compared as bytes, so a
        // script or key path left behind by the failed attempt would show.
        psbt.inputs[0].unknown[Hex("f0")] = Hex("01");
        const Bytes before = Write(psbt);
        EXPECT_FALSE(SignOnePsbtInput(signer, psbt, 0, SIGHASH_ALL)) << c.name;
        EXPECT_EQ(Write(psbt), before) << c.name;
    }

    // The mismatched transaction still names the spent output.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(prev_ref->GetHash(), 0));
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    psbt.inputs[0].non_witness_utxo = MakeTransactionRef(wrong_prev);
    CTxOut utxo;
    EXPECT_TRUE(psbt.GetInputUtxo(0, utxo));
    EXPECT_EQ(utxo, prev.vout[0]);

    // With the right transaction the same input signs and is complete.
    psbt.inputs[0].non_witness_utxo = prev_ref;
    // A key hash needs one signature, so a single call goes from no signature to a final script.
    EXPECT_TRUE(SignOnePsbtInput(signer, psbt, 0, SIGHASH_ALL));
    EXPECT_FALSE(psbt.inputs[0].final_script_sig.empty());
    EXPECT_TRUE(psbt.inputs[0].witness_utxo.IsNull());
}

TEST(PsbtSigningTest, FinalInputsAreCompleteAtOnce) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    tx.vin.emplace_back(COutPoint(uint256(), 1));
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    // No UTXO at all: a final record is not looked into.
    psbt.inputs[0].final_script_sig = CScript::FromBytes(Hex("51"));
    psbt.inputs[1].final_script_witness.stack = {Hex("01")};
    // A leftover partial signature beside a final witness. It must not be tidied away, which is
    // checked on the record itself as well as through the bytes.
    psbt.inputs[1].partial_sigs[uint160()] = {CPubKey(), Hex("30")};
    const Bytes before = Write(psbt);
    EXPECT_TRUE(SignOnePsbtInput(KeysProvider({KeyFromByte(1)}), psbt, 0, SIGHASH_ALL));
    EXPECT_TRUE(CompletePsbtInputs(psbt));
    EXPECT_EQ(Write(psbt), before);
    EXPECT_EQ(psbt.inputs[1].partial_sigs.size(), 1u);

    // There are two inputs, so 2 is the first index out of range. A bad index throws, while an
    // input that cannot be signed returns false.
    EXPECT_THROW(SignOnePsbtInput(g_empty_signing_provider, psbt, 2, SIGHASH_ALL),
                 std::out_of_range);
    // The transaction has no outputs, so even index 0 is out of range.
    EXPECT_THROW(UpdatePsbtOutputRecord(g_empty_signing_provider, psbt, 0), std::out_of_range);
}

TEST(PsbtSigningTest, ExtractionCarriesTheExtensionBlockPart) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    tx.vout.emplace_back(1, CScript());
    tx.m_isHogEx = true;
    tx.m_mwebTx =
        std::make_shared<const mw::Transaction>(BlindingFactor(), BlindingFactor(), TxBody());
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    // The final script and witness are set by hand, so extraction needs no key and no UTXO and
    // only has to copy them into the input.
    psbt.inputs[0].final_script_sig = CScript::FromBytes(Hex("0151"));
    psbt.inputs[0].final_script_witness.stack = {Hex("02")};
    CMutableTransaction out;
    ASSERT_TRUE(CompletePsbtAndExtractTx(psbt, out));
    // The flag and the extension-block part belong to the unsigned transaction and must come
    // through along with the input scripts.
    EXPECT_TRUE(out.m_isHogEx);
    EXPECT_EQ(out.m_mwebTx, tx.m_mwebTx);
    EXPECT_EQ(out.vin[0].scriptSig, CScript::FromBytes(Hex("0151")));
    EXPECT_EQ(out.vin[0].witness.stack, psbt.inputs[0].final_script_witness.stack);
}

TEST(PsbtSigningTest, OutputUpdateTakesScriptsAndOriginsButNoSecrets) {
    const MultisigSetup m;
    PartiallySignedTx psbt = m.Created();
    // The transaction and the list of output records must grow together, since record i describes
    // output i.
    psbt.tx->vout.emplace_back(1000, m.output_script);
    psbt.outputs.emplace_back();
    // Even a provider holding the secret keys adds no signature anywhere.
    FlatSigningProvider everything = m.solving;
    for (const CKey& k : {m.k1, m.k2, m.k3}) everything.key_map[KeyId(k.DerivePubKey())] = k;
    // Output 0 pays to a key hash, which does not reveal the key, so the provider has to map the
    // hash back to p1. For output 1 the keys are read from the witness script.
    everything.pubkey_map[KeyId(m.p1)] = m.p1;
    everything.origin_map[KeyId(m.p1)] = {m.p1, Origin(0xabcdef01, {HARDENED})};
    UpdatePsbtOutputRecord(everything, psbt, 0);
    UpdatePsbtOutputRecord(everything, psbt, 1);
    EXPECT_EQ(psbt.outputs[0].hd_keypaths.size(), 1u);
    EXPECT_EQ(psbt.outputs[0].hd_keypaths.at(m.p1), Origin(0xabcdef01, {HARDENED}));
    EXPECT_EQ(psbt.outputs[1].witness_script, m.witness_script);
    EXPECT_EQ(psbt.outputs[1].hd_keypaths.size(), 3u);
    // A native witness script hash has a witness script but no redeem script.
    EXPECT_TRUE(psbt.outputs[1].redeem_script.empty());
}

}  // namespace
