// Signing transparent inputs: signature creators, the per-input signing
// record, satisfying raw-key, key-hash, bare multisig, one level of P2SH and
// witness version 0 key and script hashes (also inside P2SH), reading back
// what an input already carries, signing every input of a transaction with
// per-input error texts, and solvability.
//
// Only ECDSA signatures are made. Taproot and other witness versions above
// 0, data carriers and the extension block's peg-in and HogEx-address forms
// cannot be satisfied: those steps fail. Extension-block inputs are not
// signed here.
//
// Errors: signing never throws for a script it cannot satisfy; the
// functions answer false and the SignatureWorkData tells why
// (absent_pubkeys, unsigned_keys, absent_redeem_script,
// absent_witness_script) while the partial script signature and witness are
// still built. Input indexes out of range are assertions.
//
// Thread safety: no locks. Every call works on its own SignatureWorkData;
// providers are only read; the transaction passed in is changed in place by
// the calling thread. The shared dummy creators and checker never change,
// so any thread may use them.
#ifndef TARNVALE_SCRIPT_SIGN_H
#define TARNVALE_SCRIPT_SIGN_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sigchecker.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Every verification flag except SCRIPT_VERIFY_PUSH_ONLY_SCRIPTSIG: what a
// finished input must pass.
constexpr uint32_t SIGNING_VERIFY_FLAGS = 0x1FFFDF;

// Makes one signature for a key, and names the checker that accepts it.
class BaseSignatureCreator {
public:
    virtual ~BaseSignatureCreator() = default;
    virtual const BaseSignatureChecker& GetChecker() const = 0;
    // The DER signature plus one hash-type byte for the key with `keyid`.
    // `sig` is written only on success.
    virtual bool MakeSignature(const SigningProvider& provider, std::vector<unsigned char>& sig,
                               const KeyId& keyid, const CScript& script_code,
                               SigVersion sigversion) const = 0;
};

// Signs input `input_index` of a mutable transaction (not owned; it must
// outlive the creator) spending `amount`, with the given hash type.
class MutableTransactionSignatureCreator : public BaseSignatureCreator {
public:
    MutableTransactionSignatureCreator(const CMutableTransaction* tx, uint32_t input_index,
                                       CAmount amount, int32_t sighash_type);
    const BaseSignatureChecker& GetChecker() const override { return m_checker; }
    // False when the provider has no secret key for the id, or when a
    // witness version 0 signature would need an uncompressed key.
    bool MakeSignature(const SigningProvider& provider, std::vector<unsigned char>& sig,
                       const KeyId& keyid, const CScript& script_code,
                       SigVersion sigversion) const override;

private:
    const CMutableTransaction* m_tx;
    uint32_t m_input_index;
    int32_t m_sighash_type;
    CAmount m_amount;
    const MutableTransactionSignatureChecker m_checker;
};

// Creators of dummy signatures of the final size (71 and 72 bytes) for any
// key, and a checker that accepts every ECDSA signature: for sizing inputs
// and testing solvability without secrets.
extern const BaseSignatureCreator& DummyCreator71;
extern const BaseSignatureCreator& DummyCreator72;
extern const BaseSignatureChecker& SharedDummyChecker;

// Forwards each of the four checks to another checker (not owned).
class DeferringSignatureChecker : public BaseSignatureChecker {
public:
    explicit DeferringSignatureChecker(const BaseSignatureChecker& checker) : m_checker(checker) {}

    bool EcdsaSignatureValid(const std::vector<unsigned char>& sig,
                             const std::vector<unsigned char>& pubkey, const CScript& script_code,
                             SigVersion sigversion) const override {
        return m_checker.EcdsaSignatureValid(sig, pubkey, script_code, sigversion);
    }
    bool SchnorrSignatureValid(std::span<const unsigned char> sig,
                               std::span<const unsigned char> pubkey, SigVersion sigversion,
                               const ScriptExecData& execdata,
                               ScriptErrorCode* error) const override {
        return m_checker.SchnorrSignatureValid(sig, pubkey, sigversion, execdata, error);
    }
    bool LockTimeSatisfied(const ScriptNumber& lock_time) const override {
        return m_checker.LockTimeSatisfied(lock_time);
    }
    bool SequenceSatisfied(const ScriptNumber& sequence) const override {
        return m_checker.SequenceSatisfied(sequence);
    }

protected:
    const BaseSignatureChecker& m_checker;
};

// Everything known and everything missing while one input is signed.
struct SignatureWorkData {
    // script_sig and witness_stack satisfy the spent output script.
    bool complete = false;
    // The input is spent through a witness.
    bool uses_witness = false;
    CScript script_sig;
    CScript redeem_script;
    CScript witness_script;
    CScriptWitness witness_stack;
    // Signatures known so far: key id -> (public key, signature bytes).
    std::map<KeyId, std::pair<CPubKey, std::vector<unsigned char>>> signatures;
    // Keys met while signing whose origin the provider knew.
    std::map<KeyId, std::pair<CPubKey, KeyOrigin>> origin_pubkeys;
    // Key hashes whose public key was not found.
    std::vector<KeyId> absent_pubkeys;
    // Keys for which no signature was made.
    std::vector<KeyId> unsigned_keys;
    // Id of a redeem script that was not found (null when none).
    uint160 absent_redeem_script;
    // SHA-256 of a witness script that was not found (null when none).
    uint256 absent_witness_script;

    SignatureWorkData() = default;

    // A complete record stays as it is; a complete `other` replaces this
    // one; otherwise the scripts this record lacks and the signatures of
    // ids it does not hold are taken from `other`.
    void MergeFrom(SignatureWorkData other);
};

// Sets the input's script signature and witness from the record.
void WriteSignatureToInput(CTxIn& input, const SignatureWorkData& data);

// The script for `id`: the provider's, else the record's redeem or witness
// script when its HASH160 is the id.
bool FindScriptForId(const SigningProvider& provider, const SignatureWorkData& data,
                     const ScriptId& id, CScript& script);

// A signature by `pubkey`: the one already recorded, else a new one from the
// creator (recorded). A key the creator cannot sign for is added to
// unsigned_keys.
bool ObtainKeySignature(const BaseSignatureCreator& creator, SignatureWorkData& data,
                        const SigningProvider& provider, std::vector<unsigned char>& sig,
                        const CPubKey& pubkey, const CScript& script_code, SigVersion sigversion);

// One level of satisfaction of `script`: the stack items that satisfy it
// (a redeem or witness script for the hash forms, the program for a witness
// key hash) and its form. `items` is emptied first.
bool SatisfyScriptStep(const SigningProvider& provider, const BaseSignatureCreator& creator,
                       const CScript& script, std::vector<std::vector<unsigned char>>& items,
                       OutputScriptType& type, SigVersion sigversion, SignatureWorkData& data);

// Builds script_sig and witness_stack for `script_pubkey` and records in
// `complete` (and returns) whether they verify under SIGNING_VERIFY_FLAGS
// with the creator's checker. A record already complete is left alone.
bool BuildInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                         const CScript& script_pubkey, SignatureWorkData& data);

// What input `nIn` already carries (scripts, witness, and every signature
// that verifies) as a record; complete when the input verifies. The index
// must be in range (assertion "tx.vin.size() > nIn").
SignatureWorkData SigningDataFromInput(const CMutableTransaction& tx, uint32_t nIn,
                                       const CTxOut& spent_output);

// Sign one input in place; true when it is complete. The index must be in
// range, and for SignInputFromFundingTx the outpoint's index must be in the
// funding transaction (assertions).
bool SignInputWithScript(const SigningProvider& provider, const CScript& from_script,
                         CMutableTransaction& tx, uint32_t input_index, CAmount amount,
                         int32_t sighash_type);
bool SignInputFromFundingTx(const SigningProvider& provider, const CTransaction& tx_from,
                            CMutableTransaction& tx, uint32_t input_index, int32_t sighash_type);

// The per-input error texts of SignAllInputs.
extern const char* const SIGN_ERROR_INPUT_NOT_FOUND;  // "Input not found or already spent"
extern const char* const SIGN_ERROR_MISSING_AMOUNT;   // "Missing amount"
// "Unable to sign input, invalid stack size (possibly missing key)"
extern const char* const SIGN_ERROR_STACK_SIZE;
// "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)"
extern const char* const SIGN_ERROR_NON_NULL_SIG;

// The spent output of an outpoint, or nothing when it is absent or spent.
using SpentOutputLookup = std::function<std::optional<CTxOut>(const COutPoint&)>;

// Signs every input whose spent output `lookup` knows and verifies each;
// errors[i] receives the reason an input i is not complete, and the entry of
// an input that verifies is erased (the map is not emptied first). In
// SINGLE mode inputs without a matching output are not signed, only
// verified. An amount of MAX_MONEY on an input with a witness stands for
// an amount the caller was not given ("Missing amount"). True when `errors`
// ends up empty.
bool SignAllInputsWith(CMutableTransaction& tx, const SigningProvider& provider,
                       const SpentOutputLookup& lookup, int sighash_type,
                       std::map<int, std::string>& errors);

// The same over a map from outpoint to coin; a coin type offers `out` and
// IsSpent().
template <typename CoinMap>
bool SignAllInputs(CMutableTransaction& tx, const SigningProvider& provider, const CoinMap& coins,
                   int sighash_type, std::map<int, std::string>& errors) {
    return SignAllInputsWith(
        tx, provider,
        [&coins](const COutPoint& outpoint) -> std::optional<CTxOut> {
            const auto it = coins.find(outpoint);
            if (it == coins.end() || it->second.IsSpent()) return std::nullopt;
            return it->second.out;
        },
        sighash_type, errors);
}

// Whether the provider knows enough to spend the target: for a stealth
// address, the secret of its spend key; for a script, the keys and scripts
// that a dummy-signed input would need to pass SIGNING_VERIFY_FLAGS.
bool IsSolvable(const SigningProvider& provider, const ScriptOrStealth& target);

// True for witness outputs (version 0 script and key hashes, unknown
// versions) and for a script hash whose known redeem script is one.
// Taproot and the extension-block forms do not count.
bool IsWitnessOutput(const SigningProvider& provider, const CScript& script);

#endif  // TARNVALE_SCRIPT_SIGN_H
