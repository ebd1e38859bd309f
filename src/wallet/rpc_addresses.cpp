// The wallet's address commands: new receiving and change addresses, what
// the wallet knows of an address, labels, multisignature addresses, address
// groupings and message signatures.
#include <core_io.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/standard.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <wallet/legacy_spkm.h>
#include <wallet/rpc_addresses.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace {

const std::string ADDRESS_TYPE_HELP =
    "The address type to use. Options are \"legacy\", \"p2sh-segwit\", and \"bech32\"";

// The output type named by `value`, or `fallback` when it is null.
OutputType ReadAddressType(const UniValue& value, OutputType fallback) {
    if (value.isNull()) return fallback;
    const std::string& name = value.get_str();
    OutputType type;
    if (!OutputTypeFromName(name, type)) {
        throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY,
                                 StringFormat("Unknown address type '%s'", name));
    }
    return type;
}

std::string HexOf(const PublicKey& key) { return BytesToHex(std::span(key.data(), key.size())); }

// What the wallet's key managers know of the keys and scripts behind a
// destination, as far as the provider (which may be absent) answers.
class WalletDestinationDescriber {
public:
    explicit WalletDestinationDescriber(const SigningProvider* provider) : m_provider(provider) {}

    UniValue operator()(const CNoDestination&) const { return UniValue(UniValue::VOBJ); }
    UniValue operator()(const PKHash& hash) const {
        UniValue obj(UniValue::VOBJ);
        CPubKey pubkey;
        if (m_provider != nullptr && m_provider->LookupPubKey(KeyId(hash), pubkey)) {
            obj.pushKV("pubkey", BytesToHex(std::span(pubkey.data(), pubkey.size())));
            obj.pushKV("iscompressed", pubkey.IsCompressed());
        }
        return obj;
    }
    UniValue operator()(const ScriptHash& hash) const {
        UniValue obj(UniValue::VOBJ);
        CScript script;
        if (m_provider != nullptr && m_provider->LookupScript(ScriptId(hash), script)) {
            DescribeSubScript(script, obj);
        }
        return obj;
    }
    UniValue operator()(const WitnessV0ScriptHash& hash) const {
        UniValue obj(UniValue::VOBJ);
        uint160 id;
        Ripemd160Hasher().Update(hash.begin(), hash.size()).Finish(id.data());
        CScript script;
        if (m_provider != nullptr && m_provider->LookupScript(ScriptId(id), script)) {
            DescribeSubScript(script, obj);
        }
        return obj;
    }
    UniValue operator()(const WitnessV0KeyHash& hash) const {
        UniValue obj(UniValue::VOBJ);
        CPubKey pubkey;
        if (m_provider != nullptr && m_provider->LookupPubKey(KeyId(hash), pubkey)) {
            obj.pushKV("pubkey", BytesToHex(std::span(pubkey.data(), pubkey.size())));
        }
        return obj;
    }
    UniValue operator()(const WitnessUnknown&) const { return UniValue(UniValue::VOBJ); }
    UniValue operator()(const StealthAddress& address) const {
        UniValue obj(UniValue::VOBJ);
        obj.pushKV("scan_pubkey", HexOf(address.GetScanPubKey()));
        obj.pushKV("spend_pubkey", HexOf(address.GetSpendPubKey()));
        return obj;
    }

    void DescribeSubScript(const CScript& script, UniValue& obj) const {
        std::vector<std::vector<unsigned char>> solutions;
        const OutputScriptType type = ClassifyOutputScript(script, solutions);
        obj.pushKV("script", OutputScriptTypeName(type));
        obj.pushKV("hex", BytesToHex(script));

        CTxDestination embedded;
        if (OutputScriptToDestination(script, embedded)) {
            // A wrapped script is described through as many levels as the
            // provider knows.
            UniValue inner = DescribeDestination(embedded);
            inner.pushKVs(std::visit(*this, embedded));
            inner.pushKV("address", DestinationToAddressText(embedded));
            inner.pushKV("scriptPubKey", BytesToHex(script));
            const UniValue& pubkey = find_value(inner, "pubkey");
            if (!pubkey.isNull()) obj.pushKV("pubkey", pubkey);
            obj.pushKV("embedded", std::move(inner));
        } else if (type == OutputScriptType::MULTISIG) {
            obj.pushKV("sigsrequired", static_cast<int>(solutions.front()[0]));
            UniValue pubkeys(UniValue::VARR);
            for (size_t i = 1; i + 1 < solutions.size(); ++i) {
                const CPubKey key(solutions[i]);
                pubkeys.push_back(key.IsValid() ? BytesToHex(solutions[i]) : std::string());
            }
            obj.pushKV("pubkeys", std::move(pubkeys));
        }
    }

private:
    const SigningProvider* m_provider;
};

// A new multisig address: its script (and witness script) go into the key
// store, the address into the book, and its descriptor is inferred from the
// store, all under one hold of both locks, so that nothing sees the script
// without its book entry.
struct MultisigAddress {
    CTxDestination dest;
    CScript redeem_script;
    std::unique_ptr<Descriptor> descriptor;
};

MultisigAddress AddMultisigAddress(CWallet& wallet, LegacyScriptPubKeyMan& keystore, int required,
                                   const std::vector<CPubKey>& pubkeys, OutputType type,
                                   const std::string& label)
    REQUIRES(keystore.WalletLock(), keystore.cs_KeyStore) {
    MultisigAddress added;
    added.dest = BuildMultisigRedeemScript(required, pubkeys, type, keystore, added.redeem_script);
    (void)wallet.SetAddressBookEntry(added.dest, label, "send");
    added.descriptor =
        DescriptorFromOutputTarget(ScriptOrStealth::FromDestination(added.dest), keystore);
    return added;
}

}  // namespace

RPCHelpMan getnewaddress() {
    return RPCHelpMan{
        "getnewaddress",
        "\nReturns a new Tarnvale address for receiving payments.\n"
        "If 'label' is specified, it is added to the address book \n"
        "so payments received with the address will be associated with 'label'.\n",
        {
            {"label", RPCArg::Type::TEXT, "\"\"",
             "The label name for the address to be linked to. It can also be set to the empty "
             "string \"\" to represent the default label. The label does not need to exist, it "
             "will be created if there is no label by the given name."},
            {"address_type", RPCArg::Type::TEXT, "set by -addresstype",
             ADDRESS_TYPE_HELP + ", and \"mweb\"."},
        },
        RPCResult{RPCResult::Type::TEXT, "address", "The new tarnvale address"},
        RPCExampleText{CliHelpExample("getnewaddress", "") +
                       JsonRpcHelpExample("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            if (!wallet->CanProvideAddresses()) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                         "Error: This wallet has no available keys");
            }
            const std::string label =
                request.params[0].isNull() ? "" : ReadLabelArgument(request.params[0]);
            const OutputType type =
                ReadAddressType(request.params[1], wallet->m_receive_address_type);
            // Stealth addresses come from the keychain's spend secret.
            if (type == OutputType::MWEB) RequireUnlockedWallet(*wallet);

            CTxDestination dest;
            std::string error;
            if (!wallet->NewReceivingDestination(type, label, dest, error)) {
                throw MakeRpcErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, error);
            }
            return DestinationToAddressText(dest);
        },
    };
}

RPCHelpMan getrawchangeaddress() {
    return RPCHelpMan{
        "getrawchangeaddress",
        "\nReturns a new Tarnvale address, for receiving change.\n"
        "This is for use with raw transactions, NOT normal use.\n",
        {
            {"address_type", RPCArg::Type::TEXT, "set by -changetype", ADDRESS_TYPE_HELP + "."},
        },
        RPCResult{RPCResult::Type::TEXT, "address", "The address"},
        RPCExampleText{CliHelpExample("getrawchangeaddress", "") +
                       JsonRpcHelpExample("getrawchangeaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Outer lock: holds the check that change addresses can be had
            // (CanProvideAddresses) and the new change address
            // (NewChangeDestination), each taking cs_wallet itself, together.
            LOCK(wallet->cs_wallet);
            if (!wallet->CanProvideAddresses(/*internal=*/true)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                         "Error: This wallet has no available keys");
            }
            const OutputType type = ReadAddressType(
                request.params[0],
                wallet->m_change_address_type.value_or(wallet->m_receive_address_type));
            if (type == OutputType::MWEB) {
                throw MakeRpcErrorObject(
                    RPC_INVALID_ADDRESS_OR_KEY,
                    "MWEB address type not yet supported for raw transactions");
            }
            CTxDestination dest;
            std::string error;
            if (!wallet->NewChangeDestination(type, dest, error)) {
                throw MakeRpcErrorObject(RPC_WALLET_KEYPOOL_RAN_OUT, error);
            }
            return DestinationToAddressText(dest);
        },
    };
}

RPCHelpMan getaddressinfo() {
    return RPCHelpMan{
        "getaddressinfo",
        "\nReturn information about the given tarnvale address.\n"
        "Some of the information will only be present if the address is in the active wallet.\n",
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The tarnvale address for which to get information."},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::TEXT, "address", "The tarnvale address validated."},
                {RPCResult::Type::HEX_TEXT, "scriptPubKey",
                 "The hex-encoded scriptPubKey generated by the address."},
                {RPCResult::Type::BOOLEAN, "ismine", "If the address is yours."},
                {RPCResult::Type::BOOLEAN, "iswatchonly", "If the address is watchonly."},
                {RPCResult::Type::BOOLEAN, "solvable",
                 "If we know how to spend coins sent to this address, ignoring the possible lack "
                 "of private keys."},
                {RPCResult::Type::TEXT, "desc", /*optional=*/true,
                 "A descriptor for spending coins sent to this address (only when solvable)."},
                {RPCResult::Type::BOOLEAN, "isscript", "If the key is a script."},
                {RPCResult::Type::BOOLEAN, "ischange",
                 "If the address was used for change output."},
                {RPCResult::Type::BOOLEAN, "iswitness", "If the address is a witness address."},
                {RPCResult::Type::NUMBER, "witness_version", /*optional=*/true,
                 "The version number of the witness program."},
                {RPCResult::Type::HEX_TEXT, "witness_program", /*optional=*/true,
                 "The hex value of the witness program."},
                {RPCResult::Type::TEXT, "script", /*optional=*/true,
                 "The output script type. Only if isscript is true and the redeemscript is known. "
                 "Possible\ntypes: nonstandard, pubkey, pubkeyhash, scripthash, multisig, "
                 "nulldata, "
                 "witness_v0_keyhash,\nwitness_v0_scripthash, witness_unknown."},
                {RPCResult::Type::HEX_TEXT, "hex", /*optional=*/true,
                 "The redeemscript for the p2sh address."},
                {RPCResult::Type::ARRAY,
                 "pubkeys",
                 /*optional=*/true,
                 "Array of pubkeys associated with the known redeemscript (only if script is "
                 "multisig).",
                 {
                     {RPCResult::Type::TEXT, "pubkey", ""},
                 }},
                {RPCResult::Type::NUMBER, "sigsrequired", /*optional=*/true,
                 "The number of signatures required to spend multisig output (only if script is "
                 "multisig)."},
                {RPCResult::Type::HEX_TEXT, "pubkey", /*optional=*/true,
                 "The hex value of the raw public key for single-key addresses (possibly embedded "
                 "in P2SH or P2WSH)."},
                {RPCResult::Type::OBJECT,
                 "embedded",
                 /*optional=*/true,
                 "Information about the address embedded in P2SH or P2WSH, if relevant and known.",
                 {
                     {RPCResult::Type::ELIDED, "",
                      "Includes all getaddressinfo output fields for the embedded address, "
                      "excluding metadata (timestamp, hdkeypath, hdseedid)\nand relation to the "
                      "wallet (ismine, iswatchonly)."},
                 }},
                {RPCResult::Type::BOOLEAN, "iscompressed", /*optional=*/true,
                 "If the pubkey is compressed."},
                {RPCResult::Type::EPOCH_TIME, "timestamp", /*optional=*/true,
                 "The creation time of the key, if available, expressed in " + EPOCH_TIME_PHRASE +
                     "."},
                {RPCResult::Type::TEXT, "hdkeypath", /*optional=*/true,
                 "The HD keypath, if the key is HD and available."},
                {RPCResult::Type::HEX_TEXT, "hdseedid", /*optional=*/true,
                 "The Hash160 of the HD seed."},
                {RPCResult::Type::HEX_TEXT, "hdmasterfingerprint", /*optional=*/true,
                 "The fingerprint of the master key."},
                {RPCResult::Type::ARRAY,
                 "labels",
                 "Array of labels associated with the address. Currently limited to one label but "
                 "returned\nas an array to keep the API stable if multiple labels are enabled in "
                 "the future.",
                 {
                     {RPCResult::Type::TEXT, "label name", "Label name (defaults to \"\")."},
                 }},
            }},
        RPCExampleText{
            CliHelpExample("getaddressinfo", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"") +
            JsonRpcHelpExample("getaddressinfo", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            const CTxDestination dest = AddressTextToDestination(request.params[0].get_str());
            if (!IsValidDestination(dest)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address");
            }
            UniValue ret(UniValue::VOBJ);
            ret.pushKV("address", DestinationToAddressText(dest));
            const ScriptOrStealth target = ScriptOrStealth::FromDestination(dest);
            if (!target.IsStealthAddress())
                ret.pushKV("scriptPubKey", BytesToHex(target.AsScript()));

            const std::unique_ptr<SigningProvider> provider = wallet->CollectSolvingData(target);
            const Ownership mine = wallet->IsMineForDestination(dest);
            ret.pushKV("ismine", OwnershipMatches(mine, Ownership::SPENDABLE));
            // The legacy solving provider never says whether it holds a
            // key, so IsSolvable would call every stealth address
            // unsolvable; the wallet holds the spend key exactly when it
            // may spend from the address.
            const bool solvable =
                provider != nullptr &&
                (target.IsStealthAddress() ? OwnershipMatches(mine, Ownership::SPENDABLE)
                                           : IsSolvable(*provider, target));
            ret.pushKV("solvable", solvable);
            if (solvable) {
                ret.pushKV("desc", DescriptorFromOutputTarget(target, *provider)->ToText());
            }
            ret.pushKV("iswatchonly", OwnershipMatches(mine, Ownership::WATCH_ONLY));
            ret.pushKVs(DescribeDestination(dest));

            const std::unique_ptr<SigningProvider> script_provider =
                wallet->CollectSolvingData(ScriptOrStealth(DestinationToOutputScript(dest)));
            ret.pushKVs(std::visit(WalletDestinationDescriber(script_provider.get()), dest));

            ret.pushKV("ischange", wallet->IsChangeScript(target));

            if (const ScriptPubKeyMan* manager = wallet->KeyManagersForScript(target)) {
                if (const std::unique_ptr<KeyMetadataRecord> meta = manager->MetadataFor(dest)) {
                    ret.pushKV("timestamp", meta->create_time);
                    if (meta->origin_known) {
                        ret.pushKV("hdkeypath", meta->mweb_index
                                                    ? meta->hdKeypath
                                                    : WriteKeyPath(meta->key_origin.path));
                        ret.pushKV("hdseedid", meta->seed_key_id.ToHex());
                        ret.pushKV("hdmasterfingerprint",
                                   BytesToHex(std::span(meta->key_origin.fingerprint)));
                    }
                }
            }

            UniValue labels(UniValue::VARR);
            if (const AddressBookEntry* entry = wallet->LookupAddressBookEntry(dest)) {
                labels.push_back(entry->label);
            }
            ret.pushKV("labels", std::move(labels));
            return ret;
        },
    };
}

RPCHelpMan getaddressesbylabel() {
    return RPCHelpMan{
        "getaddressesbylabel",
        "\nReturns the list of addresses assigned the specified label.\n",
        {
            {"label", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "The label."},
        },
        RPCResult{RPCResult::Type::OBJECT_DYNAMIC,
                  "",
                  "json object with addresses as keys",
                  {
                      {RPCResult::Type::OBJECT,
                       "address",
                       "json object with information about address",
                       {
                           {RPCResult::Type::TEXT, "purpose",
                            "Purpose of address (\"send\" for sending address, \"receive\" for "
                            "receiving address)"},
                       }},
                  }},
        RPCExampleText{CliHelpExample("getaddressesbylabel", "\"tabby\"") +
                       JsonRpcHelpExample("getaddressesbylabel", "\"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            const std::string label = ReadLabelArgument(request.params[0]);

            UniValue ret(UniValue::VOBJ);
            std::set<std::string> seen;
            for (const auto& [dest, entry] : wallet->m_address_book) {
                if (entry.is_change || entry.label != label) continue;
                std::string address = DestinationToAddressText(dest);
                // Each destination has one text, so no name can repeat.
                InternalCheck(seen.insert(address).second);
                UniValue purpose(UniValue::VOBJ);
                purpose.pushKV("purpose", entry.purpose);
                ret.__pushKV(address, purpose);
            }
            if (ret.empty()) {
                throw MakeRpcErrorObject(RPC_WALLET_INVALID_LABEL_NAME,
                                         "No addresses with label " + label);
            }
            return ret;
        },
    };
}

RPCHelpMan listlabels() {
    return RPCHelpMan{
        "listlabels",
        "\nReturns the list of all labels, or labels that are assigned to addresses with a "
        "specific purpose.\n",
        {
            {"purpose", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "Address purpose to list labels for ('send','receive'). An empty string is the same "
             "as not providing this argument."},
        },
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "label", "Label name"},
                  }},
        RPCExampleText{"\nList all labels\n" + CliHelpExample("listlabels", "") +
                       "\nList labels that have receiving addresses\n" +
                       CliHelpExample("listlabels", "receive") +
                       "\nList labels that have sending addresses\n" +
                       CliHelpExample("listlabels", "send") + "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("listlabels", "receive")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            const std::string purpose =
                request.params[0].isNull() ? "" : request.params[0].get_str();
            std::set<std::string> labels;
            for (const auto& [dest, entry] : wallet->m_address_book) {
                if (entry.is_change) continue;
                if (purpose.empty() || entry.purpose == purpose) labels.insert(entry.label);
            }
            UniValue ret(UniValue::VARR);
            for (const std::string& label : labels) ret.push_back(label);
            return ret;
        },
    };
}

RPCHelpMan setlabel() {
    return RPCHelpMan{
        "setlabel",
        "\nSets the label associated with the given address.\n",
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The tarnvale address to be associated with a label."},
            {"label", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The label to assign to the address."},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{
            CliHelpExample("setlabel", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\" \"tabby\"") +
            JsonRpcHelpExample("setlabel", "\"" + HELP_EXAMPLE_ADDRESSES[0] + "\", \"tabby\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            const CTxDestination dest = AddressTextToDestination(request.params[0].get_str());
            if (!IsValidDestination(dest)) {
                throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Invalid Tarnvale address");
            }
            const std::string label = ReadLabelArgument(request.params[1]);
            const bool owned = wallet->IsMineForDestination(dest) != Ownership::NO;
            // A refused write leaves the entry as it was.
            if (!wallet->SetAddressBookEntry(dest, label, owned ? "receive" : "send")) {
                throw MakeRpcErrorObject(
                    RPC_WALLET_ERROR, "Error: the label could not be written to the wallet file");
            }
            return UniValue::VNULL;
        },
    };
}

RPCHelpMan addmultisigaddress() {
    const std::string keys_example =
        "\"[\\\"" + HELP_EXAMPLE_ADDRESSES[0] + "\\\",\\\"" + HELP_EXAMPLE_ADDRESSES[1] + "\\\"]\"";
    return RPCHelpMan{
        "addmultisigaddress",
        "\nAdd an nrequired-to-sign multisignature address to the wallet. Requires a new wallet "
        "backup.\n"
        "Each key is a Tarnvale address or hex-encoded public key.\n"
        "This functionality is only intended for use with non-watchonly addresses.\n"
        "See `importaddress` for watchonly p2sh address support.\n"
        "If 'label' is specified, assign address to that label.\n",
        {
            {"nrequired", RPCArg::Type::NUMBER, RPCArg::Presence::REQUIRED,
             "The number of required signatures out of the n keys or addresses."},
            {"keys",
             RPCArg::Type::ARR,
             RPCArg::Presence::REQUIRED,
             "The tarnvale addresses or hex-encoded public keys",
             {
                 {"key", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
                  "tarnvale address or hex-encoded public key"},
             }},
            {"label", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "A label to assign the addresses to."},
            {"address_type", RPCArg::Type::TEXT, "set by -addresstype", ADDRESS_TYPE_HELP + "."},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "address", "The value of the new multisig address"},
                      {RPCResult::Type::HEX_TEXT, "redeemScript",
                       "The string value of the hex-encoded redemption script"},
                      {RPCResult::Type::TEXT, "descriptor", "The descriptor for this multisig"},
                  }},
        RPCExampleText{"\nAdd a multisig address from 2 addresses\n" +
                       CliHelpExample("addmultisigaddress", "2 " + keys_example) +
                       "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("addmultisigaddress", "2, " + keys_example)},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LegacyScriptPubKeyMan& keystore = GetLegacyKeyManagerOrThrow(*wallet, false);
            // The key store adds the script under the wallet's lock, which
            // comes first.
            LOCK2(keystore.WalletLock(), keystore.cs_KeyStore);

            const std::string label =
                request.params[2].isNull() ? "" : ReadLabelArgument(request.params[2]);
            const int required = request.params[0].get_int();
            const UniValue& keys = request.params[1].get_array();
            std::vector<CPubKey> pubkeys;
            pubkeys.reserve(keys.size());
            for (size_t i = 0; i < keys.size(); ++i) {
                const std::string& text = keys[i].get_str();
                if (IsHexDigits(text) && (text.size() == 66 || text.size() == 130)) {
                    pubkeys.push_back(PubKeyFromHex(text));
                } else {
                    pubkeys.push_back(PubKeyFromAddress(keystore, text));
                }
            }
            const OutputType type =
                ReadAddressType(request.params[3], wallet->m_receive_address_type);

            const MultisigAddress added =
                AddMultisigAddress(*wallet, keystore, required, pubkeys, type, label);

            UniValue result(UniValue::VOBJ);
            result.pushKV("address", DestinationToAddressText(added.dest));
            result.pushKV("redeemScript", BytesToHex(added.redeem_script));
            result.pushKV("descriptor", added.descriptor->ToText());
            return result;
        },
    };
}

RPCHelpMan listaddressgroupings() {
    return RPCHelpMan{
        "listaddressgroupings",
        "\nLists groups of addresses which have had their common ownership\n"
        "made public by common use as inputs or as the resulting change\n"
        "in past transactions\n",
        {},
        RPCResult{
            RPCResult::Type::ARRAY,
            "",
            "",
            {
                {RPCResult::Type::ARRAY,
                 "",
                 "",
                 {
                     {RPCResult::Type::ARRAY,
                      "",
                      "",
                      {
                          {RPCResult::Type::TEXT, "address", "The tarnvale address"},
                          {RPCResult::Type::AMOUNT_TEXT, "amount", "The amount in " + UNIT_TICKER},
                          {RPCResult::Type::TEXT, "label", /*optional=*/true, "The label"},
                      }},
                 }},
            }},
        RPCExampleText{CliHelpExample("listaddressgroupings", "") +
                       JsonRpcHelpExample("listaddressgroupings", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            wallet->SyncToLastProcessedBlock();
            LOCK(wallet->cs_wallet);
            const std::map<CTxDestination, CAmount> balances = wallet->BalancesByAddress();
            UniValue groups(UniValue::VARR);
            for (const std::set<CTxDestination>& grouping : wallet->GroupAddressesBySpending()) {
                UniValue group(UniValue::VARR);
                for (const CTxDestination& dest : grouping) {
                    UniValue entry(UniValue::VARR);
                    entry.push_back(DestinationToAddressText(dest));
                    const auto balance = balances.find(dest);
                    entry.push_back(
                        AmountToJsonNumber(balance == balances.end() ? 0 : balance->second));
                    if (const AddressBookEntry* book = wallet->LookupAddressBookEntry(dest)) {
                        entry.push_back(book->label);
                    }
                    group.push_back(std::move(entry));
                }
                groups.push_back(std::move(group));
            }
            return groups;
        },
    };
}

RPCHelpMan signmessage() {
    return RPCHelpMan{
        "signmessage",
        "\nSign a message with the private key of an address" + PassphraseHelpSuffix,
        {
            {"address", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The tarnvale address to use for the private key."},
            {"message", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::TEXT, "signature",
                  "The signature of the message encoded in base 64"},
        RPCExampleText{
            "\nUnlock the wallet for 30 seconds\n" +
            CliHelpExample("walletpassphrase", "\"mypassphrase\" 30") + "\nCreate the signature\n" +
            CliHelpExample("signmessage", "\"1D1ZrZNe3JUo7ZycKEYQQiQAWd9y54F4XX\" \"my message\"") +
            "\nVerify the signature\n" +
            CliHelpExample("verifymessage",
                           "\"1D1ZrZNe3JUo7ZycKEYQQiQAWd9y54F4XX\" \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" +
            JsonRpcHelpExample("signmessage",
                               "\"1D1ZrZNe3JUo7ZycKEYQQiQAWd9y54F4XX\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            LOCK(wallet->cs_wallet);
            RequireUnlockedWallet(*wallet);
            const std::string& address = request.params[0].get_str();
            const std::string& message = request.params[1].get_str();
            const CTxDestination dest = AddressTextToDestination(address);
            if (!IsValidDestination(dest)) {
                throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Invalid address");
            }
            const PKHash* pkhash = std::get_if<PKHash>(&dest);
            if (pkhash == nullptr) {
                throw MakeRpcErrorObject(RPC_TYPE_ERROR, "Address does not refer to key");
            }
            std::string signature;
            switch (wallet->SignMessageWithKey(message, *pkhash, signature)) {
                case MessageSignResult::Ok:
                    return signature;
                case MessageSignResult::SigningFailed:
                    throw MakeRpcErrorObject(RPC_INVALID_ADDRESS_OR_KEY, "Sign failed");
                default:
                    throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Private key not available");
            }
        },
    };
}

std::span<const CRPCCommand::Factory> AddressRpcDefinitions() {
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {
        addmultisigaddress,  getaddressesbylabel,  getaddressinfo, getnewaddress,
        getrawchangeaddress, listaddressgroupings, listlabels,     setlabel,
        signmessage,
    };
    return DEFINITIONS;
}
