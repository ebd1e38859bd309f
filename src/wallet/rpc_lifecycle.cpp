// The wallet commands that manage wallets as a whole: create, load,
// unload, list, back up, upgrade, report and flag.
#include <core_io.h>
#include <logging.h>
#include <sync.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/client.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpc_history.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <optional>

namespace {

// Each function here describes one wallet command: it returns an RPCHelpMan holding the help text,
// arguments, result shape and examples, plus the handler that runs when a request arrives.
// Handlers read their parameters by position, so the argument list and the indexes must change
// together. Create and load hand a set of open options to the wallet library, while unload looks
// the wallet up by name, detaches it and then gives up its reference. Commands about one wallet
// resolve it from the request and hold cs_wallet around their main work. Failures leave as thrown
// RPC errors, and warnings are collected in a vector and joined into the reply. The table at the
// end hands the command functions to the caller.
const std::string LOAD_ON_STARTUP_TEXT =
    "Save wallet name to persistent settings and load on startup. True to add wallet to startup "
    "list, false to remove, null to leave unchanged.";

// Shared by createwallet, loadwallet and unloadwallet, so the three describe the option in the
// same words. The "null" here is the default shown in the help; LoadOnStartupChoice gives an
// absent value its meaning.
RPCArg LoadOnStartupArg() {
    return {"load_on_startup", RPCArg::Type::BOOLEAN, std::string{"null"}, LOAD_ON_STARTUP_TEXT};
}

// Puts the same text in both halves of the bilingual string, for messages that have no
// translation. JoinWarnings reads the m_original half.
bilingual_str Plain(const std::string& text) { return bilingual_str{text, text}; }

// Keeps three answers apart: true, false and "leave the setting alone". Null becomes nullopt
// rather than false, because false asks for the wallet to be removed from the startup list. A
// value that is neither null nor a boolean makes get_bool throw, so callers run this before they
// create, load or detach anything.
std::optional<bool> LoadOnStartupChoice(const UniValue& value) {
    if (value.isNull()) return std::nullopt;
    return value.get_bool();
}

// Joins the untranslated texts with a newline between neighbours and none at the ends: "a" and "b"
// give "a\nb", a single warning is returned unchanged, and an empty vector gives an empty string.
std::string JoinWarnings(const std::vector<bilingual_str>& warnings) {
    std::string joined;
    for (size_t i = 0; i < warnings.size(); ++i) {
        if (i > 0) joined += "\n";
        joined += warnings[i].m_original;
    }
    return joined;
}

// The success reply of both createwallet and loadwallet. The name comes from the wallet and not
// from the request, as the two may differ when a path was given. The warning key is present even
// when there is nothing to warn about, and then holds an empty string.
UniValue NameAndWarning(const CWallet& wallet, const std::vector<bilingual_str>& warnings) {
    UniValue reply(UniValue::VOBJ);
    reply.pushKV("name", wallet.GetName());
    reply.pushKV("warning", JoinWarnings(warnings));
    return reply;
}

// Turns the boolean options into a word of wallet flags, reads the passphrase, and passes both to
// CreateWalletWithOptions. The handler adds its own warnings to the vector before that call, so
// one reply can carry, for example, the empty-passphrase line followed by the descriptor line.
RPCHelpMan createwallet() {
    return RPCHelpMan{
        "createwallet",
        "\nCreates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The name for the new wallet. If this is a path, the wallet will be created at the "
             "path location."},
            {"disable_private_keys", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Disable the possibility of private keys (only watchonlys are possible in this "
             "mode)."},
            {"blank", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Create a blank wallet. A blank wallet has no keys or HD seed. One can be set using "
             "sethdseed."},
            {"passphrase", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_IMPLIED,
             "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Keep track of coin reuse, and treat dirty and clean coins differently with privacy "
             "considerations in mind."},
            {"descriptors", RPCArg::Type::BOOLEAN, std::string{"false"},
             "Create a native descriptor wallet. The wallet will use descriptors internally to "
             "handle address creation"},
            LoadOnStartupArg(),
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "name",
                       "The wallet name if created successfully. If the wallet was created using "
                       "a full path, the wallet_name will be the full path."},
                      {RPCResult::Type::TEXT, "warning",
                       "Warning message if wallet was not loaded cleanly."},
                  }},
        RPCExampleText{CliHelpExample("createwallet", "\"testwallet\"") +
                       JsonRpcHelpExample("createwallet", "\"testwallet\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = RequireWalletContext(request.context);
            uint64_t flags = 0;
            // A missing option and an explicit false both leave the bit clear. Each true option
            // ORs in its own bit: with params[1] and params[4] true and the rest absent, flags
            // ends as WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_AVOID_REUSE.
            if (!request.params[1].isNull() && request.params[1].get_bool()) {
                flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            }
            if (!request.params[2].isNull() && request.params[2].get_bool()) {
                flags |= WALLET_FLAG_BLANK_WALLET;
            }
            std::vector<bilingual_str> warnings;
            SecurePassphrase passphrase;
            passphrase.reserve(100);
            // No passphrase and an empty one are told apart: null skips the block silently, while
            // an empty string still goes on to create the wallet but adds a warning, since the
            // user may believe it is encrypted.
            if (!request.params[3].isNull()) {
                // Checks the raw parameter before it is converted, and before any wallet exists,
                // so a refused passphrase leaves nothing behind.
                RequireNoNulInNewPassphrase(request.params[3]);
                passphrase = ReadPassphrase(request.params[3]);
                if (passphrase.empty()) {
                    warnings.push_back(
                        Plain("Empty string given as passphrase, wallet will not be "
                              "encrypted."));
                }
            }
            if (!request.params[4].isNull() && request.params[4].get_bool()) {
                flags |= WALLET_FLAG_AVOID_REUSE;
            }
            // The descriptor choice sets its flag and also warns, so a caller who asks for it gets
            // a non-empty warning field even when creation succeeds.
            if (!request.params[5].isNull() && request.params[5].get_bool()) {
                warnings.push_back(Plain("Wallet is an experimental descriptor wallet"));
                flags |= WALLET_FLAG_DESCRIPTORS;
            }
            WalletOpenOptions options;
            // Asks for a new wallet, the opposite of the must_exist that loadwallet sets. The
            // flags and the passphrase travel in the same options, so they are part of the
            // creation and not a later change to a finished wallet.
            options.must_create = true;
            options.create_flags = flags;
            options.create_passphrase = passphrase;
            options.verify_on_open = true;
            // The last two parameters are read here, ahead of the creating call, so a value of the
            // wrong type throws while there is still nothing to undo.
            const std::optional<bool> load_on_start = LoadOnStartupChoice(request.params[6]);
            const std::string name = request.params[0].get_str();
            // Declared without a value and read only when no wallet comes back, so
            // CreateWalletWithOptions has to set it on each failing path.
            WalletOpenStatus status;
            bilingual_str error;
            const std::shared_ptr<CWallet> wallet = CreateWalletWithOptions(
                *context.chain, name, load_on_start, options, status, error, warnings);
            if (!wallet) {
                // An encryption failure gets its own code so that a client can tell it from the
                // other causes, which share the general wallet error. The warnings gathered so far
                // are dropped on this path; the error text alone is sent.
                const int code = status == WalletOpenStatus::DB_OPEN_ENCRYPT_FAILED
                                     ? int{RPC_WALLET_ENCRYPTION_FAILED}
                                     : int{RPC_WALLET_ERROR};
                throw MakeRpcErrorObject(code, error.m_original);
            }
            return NameAndWarning(*wallet, warnings);
        }};
}

// Opens a wallet that already exists. It follows the same path as createwallet, from options
// through the library call to NameAndWarning, but takes no flags or passphrase, as these belong to
// creation.
RPCHelpMan loadwallet() {
    return RPCHelpMan{
        "loadwallet",
        "\nLoads a wallet from a wallet file or directory.\nNote that all wallet command-line "
        "options used when starting tarnvaled will be\napplied to the new wallet (eg -rescan, "
        "etc).\n",
        {
            {"filename", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The wallet directory or .dat file."},
            LoadOnStartupArg(),
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "name", "The wallet name if loaded successfully."},
                      {RPCResult::Type::TEXT, "warning",
                       "Warning message if wallet was not loaded cleanly."},
                  }},
        RPCExampleText{CliHelpExample("loadwallet", "\"test.dat\"") +
                       JsonRpcHelpExample("loadwallet", "\"test.dat\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context = RequireWalletContext(request.context);
            const std::string name = request.params[0].get_str();
            WalletOpenOptions options;
            // Asks for the open to fail when there is no such wallet; a mistyped name should end
            // in an error and not in a fresh, empty wallet.
            options.must_exist = true;
            options.verify_on_open = true;
            const std::optional<bool> load_on_start = LoadOnStartupChoice(request.params[1]);
            WalletOpenStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet = LoadWalletByName(
                *context.chain, name, load_on_start, options, status, error, warnings);
            if (!wallet) {
                // A path that holds no wallet and a path whose data is not in a known format are
                // both reported as "not found", since neither names a wallet that can be loaded.
                // The other statuses become the general wallet error, and the message text carries
                // the detail in both cases.
                const bool not_found = status == WalletOpenStatus::DB_OPEN_NOT_FOUND ||
                                       status == WalletOpenStatus::DB_OPEN_BAD_FORMAT;
                throw MakeRpcErrorObject(
                    not_found ? int{RPC_WALLET_NOT_FOUND} : int{RPC_WALLET_ERROR},
                    error.m_original);
            }
            return NameAndWarning(*wallet, warnings);
        }};
}

// Works in a fixed order: settle the name, find the wallet, read the startup choice, detach the
// wallet from the loaded ones, and last give up the reference. The checks that can reject the
// request come before the detach, so a bad request leaves the wallet loaded.
RPCHelpMan unloadwallet() {
    return RPCHelpMan{
        "unloadwallet",
        "Unloads the wallet referenced by the request endpoint otherwise unloads the wallet "
        "specified in the argument.\nSpecifying the wallet name on a wallet endpoint is invalid.",
        {
            {"wallet_name", RPCArg::Type::TEXT,
             std::string{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. Must be provided in the RPC endpoint or this "
             "parameter (but not both)."},
            LoadOnStartupArg(),
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "warning",
                       "Warning message if wallet was not unloaded cleanly."},
                  }},
        RPCExampleText{CliHelpExample("unloadwallet", "wallet_name") +
                       JsonRpcHelpExample("unloadwallet", "wallet_name")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::string name;
            // The name has to come from exactly one place. An endpoint wallet together with the
            // parameter is refused even if both give the same name, as the two are not compared.
            if (WalletNameFromRequestUri(request, name)) {
                if (!request.params[0].isNull()) {
                    throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                             "Both the RPC endpoint wallet and wallet_name "
                                             "parameter were provided (only one allowed)");
                }
            } else {
                // With no endpoint wallet the parameter is no longer optional: if it is null,
                // get_str throws a type error and the handler stops here.
                name = request.params[0].get_str();
            }
            std::shared_ptr<CWallet> wallet = FindLoadedWallet(name);
            if (!wallet) {
                throw MakeRpcErrorObject(RPC_WALLET_NOT_FOUND,
                                         "Requested wallet does not exist or is not loaded");
            }
            // Read before the detach, so that a wrongly typed value cannot throw halfway through
            // an unload.
            const std::optional<bool> load_on_start = LoadOnStartupChoice(request.params[1]);
            std::vector<bilingual_str> warnings;
            // The lookup above and this call are separate steps, so another request may unload the
            // same wallet in between. The false result catches that case, and only the request
            // that did the detaching goes on to the wait.
            if (!DetachLoadedWallet(wallet, load_on_start, warnings)) {
                throw MakeRpcErrorObject(RPC_MISC_ERROR, "Requested wallet already unloaded");
            }
            // Hands over this handler's own reference, so the pointer must not be used after this
            // line. The reply below is built from the warnings alone for that reason.
            UnloadWalletAndWait(std::move(wallet));
            UniValue reply(UniValue::VOBJ);
            reply.pushKV("warning", JoinWarnings(warnings));
            return reply;
        }};
}

// Needs no wallet in the request, as it walks the loaded ones. With none loaded it returns an
// empty array, not null or an error.
RPCHelpMan listwallets() {
    return RPCHelpMan{
        "listwallets",
        "Returns a list of currently loaded wallets.\nFor full information on the wallet, use "
        "\"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARRAY,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "walletname", "the wallet name"},
                  }},
        RPCExampleText{NoArgumentExamples("listwallets")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue names(UniValue::VARR);
            for (const std::shared_ptr<CWallet>& wallet : ListLoadedWallets()) {
                names.push_back(wallet->GetName());
            }
            return names;
        }};
}

// Reports what ListWalletDir finds, as opposed to listwallets, which reports what is loaded. Each
// path is wrapped in an object with a "name" field, as the declared result requires, and the
// "wallets" key is there even when the array is empty.
RPCHelpMan listwalletdir() {
    return RPCHelpMan{"listwalletdir",
                      "Returns a list of wallets in the wallet directory.\n",
                      {},
                      RPCResult{RPCResult::Type::OBJECT,
                                "",
                                "",
                                {
                                    {RPCResult::Type::ARRAY,
                                     "wallets",
                                     "",
                                     {
                                         {RPCResult::Type::OBJECT,
                                          "",
                                          "",
                                          {
                                              {RPCResult::Type::TEXT, "name", "The wallet name"},
                                          }},
                                     }},
                                }},
                      RPCExampleText{NoArgumentExamples("listwalletdir")},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
                          UniValue wallets(UniValue::VARR);
                          for (const fs::path& path : ListWalletDir()) {
                              UniValue entry(UniValue::VOBJ);
                              entry.pushKV("name", fs::PathToString(path));
                              wallets.push_back(entry);
                          }
                          UniValue reply(UniValue::VOBJ);
                          reply.pushKV("wallets", wallets);
                          return reply;
                      }};
}

// Resolves the wallet, lets it catch up with processed blocks, then copies the database with
// cs_wallet held. Success returns a null value, which matches the declared empty result.
RPCHelpMan backupwallet() {
    return RPCHelpMan{
        "backupwallet",
        "\nSafely copies current wallet file to destination, which can be a directory or a path "
        "with filename.\n",
        {
            {"destination", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The destination directory or file"},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{CliHelpExample("backupwallet", "\"backup.dat\"") +
                       JsonRpcHelpExample("backupwallet", "\"backup.dat\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The shared pointer keeps the wallet object alive until the handler returns, even if
            // another request detaches it meanwhile.
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            // Comes before the lock and should stay there: waiting for block processing with
            // cs_wallet held could block the very work being waited for.
            wallet->SyncToLastProcessedBlock();
            LOCK(wallet->cs_wallet);
            const std::string destination = request.params[0].get_str();
            // The database logs why it refused or failed.
            if (!wallet->BackupDatabaseTo(destination)) {
                throw MakeRpcErrorObject(RPC_WALLET_ERROR, "Error: Wallet backup failed!");
            }
            return UniValue();
        }};
}

// Runs the upgrade under the lock and builds the reply after releasing it, from copies of the two
// versions. A failed upgrade is not thrown as an RPC error: the reply then has an "error" field in
// place of "result", so clients must look at the fields. A locked wallet or a wrongly typed
// version does throw.
RPCHelpMan upgradewallet() {
    return RPCHelpMan{
        "upgradewallet",
        "\nUpgrade the wallet. Upgrades to the latest version if no version number is "
        "specified.\nNew keys may be generated and a new wallet backup will need to be made.",
        {
            {"version", RPCArg::Type::NUMBER, StringFormat("%d", FEATURE_LATEST),
             "The version number to upgrade to. Default is the latest wallet version."},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::TEXT, "wallet_name",
                       "Name of wallet this operation was performed on"},
                      {RPCResult::Type::NUMBER, "previous_version",
                       "Version of wallet before this operation"},
                      {RPCResult::Type::NUMBER, "current_version",
                       "Version of wallet after this operation"},
                      {RPCResult::Type::TEXT, "result", /*optional=*/true,
                       "Description of result, if no error"},
                      {RPCResult::Type::TEXT, "error", /*optional=*/true,
                       "Error message (if there is one)"},
                  }},
        RPCExampleText{CliHelpExample("upgradewallet", "169900") +
                       JsonRpcHelpExample("upgradewallet", "169900")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            CheckRpcParamTypes(request.params, {UniValue::VNUM}, /*allow_null=*/true);
            // Zero stands for "no version given". The type check above lets null through and
            // rejects other non-numbers, so get_int is reached only with a number.
            const int target = request.params[0].isNull() ? 0 : request.params[0].get_int();
            int previous_version;
            bool upgraded;
            bilingual_str error;
            int current_version;
            {
                // Unlocked from the check to the end of the upgrade, whose
                // new seed needs the keys.
                LOCK(wallet->cs_wallet);
                RequireUnlockedWallet(*wallet);
                // Read on both sides of the upgrade under one lock, so a difference between the
                // two values comes from this call and not from another thread.
                previous_version = wallet->GetVersion();
                upgraded = wallet->UpgradeToVersion(target, error);
                current_version = wallet->GetVersion();
            }
            std::string result;
            if (upgraded) {
                // Success has two forms. If the version was 169900 before and after, the text says
                // nothing changed; if it went from 130000 to 169900, the text names both numbers.
                result = previous_version == current_version
                             ? "Already at latest version. Wallet version unchanged."
                             : StringFormat(
                                   "Wallet upgraded successfully from version %i to "
                                   "version %i.",
                                   previous_version, current_version);
            }
            UniValue reply(UniValue::VOBJ);
            reply.pushKV("wallet_name", wallet->GetName());
            reply.pushKV("previous_version", previous_version);
            reply.pushKV("current_version", current_version);
            // Both success texts are non-empty, so an empty result means that the upgrade failed.
            // The reply therefore holds "result" or "error" but not both.
            if (!result.empty()) {
                reply.pushKV("result", result);
            } else {
                // A failed upgrade must explain itself. Without this check, an empty message would
                // reach the client as a failure with no reason.
                InternalCheck(!error.empty());
                reply.pushKV("error", error.m_original);
            }
            return reply;
        }};
}

// Gathers the fields under a single hold of cs_wallet, so that balances, transaction count and key
// pool sizes describe the same moment. Several keys depend on the wallet's kind or state, and
// clients must be ready for their absence.
RPCHelpMan getwalletinfo() {
    return RPCHelpMan{
        "getwalletinfo",
        "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::TEXT, "walletname", "the wallet name"},
                {RPCResult::Type::NUMBER, "walletversion", "the wallet version"},
                {RPCResult::Type::TEXT, "format", "the database format (bdb or sqlite)"},
                {RPCResult::Type::AMOUNT_TEXT, "balance",
                 "DEPRECATED. Identical to getbalances().mine.trusted"},
                {RPCResult::Type::AMOUNT_TEXT, "unconfirmed_balance",
                 "DEPRECATED. Identical to getbalances().mine.untrusted_pending"},
                {RPCResult::Type::AMOUNT_TEXT, "immature_balance",
                 "DEPRECATED. Identical to getbalances().mine.immature"},
                {RPCResult::Type::NUMBER, "txcount",
                 "the total number of transactions in the wallet"},
                {RPCResult::Type::EPOCH_TIME, "keypoololdest",
                 "the " + EPOCH_TIME_PHRASE +
                     " of the oldest pre-generated key in the key pool. Legacy wallets only."},
                {RPCResult::Type::NUMBER, "keypoolsize",
                 "how many new keys are pre-generated (only counts external keys)"},
                {RPCResult::Type::NUMBER, "keypoolsize_hd_internal",
                 "how many new keys are pre-generated for internal use (used for change "
                 "outputs, only appears if the wallet is using this feature, otherwise external "
                 "keys are used)"},
                {RPCResult::Type::EPOCH_TIME, "unlocked_until", /*optional=*/true,
                 "the " + EPOCH_TIME_PHRASE +
                     " until which the wallet is unlocked for transfers, or 0 if the wallet is "
                     "locked (only present for passphrase-encrypted wallets)"},
                {RPCResult::Type::AMOUNT_TEXT, "paytxfee",
                 "the transaction fee configuration, set in " + UNIT_TICKER + "/kvB"},
                {RPCResult::Type::HEX_TEXT, "hdseedid", /*optional=*/true,
                 "the Hash160 of the HD seed (only present when HD is enabled)"},
                {RPCResult::Type::BOOLEAN, "private_keys_enabled",
                 "false if privatekeys are disabled for this wallet (enforced watch-only "
                 "wallet)"},
                {RPCResult::Type::BOOLEAN, "avoid_reuse",
                 "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {RPCResult::Type::OBJECT,
                 "scanning",
                 "current scanning details, or false if no scan is in progress",
                 {
                     {RPCResult::Type::NUMBER, "duration", "elapsed seconds since scan start"},
                     {RPCResult::Type::NUMBER, "progress",
                      "scanning progress percentage [0.0, 1.0]"},
                 }},
                {RPCResult::Type::BOOLEAN, "descriptors",
                 "whether this wallet uses descriptors for scriptPubKey management"},
            }},
        RPCExampleText{NoArgumentExamples("getwalletinfo")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            wallet->SyncToLastProcessedBlock();
            LOCK(wallet->cs_wallet);
            // Kept in a variable because it is used twice: as the external pool size, and as the
            // part subtracted from the total to get the internal size.
            const unsigned int external_keys = wallet->SumExternalKeyPoolSizes();
            // Computed once and read for three fields, so the trusted, pending and immature
            // amounts come from the same pass over the wallet.
            const WalletBalanceTotals balances = wallet->ComputeBalances(0, true);
            const int64_t oldest = wallet->OldestKeyPoolTime();

            UniValue reply(UniValue::VOBJ);
            reply.pushKV("walletname", wallet->GetName());
            reply.pushKV("walletversion", wallet->GetVersion());
            reply.pushKV("format", wallet->Database().FormatName());
            reply.pushKV("balance", AmountToJsonNumber(balances.own_trusted));
            reply.pushKV("unconfirmed_balance", AmountToJsonNumber(balances.own_pending));
            reply.pushKV("immature_balance", AmountToJsonNumber(balances.own_immature));
            reply.pushKV("txcount", static_cast<int64_t>(wallet->mapWallet.size()));
            // A time of zero or below is not reported as a date; the key is left out instead.
            if (oldest > 0) reply.pushKV("keypoololdest", oldest);
            reply.pushKV("keypoolsize", static_cast<int64_t>(external_keys));
            // The seed id needs two things: a legacy key manager, which not each wallet has, and
            // an active HD chain whose seed id is set. If either is missing the key is omitted, so
            // its absence tells the client that there is no such seed to report.
            if (LegacyScriptPubKeyMan* legacy = wallet->GetLegacyKeyManager()) {
                const uint160 seed_id = legacy->ActiveHDChain().seed_id;
                if (!seed_id.IsNull()) reply.pushKV("hdseedid", seed_id.ToHex());
            }
            // The internal pool is what remains after the external keys: a total of 2000 with 1000
            // external gives 1000. Both numbers are read under the same lock, which matters
            // because the subtraction relies on the total being no smaller than the external part.
            if (wallet->CanSupportFeature(FEATURE_HD_SPLIT)) {
                reply.pushKV("keypoolsize_hd_internal",
                             static_cast<int64_t>(wallet->TotalKeyPoolSize() - external_keys));
            }
            // Tied to the presence of master keys, that is, to encryption. A wallet without a
            // passphrase has no such key in its reply, while an encrypted but locked one shows 0.
            if (wallet->HasMasterKeys()) reply.pushKV("unlocked_until", wallet->m_relock_time);
            reply.pushKV("paytxfee", AmountToJsonNumber(wallet->m_pay_fee_rate.PerKvB()));
            reply.pushKV("private_keys_enabled",
                         !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            reply.pushKV("avoid_reuse", wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
            // This field changes type: an object during a rescan and plain false otherwise. A
            // client has to test for false before it reads the members.
            if (wallet->m_rescan_in_progress) {
                UniValue scanning(UniValue::VOBJ);
                // Milliseconds are divided as integers, so part seconds are cut off: 12,345 ms
                // since the start is reported as 12.
                scanning.pushKV("duration",
                                (SystemTimeMillis() - wallet->m_rescan_started_at) / 1000);
                scanning.pushKV("progress", wallet->m_rescan_progress.load());
                reply.pushKV("scanning", scanning);
            } else {
                reply.pushKV("scanning", false);
            }
            reply.pushKV("descriptors", wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
            return reply;
        }};
}

// A refused write throws and leaves the word as it was.
void ChangeWalletFlag(CWallet& wallet, uint64_t flag, bool value) REQUIRES(wallet.cs_wallet) {
    if (value) {
        wallet.SetWalletFlag(flag);
    } else {
        wallet.ClearWalletFlag(flag);
    }
}

// Tests the name, then whether the flag may change, then whether it would change, and only after
// that writes. Each refusal has its own message that repeats the name, and none of them touches
// the wallet.
RPCHelpMan setwalletflag() {
    return RPCHelpMan{
        "setwalletflag",
        "\nChange the state of the given wallet flag for a wallet.\n",
        {
            {"flag", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED,
             "The name of the flag to change. Current available flags: " + MutableFlagNames()},
            {"value", RPCArg::Type::BOOLEAN, std::string{"true"}, "The new state."},
        },
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::TEXT, "flag_name", "The name of the flag that was modified"},
                {RPCResult::Type::BOOLEAN, "flag_state", "The new state of the flag"},
                {RPCResult::Type::TEXT, "warnings", "Any warnings associated with the change"},
            }},
        RPCExampleText{CliHelpExample("setwalletflag", "avoid_reuse") +
                       JsonRpcHelpExample("setwalletflag", "\"avoid_reuse\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
            const std::string name = request.params[0].get_str();
            // A missing value means true, so naming just the flag turns it on; turning it off
            // takes an explicit false.
            const bool value = request.params[1].isNull() || request.params[1].get_bool();
            const auto it = WalletFlagNameTable().find(name);
            if (it == WalletFlagNameTable().end()) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         StringFormat("Unknown wallet flag: %s", name));
            }
            const uint64_t flag = it->second;
            // Some flags have a known name but may not be changed after creation. The mask holds
            // the bits that may: a flag of binary 100 against a mask of 001 gives 0 and is
            // refused.
            if ((flag & MUTABLE_FLAG_MASK) == 0) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         StringFormat("Wallet flag is immutable: %s", name));
            }
            // Asking for the state the flag already has is an error and not a silent success, so
            // repeating a successful call fails the second time. Scripts that only want to ensure
            // a state must expect this.
            if (wallet->IsWalletFlagSet(flag) == value) {
                throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                         StringFormat("Wallet flag is already set to %s: %s",
                                                      value ? "true" : "false", name));
            }
            UniValue reply(UniValue::VOBJ);
            reply.pushKV("flag_name", name);
            reply.pushKV("flag_state", value);
            {
                // The lock covers just the write, as ChangeWalletFlag requires. If the write
                // throws, the lock is released and the half-built reply is discarded, so the
                // client does not see the new state reported.
                LOCK(wallet->cs_wallet);
                ChangeWalletFlag(*wallet, flag, value);
            }
            // Caveats concern turning a flag on. When it is cleared, or has no entry in the table,
            // the "warnings" key is left out rather than sent empty.
            if (value) {
                const auto caveat = WalletFlagCaveats.find(flag);
                if (caveat != WalletFlagCaveats.end()) reply.pushKV("warnings", caveat->second);
            }
            return reply;
        }};
}

}  // namespace

// Supplies only the description; the work is done by RescanBlockchainHandler, which is passed by
// name where the other commands use a lambda. It stands outside the unnamed namespace, so code
// elsewhere can refer to it, and the table below does not list it.
RPCHelpMan rescanblockchain() {
    return RPCHelpMan{
        "rescanblockchain",
        "\nRescan the local blockchain for wallet related transactions.\nNote: Use "
        "\"getwalletinfo\" to query the scanning progress.\n",
        {
            {"start_height", RPCArg::Type::NUMBER, std::string{"0"},
             "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED,
             "the last block height that should be scanned. If none is provided it will rescan "
             "up to the tip at return time of this call."},
        },
        RPCResult{RPCResult::Type::OBJECT,
                  "",
                  "",
                  {
                      {RPCResult::Type::NUMBER, "start_height",
                       "The block height where the rescan started (the requested height or 0)"},
                      {RPCResult::Type::NUMBER, "stop_height",
                       "The height of the last rescanned block. May be null in rare cases if "
                       "there was a reorg and the call didn't scan any blocks because they were "
                       "already scanned in the background."},
                  }},
        RPCExampleText{CliHelpExample("rescanblockchain", "100000 120000") +
                       JsonRpcHelpExample("rescanblockchain", "100000, 120000")},
        RescanBlockchainHandler};
}

// Returns a view that owns nothing, so the array is static to stay valid after the return. It
// stores the functions and not their results: an RPCHelpMan is built when an entry is called. A
// new command in the unnamed namespace has to be added here to be reachable from outside; the
// entries are in alphabetical order.
std::span<const CRPCCommand::Factory> LifecycleRpcDefinitions() {
    static const CRPCCommand::Factory definitions[] = {
        &backupwallet, &createwallet,  &getwalletinfo, &listwalletdir, &listwallets,
        &loadwallet,   &setwalletflag, &unloadwallet,  &upgradewallet,
    };
    return definitions;
}
