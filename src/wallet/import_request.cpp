/*
 * Turns one JSON import request into the outputs, scripts and keys collected in ImportRequestData,
 * plus a list of warnings. GatherScriptRequest takes a script or address with loose keys, lets
 * RecurseImportData match them against the output script and drops what does not belong.
 * GatherDescriptorRequest obtains the same kind of data by expanding a descriptor at each position
 * of its range. Malformed input throws an RPC error, which can leave the data half filled, while
 * doubtful but usable input only adds a warning.
 */
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/import_request.h>

namespace {

[[noreturn]] void Fail(int code, const std::string& text) { throw MakeRpcErrorObject(code, text); }

const char* const MISSING_KEYS_WARNING =
    "Some private keys are missing, outputs will be considered watchonly. If this is "
    "intentional, specify the watchonly flag.";
const char* const ALL_KEYS_WARNING =
    "All private keys are provided, outputs will be considered spendable. If this is "
    "intentional, do not specify the watchonly flag.";

CScript ScriptFromHex(const std::string& text) {
    const std::vector<unsigned char> bytes = HexToBytesFromString(text);
    return CScript(bytes.begin(), bytes.end());
}

void WarnOnSpendability(bool watchonly, bool spendable, UniValue& warnings) {
    if (!watchonly && !spendable) warnings.push_back(MISSING_KEYS_WARNING);
    if (watchonly && spendable) warnings.push_back(ALL_KEYS_WARNING);
}

}  // namespace

// Returns an empty string once the script has been followed down to its keys, or a reason that
// GatherScriptRequest turns into a warning; forbidden nesting throws and ends the import. The
// longest path is P2SH, then P2WSH, then the inner script. involved_keys records for each key id
// whether the full public key must come from the request: false where the script itself contains
// the key, true where it holds only the hash.
std::string RecurseImportData(const CScript& script, RequestImportData& record,
                              ScriptContext context) {
    std::vector<std::vector<unsigned char>> solutions;
    switch (ClassifyOutputScript(script, solutions)) {
        case OutputScriptType::PUBKEY: {
            const CPubKey pubkey(solutions[0]);
            record.involved_keys.emplace(KeyId(pubkey), false);
            return "";
        }
        case OutputScriptType::PUBKEYHASH:
            record.involved_keys[KeyId(uint160::FromBytes(solutions[0]))] = true;
            return "";
        case OutputScriptType::SCRIPTHASH: {
            if (context == ScriptContext::P2SH) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside another P2SH");
            }
            if (context == ScriptContext::WITNESS_V0) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2SH inside a P2WSH");
            }
            InternalCheck(context == ScriptContext::TOP);
            // Moving the script out leaves record.redeem_script null. GatherScriptRequest relies
            // on this afterwards: a script still present in the record was never needed, and the
            // user is warned about it. The witness script below is taken the same way.
            const std::unique_ptr<CScript> subscript = std::move(record.redeem_script);
            if (!subscript) return "missing redeemscript";
            if (uint160(ScriptHash160Of(*subscript)) != uint160::FromBytes(solutions[0])) {
                return "redeemScript does not match the scriptPubKey";
            }
            record.scripts_to_add.insert(*subscript);
            return RecurseImportData(*subscript, record, ScriptContext::P2SH);
        }
        case OutputScriptType::MULTISIG:
            // The first and last solutions are the required and total key counts, so the keys lie
            // between them. A 2-of-3 script gives five entries, with keys at 1 to 3.
            for (size_t i = 1; i + 1 < solutions.size(); ++i) {
                const CPubKey pubkey(solutions[i]);
                record.involved_keys.emplace(KeyId(pubkey), false);
            }
            return "";
        case OutputScriptType::NULL_DATA:
            return "unspendable script";
        case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
            if (context == ScriptContext::WITNESS_V0) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WSH inside another P2WSH");
            }
            // A P2WSH program is the SHA256 of the script, and a script's 160-bit hash is
            // RIPEMD160 over that SHA256. Hashing the program once more therefore gives a value
            // that can be compared with ScriptHash160Of.
            uint160 expected;
            Ripemd160Hasher()
                .Update(solutions[0].data(), solutions[0].size())
                .Finish(expected.data());
            const std::unique_ptr<CScript> subscript = std::move(record.witness_script);
            if (!subscript) return "missing witnessscript";
            if (uint160(ScriptHash160Of(*subscript)) != expected) {
                return "witnessScript does not match the scriptPubKey or redeemScript";
            }
            // Inside P2SH the witness program is the redeemscript itself, which the SCRIPTHASH
            // case has already added; only at the top level is it still absent.
            if (context == ScriptContext::TOP) record.scripts_to_add.insert(script);
            record.scripts_to_add.insert(*subscript);
            return RecurseImportData(*subscript, record, ScriptContext::WITNESS_V0);
        }
        case OutputScriptType::WITNESS_V0_KEYHASH:
            if (context == ScriptContext::WITNESS_V0) {
                Fail(RPC_INVALID_ADDRESS_OR_KEY, "Trying to nest P2WPKH inside P2WSH");
            }
            record.involved_keys[KeyId(uint160::FromBytes(solutions[0]))] = true;
            if (context == ScriptContext::TOP) record.scripts_to_add.insert(script);
            return "";
        default:
            return "unrecognized script";
    }
}

// Handles a request that names its output by hex script or by address. The scripts and keys are
// optional: without any of them the output is imported for watching with no further checks. With
// them, a mismatch does not fail the import but reduces it to a non-solvable one.
UniValue GatherScriptRequest(const UniValue& request, ImportRequestData& data) {
    UniValue warnings(UniValue::VARR);
    const UniValue& spk = request["scriptPubKey"];
    const bool script_form = spk.isStr();
    if (!script_form && !(spk.isObject() && spk.exists("address"))) {
        Fail(RPC_INVALID_PARAMETER,
             "scriptPubKey must be string with script or JSON with address string");
    }
    const std::string& text = script_form ? spk.get_str() : spk["address"].get_str();
    const std::string redeem_text =
        request.exists("redeemscript") ? request["redeemscript"].get_str() : "";
    const std::string witness_text =
        request.exists("witnessscript") ? request["witnessscript"].get_str() : "";
    const UniValue pubkeys =
        request.exists("pubkeys") ? request["pubkeys"].get_array() : UniValue(UniValue::VARR);
    const UniValue keys =
        request.exists("keys") ? request["keys"].get_array() : UniValue(UniValue::VARR);
    const bool internal = request.exists("internal") ? request["internal"].get_bool() : false;
    const bool watchonly = request.exists("watchonly") ? request["watchonly"].get_bool() : false;
    if (request.exists("range")) {
        Fail(RPC_INVALID_PARAMETER, "Range should not be specified for a non-descriptor import");
    }

    CScript script;
    if (!script_form) {
        const CTxDestination dest = AddressTextToDestination(text);
        if (!IsValidDestination(dest)) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address \"" + text + "\"");
        }
        script = DestinationToOutputScript(dest);
    } else {
        if (!IsHexDigits(text)) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid scriptPubKey \"" + text + "\"");
        }
        script = ScriptFromHex(text);
        CTxDestination dest;
        // A script with no address form is accepted only when the request sets internal.
        if (!OutputScriptToDestination(script, dest) && !internal) {
            Fail(RPC_INVALID_PARAMETER,
                 "Internal must be set to true for nonstandard scriptPubKey imports.");
        }
    }
    data.outputs.insert(ScriptOrStealth(script));

    if (!redeem_text.empty()) {
        if (!IsHexDigits(redeem_text)) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY,
                 "Invalid redeem script \"" + redeem_text + "\": must be hex string");
        }
        data.record.redeem_script = std::make_unique<CScript>(ScriptFromHex(redeem_text));
    }
    if (!witness_text.empty()) {
        if (!IsHexDigits(witness_text)) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY,
                 "Invalid witness script \"" + witness_text + "\": must be hex string");
        }
        data.record.witness_script = std::make_unique<CScript>(ScriptFromHex(witness_text));
    }
    for (const UniValue& value : pubkeys.getValues()) {
        const std::string& key_text = value.get_str();
        if (!IsHexDigits(key_text)) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + key_text + "\" must be a hex string");
        }
        const CPubKey pubkey(HexToBytesFromString(key_text));
        if (!pubkey.ParsesOnCurve()) {
            Fail(RPC_INVALID_ADDRESS_OR_KEY,
                 "Pubkey \"" + key_text + "\" is not a valid public key");
        }
        data.public_keys.emplace(KeyId(pubkey), pubkey);
        // Keeps the order of the request, which the map does not. Ids stay in this list even when
        // their key is later dropped from public_keys, so a reader must expect ids without an
        // entry there.
        data.public_key_order.push_back(KeyId(pubkey));
    }
    for (const UniValue& value : keys.getValues()) {
        const CKey key = DecodePrivateKeyText(value.get_str());
        if (!key.IsValid()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
        const KeyId id(key.DerivePubKey());
        // A private key already yields its public key, so an id is held in one map or the other.
        // The checks for required keys below therefore look in both.
        data.public_keys.erase(id);
        data.private_keys.emplace(id, key);
    }

    data.has_solving_data = data.record.redeem_script || data.record.witness_script ||
                            !data.public_keys.empty() || !data.private_keys.empty();
    if (!data.has_solving_data) return warnings;

    std::string reason = RecurseImportData(script, data.record, ScriptContext::TOP);
    bool spendable = true;
    for (const auto& [id, required] : data.record.involved_keys) {
        // Every key involved must have its private key, regardless of a multisig threshold: a
        // 2-of-3 script with two private keys still counts as not spendable and can cause a
        // warning.
        if (data.private_keys.count(id) == 0) spendable = false;
    }
    WarnOnSpendability(watchonly, spendable, warnings);
    if (reason.empty()) {
        for (const auto& [id, required] : data.record.involved_keys) {
            // A key held only as a hash cannot be recovered from the script, so without its public
            // or private key the output cannot be solved. Keys marked false can be read from the
            // script and need not be supplied.
            if (required && data.public_keys.count(id) == 0 && data.private_keys.count(id) == 0) {
                reason = "some required keys are missing";
            }
        }
    }
    if (!reason.empty()) {
        warnings.push_back("Importing as non-solvable: " + reason +
                           ". If this is intentional, don't provide any keys, pubkeys, "
                           "witnessscript, or redeemscript.");
        // The recursion may have collected scripts before it failed, for instance a matching
        // redeemscript whose witnessscript is missing. The whole record is reset so that no
        // partial data is imported; the output itself stays in data.outputs.
        data.record = RequestImportData();
        data.public_keys.clear();
        data.private_keys.clear();
        data.has_solving_data = false;
        return warnings;
    }
    if (data.record.redeem_script)
        warnings.push_back("Ignoring redeemscript as this is not a P2SH script.");
    if (data.record.witness_script) {
        warnings.push_back("Ignoring witnessscript as this is not a (P2SH-)P2WSH script.");
    }
    // These loops erase while iterating, so they continue from the iterator that erase returns;
    // advancing the erased one would be undefined.
    for (auto it = data.private_keys.begin(); it != data.private_keys.end();) {
        if (data.record.involved_keys.count(it->first) == 0) {
            warnings.push_back("Ignoring irrelevant private key.");
            it = data.private_keys.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = data.public_keys.begin(); it != data.public_keys.end();) {
        const auto involved = data.record.involved_keys.find(it->first);
        // A public key is also superfluous when its flag is false, since the script already
        // contains it. For a multisig output, listed public keys are thus dropped with a warning,
        // while matching private keys are kept.
        if (involved == data.record.involved_keys.end() || !involved->second) {
            warnings.push_back("Ignoring public key \"" +
                               BytesToHex(std::span(it->first.begin(), it->first.end())) +
                               "\" as it doesn't appear inside P2PKH or P2WPKH.");
            it = data.public_keys.erase(it);
        } else {
            ++it;
        }
    }
    return warnings;
}

UniValue GatherDescriptorRequest(const UniValue& request, ImportRequestData& data) {
    UniValue warnings(UniValue::VARR);
    const std::string& text = request["desc"].get_str();
    FlatSigningProvider keys;
    std::string error;
    const std::unique_ptr<Descriptor> descriptor = ParseDescriptorText(text, keys, error, true);
    if (!descriptor) Fail(RPC_INVALID_ADDRESS_OR_KEY, error);
    data.has_solving_data = descriptor->HasSolvableForm();
    const bool watchonly = request.exists("watchonly") ? request["watchonly"].get_bool() : false;
    int64_t begin = 0;
    int64_t end = 0;
    if (!descriptor->IsRanged() && request.exists("range")) {
        Fail(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
    } else if (descriptor->IsRanged()) {
        if (!request.exists("range")) {
            Fail(RPC_INVALID_PARAMETER, "Descriptor is ranged, please specify the range");
        }
        std::tie(begin, end) = ParseRpcRange(request["range"]);
    }
    const UniValue priv_keys =
        request.exists("keys") ? request["keys"].get_array() : UniValue(UniValue::VARR);
    // Both ends are included: a range of 0 to 2 expands three positions. An un-ranged descriptor
    // leaves both at 0 and is expanded once.
    for (int i = static_cast<int>(begin); i <= static_cast<int>(end); ++i) {
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        descriptor->ExpandAt(i, keys, targets, out);
        data.outputs.insert(targets.begin(), targets.end());
        for (const auto& [id, pubkey] : out.pubkey_map) data.public_key_order.push_back(id);
        for (const auto& [id, script] : out.script_map) data.record.scripts_to_add.insert(script);
        // Private expansion adds to the same provider, so it must run before the keys are copied
        // into data below.
        descriptor->ExpandPrivateAt(i, keys, out);
        data.public_keys.insert(out.pubkey_map.begin(), out.pubkey_map.end());
        data.private_keys.insert(out.key_map.begin(), out.key_map.end());
        data.record.origin_info.insert(out.origin_map.begin(), out.origin_map.end());
    }
    for (const UniValue& value : priv_keys.getValues()) {
        const CKey key = DecodePrivateKeyText(value.get_str());
        if (!key.IsValid()) Fail(RPC_INVALID_ADDRESS_OR_KEY, "Invalid private key encoding");
        const KeyId id(key.DerivePubKey());
        // Only keys that the descriptor produced within the range are accepted. Unlike in
        // GatherScriptRequest, the public key stays in public_keys beside its private key, and the
        // spendability check below depends on that.
        if (data.public_keys.count(id) == 0) {
            warnings.push_back("Ignoring irrelevant private key.");
        } else {
            data.private_keys.emplace(id, key);
        }
    }
    bool spendable = true;
    for (const auto& [id, pubkey] : data.public_keys) {
        if (data.private_keys.count(id) == 0) spendable = false;
    }
    // Keys known only through their origin entries must have private keys as well before the
    // import counts as spendable. As above, a multisig threshold is not considered.
    for (const auto& [id, origin] : data.record.origin_info) {
        if (data.private_keys.count(id) == 0) spendable = false;
    }
    WarnOnSpendability(watchonly, spendable, warnings);
    return warnings;
}
