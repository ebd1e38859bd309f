/*
 * Exercises script signing from several sides: building signature data for one input, signing a
 * whole transaction, reading signatures back from an input, merging partial data, and the creator
 * and checker classes underneath. Fixed small secrets and repeatable outpoints let tests name
 * exact stacks, error texts and key ids. The usual path fills a provider with keys and scripts,
 * makes a transaction with SpendingTx, maps its outpoints to spent outputs with CoinsFor, signs,
 * and then has InputVerifies run the script interpreter on the result. Tests that look at raw
 * signature data instead go through Signed, which never writes to the transaction's input.
 */
#include <consensus/amount.h>
#include <gtest/gtest.h>
#include <script/address.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/sigchecker.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <util/strencodings.h>

#include <functional>
#include <map>

#include "script_test_util.h"
#include "sign_test_util.h"

using signtest::Bytes;
using signtest::H;
using signtest::PubBytes;
using signtest::ScriptBytes;
using signtest::ScriptOf;
using signtest::SmallKey;
using signtest::SpendingTx;
using signtest::StealthFor;

namespace {

// Witness v0 signatures commit to the amount of the spent output, so the value given to a creator
// and the one in the CTxOut used for verification must agree. Sharing one constant keeps them
// equal.
constexpr CAmount AMOUNT = 50000;
constexpr int SIGHASH_ALL = 1;

// The coin type that SignAllInputs is given through the map. A default-constructed CTxOut is null
// and therefore counts as spent, which is how the error test makes a coin that is present in the
// map but no longer usable.
struct TestCoin {
    CTxOut out;
    bool IsSpent() const { return out.IsNull(); }
};
using CoinMap = std::map<COutPoint, TestCoin>;

// Keys need the signing context, which exists only once the tests run.
CKey Key1() { return SmallKey(1); }
CKey Key2() { return SmallKey(2); }
CKey Key3() { return SmallKey(3); }
CPubKey Pub(const CKey& key) { return key.DerivePubKey(); }
// The id hashes the serialized public key, so the compressed and uncompressed forms of one secret
// have different ids and are separate entries in a provider.
KeyId Id(const CKey& key) { return KeyId(key.DerivePubKey()); }

CScript P2pkh(const CKey& key) { return DestinationToOutputScript(PKHash(Pub(key))); }
CScript P2wpkh(const CKey& key) { return DestinationToOutputScript(WitnessV0KeyHash(Pub(key))); }
CScript P2sh(const CScript& script) { return DestinationToOutputScript(ScriptHash(script)); }
CScript P2wsh(const CScript& script) {
    return DestinationToOutputScript(WitnessV0ScriptHash(script));
}
// Key order matters: CHECKMULTISIG walks signatures and keys in the same direction, so signatures
// have to appear in the order 1, 2, 3, with the unused key skipped.
CScript TwoOfThree() { return MultisigOutputScript(2, {Pub(Key1()), Pub(Key2()), Pub(Key3())}); }
// 51 is OP_1 and 20 pushes 32 bytes; the 64 hex digits give those 32 bytes. No key here belongs to
// this output, so these tests can never sign it.
CScript Taproot() { return ScriptOf(H("5120" + std::string(64, '7'))); }

// Builds the script signature a test expects, one push per item. An empty item becomes OP_0, which
// leaves an empty array on the stack; multisig needs that both for its extra element and for
// signatures not yet made.
CScript Pushes(std::initializer_list<Bytes> items) {
    CScript script;
    for (const Bytes& item : items) {
        if (item.empty()) {
            script << OP_0;
        } else {
            script.PushBytes(item);
        }
    }
    return script;
}

// Verifies input i of the finished transaction from scratch.
bool InputVerifies(const CMutableTransaction& tx, size_t i, const CTxOut& spent,
                   ScriptErrorCode* error = nullptr) {
    // The checker knows the transaction, the input index and this one amount, but not the other
    // spent outputs. That is enough for legacy and witness v0 inputs, while a taproot signature
    // commits to every spent output and needs more.
    const CTransaction final_tx(tx);
    const TransactionSignatureChecker checker(final_tx, static_cast<uint32_t>(i), spent.nValue);
    return VerifyInputScript(tx.vin[i].scriptSig, spent.scriptPubKey, &tx.vin[i].witness,
                             SIGNING_VERIFY_FLAGS, checker, error);
}

// Pairs spent[i] with the outpoint of input i, so `spent` must not be longer than tx.vin.
// SpendingTx gives input i the same outpoint on each call, which lets one map serve several
// transactions of the same shape, such as a second signing run or another signer's copy.
CoinMap CoinsFor(const CMutableTransaction& tx, const std::vector<CTxOut>& spent) {
    CoinMap coins;
    for (size_t i = 0; i < spent.size(); ++i) coins[tx.vin[i].prevout] = TestCoin{spent[i]};
    return coins;
}

// One output form with what it takes to spend it: `fill` adds the keys and scripts, and
// `uses_witness` says whether the finished input must carry a witness.
struct FormCase {
    const char* name;
    CScript script;
    std::function<void(FillableSigningProvider&)> fill;
    bool uses_witness;
};

// P2SH-P2WPKH is given a key but no redeem script, so it relies on the filled provider knowing the
// witness key hash script of a compressed key it holds. The multisig forms need their scripts
// added, since a hash alone does not reveal them.
std::vector<FormCase> EveryForm() {
    auto keys = [](std::vector<CKey> keys) {
        // Captured by value because the returned function outlives the parameter it was built
        // from.
        return [keys](FillableSigningProvider& p) {
            for (const CKey& k : keys) p.AddKey(k);
        };
    };
    auto keys_and_script = [](std::vector<CKey> keys, CScript script) {
        return [keys, script](FillableSigningProvider& p) {
            for (const CKey& k : keys) p.AddKey(k);
            p.AddCScript(script);
        };
    };
    return {
        {"P2PK", PubKeyOutputScript(Pub(Key1())), keys({Key1()}), false},
        {"P2PKH", P2pkh(Key1()), keys({Key1()}), false},
        {"P2PKH uncompressed", P2pkh(SmallKey(1, false)), keys({SmallKey(1, false)}), false},
        {"P2WPKH", P2wpkh(Key2()), keys({Key2()}), true},
        {"P2SH-P2WPKH", P2sh(P2wpkh(Key3())), keys({Key3()}), true},
        {"P2WSH 2-of-3", P2wsh(TwoOfThree()), keys_and_script({Key1(), Key3()}, TwoOfThree()),
         true},
        {"P2SH 2-of-3", P2sh(TwoOfThree()), keys_and_script({Key2(), Key3()}, TwoOfThree()), false},
        {"P2SH-P2WSH 2-of-3", P2sh(P2wsh(TwoOfThree())),
         [](FillableSigningProvider& p) {
             p.AddKey(Key1());
             p.AddKey(Key2());
             p.AddCScript(TwoOfThree());
             // Nested P2WSH is unwrapped twice: the script hash leads to the witness program, and
             // that program's hash leads to the multisig script. Without either script, signing
             // stops halfway.
             p.AddCScript(P2wsh(TwoOfThree()));
         },
         true},
        {"bare 2-of-3", TwoOfThree(), keys({Key1(), Key2()}), false},
    };
}

TEST(SignAllInputs, EveryFormSignsAndVerifies) {
    const std::vector<FormCase> forms = EveryForm();
    // One provider gathers what every form adds, so by the time of signing it holds all three
    // keys. The 2-of-3 forms can then draw on keys beyond the two they list themselves.
    FillableSigningProvider provider;
    std::vector<CTxOut> spent;
    for (const auto& form : forms) {
        form.fill(provider);
        spent.emplace_back(AMOUNT, form.script);
    }
    CMutableTransaction tx = SpendingTx(forms.size());
    const CoinMap coins = CoinsFor(tx, spent);
    std::map<int, std::string> errors;
    EXPECT_TRUE(SignAllInputs(tx, provider, coins, SIGHASH_ALL, errors));
    EXPECT_TRUE(errors.empty());

    for (size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].name);
        ScriptErrorCode error;
        EXPECT_TRUE(InputVerifies(tx, i, spent[i], &error)) << ScriptErrorText(error);
        EXPECT_EQ(!tx.vin[i].witness.IsNull(), forms[i].uses_witness);
        // Witness inputs that are not nested carry no script signature.
        const bool nested = forms[i].script.IsScriptHashForm();
        // Only a native witness input leaves the script signature empty. P2WPKH gives true &&
        // true, so it must be empty; P2SH-P2WPKH gives true && false, because its script signature
        // pushes the redeem script; P2SH 2-of-3 gives false && false.
        EXPECT_EQ(tx.vin[i].scriptSig.empty(), forms[i].uses_witness && !nested);
    }

    // Nonces come from the key and the hash, R is ground: signing again
    // gives the same bytes.
    CMutableTransaction again = SpendingTx(forms.size());
    EXPECT_TRUE(SignAllInputs(again, provider, coins, SIGHASH_ALL, errors));
    // The witness hash covers script signatures and witnesses, so equality here means every
    // signature matches. The plain transaction hash leaves the witness out and would miss a
    // difference there.
    EXPECT_EQ(CTransaction(again).GetWitnessHash(), CTransaction(tx).GetWitnessHash());
}

TEST(SignInputFromFundingTx, SignsTheOutputItSpends) {
    FillableSigningProvider provider;
    provider.AddKey(Key2());
    CMutableTransaction funding;
    // Two outputs with different amounts and owners, so that picking the wrong one shows up: only
    // output 1 pays the key that the provider holds.
    funding.vout.emplace_back(1, P2pkh(Key1()));
    funding.vout.emplace_back(AMOUNT, P2wpkh(Key2()));
    const CTransaction funding_tx(funding);

    CMutableTransaction tx = SpendingTx(1);
    // The outpoint has to be final before signing, both because its index selects the funding
    // output and because the signature commits to it.
    tx.vin[0].prevout = COutPoint(funding_tx.GetHash(), 1);
    EXPECT_TRUE(SignInputFromFundingTx(provider, funding_tx, tx, 0, SIGHASH_ALL));
    EXPECT_TRUE(InputVerifies(tx, 0, funding_tx.vout[1]));

    // Output 0 pays key 1, which the provider lacks, so the same call now has to fail.
    tx.vin[0].prevout.n = 0;
    EXPECT_FALSE(SignInputFromFundingTx(provider, funding_tx, tx, 0, SIGHASH_ALL));
    EXPECT_TRUE(tx.vin[0].scriptSig.empty());
}

// Signs input 0 of a one-input transaction spending `script`.
struct Signed {
    // Initialized before the constructor body runs, which takes its address for the creator. The
    // signature ends up in `data` only; this transaction's input stays unsigned.
    CMutableTransaction tx = SpendingTx(1);
    SignatureWorkData data;
    bool complete;

    Signed(const SigningProvider& provider, const CScript& script) {
        const MutableTransactionSignatureCreator creator(&tx, 0, AMOUNT, SIGHASH_ALL);
        complete = BuildInputSignature(provider, creator, script, data);
    }
    // Looks the signature up by key id, where each entry pairs the public key with the signature
    // bytes. at() throws std::out_of_range if the key did not sign, so call it only for keys
    // expected to have signed.
    Bytes Sig(const CKey& key) const { return data.signatures.at(Id(key)).second; }
};

TEST(BuildInputSignature, ShapeOfEachSatisfiedForm) {
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    provider.AddKey(Key3());
    provider.AddCScript(TwoOfThree());

    const Signed pkh(provider, P2pkh(Key1()));
    EXPECT_TRUE(pkh.complete);
    EXPECT_FALSE(pkh.data.uses_witness);
    EXPECT_EQ(pkh.data.script_sig, Pushes({pkh.Sig(Key1()), PubBytes(Pub(Key1()))}));
    EXPECT_TRUE(pkh.data.witness_stack.IsNull());

    const CScript wpkh = P2wpkh(Key1());
    // No redeem script was added for this case; having key 1 is enough for the provider to resolve
    // the nested witness program.
    const Signed nested(provider, P2sh(wpkh));
    EXPECT_TRUE(nested.complete);
    EXPECT_TRUE(nested.data.uses_witness);
    // One push of 00 14 {key id}.
    EXPECT_EQ(ScriptBytes(nested.data.script_sig),
              H("16 0014 751e76e8199196d454941c45d1b3a323f1433bd6"));
    EXPECT_EQ(nested.data.redeem_script, wpkh);
    EXPECT_EQ(nested.data.witness_stack.stack,
              (std::vector<Bytes>{nested.Sig(Key1()), PubBytes(Pub(Key1()))}));

    const Signed wsh(provider, P2wsh(TwoOfThree()));
    EXPECT_TRUE(wsh.complete);
    EXPECT_TRUE(wsh.data.script_sig.empty());
    EXPECT_EQ(wsh.data.witness_script, TwoOfThree());
    // Bottom to top: the empty extra element that CHECKMULTISIG pops, the signatures in key order,
    // and the witness script. Key 2 is not held, so the signature of key 3 directly follows that
    // of key 1.
    EXPECT_EQ(
        wsh.data.witness_stack.stack,
        (std::vector<Bytes>{{}, wsh.Sig(Key1()), wsh.Sig(Key3()), ScriptBytes(TwoOfThree())}));
}

TEST(BuildInputSignature, MultisigAsksEveryKey) {
    FillableSigningProvider only_k2;
    only_k2.AddKey(Key2());
    const Signed partial(only_k2, TwoOfThree());
    EXPECT_FALSE(partial.complete);
    // One signature of the two needed: the stack is still padded to its full size of 1 + 2 items,
    // with an empty item in the missing signature's place.
    EXPECT_EQ(partial.data.script_sig, Pushes({{}, partial.Sig(Key2()), {}}));
    EXPECT_EQ(partial.data.unsigned_keys, (std::vector<KeyId>{Id(Key1()), Id(Key3())}));

    FillableSigningProvider all;
    for (const CKey& k : {Key1(), Key2(), Key3()}) all.AddKey(k);
    const CScript one_of_three = MultisigOutputScript(1, {Pub(Key1()), Pub(Key2()), Pub(Key3())});
    const Signed full(all, one_of_three);
    EXPECT_TRUE(full.complete);
    // With 1-of-3 and all keys held, the script signature takes just the first signature, yet the
    // data records all three. Asking every key instead of stopping at the threshold is what makes
    // the extra signatures available for later merging.
    EXPECT_EQ(full.data.script_sig, Pushes({{}, full.Sig(Key1())}));
    EXPECT_EQ(full.data.signatures.size(), 3u);
    EXPECT_TRUE(full.data.unsigned_keys.empty());
}

TEST(BuildInputSignature, RecordsWhatIsMissing) {
    FlatSigningProvider pubkey_only;
    // Knows the public key but has no secret for it, which separates a key that cannot be found
    // from one that cannot sign.
    pubkey_only.pubkey_map[Id(Key1())] = Pub(Key1());
    const CScript unknown_redeem = P2pkh(Key2());
    const CScript unknown_witness = TwoOfThree();

    struct Case {
        const char* name;
        // Held by reference, so the providers have to outlive the case table; they are the global
        // empty one and the local declared above.
        const SigningProvider& provider;
        CScript script;
        std::function<void(const SignatureWorkData&)> check;
    };
    const std::vector<Case> cases = {
        {"unknown key hash", g_empty_signing_provider, P2pkh(Key1()),
         [](const SignatureWorkData& d) {
             // A key hash whose public key is unknown goes to absent_pubkeys. Once the public key
             // is found but no signature can be made, as in the next case, the id goes to
             // unsigned_keys instead.
             EXPECT_EQ(d.absent_pubkeys, std::vector<KeyId>{Id(Key1())});
             EXPECT_TRUE(d.unsigned_keys.empty());
         }},
        {"public key without secret", pubkey_only, P2pkh(Key1()),
         [](const SignatureWorkData& d) {
             EXPECT_TRUE(d.absent_pubkeys.empty());
             EXPECT_EQ(d.unsigned_keys, std::vector<KeyId>{Id(Key1())});
         }},
        {"unknown redeem script", g_empty_signing_provider, P2sh(unknown_redeem),
         [&](const SignatureWorkData& d) {
             EXPECT_EQ(d.absent_redeem_script, ScriptId(unknown_redeem));
             EXPECT_TRUE(d.redeem_script.empty());
         }},
        {"unknown witness script", g_empty_signing_provider, P2wsh(unknown_witness),
         [&](const SignatureWorkData& d) {
             // The witness script is reported by the 32-byte hash from the output, unlike the
             // redeem script above, which is reported by its script id.
             EXPECT_EQ(d.absent_witness_script, WitnessV0ScriptHash(unknown_witness).GetHash());
             EXPECT_TRUE(d.witness_stack.IsNull());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Signed result(c.provider, c.script);
        EXPECT_FALSE(result.complete);
        EXPECT_FALSE(result.data.complete);
        EXPECT_TRUE(result.data.script_sig.empty());
        c.check(result.data);
    }
}

TEST(BuildInputSignature, FormsItCannotSatisfy) {
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    // The raw scripts are a data carrier (OP_RETURN, then a push of four bytes), OP_2 OP_EQUAL,
    // and witness version 2 with a 16-byte program, as 32 hex digits make 16 bytes. None leads to
    // a key or script that could be asked for, so the failure must also leave the lists of missing
    // items empty.
    const std::vector<CScript> scripts = {
        Taproot(),
        PegInOutputScript(mw::Hash(Bytes(32, 9))),
        ScriptOf(H("6a04deadbeef")),
        ScriptOf(H("5287")),                         // nonstandard
        ScriptOf(H("5210" + std::string(32, 'a'))),  // unknown witness version
    };
    for (const CScript& script : scripts) {
        SCOPED_TRACE(BytesToHex(ScriptBytes(script)));
        const Signed result(provider, script);
        EXPECT_FALSE(result.complete);
        EXPECT_TRUE(result.data.script_sig.empty());
        EXPECT_TRUE(result.data.witness_stack.IsNull());
        EXPECT_TRUE(result.data.signatures.empty());
        EXPECT_TRUE(result.data.unsigned_keys.empty());
        EXPECT_TRUE(result.data.absent_pubkeys.empty());
        EXPECT_TRUE(result.data.absent_redeem_script.IsNull());
        EXPECT_TRUE(result.data.absent_witness_script.IsNull());
    }
}

TEST(SignAllInputs, PerInputErrorTexts) {
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    provider.AddKey(Key2());
    const CScript two_of_two = MultisigOutputScript(2, {Pub(Key1()), Pub(Key3())});

    struct Case {
        const char* name;
        // Three states matter: no value leaves the outpoint out of the map, a null output is
        // present but spent, and any other output is spendable.
        std::optional<CTxOut> coin;  // nothing: absent from the coin map
        std::optional<std::string> error;
    };
    // Each entry becomes the input with the same index. MAX_MONEY stands for an unknown amount: a
    // witness input signed with it reports a missing amount, while a legacy input, whose signature
    // does not commit to the amount, signs normally. In the 2-of-2 case the provider has key 1 but
    // not key 3, so one signature is present and one is empty.
    const std::vector<Case> cases = {
        {"absent coin", std::nullopt, "Input not found or already spent"},
        {"spent coin", CTxOut(), "Input not found or already spent"},
        {"missing key", CTxOut(AMOUNT, P2pkh(Key3())),
         "Unable to sign input, invalid stack size (possibly missing key)"},
        {"missing amount", CTxOut(MAX_MONEY, P2wpkh(Key1())), "Missing amount"},
        {"missing signature", CTxOut(AMOUNT, two_of_two),
         "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"},
        {"data carrier", CTxOut(AMOUNT, ScriptOf(H("6a"))),
         ScriptErrorText(ScriptErrorCode::RETURN_OPCODE)},
        {"taproot", CTxOut(AMOUNT, Taproot()), ScriptErrorText(ScriptErrorCode::WITNESS_EMPTY)},
        {"signed", CTxOut(AMOUNT, P2pkh(Key2())), std::nullopt},
        {"legacy input at the maximum amount", CTxOut(MAX_MONEY, P2pkh(Key1())), std::nullopt},
    };
    CMutableTransaction tx = SpendingTx(cases.size());
    CoinMap coins;
    std::map<int, std::string> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].coin) coins[tx.vin[i].prevout] = TestCoin{*cases[i].coin};
        if (cases[i].error) expected[static_cast<int>(i)] = *cases[i].error;
    }
    // The map is not emptied first: an entry for an input that now verifies
    // goes, entries for other indexes stay, and new texts replace old ones.
    std::map<int, std::string> errors = {{7, "stale"}, {2, "stale"}, {100, "kept"}};
    expected[100] = "kept";

    EXPECT_FALSE(SignAllInputs(tx, provider, coins, SIGHASH_ALL, errors));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto it = errors.find(static_cast<int>(i));
        if (cases[i].error) {
            ASSERT_NE(it, errors.end());
            EXPECT_EQ(it->second, *cases[i].error);
        } else {
            EXPECT_EQ(it, errors.end());
        }
    }
    // The loop names the failing case; comparing whole maps also catches entries that no case
    // accounts for.
    EXPECT_EQ(errors, expected);
    EXPECT_TRUE(tx.vin[0].scriptSig.empty());
}

TEST(SignAllInputs, SingleModeSignsOnlyInputsWithAnOutput) {
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    const CTxOut spent(AMOUNT, P2wpkh(Key1()));

    // 3 is SIGHASH_SINGLE and 0x83 adds ANYONECANPAY. Both commit to the output with the input's
    // own index, so the rule has to look at the base type without the high bit.
    for (const int sighash : {3, 0x83}) {
        SCOPED_TRACE(sighash);
        // Input 2 has no output of its own: it keeps what it carried.
        CMutableTransaction tx = SpendingTx(3, 2);
        const CoinMap coins = CoinsFor(tx, {spent, spent, spent});
        std::map<int, std::string> errors;
        EXPECT_FALSE(SignAllInputs(tx, provider, coins, sighash, errors));
        EXPECT_TRUE(InputVerifies(tx, 0, spent));
        EXPECT_TRUE(InputVerifies(tx, 1, spent));
        EXPECT_TRUE(tx.vin[2].witness.IsNull());
        // A witness key hash input needs a signature and a public key. Input 2 was left with an
        // empty witness, which verification reports as a mismatch.
        EXPECT_EQ(
            errors,
            (std::map<int, std::string>{{2, ScriptErrorText(ScriptErrorCode::WITNESS_MISMATCH)}}));
        // The first witness item is the signature, and its last byte is the hash type it was made
        // with.
        EXPECT_EQ(tx.vin[0].witness.stack[0].back(), sighash);

        // Already signed by other means, it verifies and reports nothing.
        CMutableTransaction presigned = SpendingTx(3, 2);
        // SIGHASH_ALL covers all outputs whatever the input's index, so input 2 can be signed this
        // way. Its digest leaves out witnesses, so signing inputs 0 and 1 afterwards does not
        // invalidate it.
        ASSERT_TRUE(
            SignInputWithScript(provider, spent.scriptPubKey, presigned, 2, AMOUNT, SIGHASH_ALL));
        const CScriptWitness carried = presigned.vin[2].witness;
        EXPECT_TRUE(SignAllInputs(presigned, provider, coins, sighash, errors));
        EXPECT_EQ(presigned.vin[2].witness.stack, carried.stack);
    }
}

struct CombineCase {
    const char* name;
    CScript script;
};

TEST(SigningDataFromInput, PartialSignaturesCombine) {
    const std::vector<CombineCase> cases = {
        {"bare", TwoOfThree()},
        {"P2SH", P2sh(TwoOfThree())},
        {"P2WSH", P2wsh(TwoOfThree())},
        {"P2SH-P2WSH", P2sh(P2wsh(TwoOfThree()))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CTxOut spent(AMOUNT, c.script);
        CMutableTransaction tx_a = SpendingTx(1), tx_b = SpendingTx(1);
        const CoinMap coins = CoinsFor(tx_a, {spent});

        // Each signer knows the scripts and one key.
        auto signer = [&](const CKey& key, CMutableTransaction& tx) {
            FillableSigningProvider p;
            p.AddKey(key);
            p.AddCScript(TwoOfThree());
            p.AddCScript(P2wsh(TwoOfThree()));
            std::map<int, std::string> errors;
            EXPECT_FALSE(SignAllInputs(tx, p, coins, SIGHASH_ALL, errors));
        };
        signer(Key1(), tx_a);
        signer(Key3(), tx_b);

        // Reads the signatures back from what each input carries. The two transactions differ only
        // in script signatures and witnesses, which the digests do not cover, so a signature made
        // for tx_b is equally valid in tx_a.
        SignatureWorkData a = SigningDataFromInput(tx_a, 0, spent);
        const SignatureWorkData b = SigningDataFromInput(tx_b, 0, spent);
        EXPECT_FALSE(a.complete);
        ASSERT_EQ(a.signatures.size(), 1u);
        ASSERT_EQ(b.signatures.size(), 1u);
        EXPECT_EQ(a.signatures.begin()->first, Id(Key1()));
        EXPECT_EQ(b.signatures.begin()->first, Id(Key3()));
        EXPECT_EQ(a.signatures.begin()->second.first, Pub(Key1()));

        a.MergeFrom(b);
        ASSERT_EQ(a.signatures.size(), 2u);
        // Nothing but the records: the scripts come from what the inputs carried.
        const MutableTransactionSignatureCreator creator(&tx_a, 0, AMOUNT, SIGHASH_ALL);
        // No secret is available here, so both signatures have to come from the merged records.
        // The data must be rebuilt before it is written, since merging gathers signatures without
        // arranging them into a finished stack.
        EXPECT_TRUE(BuildInputSignature(g_empty_signing_provider, creator, c.script, a));
        WriteSignatureToInput(tx_a.vin[0], a);
        EXPECT_TRUE(InputVerifies(tx_a, 0, spent));

        // Reading the finished input again must give back the same two records, now marked
        // complete.
        const SignatureWorkData done = SigningDataFromInput(tx_a, 0, spent);
        EXPECT_TRUE(done.complete);
        EXPECT_EQ(done.signatures, a.signatures);
    }
}

TEST(SigningDataFromInput, RecordsOnlySignaturesThatVerify) {
    FillableSigningProvider provider;
    for (const CKey& k : {Key1(), Key2()}) provider.AddKey(k);
    provider.AddCScript(TwoOfThree());
    const CTxOut spent(AMOUNT, P2wsh(TwoOfThree()));
    CMutableTransaction tx = SpendingTx(1);
    ASSERT_TRUE(SignInputWithScript(provider, spent.scriptPubKey, tx, 0, AMOUNT, SIGHASH_ALL));

    // Damage the second signature: the first is still found.
    Bytes& second = tx.vin[0].witness.stack[2];
    // The last byte is the hash type, so size - 2 is the final byte of S. Flipping its lowest bit
    // keeps the encoding's length while making the signature wrong.
    second[second.size() - 2] ^= 0x01;
    const SignatureWorkData data = SigningDataFromInput(tx, 0, spent);
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.witness_script, TwoOfThree());
    ASSERT_EQ(data.signatures.size(), 1u);
    EXPECT_EQ(data.signatures.begin()->first, Id(Key1()));
    EXPECT_EQ(data.witness_stack.stack, tx.vin[0].witness.stack);
}

TEST(SigningDataFromInput, TaprootInputsEndUnverified) {
    // Without spent-output data a Schnorr signature cannot be checked here:
    // the input is reported, never trusted and never a reason to stop.
    const CTxOut spent(AMOUNT, Taproot());
    CMutableTransaction tx = SpendingTx(2, 1);
    // A Schnorr signature is 64 bytes, so this has the right size for a key-path spend but the
    // wrong contents.
    tx.vin[1].witness.stack = {Bytes(64, 1)};
    const SignatureWorkData data = SigningDataFromInput(tx, 1, spent);
    EXPECT_FALSE(data.complete);
    EXPECT_EQ(data.witness_stack.stack, tx.vin[1].witness.stack);

    std::map<int, std::string> errors;
    const CoinMap coins = CoinsFor(tx, {CTxOut(AMOUNT, P2pkh(Key1())), spent});
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    // Hash type 3 with a single output: input 0 has a matching output and gets signed, while input
    // 1 has none and keeps its witness. Thus the only error left is the one from verifying input
    // 1.
    EXPECT_FALSE(SignAllInputs(tx, provider, coins, 3, errors));
    EXPECT_EQ(
        errors,
        (std::map<int, std::string>{{1, ScriptErrorText(ScriptErrorCode::SCHNORR_SIG_INVALID)}}));
    EXPECT_EQ(tx.vin[1].witness.stack, std::vector<Bytes>{Bytes(64, 1)});
}

TEST(SignAllInputs, KeepsAnInputThatAlreadyVerifies) {
    // A taproot key-path signature made elsewhere: with every spent output
    // known it verifies, so signing the other input leaves it untouched.
    const scripttest::TestKey internal(7);
    const scripttest::TaprootLeafSpend taproot(internal, 0xc0, CScript() << OP_1);
    const CTxOut p2pkh(AMOUNT, P2pkh(Key1()));
    const CTxOut tr(AMOUNT, taproot.output_script);
    CMutableTransaction tx = SpendingTx(2, 1);
    // The digest does not cover the witness; a placeholder marks the input
    // as one the cache must prepare for.
    tx.vin[1].witness.stack = {Bytes(64, 0)};

    TxSighashCache cache;
    // The taproot digest commits to the amounts and scripts of all spent outputs, so they are
    // passed in input order. The cache has to be ready before the digest is computed.
    cache.Init(CTransaction(tx), std::vector<CTxOut>{p2pkh, tr});
    ScriptExecData execdata;
    // The taproot digest also covers whether an annex is present, so that question must be marked
    // as settled before hashing.
    execdata.m_annex_init = true;
    uint256 digest;
    // Input 1, hash type 0: the default type, which covers all inputs and outputs and adds no type
    // byte, so the signature stays at 64 bytes.
    ASSERT_TRUE(ComputeSchnorrSignatureHash(digest, execdata, CTransaction(tx), 1, 0,
                                            SigVersion::TAPROOT, cache));
    // The output key is the internal key tweaked with the script tree, so a key-path signature has
    // to apply the same tweak or it will not match the output.
    const Bytes sig = internal.SignSchnorr(digest, &taproot.tweak);
    tx.vin[1].witness.stack = {sig};

    const CoinMap coins = CoinsFor(tx, {p2pkh, tr});
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    std::map<int, std::string> errors;
    EXPECT_TRUE(SignAllInputs(tx, provider, coins, SIGHASH_ALL, errors));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(tx.vin[1].witness.stack, std::vector<Bytes>{sig});
    EXPECT_FALSE(tx.vin[0].scriptSig.empty());
}

TEST(SignatureWorkData, MergeFrom) {
    // One-byte values are enough because merging moves records without verifying them. sig_a and
    // sig_b belong to the same key, so they show which side wins a conflict.
    const std::pair<CPubKey, Bytes> sig_a{Pub(Key1()), Bytes{0xaa}};
    const std::pair<CPubKey, Bytes> sig_b{Pub(Key1()), Bytes{0xbb}};
    const std::pair<CPubKey, Bytes> sig_c{Pub(Key2()), Bytes{0xcc}};

    SignatureWorkData other;
    other.redeem_script = ScriptOf(H("51"));
    other.witness_script = ScriptOf(H("52"));
    other.signatures = {{Id(Key1()), sig_b}, {Id(Key2()), sig_c}};
    other.absent_pubkeys = {Id(Key3())};

    // Data that is already complete takes nothing from the other side, not even scripts it lacks.
    SignatureWorkData complete;
    complete.complete = true;
    complete.script_sig = ScriptOf(H("00"));
    complete.MergeFrom(other);
    EXPECT_TRUE(complete.signatures.empty());
    EXPECT_TRUE(complete.redeem_script.empty());

    // Between two incomplete sides, gaps are filled and existing values win: the redeem script and
    // key 2's signature are taken over, while the witness script 53 and sig_a stay. The list of
    // absent public keys is not carried over.
    SignatureWorkData partial;
    partial.witness_script = ScriptOf(H("53"));
    partial.signatures = {{Id(Key1()), sig_a}};
    partial.MergeFrom(other);
    EXPECT_FALSE(partial.complete);
    EXPECT_EQ(partial.redeem_script, other.redeem_script);
    EXPECT_EQ(partial.witness_script, ScriptOf(H("53")));
    EXPECT_EQ(partial.signatures.at(Id(Key1())), sig_a);
    EXPECT_EQ(partial.signatures.at(Id(Key2())), sig_c);
    EXPECT_TRUE(partial.absent_pubkeys.empty());

    // A complete source replaces an incomplete one entirely. Here its sig_b displaces the taker's
    // sig_a, the reverse of the previous case, and its absent_pubkeys come along too.
    SignatureWorkData finished = other;
    finished.complete = true;
    finished.uses_witness = true;
    finished.script_sig = ScriptOf(H("0051"));
    SignatureWorkData taker;
    taker.signatures = {{Id(Key1()), sig_a}};
    taker.MergeFrom(finished);
    EXPECT_TRUE(taker.complete);
    EXPECT_TRUE(taker.uses_witness);
    EXPECT_EQ(taker.script_sig, finished.script_sig);
    EXPECT_EQ(taker.signatures, finished.signatures);
    EXPECT_EQ(taker.absent_pubkeys, finished.absent_pubkeys);
}

TEST(DummySignatureCreator, WritesSignaturesOfTheFinalSize) {
    const Bytes zeros31(31, 0), zeros32(32, 0);
    auto cat = [](std::initializer_list<Bytes> parts) { return scripttest::Cat(parts); };
    // DER layout: 30 44 announces 68 bytes, made of two 32-byte integers with a two-byte header
    // each. With the outer header and the hash type that is 2 + 68 + 1 = 71. The larger form below
    // has a 33-byte R, giving 45 and 21 in the header and 72 bytes in total.
    const Bytes expected71 = cat({H("30440220 01"), zeros31, H("0220 01"), zeros31, H("01")});
    const Bytes expected72 = cat({H("30450221 01"), zeros32, H("0220 01"), zeros31, H("01")});
    ASSERT_EQ(expected71.size(), 71u);
    ASSERT_EQ(expected72.size(), 72u);

    struct Case {
        const BaseSignatureCreator& creator;
        Bytes expected;
    };
    for (const Case& c : {Case{DummyCreator71, expected71}, Case{DummyCreator72, expected72}}) {
        // Starts with unrelated contents so the comparison shows they are replaced rather than
        // appended to.
        Bytes sig{1, 2, 3};
        EXPECT_TRUE(c.creator.MakeSignature(g_empty_signing_provider, sig, KeyId(), CScript(),
                                            SigVersion::WITNESS_V0));
        EXPECT_EQ(sig, c.expected);
        EXPECT_EQ(&c.creator.GetChecker(), &SharedDummyChecker);
    }

    // The dummy checker accepts any ECDSA signature, even an empty one with an empty key, because
    // dummy signatures could never pass a real check. Schnorr signatures and both kinds of time
    // lock are refused.
    EXPECT_TRUE(
        SharedDummyChecker.EcdsaSignatureValid(Bytes{}, Bytes{}, CScript(), SigVersion::BASE));
    ScriptExecData execdata;
    EXPECT_FALSE(SharedDummyChecker.SchnorrSignatureValid(Bytes(64, 1), Bytes(32, 2),
                                                          SigVersion::TAPROOT, execdata, nullptr));
    EXPECT_FALSE(SharedDummyChecker.LockTimeSatisfied(ScriptNumber(0)));
    EXPECT_FALSE(SharedDummyChecker.SequenceSatisfied(ScriptNumber(0)));
}

TEST(DeferringSignatureChecker, ForwardsEveryAnswer) {
    const scripttest::FakeChecker inner;
    const DeferringSignatureChecker deferring(inner);
    // Each answer is compared with the inner checker's own, so this holds whichever values the
    // inner checker accepts.
    for (const int64_t n : {0, 100, 101}) {
        EXPECT_EQ(deferring.LockTimeSatisfied(ScriptNumber(n)),
                  inner.LockTimeSatisfied(ScriptNumber(n)));
        EXPECT_EQ(deferring.SequenceSatisfied(ScriptNumber(n)),
                  inner.SequenceSatisfied(ScriptNumber(n)));
    }
    EXPECT_TRUE(deferring.EcdsaSignatureValid(scripttest::GOOD_SIG, scripttest::GOOD_KEY, CScript(),
                                              SigVersion::BASE));
    EXPECT_FALSE(deferring.EcdsaSignatureValid(scripttest::BAD_SIG, scripttest::GOOD_KEY, CScript(),
                                               SigVersion::BASE));
    ScriptExecData execdata;
    // Starts as SUCCESS so that the size error below can only have arrived through the forwarded
    // pointer. A Schnorr signature has 64 or 65 bytes, so 63 is refused.
    ScriptErrorCode error = ScriptErrorCode::SUCCESS;
    EXPECT_FALSE(deferring.SchnorrSignatureValid(Bytes(63, 0), scripttest::GOOD_XONLY,
                                                 SigVersion::TAPROOT, execdata, &error));
    EXPECT_EQ(error, ScriptErrorCode::SCHNORR_SIG_SIZE);
}

TEST(MutableTransactionSignatureCreator, HashTypesAndKeyForms) {
    FillableSigningProvider provider;
    provider.AddKey(Key1());
    provider.AddKey(SmallKey(2, false));
    const CMutableTransaction tx = SpendingTx(1);
    const CScript code = P2pkh(Key1());

    struct Case {
        int32_t sighash;
        unsigned char last_byte;
        bool verifies;  // the checker reads the hash type from the last byte
    };
    // The digest uses the full 32-bit hash type, but the signature has room for one byte. 0x181 is
    // cut to 0x81, so the checker hashes with 0x81 and gets a different digest: the signature is
    // produced but does not verify.
    for (const Case c : {Case{1, 0x01, true}, Case{0x81, 0x81, true}, Case{3, 0x03, true},
                         Case{0x181, 0x81, false}}) {
        SCOPED_TRACE(c.sighash);
        const MutableTransactionSignatureCreator creator(&tx, 0, AMOUNT, c.sighash);
        Bytes sig;
        ASSERT_TRUE(creator.MakeSignature(provider, sig, Id(Key1()), code, SigVersion::BASE));
        EXPECT_EQ(sig.back(), c.last_byte);
        EXPECT_LE(sig.size(), 72u);  // R ground below 0x80: at most 32 bytes
        // Byte 3 of the DER encoding is the length of R; 33 would mean a leading zero byte added
        // for a high first bit.
        EXPECT_LE(sig[3], 32);
        EXPECT_EQ(creator.GetChecker().EcdsaSignatureValid(sig, PubBytes(Pub(Key1())), code,
                                                           SigVersion::BASE),
                  c.verifies);
    }

    const MutableTransactionSignatureCreator creator(&tx, 0, AMOUNT, SIGHASH_ALL);
    const KeyId uncompressed = Id(SmallKey(2, false));
    Bytes untouched{7};
    // Witness v0 signing refuses uncompressed keys, while the same key signs under BASE below. On
    // failure the output buffer must keep its old contents, which the single byte 7 reveals.
    EXPECT_FALSE(
        creator.MakeSignature(provider, untouched, uncompressed, code, SigVersion::WITNESS_V0));
    EXPECT_EQ(untouched, Bytes{7});
    EXPECT_TRUE(creator.MakeSignature(provider, untouched, uncompressed, code, SigVersion::BASE));
    untouched = {7};
    EXPECT_FALSE(creator.MakeSignature(provider, untouched, Id(Key3()), code, SigVersion::BASE));
    EXPECT_EQ(untouched, Bytes{7});
}

TEST(IsSolvable, NeedsPublicKeysAndScriptsOrTheSpendSecret) {
    FlatSigningProvider pubkeys;
    pubkeys.pubkey_map[Id(Key1())] = Pub(Key1());
    const CKey k2u = SmallKey(2, false);
    // Stored under the id of the uncompressed form, so the lookup succeeds and the refusal in the
    // witness case is due to the key's form, not to a missing key.
    pubkeys.pubkey_map[Id(k2u)] = Pub(k2u);
    FlatSigningProvider with_scripts = pubkeys;
    with_scripts.script_map[ScriptId(P2wpkh(Key1()))] = P2wpkh(Key1());
    with_scripts.script_map[ScriptId(TwoOfThree())] = TwoOfThree();
    FillableSigningProvider spend_secret;
    spend_secret.AddKey(Key3());

    struct Case {
        const char* name;
        const SigningProvider& provider;
        ScriptOrStealth target;
        bool solvable;
    };
    // No provider here has a secret for the script targets, so being solvable means having the
    // public keys and scripts, not being able to sign. The witness multisig is solvable although
    // only key 1 is in the map, because the script itself spells out its public keys. A stealth
    // address is judged differently: it needs the secret of its spend key.
    const std::vector<Case> cases = {
        {"key hash, public key known", pubkeys, P2pkh(Key1()), true},
        {"key hash, nothing known", g_empty_signing_provider, P2pkh(Key1()), false},
        {"witness key hash", pubkeys, P2wpkh(Key1()), true},
        {"witness key hash of an uncompressed key", pubkeys,
         DestinationToOutputScript(WitnessV0KeyHash(Pub(k2u))), false},
        {"nested witness key hash", with_scripts, P2sh(P2wpkh(Key1())), true},
        {"nested witness key hash, script unknown", pubkeys, P2sh(P2wpkh(Key1())), false},
        {"witness multisig", with_scripts, P2wsh(TwoOfThree()), true},
        {"taproot", with_scripts, Taproot(), false},
        {"stealth, spend secret held", spend_secret, StealthFor(Key3()), true},
        {"stealth, other secret held", spend_secret, StealthFor(Key1()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSolvable(c.provider, c.target), c.solvable);
    }
}

TEST(IsWitnessOutput, WitnessFormsAndKnownNestedOnes) {
    FlatSigningProvider provider;
    // Two redeem scripts are known, one a witness program and one not, so a nested output can be
    // judged by what its script hash resolves to.
    for (const CScript& s : {P2wpkh(Key1()), P2pkh(Key1())}) provider.script_map[ScriptId(s)] = s;
    struct Case {
        const char* name;
        CScript script;
        bool witness;
    };
    // Having the shape of a witness program is not enough: version 2 counts, but taproot does not.
    // A script hash counts only if the provider can resolve it to a witness form, so the nested
    // P2WSH, whose redeem script is not in the map, gives false.
    const std::vector<Case> cases = {
        {"witness key hash", P2wpkh(Key1()), true},
        {"witness script hash", P2wsh(TwoOfThree()), true},
        {"unknown version", ScriptOf(H("5210" + std::string(32, 'a'))), true},
        {"taproot", Taproot(), false},
        {"peg-in", PegInOutputScript(mw::Hash(Bytes(32, 9))), false},
        {"nested witness key hash", P2sh(P2wpkh(Key1())), true},
        {"nested key hash", P2sh(P2pkh(Key1())), false},
        {"unknown script hash", P2sh(P2wsh(TwoOfThree())), false},
        {"key hash", P2pkh(Key1()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsWitnessOutput(provider, c.script), c.witness);
    }
}

}  // namespace
