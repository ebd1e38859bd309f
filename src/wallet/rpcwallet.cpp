// The frame of the wallet commands, their shared helpers and the command
// table.
#include <key.h>
#include <key_io.h>
#include <rpc/json_reader.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <util/check.h>
#include <util/fees.h>
#include <util/ref.h>
#include <util/url.h>
#include <wallet/client.h>
#include <wallet/coincontrol.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <mutex>

// Finds the wallet a request is meant for, guards and converts the command's arguments, and joins
// command definitions with their table rows. The request's URI may name a wallet; without a name,
// a sole loaded wallet is taken. Guards and argument readers report the refusals they test for by
// throwing RPC error objects, so a caller can go on with the returned value. The flag, row and
// command tables are function-local statics, filled on first use and only read afterwards.
const std::string PassphraseHelpSuffix =
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n";
// The closing slash is part of the match: "/wallet/" selects the wallet with the empty name, while
// "/wallet" does not match and leaves the choice to the sole loaded wallet.
const std::string WalletEndpointPrefix = "/wallet/";

// Filled once, under the language's guarantee for local statics, so concurrent first calls are
// fine. The map sorts by name, and that order shows in the text MutableFlagNames builds.
const std::map<std::string, uint64_t>& WalletFlagNameTable() {
    static const std::map<std::string, uint64_t> table = [] {
        std::map<std::string, uint64_t> names;
        for (const WalletFlagName& entry : WalletFlagNames) names.emplace(entry.name, entry.flag);
        return names;
    }();
    return table;
}

std::string MutableFlagNames() {
    std::string names;
    for (const auto& [name, flag] : WalletFlagNameTable()) {
        // Skips a flag that shares no bit with the mask. With no mutable flag at all the result is
        // an empty string.
        if ((flag & MUTABLE_FLAG_MASK) == 0) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

namespace {

const char* const WALLET_NOT_LOADED_TEXT = "Requested wallet does not exist or is not loaded";

}  // namespace

// --- The frame ---

bool WalletNameFromRequestUri(const JSONRPCRequest& request, std::string& name) {
    const std::string& uri = request.strRequestUri;
    // A URI shorter than the prefix, such as "/", simply compares unequal. Past this test the URI
    // is at least as long as the prefix, which keeps the substr below in range.
    if (uri.compare(0, WalletEndpointPrefix.size(), WalletEndpointPrefix) != 0) return false;
    // The prefix is matched on the raw text and only the remainder is decoded, so encoded
    // characters in a name cannot affect whether the path matches.
    std::optional<std::string> decoded =
        DecodeUrlComponent(uri.substr(WalletEndpointPrefix.size()));
    // An encoded NUL names no wallet; it must not fall back to the wallet
    // with the empty name.
    if (!decoded) throw MakeRpcErrorObject(RPC_WALLET_NOT_FOUND, WALLET_NOT_LOADED_TEXT);
    // Written only on success: when the function returns false or throws, the caller's string is
    // unchanged.
    name = std::move(*decoded);
    return true;
}

// The shared pointer keeps the wallet object alive while the command holds it, even if another
// thread drops its own reference meanwhile.
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request) {
    InternalCheck(!request.fHelp);
    std::string name;
    if (WalletNameFromRequestUri(request, name)) {
        // A name in the path is binding. If no loaded wallet has it, the request fails, even when
        // exactly one other wallet is loaded, so a command never runs on a wallet the caller did
        // not name.
        std::shared_ptr<CWallet> wallet = FindLoadedWallet(name);
        if (!wallet) throw MakeRpcErrorObject(RPC_WALLET_NOT_FOUND, WALLET_NOT_LOADED_TEXT);
        return wallet;
    }
    // Size and element are read from this one local list, so wallets loaded or unloaded during the
    // call cannot make the two disagree.
    std::vector<std::shared_ptr<CWallet>> wallets = ListLoadedWallets();
    if (wallets.size() == 1) return wallets[0];
    // None loaded and several loaded get different error codes, so a client can tell "load one"
    // from "name one".
    if (wallets.empty()) {
        throw MakeRpcErrorObject(
            RPC_WALLET_NOT_FOUND,
            "No wallet is loaded. Load a wallet using loadwallet or create a new one with "
            "createwallet. (Note: A default wallet is no longer automatically created)");
    }
    throw MakeRpcErrorObject(RPC_WALLET_NOT_SPECIFIED,
                             "Wallet file not specified (must request wallet RPC through "
                             "/wallet/<filename> uri-path).");
}

WalletContext& RequireWalletContext(const util::Ref& context) {
    // Tested before Get so that a missing context reaches the client as an RPC error. The result
    // is a reference into `context`'s target and must not outlive it.
    if (!context.Has<WalletContext>()) {
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "Wallet context not found");
    }
    return context.Get<WalletContext>();
}

// --- Guards ---

void RequireUnlockedWallet(const CWallet& wallet) {
    // This checks the state at the moment of the call; nothing here keeps the wallet unlocked
    // after the function returns.
    if (wallet.IsKeyMaterialLocked()) {
        throw MakeRpcErrorObject(
            RPC_WALLET_UNLOCK_NEEDED,
            "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

LegacyScriptPubKeyMan& GetLegacyKeyManagerOrThrow(CWallet& wallet, bool also_create) {
    // The key-manager tables change under the wallet's lock.
    LOCK(wallet.cs_wallet);
    // Lookup and creation happen under the same lock, so two threads cannot both find no manager
    // and both go on to create one.
    LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager();
    if (manager == nullptr && also_create) manager = wallet.GetOrCreateLegacyKeyManager();
    // Reached with null either because creation was not asked for or because it yielded no
    // manager; both give the same error.
    if (manager == nullptr) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                 "This type of wallet does not support this command");
    }
    return *manager;
}

// --- Argument readers ---

std::string ReadLabelArgument(const UniValue& value) {
    const std::string& label = value.get_str();
    // Only the exact text "*" is refused; "*a" and the empty label pass.
    if (label == "*") throw MakeRpcErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

bool IncludeWatchOnlyFromValue(const UniValue& value, const CWallet& wallet) {
    // An omitted argument defaults to true for a wallet without private keys and to false for
    // others. An explicit false is still honoured for the former.
    if (value.isNull()) return wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    return value.get_bool();
}

// Two exclusive routes: an explicit fee rate, or estimation by mode and target. Null arguments
// leave the matching setting as it was. Fields are written as they are parsed, so settings may be
// partly changed when a later argument throws.
void ApplyFeeArguments(const CWallet& wallet, CoinControlSettings& coin_control,
                       const UniValue& conf_target, const UniValue& estimate_mode,
                       const UniValue& fee_rate, bool override_min_fee) {
    if (!fee_rate.isNull()) {
        if (!conf_target.isNull()) {
            throw MakeRpcErrorObject(
                RPC_INVALID_PARAMETER,
                "Cannot specify both conf_target and fee_rate. Please provide either a "
                "confirmation target in blocks for automatic fee estimation, or an explicit "
                "fee rate.");
        }
        // The text "unset" counts as no mode, so a client filling positional arguments can pass it
        // along with a fee rate. It is compared exactly, without folding case.
        if (!estimate_mode.isNull() && estimate_mode.get_str() != "unset") {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                     "Cannot specify both estimate_mode and fee_rate");
        }
        // dlm per virtual byte: the amount's smallest units over COIN bytes.
        coin_control.fee_rate = FeeRate(ParseRpcAmount(fee_rate), COIN);
        // Only ever raised: passing false does not clear an override already present in the
        // settings.
        if (override_min_fee) coin_control.override_fee_rate = true;
        if (!coin_control.signal_rbf) coin_control.signal_rbf = true;
        // Leaves before the estimation fields, so the mode and target keep their earlier values
        // when a rate is given.
        return;
    }
    if (!estimate_mode.isNull()) {
        if (!ParseFeeMode(estimate_mode.get_str(), coin_control.fee_mode)) {
            throw MakeRpcErrorObject(RPC_INVALID_PARAMETER, InvalidFeeModeText());
        }
    }
    if (!conf_target.isNull()) {
        // The upper bound comes from the chain on each call. A target may be given without a mode,
        // which then stays as the settings had it.
        coin_control.confirm_target = ParseConfTarget(conf_target, wallet.chain().MaxFeeTarget());
    }
}

SecurePassphrase ReadPassphrase(const UniValue& value) {
    SecurePassphrase passphrase;
    // Reserved before filling, so a passphrase of up to 100 characters is stored without the
    // buffer having to grow and move.
    passphrase.reserve(100);
    // As an example, "ab", NUL, "cd" is read as "ab". A text starting with NUL gives an empty
    // passphrase, which is not refused here.
    const std::string& text = value.get_str();
    // Passphrases were always read up to the first NUL; files encrypted
    // that way must still open.
    passphrase.assign(text.c_str());
    return passphrase;
}

// Runs `attempt` on the passphrase as parsed, then on the older readings of the same parameter,
// stopping at the first success. `attempt` may therefore run several times and must tolerate
// failing. `position` must index an argument name of `help`, or at() throws.
bool AttemptWithPassphraseReadings(const RPCHelpMan& help, const JSONRPCRequest& request,
                                   size_t position, const SecurePassphrase& passphrase,
                                   const std::function<bool(const SecurePassphrase&)>& attempt) {
    if (attempt(passphrase)) return true;
    // Only the parameter's own text: any other string of the body may read
    // as the passphrase does, and its old text was never the passphrase.
    const std::optional<std::string_view> written =
        ParamSourceText(request, position, help.GetArgNames().at(position));
    // Without the parameter's source text no other reading can be worked out, so the first failure
    // stands.
    if (!written) return false;
    for (SecureText& reading : OldJoiningReadings(*written, request.params[position].get_str())) {
        // Read up to the first NUL, as ReadPassphrase reads.
        reading.resize(std::char_traits<char>::length(reading.c_str()));
        // A reading equal to the parsed passphrase has already failed and is skipped. The cut
        // comes first because it can create that equality: "ab", NUL, "x" shrinks to "ab".
        if (reading != passphrase && attempt(reading)) return true;
    }
    return false;
}

void RequireNoNulInNewPassphrase(const UniValue& value) {
    // ReadPassphrase would silently cut such a text, so a new passphrase would end up shorter than
    // the one typed. Values that are not strings pass here; ReadPassphrase's get_str rejects them.
    if (value.isStr() && value.get_str().find('\0') != std::string::npos) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Passphrase must not contain a NUL character");
    }
}

// --- Output helpers ---

void PushAddressIfValid(UniValue& object, const CTxDestination& dest) {
    // For an invalid destination the "address" key is left out altogether, not set to an empty
    // string.
    if (IsValidDestination(dest)) object.pushKV("address", DestinationToAddressText(dest));
}

// The compressed and uncompressed public keys of one secret hash to different key ids, so a store
// may know the key under just one of them. `key` must be valid, since its public key is derived at
// once.
bool HasKeyInEitherForm(const SigningProvider& store, const CKey& key) {
    if (store.HasKey(KeyId(key.DerivePubKey()))) return true;
    CKey other;
    // Same secret bytes with the compression flag flipped. Validity is tested before the second
    // public key is derived.
    other.Set(key.begin(), key.end(), !key.IsCompressed());
    return other.IsValid() && store.HasKey(KeyId(other.DerivePubKey()));
}

// --- The command table ---

std::span<const WalletRpcRow> WalletRpcRows() {
    // Row order becomes command order. A new command needs a row here as well as a definition: a
    // definition without a row trips a check in BuildWalletRpcCommands, while a row without a
    // definition is passed over there.
    static const WalletRpcRow rows[] = {
        {"rawtransactions", "fundrawtransaction", {"hexstring", "options", "iswitness"}},
        {"wallet", "abandontransaction", {"txid"}},
        {"wallet", "abortrescan", {}},
        {"wallet", "addmultisigaddress", {"nrequired", "keys", "label", "address_type"}},
        {"wallet", "backupwallet", {"destination"}},
        {"wallet", "bumpfee", {"txid", "options"}},
        {"wallet", "psbtbumpfee", {"txid", "options"}},
        {"wallet",
         "createwallet",
         {"wallet_name", "disable_private_keys", "blank", "passphrase", "avoid_reuse",
          "descriptors", "load_on_startup"}},
        {"wallet", "dumpprivkey", {"address"}},
        {"wallet", "dumpwallet", {"filename"}},
        {"wallet", "encryptwallet", {"passphrase"}},
        {"wallet", "getaddressesbylabel", {"label"}},
        {"wallet", "getaddressinfo", {"address"}},
        {"wallet", "getbalance", {"dummy", "minconf", "include_watchonly", "avoid_reuse"}},
        {"wallet", "getnewaddress", {"label", "address_type"}},
        {"wallet", "getrawchangeaddress", {"address_type"}},
        {"wallet", "getreceivedbyaddress", {"address", "minconf"}},
        {"wallet", "getreceivedbylabel", {"label", "minconf"}},
        {"wallet", "gettransaction", {"txid", "include_watchonly", "verbose"}},
        {"wallet", "getunconfirmedbalance", {}},
        {"wallet", "getbalances", {}},
        {"wallet", "getwalletinfo", {}},
        {"wallet", "importaddress", {"address", "label", "rescan", "p2sh"}},
        {"wallet", "importdescriptors", {"requests"}},
        {"wallet", "importmulti", {"requests", "options"}},
        {"wallet", "importprivkey", {"privkey", "label", "rescan"}},
        {"wallet", "importprunedfunds", {"rawtransaction", "txoutproof"}},
        {"wallet", "importpubkey", {"pubkey", "label", "rescan"}},
        {"wallet", "importwallet", {"filename"}},
        {"wallet", "keypoolrefill", {"newsize"}},
        {"wallet", "listaddressgroupings", {}},
        {"wallet", "listlabels", {"purpose"}},
        {"wallet", "listlockunspent", {}},
        {"wallet",
         "listreceivedbyaddress",
         {"minconf", "include_empty", "include_watchonly", "address_filter"}},
        {"wallet", "listreceivedbylabel", {"minconf", "include_empty", "include_watchonly"}},
        {"wallet",
         "listsinceblock",
         {"blockhash", "target_confirmations", "include_watchonly", "include_removed"}},
        {"wallet", "listtransactions", {"label|dummy", "count", "skip", "include_watchonly"}},
        {"wallet", "listwallettransactions", {"txid"}},
        {"wallet",
         "listunspent",
         {"minconf", "maxconf", "addresses", "include_unsafe", "query_options"}},
        {"wallet", "listwalletdir", {}},
        {"wallet", "listwallets", {}},
        {"wallet", "loadwallet", {"filename", "load_on_startup"}},
        {"wallet", "lockunspent", {"unlock", "transactions"}},
        {"wallet", "removeprunedfunds", {"txid"}},
        {"wallet", "rescanblockchain", {"start_height", "stop_height"}},
        {"wallet", "send", {"outputs", "conf_target", "estimate_mode", "fee_rate", "options"}},
        {"wallet",
         "sendmany",
         {"dummy", "amounts", "minconf", "comment", "subtractfeefrom", "replaceable", "conf_target",
          "estimate_mode", "fee_rate", "verbose"}},
        {"wallet",
         "sendtoaddress",
         {"address", "amount", "comment", "comment_to", "subtractfeefromamount", "replaceable",
          "conf_target", "estimate_mode", "avoid_reuse", "fee_rate", "verbose"}},
        {"wallet", "sethdseed", {"newkeypool", "seed"}},
        {"wallet", "setlabel", {"address", "label"}},
        {"wallet", "settxfee", {"amount"}},
        {"wallet", "setwalletflag", {"flag", "value"}},
        {"wallet", "signmessage", {"address", "message"}},
        {"wallet", "signrawtransactionwithwallet", {"hexstring", "prevtxs", "sighashtype"}},
        {"wallet", "unloadwallet", {"wallet_name", "load_on_startup"}},
        {"wallet", "upgradewallet", {"version"}},
        {"wallet",
         "walletcreatefundedpsbt",
         {"inputs", "outputs", "locktime", "options", "bip32derivs"}},
        {"wallet", "walletlock", {}},
        {"wallet", "walletpassphrase", {"passphrase", "timeout"}},
        {"wallet", "walletpassphrasechange", {"oldpassphrase", "newpassphrase"}},
        {"wallet", "walletprocesspsbt", {"psbt", "sign", "sighashtype", "bip32derivs"}},
    };
    return rows;
}

// Joins rows and definitions by command name. Definitions are indexed first, then each matched row
// takes its entry out, so whatever remains had no row. Rows A and B with definitions for B and C
// yield B, and the leftover C trips the final check.
std::vector<CRPCCommand> BuildWalletRpcCommands(
    std::span<const WalletRpcRow> rows,
    const std::vector<std::span<const CRPCCommand::Factory>>& definitions) {
    std::map<std::string, CRPCCommand::Factory> by_name;
    for (const std::span<const CRPCCommand::Factory>& list : definitions) {
        for (const CRPCCommand::Factory fn : list) {
            // The definition is built once here just to learn its name; the factory itself is what
            // gets stored. emplace reports false for a name already present, which catches a
            // command defined in two lists.
            const bool unique = by_name.emplace(fn().m_name, fn).second;
            InternalCheck(unique);
        }
    }
    std::vector<CRPCCommand> commands;
    for (const WalletRpcRow& row : rows) {
        const auto it = by_name.find(row.name);
        if (it == by_name.end()) continue;
        commands.emplace_back(row.category, row.name, it->second, row.arg_names);
        // Erased only after `it->second` has been used, since erasing invalidates the iterator. A
        // second row with the same name would find nothing and be skipped.
        by_name.erase(it);
    }
    const bool every_definition_has_a_row = by_name.empty();
    InternalCheck(every_definition_has_a_row);
    return commands;
}

std::span<const CRPCCommand> WalletRpcCommandTable() {
    // The first call invokes every listed factory to read its name, and later calls reuse the
    // result. The returned span stays valid because the vector is static and never changed.
    static const std::vector<CRPCCommand> commands = BuildWalletRpcCommands(
        WalletRpcRows(), {LifecycleRpcDefinitions(), EncryptionRpcDefinitions(),
                          AddressRpcDefinitions(), BalanceRpcDefinitions(), SendRpcDefinitions(),
                          CoinRpcDefinitions(), ReceivedRpcDefinitions(), HistoryRpcDefinitions(),
                          FundingRpcDefinitions(), BumpFeeRpcDefinitions(), DumpRpcDefinitions()});
    return commands;
}
