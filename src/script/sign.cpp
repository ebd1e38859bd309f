/*
 * Produces the unlocking data of transaction inputs and tests it with the script verifier. An
 * output script is solved one layer at a time, through a redeem script and a witness script if
 * there are any, while a creator supplies signatures and a provider supplies keys and scripts. A
 * SignatureWorkData record carries signatures, scripts and the lists of what is lacking through
 * these steps; it can also be read back from a partly signed input, so that several signers can
 * complete it in turn. With a dummy creator the same path tells whether a script is solvable,
 * without private keys.
 */
#include <crypto/ripemd160.h>
#include <key.h>
#include <script/script_error.h>
#include <script/sign.h>

#include <cassert>

using StackItems = std::vector<std::vector<unsigned char>>;

const char* const SIGN_ERROR_INPUT_NOT_FOUND = "Input not found or already spent";
const char* const SIGN_ERROR_MISSING_AMOUNT = "Missing amount";
const char* const SIGN_ERROR_STACK_SIZE =
    "Unable to sign input, invalid stack size (possibly missing key)";
const char* const SIGN_ERROR_NON_NULL_SIG =
    "CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)";

namespace {

constexpr int SIGHASH_SINGLE_TYPE = 3;
constexpr int SIGHASH_ANYONECANPAY_BIT = 0x80;

CScript ScriptOfItem(const std::vector<unsigned char>& item) {
    return CScript(item.begin(), item.end());
}

std::vector<unsigned char> BytesOf(const CScript& script) {
    return std::vector<unsigned char>(script.begin(), script.end());
}

// A push-only script of the items; small numbers use their opcodes so that
// the result passes the minimal-push rule.
CScript PushAll(const StackItems& items) {
    CScript result;
    for (const auto& item : items) {
        if (item.empty()) {
            result << OP_0;
        } else if (item.size() == 1 && item[0] >= 1 && item[0] <= 16) {
            // OP_1 is 0x51 and OP_16 is 0x60, so the item {5} becomes opcode 0x55. The one-byte
            // item {0} is outside the range and is pushed as data; only the empty item becomes
            // OP_0.
            result << static_cast<opcodetype>(0x50 + item[0]);
        } else if (item.size() == 1 && item[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result.PushBytes(item);
        }
    }
    return result;
}

// Accepts every ECDSA signature; everything else keeps the base answer.
class DummySignatureChecker final : public BaseSignatureChecker {
public:
    bool EcdsaSignatureValid(const std::vector<unsigned char>&, const std::vector<unsigned char>&,
                             const CScript&, SigVersion) const override {
        return true;
    }
};

const DummySignatureChecker g_dummy_checker;

// Writes a zero-filled DER signature of the given R and S lengths: the size
// of a real one, so that inputs built with it have their final size.
class DummySignatureCreator final : public BaseSignatureCreator {
public:
    DummySignatureCreator(uint8_t r_len, uint8_t s_len) : m_r_len(r_len), m_s_len(s_len) {}

    const BaseSignatureChecker& GetChecker() const override { return g_dummy_checker; }

    bool MakeSignature(const SigningProvider&, std::vector<unsigned char>& sig, const KeyId&,
                       const CScript&, SigVersion) const override {
        const size_t r = m_r_len, s = m_s_len;
        // Lengths 32 and 32 give 71 bytes: R at 4 to 35, S at 38 to 69, the hash type at 70 and
        // six framing bytes before R and S. sig[1] is then 68, which counts what follows it except
        // the hash type. R and S each start with 0x01, so neither reads as zero or negative.
        sig.assign(r + s + 7, 0);
        sig[0] = 0x30;
        sig[1] = static_cast<unsigned char>(r + s + 4);
        sig[2] = 0x02;
        sig[3] = static_cast<unsigned char>(r);
        sig[4] = 0x01;
        sig[4 + r] = 0x02;
        sig[5 + r] = static_cast<unsigned char>(s);
        sig[6 + r] = 0x01;
        sig[6 + r + s] = 0x01;  // SIGHASH_ALL
        return true;
    }

private:
    const uint8_t m_r_len;
    const uint8_t m_s_len;
};

const DummySignatureCreator g_dummy_creator_71(32, 32);
const DummySignatureCreator g_dummy_creator_72(33, 32);

// Records every ECDSA signature the inner checker accepts, so that the
// signatures of a (partly) signed input can be read back.
class SignatureExtractorChecker final : public DeferringSignatureChecker {
public:
    SignatureExtractorChecker(SignatureWorkData& data, const BaseSignatureChecker& checker)
        : DeferringSignatureChecker(checker), m_data(data) {}

    bool EcdsaSignatureValid(const std::vector<unsigned char>& sig,
                             const std::vector<unsigned char>& pubkey, const CScript& script_code,
                             SigVersion sigversion) const override {
        // The inner checker decides first, so a rejected signature is not recorded. emplace leaves
        // an existing entry alone: if one key is met twice, its first accepted signature stays.
        if (!m_checker.EcdsaSignatureValid(sig, pubkey, script_code, sigversion)) return false;
        const CPubKey key(pubkey);
        m_data.signatures.emplace(KeyId(key), std::make_pair(key, sig));
        return true;
    }

private:
    // Not owned, so the record must outlive the checker. The const method above can write to it
    // because constness does not extend through a reference member.
    SignatureWorkData& m_data;
};

// The public key behind a key hash: from the signatures and origins met so
// far, else from the provider.
bool FindPubKey(const SigningProvider& provider, const SignatureWorkData& data, const KeyId& id,
                CPubKey& pubkey) {
    if (const auto it = data.signatures.find(id); it != data.signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (const auto it = data.origin_pubkeys.find(id); it != data.origin_pubkeys.end()) {
        pubkey = it->second.first;
        return true;
    }
    return provider.LookupPubKey(id, pubkey);
}

// A script's ID is RIPEMD160 over its SHA256, and a version 0 script program already is that
// SHA256. One more RIPEMD160 therefore turns the program into the ID under which the witness
// script is looked up.
ScriptId Ripemd160Id(const std::vector<unsigned char>& program) {
    uint160 id;
    Ripemd160Hasher().Update(program.data(), program.size()).Finish(id.data());
    return ScriptId(id);
}

bool IsWitnessType(OutputScriptType type) {
    return type == OutputScriptType::WITNESS_V0_SCRIPTHASH ||
           type == OutputScriptType::WITNESS_V0_KEYHASH ||
           type == OutputScriptType::WITNESS_UNKNOWN;
}

}  // namespace

const BaseSignatureCreator& DummyCreator71 = g_dummy_creator_71;
const BaseSignatureCreator& DummyCreator72 = g_dummy_creator_72;
const BaseSignatureChecker& SharedDummyChecker = g_dummy_checker;

// tx is dereferenced here and again in each MakeSignature call, so it must not be null and must
// outlive the creator. Signing and checking share one index and amount, so the checker hashes the
// same input that was signed.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(
    const CMutableTransaction* tx, uint32_t input_index, CAmount amount, int32_t sighash_type)
    : m_tx(tx),
      m_input_index(input_index),
      m_sighash_type(sighash_type),
      m_amount(amount),
      m_checker(*tx, input_index, amount) {}

bool MutableTransactionSignatureCreator::MakeSignature(const SigningProvider& provider,
                                                       std::vector<unsigned char>& sig,
                                                       const KeyId& keyid,
                                                       const CScript& script_code,
                                                       SigVersion sigversion) const {
    CKey key;
    if (!provider.LookupKey(keyid, key)) return false;
    // Witness version 0 scripts accept only compressed keys under the
    // verification flags every signed input must pass.
    if (sigversion == SigVersion::WITNESS_V0 && !key.IsCompressed()) return false;

    const uint256 hash = ComputeSignatureHash(script_code, *m_tx, m_input_index, m_sighash_type,
                                              m_amount, sigversion, nullptr);
    // Signing goes into a local buffer, so sig keeps its old content on every failing path.
    std::vector<unsigned char> result;
    if (!key.SignEcdsa(hash, result, true)) return false;
    // EcdsaSignatureValid splits this byte off the end again, so it has to follow the DER bytes.
    result.push_back(static_cast<unsigned char>(m_sighash_type & 0xff));
    sig = std::move(result);
    return true;
}

// A complete record wins whole, this one before the other. Otherwise only gaps are filled: a
// script already here stays, and insert skips keys that already have a signature. script_sig and
// the witness stack are not merged; BuildInputSignature makes them anew from the merged signatures
// and scripts.
void SignatureWorkData::MergeFrom(SignatureWorkData other) {
    if (complete) return;
    if (other.complete) {
        *this = std::move(other);
        return;
    }
    if (redeem_script.empty() && !other.redeem_script.empty()) {
        redeem_script = other.redeem_script;
    }
    if (witness_script.empty() && !other.witness_script.empty()) {
        witness_script = other.witness_script;
    }
    signatures.insert(std::make_move_iterator(other.signatures.begin()),
                      std::make_move_iterator(other.signatures.end()));
}

// Replaces both fields even when data is incomplete, which is how a partial signature reaches the
// transaction for the next signer.
void WriteSignatureToInput(CTxIn& input, const SignatureWorkData& data) {
    input.scriptSig = data.script_sig;
    input.witness = data.witness_stack;
}

bool FindScriptForId(const SigningProvider& provider, const SignatureWorkData& data,
                     const ScriptId& id, CScript& script) {
    if (provider.LookupScript(id, script)) return true;
    // The record's scripts are the fallback when the provider does not know the ID. Both are tried
    // for either kind of lookup, since the hash alone decides; an empty field can match only the
    // ID of the empty script.
    if (ScriptId(data.redeem_script) == id) {
        script = data.redeem_script;
        return true;
    }
    if (ScriptId(data.witness_script) == id) {
        script = data.witness_script;
        return true;
    }
    return false;
}

bool ObtainKeySignature(const BaseSignatureCreator& creator, SignatureWorkData& data,
                        const SigningProvider& provider, std::vector<unsigned char>& sig,
                        const CPubKey& pubkey, const CScript& script_code, SigVersion sigversion) {
    const KeyId keyid(pubkey);
    // A signature on record is reused before the creator is asked. This keeps what other signers
    // contributed and spares a second signing when a key occurs twice in a script.
    if (const auto it = data.signatures.find(keyid); it != data.signatures.end()) {
        sig = it->second.second;
        return true;
    }
    KeyOrigin origin;
    // Recorded before signing is tried, so the origin is there even when no signature can be made,
    // and FindPubKey can later find the key through it.
    if (provider.LookupKeyOrigin(keyid, origin)) {
        data.origin_pubkeys.emplace(keyid, std::make_pair(pubkey, std::move(origin)));
    }
    if (creator.MakeSignature(provider, sig, keyid, script_code, sigversion)) {
        const auto i = data.signatures.emplace(keyid, std::make_pair(pubkey, sig));
        // Known keys returned above and the creator is not given data, so this entry must be new.
        assert(i.second);
        return true;
    }
    // Added without a search for duplicates: a key that fails at two places in a script is listed
    // twice.
    data.unsigned_keys.push_back(keyid);
    return false;
}

// Solves one layer. For key, key-hash and multisig scripts items becomes the stack that satisfies
// the script; for the script-hash and witness types it holds a single inner script or key hash
// that the caller has to solve next, so type must be looked at as well. A false result can still
// leave a partial multisig stack in items, and data keeps what was found or noted as lacking.
bool SatisfyScriptStep(const SigningProvider& provider, const BaseSignatureCreator& creator,
                       const CScript& script, StackItems& items, OutputScriptType& type,
                       SigVersion sigversion, SignatureWorkData& data) {
    items.clear();
    StackItems solutions;
    type = ClassifyOutputScript(script, solutions);
    std::vector<unsigned char> sig;

    switch (type) {
        case OutputScriptType::PUBKEY: {
            if (!ObtainKeySignature(creator, data, provider, sig, CPubKey(solutions[0]), script,
                                    sigversion)) {
                return false;
            }
            items.push_back(std::move(sig));
            return true;
        }
        case OutputScriptType::PUBKEYHASH: {
            const KeyId keyid(uint160::FromBytes(solutions[0]));
            CPubKey pubkey;
            if (!FindPubKey(provider, data, keyid, pubkey)) {
                data.absent_pubkeys.push_back(keyid);
                return false;
            }
            if (!ObtainKeySignature(creator, data, provider, sig, pubkey, script, sigversion)) {
                return false;
            }
            items.push_back(std::move(sig));
            // The key goes on after the signature because the script's OP_DUP and OP_HASH160 work
            // on the top item.
            items.emplace_back(pubkey.begin(), pubkey.end());
            return true;
        }
        case OutputScriptType::SCRIPTHASH: {
            const uint160 hash = uint160::FromBytes(solutions[0]);
            CScript redeem;
            if (!FindScriptForId(provider, data, ScriptId(hash), redeem)) {
                data.absent_redeem_script = hash;
                return false;
            }
            items.push_back(BytesOf(redeem));
            return true;
        }
        case OutputScriptType::MULTISIG: {
            // solutions holds m, the keys and one closing element, so a 2-of-3 script gives five
            // and the loop covers 1 to 3. Signatures for the first and third key make items
            // {empty, sig1, sig3}; keys are asked in script order because OP_CHECKMULTISIG needs
            // the signatures in that order.
            const size_t required = solutions.front()[0];
            items.emplace_back();  // the extra item OP_CHECKMULTISIG consumes
            // Every key is asked, also past m, so that the record collects every
            // signature that can be made.
            for (size_t i = 1; i + 1 < solutions.size(); ++i) {
                if (ObtainKeySignature(creator, data, provider, sig, CPubKey(solutions[i]), script,
                                       sigversion) &&
                    items.size() < required + 1) {
                    items.push_back(sig);
                }
            }
            // Has to be taken before the padding, which would make a short stack look full. With
            // one signature of a 2-of-3, items grows from {empty, sig} to {empty, sig, empty} and
            // the result is false.
            const bool ok = items.size() == required + 1;
            while (items.size() < required + 1) items.emplace_back();
            return ok;
        }
        case OutputScriptType::WITNESS_V0_KEYHASH:
            // This is the key hash, not a finished stack; the caller builds the script to sign
            // from it, so no lookup can fail here.
            items.push_back(solutions[0]);
            return true;
        case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
            CScript witness_script;
            if (!FindScriptForId(provider, data, Ripemd160Id(solutions[0]), witness_script)) {
                data.absent_witness_script = uint256::FromBytes(solutions[0]);
                return false;
            }
            items.push_back(BytesOf(witness_script));
            return true;
        }
        default:
            return false;
    }
}

// Takes the output script, then a redeem script, then a witness program, as far as each is
// present. For a key-hash program wrapped in pay-to-script-hash, the witness becomes {signature,
// key} and script_sig a single push of the redeem script. Both fields are filled even when solving
// fails, so partial work is kept.
bool BuildInputSignature(const SigningProvider& provider, const BaseSignatureCreator& creator,
                         const CScript& script_pubkey, SignatureWorkData& data) {
    if (data.complete) return true;

    StackItems items;
    OutputScriptType type;
    bool solved =
        SatisfyScriptStep(provider, creator, script_pubkey, items, type, SigVersion::BASE, data);
    // A witness read from the input earlier is dropped here, or it would stay on an output that
    // takes none. Its signatures are not lost, as data.signatures holds those that were
    // recognised.
    data.witness_stack.stack.clear();

    bool is_p2sh = false;
    CScript redeem;
    if (solved && type == OutputScriptType::SCRIPTHASH) {
        // Copied out first, because the next step clears items.
        redeem = ScriptOfItem(items[0]);
        data.redeem_script = redeem;
        // type now describes the redeem script, which lets the witness branches below serve bare
        // and wrapped programs alike. A redeem script that is pay-to-script-hash again is refused,
        // as the verifier unwraps that form only once.
        solved =
            SatisfyScriptStep(provider, creator, redeem, items, type, SigVersion::BASE, data) &&
            type != OutputScriptType::SCRIPTHASH;
        is_p2sh = true;
    }

    if (solved && type == OutputScriptType::WITNESS_V0_KEYHASH) {
        // The version 0 digest of a key-hash program covers the ordinary pay-to-pubkey-hash script
        // over the same hash, so that script is built and solved in its place.
        CScript key_hash_script;
        key_hash_script << OP_DUP << OP_HASH160;
        key_hash_script.PushBytes(items[0]);
        key_hash_script << OP_EQUALVERIFY << OP_CHECKSIG;
        OutputScriptType sub_type;
        solved = SatisfyScriptStep(provider, creator, key_hash_script, items, sub_type,
                                   SigVersion::WITNESS_V0, data);
        data.witness_stack.stack = std::move(items);
        data.uses_witness = true;
        // A moved-from vector has unspecified content. It must be empty here, as a witness input's
        // script_sig may hold nothing but the redeem script.
        items.clear();
    } else if (solved && type == OutputScriptType::WITNESS_V0_SCRIPTHASH) {
        const CScript witness_script = ScriptOfItem(items[0]);
        data.witness_script = witness_script;
        OutputScriptType sub_type;
        // The types that need another layer are refused, since nothing is unwrapped inside a
        // witness script.
        solved = SatisfyScriptStep(provider, creator, witness_script, items, sub_type,
                                   SigVersion::WITNESS_V0, data) &&
                 sub_type != OutputScriptType::SCRIPTHASH &&
                 sub_type != OutputScriptType::WITNESS_V0_SCRIPTHASH &&
                 sub_type != OutputScriptType::WITNESS_V0_KEYHASH;
        // The verifier expects the script as the last witness item, above the items that satisfy
        // it. It is added after a failed step too, which lets SigningDataFromInput find it again.
        items.push_back(BytesOf(witness_script));
        data.witness_stack.stack = std::move(items);
        data.uses_witness = true;
        items.clear();
    }

    if (is_p2sh) items.push_back(BytesOf(redeem));
    data.script_sig = PushAll(items);

    // Complete means that the verifier accepted the result with the creator's own checker; with a
    // dummy creator this shows the structure only, not real signatures. An unsolved input skips
    // the run.
    data.complete = solved && VerifyInputScript(data.script_sig, script_pubkey, &data.witness_stack,
                                                SIGNING_VERIFY_FLAGS, creator.GetChecker());
    return data.complete;
}

SignatureWorkData SigningDataFromInput(const CMutableTransaction& tx, uint32_t nIn,
                                       const CTxOut& spent_output) {
    SignatureWorkData data;
    assert(tx.vin.size() > nIn);
    data.script_sig = tx.vin[nIn].scriptSig;
    data.witness_stack = tx.vin[nIn].witness;

    ScriptStack script_items;
    // Running script_sig by itself leaves the items it pushes. The result is not looked at:
    // whatever is on the stack afterwards is what the steps below work from.
    EvaluateScript(script_items, data.script_sig, SCRIPT_VERIFY_STRICT_ENCODING,
                   BaseSignatureChecker(), SigVersion::BASE);
    // A copy, since items are popped below while data.witness_stack has to stay whole.
    StackItems witness_items = data.witness_stack.stack;

    const MutableTransactionSignatureChecker tx_checker(tx, nIn, spent_output.nValue);
    const SignatureExtractorChecker extractor(data, tx_checker);
    // This run also collects: signatures accepted before a failure are already in data through the
    // extractor, so a failing input still yields something.
    if (VerifyInputScript(data.script_sig, spent_output.scriptPubKey, &data.witness_stack,
                          SIGNING_VERIFY_FLAGS, extractor)) {
        data.complete = true;
        return data;
    }

    StackItems solutions;
    OutputScriptType type = ClassifyOutputScript(spent_output.scriptPubKey, solutions);
    CScript next_script = spent_output.scriptPubKey;
    SigVersion sigversion = SigVersion::BASE;

    if (type == OutputScriptType::SCRIPTHASH && !script_items.empty() &&
        !script_items.back().empty()) {
        // Must come before the witness case: the redeem script may be a witness program itself,
        // and type then has to describe it rather than the output.
        data.redeem_script = ScriptOfItem(script_items.back());
        next_script = data.redeem_script;
        type = ClassifyOutputScript(next_script, solutions);
        script_items.pop_back();
    }
    if (type == OutputScriptType::WITNESS_V0_SCRIPTHASH && !witness_items.empty() &&
        !witness_items.back().empty()) {
        data.witness_script = ScriptOfItem(witness_items.back());
        next_script = data.witness_script;
        type = ClassifyOutputScript(next_script, solutions);
        witness_items.pop_back();
        // From here on the witness items stand in for the script items, so one multisig pass
        // serves both; sigversion changes along with them because the digest differs.
        script_items = std::move(witness_items);
        witness_items.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (type == OutputScriptType::MULTISIG && !script_items.empty()) {
        assert(solutions.size() > 1);
        // Leaves out m and the closing element: five solutions of a 2-of-3 give three keys, at
        // solutions[1] to [3].
        const size_t key_count = solutions.size() - 2;
        size_t next_key = 0;
        // Signatures stand in key order, so the search resumes after the last match. Take {empty,
        // sigC} for keys A, B and C with nothing recorded yet: the empty item matches none and
        // next_key stays 0, then sigC fails for A and B, matches C and sets it to 3. The extractor
        // records each match as a side effect.
        for (const auto& item : script_items) {
            for (size_t i = next_key; i < key_count; ++i) {
                const std::vector<unsigned char>& pubkey = solutions[i + 1];
                if (data.signatures.count(KeyId(CPubKey(pubkey))) > 0 ||
                    extractor.EcdsaSignatureValid(item, pubkey, next_script, sigversion)) {
                    next_key = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

bool SignInputWithScript(const SigningProvider& provider, const CScript& from_script,
                         CMutableTransaction& txTo, uint32_t nIn, CAmount amount,
                         int32_t sighash_type) {
    assert(nIn < txTo.vin.size());
    const MutableTransactionSignatureCreator creator(&txTo, nIn, amount, sighash_type);
    // Starts from an empty record, so signatures already in the input are not carried over;
    // SignAllInputsWith reads them back first.
    SignatureWorkData data;
    const bool complete = BuildInputSignature(provider, creator, from_script, data);
    WriteSignatureToInput(txTo.vin[nIn], data);
    return complete;
}

bool SignInputFromFundingTx(const SigningProvider& provider, const CTransaction& txFrom,
                            CMutableTransaction& txTo, uint32_t nIn, int32_t sighash_type) {
    assert(nIn < txTo.vin.size());
    const CTxIn& txin = txTo.vin[nIn];
    // The caller has to pass the transaction that this input spends; only the output index is
    // checked.
    assert(txin.prevout.n < txFrom.vout.size());
    const CTxOut& txout = txFrom.vout[txin.prevout.n];
    return SignInputWithScript(provider, txout.scriptPubKey, txTo, nIn, txout.nValue, sighash_type);
}

bool SignAllInputsWith(CMutableTransaction& tx, const SigningProvider& provider,
                       const SpentOutputLookup& lookup, int sighash_type,
                       std::map<int, std::string>& errors) {
    // The modifier bit is masked out first: 0x83 gives 3 and counts as single mode, 0x81 gives 1
    // and does not.
    const bool single_mode = (sighash_type & ~SIGHASH_ANYONECANPAY_BIT) == SIGHASH_SINGLE_TYPE;
    // Verification hashes over the transaction as it came in; the hashed
    // parts never include the script signatures and witnesses being written.
    const CTransaction tx_const(tx);

    // With every spent output known, the checks can hash taproot inputs too,
    // so an input that is already complete (a taproot signature we could not
    // make ourselves, say) is recognised and kept rather than rebuilt empty.
    std::vector<std::optional<CTxOut>> coins;
    coins.reserve(tx.vin.size());
    // A taproot digest can cover the spent outputs of all inputs, so a single unknown one leaves
    // the cache unused for the whole transaction. Taproot inputs then fail verification, while the
    // others are still checked without it.
    bool all_known = true;
    for (const CTxIn& in : tx.vin) {
        coins.push_back(lookup(in.prevout));
        all_known &= coins.back().has_value();
    }
    TxSighashCache cache;
    if (all_known) {
        std::vector<CTxOut> spent;
        spent.reserve(coins.size());
        for (const auto& c : coins) spent.push_back(*c);
        cache.Init(tx_const, std::move(spent));
    }
    // Reads scriptSig and witness from tx at the time of the call, so the same lambda judges an
    // input before and after it is signed, while the hashing stays on tx_const.
    auto verifies = [&](size_t i, const CScript& spent_script, CAmount amount,
                        ScriptErrorCode* error) {
        const TransactionSignatureChecker checker =
            all_known
                ? TransactionSignatureChecker(tx_const, static_cast<uint32_t>(i), amount, cache)
                : TransactionSignatureChecker(tx_const, static_cast<uint32_t>(i), amount);
        return VerifyInputScript(tx.vin[i].scriptSig, spent_script, &tx.vin[i].witness,
                                 SIGNING_VERIFY_FLAGS, checker, error);
    };

    for (size_t i = 0; i < tx.vin.size(); ++i) {
        const int index = static_cast<int>(i);
        const std::optional<CTxOut>& coin = coins[i];
        if (!coin) {
            errors[index] = SIGN_ERROR_INPUT_NOT_FOUND;
            continue;
        }
        const CScript& spent_script = coin->scriptPubKey;
        const CAmount amount = coin->nValue;

        // Inputs that already verify are left untouched, and an error noted for them earlier is
        // removed. An unknown amount skips this shortcut.
        if (amount != MAX_MONEY && verifies(i, spent_script, amount, nullptr)) {
            errors.erase(index);
            continue;
        }

        SignatureWorkData data = SigningDataFromInput(tx, static_cast<uint32_t>(i), *coin);
        // This mode commits to the output with the input's own index. With three inputs and two
        // outputs the third input is not signed, but what was read from it is still written back
        // below.
        if (!single_mode || i < tx.vout.size()) {
            const MutableTransactionSignatureCreator creator(&tx, static_cast<uint32_t>(i), amount,
                                                             sighash_type);
            BuildInputSignature(provider, creator, spent_script, data);
        }
        WriteSignatureToInput(tx.vin[i], data);

        // MAX_MONEY stands for an amount the caller did not know; a witness
        // signature over it would be worthless.
        if (amount == MAX_MONEY && !tx.vin[i].witness.IsNull()) {
            errors[index] = SIGN_ERROR_MISSING_AMOUNT;
            continue;
        }

        ScriptErrorCode error = ScriptErrorCode::SUCCESS;
        if (verifies(i, spent_script, amount, &error)) {
            errors.erase(index);
        } else if (error == ScriptErrorCode::STACK_UNDERFLOW) {
            // Reported when the script needs more items than were supplied, as with an input left
            // empty for want of a key.
            errors[index] = SIGN_ERROR_STACK_SIZE;
        } else if (error == ScriptErrorCode::NON_NULL_FAILED_SIG) {
            // A 2-of-3 with one signature ends here: the check fails while a non-empty signature
            // is on the stack.
            errors[index] = SIGN_ERROR_NON_NULL_SIG;
        } else {
            errors[index] = ScriptErrorText(error);
        }
    }
    // Entries that the caller passed in count as well, unless their input verified in this run.
    return errors.empty();
}

bool IsSolvable(const SigningProvider& provider, const ScriptOrStealth& target) {
    if (target.IsStealthAddress()) {
        // A stealth address has no script to try, so this branch asks for the private key itself;
        // the script branch below needs only public keys and scripts.
        return provider.HasKey(KeyIdForDestination(provider, target.AsStealthAddress()));
    }
    const CScript& script = target.AsScript();
    SignatureWorkData data;
    const bool solved = BuildInputSignature(provider, DummyCreator71, script, data);
    if (solved) {
        // A dummy-signed input that its own creator accepted must verify:
        // anything else is a fault in the signing code.
        const bool verified = VerifyInputScript(data.script_sig, script, &data.witness_stack,
                                                SIGNING_VERIFY_FLAGS, SharedDummyChecker);
        assert(verified);
    }
    return solved;
}

// A pay-to-script-hash output is judged by its redeem script, one level deep. If the provider does
// not know that script the answer is false, so false does not prove that the output takes no
// witness.
bool IsWitnessOutput(const SigningProvider& provider, const CScript& script) {
    StackItems solutions;
    OutputScriptType type = ClassifyOutputScript(script, solutions);
    if (type == OutputScriptType::SCRIPTHASH) {
        CScript redeem;
        if (!provider.LookupScript(ScriptId(uint160::FromBytes(solutions[0])), redeem)) {
            return false;
        }
        type = ClassifyOutputScript(redeem, solutions);
    }
    return IsWitnessType(type);
}
