/*
 * Converts between JSON request values and the transaction, coin and PSBT objects that the
 * raw-transaction commands work on. One path builds an unsigned transaction from input and output
 * lists. The signing path shares a map from outpoint to coin: the caller may fill it with coins it
 * already knows, ParsePrevoutsForSigning checks the request's entries against it and adds them,
 * and SignTransactionWithProvider then signs from it and hands the per-input errors to
 * SignTransactionForRpc for the JSON answer. The prevouts therefore have to be parsed before
 * signing starts. Refused input leaves these functions as an exception, so a caller never receives
 * a half-built transaction or PSBT as a return value.
 */
#include <consensus/amount.h>
#include <core_io.h>
#include <key_io.h>
#include <protocol.h>
#include <rpc/raw_tx_support.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/moneystr.h>
#include <util/rbf.h>
#include <util/strencodings.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

namespace {

// A JSON number that must be a whole number within the signed 32-bit range
// (get_int's rule); wider integers are read first so 4294967295 fits.
int64_t WideInteger(const UniValue& value) { return value.get_int64(); }

// The data follows OP_RETURN, which makes the output provably unspendable; that is why the caller
// gives such outputs an amount of 0.
CScript DataCarrierScript(const std::vector<unsigned char>& data) {
    CScript script;
    script << OP_RETURN;
    script.PushBytes(data);
    return script;
}

}  // namespace

// Works in a fixed order: locktime, inputs, outputs, then the replaceable check. The locktime has
// to come first because the default sequence of each input depends on it, and the replaceable
// check has to come last because it looks at the sequences finally chosen. Inputs and outputs keep
// the order of the request. The inputs are not looked up anywhere, so the result may name
// outpoints that don't exist.
CMutableTransaction BuildRawTransactionFromRpc(const UniValue& inputs_in,
                                               const UniValue& outputs_in, const UniValue& locktime,
                                               bool replaceable) {
    // Tested separately so that null gets its own parameter error; get_array below would answer it
    // with the general wrong-kind error.
    if (outputs_in.isNull()) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Invalid parameter, output argument must be non-null");
    }
    // Null inputs count as an empty list, which yields a transaction without inputs.
    UniValue inputs = inputs_in.isNull() ? UniValue(UniValue::VARR) : inputs_in.get_array();
    const bool outputs_is_obj = outputs_in.isObject();
    const UniValue outputs = outputs_is_obj ? outputs_in : outputs_in.get_array();

    CMutableTransaction tx;
    tx.nVersion = 2;
    tx.nLockTime = 0;
    // A locktime of 0 behaves exactly like an absent one, for the sequence defaults as well. The
    // full unsigned 32-bit range is accepted: 4294967295 passes and 4294967296 is refused.
    if (!locktime.isNull()) {
        const int64_t value = WideInteger(locktime);
        if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()}) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Invalid parameter, locktime out of range");
        }
        tx.nLockTime = static_cast<uint32_t>(value);
    }

    for (size_t i = 0; i < inputs.size(); ++i) {
        const UniValue& input = inputs[i].get_obj();
        const uint256 txid = ParseHashObjectField(input, "txid");
        const UniValue& vout_value = find_value(input, "vout");
        // Catches both an absent "vout" and one of another JSON kind, such as the string "0".
        if (!vout_value.isNum()) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Invalid parameter, missing vout key");
        }
        // get_int limits the index to the signed 32-bit range, so the cast to uint32_t further
        // down can't change the value once negatives are refused.
        const int vout = vout_value.get_int();
        if (vout < 0) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Invalid parameter, vout cannot be negative");
        }
        // The default sequence has three cases. 4294967295 marks the input final, and a
        // transaction whose inputs are all final ignores its locktime. With a locktime set,
        // 4294967294 keeps the locktime in force without signalling replacement. With replaceable
        // set, 4294967293 signals replacement and also keeps a locktime in force, so that case is
        // tested first.
        uint32_t sequence = std::numeric_limits<uint32_t>::max();
        if (replaceable) {
            sequence = std::numeric_limits<uint32_t>::max() - 2;
        } else if (tx.nLockTime != 0) {
            sequence = std::numeric_limits<uint32_t>::max() - 1;
        }
        // An explicit number overrides the default, even where it contradicts replaceable; the
        // check at the end of the function deals with that. A value that isn't a number is passed
        // over and the default stays.
        const UniValue& sequence_value = find_value(input, "sequence");
        if (sequence_value.isNum()) {
            const int64_t given = WideInteger(sequence_value);
            if (given < 0 || given > int64_t{std::numeric_limits<uint32_t>::max()}) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Invalid parameter, sequence number is out of range");
            }
            sequence = static_cast<uint32_t>(given);
        }
        tx.vin.emplace_back(COutPoint(txid, static_cast<uint32_t>(vout)), CScript(), sequence);
    }

    // The array form becomes the object form, keys in element order.
    UniValue pairs(UniValue::VOBJ);
    // From here on both forms are handled by one loop. For example, the array
    // [{"data":"00"},{"data":"01"}] becomes an object holding the key "data" twice, which that
    // loop then refuses.
    if (outputs_is_obj) {
        pairs = outputs;
    } else {
        for (size_t i = 0; i < outputs.size(); ++i) {
            const UniValue& element = outputs[i];
            if (!element.isObject()) {
                throw MakeRpcErrorObject(
                    RPC_INVALID_PARAMETER,
                    "Invalid parameter, key-value pair not an object as expected");
            }
            if (element.size() != 1) {
                throw MakeRpcErrorObject(
                    RPC_INVALID_PARAMETER,
                    "Invalid parameter, key-value pair must contain exactly one key");
            }
            // __pushKV keeps a repeated key, so the checks below see it.
            pairs.__pushKV(element.getKeys()[0], element.getValues()[0]);
        }
    }

    // Holds decoded destinations rather than the address texts, so two spellings that decode to
    // the same destination count as a duplicate.
    std::set<CTxDestination> destinations;
    bool has_data = false;
    const std::vector<std::string>& keys = pairs.getKeys();
    const std::vector<UniValue>& values = pairs.getValues();
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string& key = keys[i];
        // The key "data" is handled before address decoding and never reaches it. One such output
        // is allowed per transaction.
        if (key == "data") {
            if (has_data) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "Invalid parameter, duplicate key: data");
            }
            has_data = true;
            // A number's digits count as hex, as the request wrote them.
            UniValue text(UniValue::VSTR, values[i].getValStr());
            // A value given as the number 1234 arrives here as the text "1234" and so stands for
            // the two bytes 0x12 0x34, not for the integer.
            tx.vout.emplace_back(0, DataCarrierScript(ParseHexParam(text, "Data")));
            continue;
        }
        const CTxDestination dest = AddressTextToDestination(key);
        if (!IsValidDestination(dest)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "Invalid Tarnvale address: " + key);
        }
        // A stealth address has no output script: an output paying it
        // would be an empty script anyone can spend.
        if (std::holds_alternative<StealthAddress>(dest)) {
            throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                     "MWEB address not supported for raw transactions: " + key);
        }
        // insert reports through .second whether the destination was new, so this one call both
        // tests and records it.
        if (!destinations.insert(dest).second) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Invalid parameter, duplicated address: " + key);
        }
        const CScript script = DestinationToOutputScript(dest);
        const CAmount amount = ParseRpcAmount(values[i]);
        tx.vout.emplace_back(amount, script);
    }

    // Explicit sequences can cancel the signal. With replaceable set and a single input given
    // sequence 4294967295, the default 4294967293 was overridden, nothing signals and the request
    // is refused. Without inputs there is no sequence to contradict the option, so the check is
    // skipped.
    if (replaceable && !tx.vin.empty() && !SignalsReplacement(tx)) {
        throw MakeRpcErrorObject(
            RPC_INVALID_PARAMETER,
            "Invalid parameter combination: Sequence number(s) contradict replaceable option");
    }
    return tx;
}

// Adds the outputs described by the request to `coins` and, when a provider is passed, adds their
// redeem or witness scripts to it. Entries are applied one at a time, so an exception at a later
// entry leaves the earlier ones in both; callers must drop them when this throws. Null means that
// no prevouts were given and changes nothing.
void ParsePrevoutsForSigning(const UniValue& prevtxs_in, FillableSigningProvider* provider,
                             CoinsByOutpoint& coins) {
    if (prevtxs_in.isNull()) return;
    const UniValue& prevtxs = prevtxs_in.get_array();
    // What the caller knew before any entry: amounts are checked against
    // these, so a later entry may still replace an earlier one.
    const CoinsByOutpoint known_before = coins;
    for (size_t idx = 0; idx < prevtxs.size(); ++idx) {
        const UniValue& p = prevtxs[idx];
        if (!p.isObject()) {
            throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                     "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}");
        }
        CheckRpcObjectKeys(p, {
                                  {"scriptPubKey", UniValue::VSTR},
                                  {"txid", UniValue::VSTR},
                                  {"vout", UniValue::VNUM},
                              });
        // The three keys were checked for presence and kind just above, so these reads don't have
        // to handle a missing value.
        const uint256 txid = ParseHashObjectField(p, "txid");
        const int n = find_value(p, "vout").get_int();
        if (n < 0) {
            throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR, "vout cannot be negative");
        }
        const COutPoint out(txid, static_cast<uint32_t>(n));
        const std::vector<unsigned char> pk_data = ParseHexObjectField(p, "scriptPubKey");
        const CScript script_pubkey(pk_data.begin(), pk_data.end());

        const auto known = coins.find(out);
        // Compared with the live map, not the snapshot: two entries for one outpoint must agree on
        // the script even though their amounts may differ. A spent coin says nothing reliable
        // about the output, so it is simply replaced.
        if (known != coins.end() && !known->second.IsSpent() &&
            known->second.out.scriptPubKey != script_pubkey) {
            throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                     "Previous output scriptPubKey mismatch:\n" +
                                         ScriptToAsmText(known->second.out.scriptPubKey, false) +
                                         "\nvs:\n" + ScriptToAsmText(script_pubkey, false));
        }
        Coin coin;
        coin.out.scriptPubKey = script_pubkey;
        // MAX_MONEY stands in for an amount that wasn't given. The comparison below relies on this
        // and treats a known value of MAX_MONEY as unknown, so a real amount can still be supplied
        // for such a coin.
        coin.out.nValue = MAX_MONEY;
        if (p.exists("amount")) {
            coin.out.nValue = ParseRpcAmount(find_value(p, "amount"));
            // Signing a witness input over an amount other than the one the
            // node knows yields signatures that can never verify.
            const auto before = known_before.find(out);
            // If the caller knew the output with 5 coins and the entry says 4, the request is
            // refused. If the outpoint was absent from the snapshot, spent there, or held
            // MAX_MONEY, the given amount is taken as it is.
            if (before != known_before.end() && !before->second.IsSpent() &&
                before->second.out.nValue != MAX_MONEY &&
                before->second.out.nValue != coin.out.nValue) {
                throw MakeRpcErrorObject(
                    RPC_DESERIALIZATION_ERROR,
                    StringFormat("Previous output amount mismatch for %s:%u: %s known vs %s given",
                                 txid.ToHex(), out.n, FormatAmount(before->second.out.nValue),
                                 FormatAmount(coin.out.nValue)));
            }
        }
        coin.nHeight = 1;
        // The whole coin is replaced, so script, value and height all come from this entry and
        // nothing of an earlier coin survives.
        coins[out] = std::move(coin);

        // Only script-hash outputs need a further script to be signed, and without a provider
        // there is nowhere to put one. For other entries the redeemScript and witnessScript fields
        // are not looked at.
        if (provider == nullptr ||
            !(script_pubkey.IsScriptHashForm() || script_pubkey.IsWitnessScriptHashForm())) {
            continue;
        }
        // Either key may be absent, since a plain script hash has only a redeemScript; the test
        // below insists on at least one of them.
        CheckRpcObjectKeys(p,
                           {
                               {"redeemScript", UniValue::VSTR},
                               {"witnessScript", UniValue::VSTR},
                           },
                           true);
        const UniValue& rs = find_value(p, "redeemScript");
        const UniValue& ws = find_value(p, "witnessScript");
        if (rs.isNull() && ws.isNull()) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, "Missing redeemScript/witnessScript");
        }
        // When both are given the witnessScript wins, because it is the innermost script. The
        // redeemScript is then only compared with the witness program derived from it.
        std::vector<unsigned char> script_data =
            !ws.isNull() ? ParseHexParam(ws, "witnessScript") : ParseHexParam(rs, "redeemScript");
        const CScript script(script_data.begin(), script_data.end());
        provider->AddCScript(script);
        // The witness form too, so a script-hash-wrapped witness script
        // given only as "redeemScript" can be signed.
        const CScript witness_output = DestinationToOutputScript(WitnessV0ScriptHash(script));
        provider->AddCScript(witness_output);

        // For a witness script wrapped in a script hash, the redeemScript must be exactly the
        // version 0 witness program that commits to the witnessScript. Identical texts skip this
        // test, as the same script was then given under both names.
        if (!ws.isNull() && !rs.isNull() && ws.get_str() != rs.get_str()) {
            const std::vector<unsigned char> redeem_data = ParseHexParam(rs, "redeemScript");
            if (CScript(redeem_data.begin(), redeem_data.end()) != witness_output) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         "redeemScript does not correspond to witnessScript");
            }
        }
        // A script-hash output can commit to the script itself or to its witness program, so both
        // hashes are tried. A witness script-hash output has a single form and is compared
        // directly. This ties the supplied script to the output, so an unrelated script is
        // reported here instead of surfacing later as a signing failure.
        bool matches = false;
        if (script_pubkey.IsScriptHashForm()) {
            matches = script_pubkey == DestinationToOutputScript(ScriptHash(script)) ||
                      script_pubkey == DestinationToOutputScript(ScriptHash(witness_output));
        } else {
            matches = script_pubkey == witness_output;
        }
        if (!matches) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "redeemScript/witnessScript does not match scriptPubKey");
        }
    }
}

// Signs `mtx` in place and writes the outcome into `result`. The hash type is parsed before
// signing, so an exception over its text leaves the transaction untouched. A failing input doesn't
// stop the answer: its text is collected under the input's index and reported next to the partly
// signed hex.
void SignTransactionWithProvider(CMutableTransaction& mtx, const FillableSigningProvider& provider,
                                 const CoinsByOutpoint& coins, const UniValue& sighash,
                                 UniValue& result) {
    const int type = SigHashTypeFromText(sighash);
    std::map<int, std::string> errors;
    const bool complete = SignAllInputs(mtx, provider, coins, type, errors);
    SignTransactionForRpc(mtx, complete, coins, errors, result);
}

// `errors` maps an input index to its message, and as an ordered map it lists the inputs by
// ascending index. Each index must exist in `mtx.vin`; at() throws otherwise. `result` must be a
// JSON object and may already hold an "errors" array.
void SignTransactionForRpc(const CMutableTransaction& mtx, bool complete,
                           const CoinsByOutpoint& coins, const std::map<int, std::string>& errors,
                           UniValue& result) {
    UniValue list(UniValue::VARR);
    for (const auto& [index, text] : errors) {
        const CTxIn& input = mtx.vin.at(static_cast<size_t>(index));
        // A missing amount fails the whole command instead of becoming a list entry. Since the
        // loop runs before anything is written, `result` is still unchanged when this throws.
        if (text == SIGN_ERROR_MISSING_AMOUNT) {
            const auto coin = coins.find(input.prevout);
            const CTxOut shown = coin != coins.end() ? coin->second.out : CTxOut();
            throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Missing amount for " + shown.ToString());
        }
        UniValue entry(UniValue::VOBJ);
        entry.pushKV("txid", input.prevout.hash.ToHex());
        // The unsigned 64-bit cast keeps the full 32-bit range positive in JSON, so an index or
        // sequence of 0xffffffff shows as 4294967295.
        entry.pushKV("vout", static_cast<uint64_t>(input.prevout.n));
        UniValue witness(UniValue::VARR);
        for (const std::vector<unsigned char>& item : input.witness.stack) {
            witness.push_back(BytesToHex(item));
        }
        entry.pushKV("witness", witness);
        entry.pushKV("scriptSig", BytesToHex(input.scriptSig));
        entry.pushKV("sequence", static_cast<uint64_t>(input.nSequence));
        entry.pushKV("error", text);
        list.push_back(entry);
    }
    result.pushKV("hex", TransactionToHex(CTransaction(mtx), 0));
    result.pushKV("complete", complete);
    // "errors" is written only when this call found some. Entries already in `result` are copied
    // behind the new ones before pushKV replaces the old array; without the copy they would be
    // lost. When this call found none, an earlier array stays as it was.
    if (!list.empty()) {
        const UniValue& earlier = find_value(result, "errors");
        if (earlier.isArray()) {
            for (size_t i = 0; i < earlier.size(); ++i) list.push_back(earlier[i]);
        }
        result.pushKV("errors", list);
    }
}

// Serialises into a byte stream first, because base64 is computed over the complete binary form.
std::string PsbtToBase64(const PartiallySignedTx& psbt) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    WritePsbt(s, psbt);
    return ToBase64(
        std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// The decoder reports failure through its return value and `error`; this turns it into an RPC
// error carrying the decoder's reason, so the caller can use the returned PSBT without a further
// check.
PartiallySignedTx PsbtFromRpc(const std::string& text) {
    PartiallySignedTx psbt;
    std::string error;
    if (!DecodePsbtBase64(psbt, text, error)) {
        throw MakeRpcErrorObject(RPC_DESERIALIZATION_ERROR,
                                 StringFormat("TX decode failed %s", error));
    }
    return psbt;
}

// Describes the entries that ParsePrevoutsForSigning reads, so a key changed in one place has to
// change in the other. The script and amount fields are optional here because whether they are
// needed depends on the kind of output, which is known only once scriptPubKey has been parsed.
RPCArg PrevTxsArgument() {
    return RPCArg{
        "prevtxs",
        RPCArg::Type::ARR,
        RPCArg::Presence::OPTIONAL_NAMED,
        "The previous dependent transaction outputs",
        {
            {"",
             RPCArg::Type::OBJ,
             RPCArg::Presence::OPTIONAL_IMPLIED,
             "",
             {
                 {"txid", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED, "The transaction id"},
                 {"vout", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED, "The output number"},
                 {"scriptPubKey", RPCArg::Type::HEX_TEXT, RPCArg::Presence::REQUIRED, "script key"},
                 {"redeemScript", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "(required for P2SH) redeem script"},
                 {"witnessScript", RPCArg::Type::HEX_TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "(required for P2WSH or P2SH-P2WSH) witness script"},
                 {"amount", RPCArg::Type::COIN_AMOUNT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "(required for Segwit inputs) the amount spent"},
             }},
        }};
}

// Describes the object that SignTransactionForRpc fills. "errors" is optional because that
// function leaves the key out when there is nothing to report.
RPCResult SignedTransactionResult() {
    return RPCResult{
        RPCResult::Type::OBJECT,
        "",
        "",
        {
            {RPCResult::Type::HEX_TEXT, "hex", "The hex-encoded raw transaction with signature(s)"},
            {RPCResult::Type::BOOLEAN, "complete",
             "If the transaction has a complete set of signatures"},
            {RPCResult::Type::ARRAY,
             "errors",
             /*optional=*/true,
             "Script verification errors (if there are any)",
             {
                 {RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::HEX_TEXT, "txid",
                       "The hash of the referenced, previous transaction"},
                      {RPCResult::Type::NUMBER, "vout",
                       "The index of the output to spent and used as input"},
                      {RPCResult::Type::HEX_TEXT, "scriptSig", "The hex-encoded signature script"},
                      {RPCResult::Type::NUMBER, "sequence", "Script sequence number"},
                      {RPCResult::Type::TEXT, "error",
                       "Verification or signing error related to the input"},
                  }},
             }},
        }};
}
