// The wallet's JSON-RPC door: the frame every wallet command runs in (which
// wallet a request addresses, the guards, the common argument readers), the
// shared help texts and error codes, and the wallet command table that the
// wallet client registers with the node.
//
// Writing a wallet command
// ------------------------
// 1. A definition function that takes nothing and returns a new RPCHelpMan
//    (rpc/util.h) holding the name, description, arguments, results,
//    examples and the handler. It is rebuilt on every call and every help
//    request, so it must compute nothing but constant texts:
//
//        RPCHelpMan getfoo() {
//            return RPCHelpMan{
//                "getfoo", "\nSays foo.\n" + PassphraseHelpSuffix,
//                {{"bar", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, "A bar"}},
//                RPCResult{RPCResult::Type::TEXT, "", "The foo"},
//                RPCExampleText{CliHelpExample("getfoo", "\"bar\"") +
//                               JsonRpcHelpExample("getfoo", "\"bar\"")},
//                [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
//                    const std::shared_ptr<CWallet> wallet =
//                        GetWalletForJSONRPCRequest(request);
//                    wallet->SyncToLastProcessedBlock();  // balances, history
//                    LOCK(wallet->cs_wallet);
//                    RequireUnlockedWallet(*wallet);      // before private keys
//                    ...
//                }};
//        }
//
//    Arguments are listed in positional order; request.params[i] is null
//    when argument i+1 was not given. Errors are thrown as
//    MakeRpcErrorObject(code, text) with the codes below.
// 2. Its row: the table in rpcwallet.cpp already holds every wallet
//    command's (category, name, argument names) in its fixed order; the
//    definition's name and argument names must equal its row's, letter for
//    letter ("label|dummy" for alternatives), or the first use of the table
//    fails with NonFatalCheckError. A command becomes registered when its
//    definition function is listed in one of the definition lists below
//    (each unit owns its list, e.g. AddressRpcDefinitions() in
//    wallet/rpc_addresses.cpp); rows without a definition are left out.
// 3. Functional tests reach a wallet's endpoint with the test client's
//    wallet(name) (test/functional/test_framework/rpc.py).
//
// Thread safety: the table is built once, under the language's one-time
// initialisation, and read-only afterwards; the helpers keep no state.
// Handlers run on the RPC worker threads, several at once, also on one
// wallet: each holds its shared pointer to the wallet for its whole run.
// Lock order: a wallet's m_passphrase_mutex, cs_wallet, a key manager's
// cs_KeyStore.
//
// Errors: the helpers throw error objects (rpc/request.h) with the codes
// and texts given beside them; the JSON readers' std::runtime_error
// ("JSON value is not a string as expected") reaches the caller as -1.
#ifndef TARNVALE_WALLET_RPCWALLET_H
#define TARNVALE_WALLET_RPCWALLET_H

#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <script/standard.h>
#include <univalue.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

class CKey;
class LegacyScriptPubKeyMan;
class SigningProvider;
struct CoinControlSettings;
struct WalletContext;

// --- Error codes of the wallet commands (beside those of rpc/request.h) ---

enum WalletRpcErrorCode {
    RPC_WALLET_ERROR = -4,                  // unspecified wallet failure
    RPC_WALLET_INSUFFICIENT_FUNDS = -6,     // not enough funds
    RPC_WALLET_INVALID_LABEL_NAME = -11,    // "*" and the like
    RPC_WALLET_KEYPOOL_RAN_OUT = -12,       // no key left in the pool
    RPC_WALLET_UNLOCK_NEEDED = -13,         // unlock with walletpassphrase first
    RPC_WALLET_PASSPHRASE_INCORRECT = -14,  // wrong passphrase
    RPC_WALLET_WRONG_ENC_STATE = -15,       // encrypted/unencrypted mismatch
    RPC_WALLET_ENCRYPTION_FAILED = -16,     // encryption failed or impossible
    RPC_WALLET_NOT_SPECIFIED = -19,         // several loaded, none named
    RPC_METHOD_DEPRECATED = -32,            // deprecated method or argument
};

// --- Shared texts and tables ---

// Appended to the description of every command that needs an unlocked
// wallet.
extern const std::string PassphraseHelpSuffix;
// "/wallet/": a request URI beginning with it names a wallet.
extern const std::string WalletEndpointPrefix;
// The flags setwalletflag may change: "avoid_reuse" only.
constexpr uint64_t MUTABLE_FLAG_MASK = 1;
// Flag name to flag value, ordered by name (byte order, case-sensitive).
const std::map<std::string, uint64_t>& WalletFlagNameTable();
// The names whose value lies in MUTABLE_FLAG_MASK, in name order, joined by
// ", ".
std::string MutableFlagNames();

// --- The frame ---

// The wallet the request addresses; never null. A URI naming a wallet:
// that wallet, or -18 "Requested wallet does not exist or is not loaded".
// Otherwise the one loaded wallet, or -18 "No wallet is loaded. ..." with
// none, -19 "Wallet file not specified (must request wallet RPC through
// /wallet/<filename> uri-path)." with several.
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);
// Whether the URI names a wallet (it begins "/wallet/"); then `name` is the
// rest, percent-decoded ('+' stays '+'). A rest that does not decode to a
// wallet name (it holds an encoded NUL) throws -18 "Requested wallet does
// not exist or is not loaded", so that it never reaches the default wallet.
bool WalletNameFromRequestUri(const JSONRPCRequest& request, std::string& name);
// The wallet client's context carried by the request; -32603 "Wallet
// context not found" without one.
WalletContext& RequireWalletContext(const util::Ref& context);

// --- Guards ---

// -13 "Error: Please enter the wallet passphrase with walletpassphrase
// first." when the wallet is locked. Under the caller's cs_wallet, which
// keeps the wallet unlocked until the caller's use of its keys is done.
void RequireUnlockedWallet(const CWallet& wallet) REQUIRES(wallet.cs_wallet);
// The legacy key manager (made first when `also_create` and the wallet may
// have one); -4 "This type of wallet does not support this command".
LegacyScriptPubKeyMan& GetLegacyKeyManagerOrThrow(CWallet& wallet, bool also_create = false);

// --- Argument readers ---

// A label text; "*" is refused with -11 "Invalid label name".
std::string ReadLabelArgument(const UniValue& value);
// A bool; null means: whether the wallet has no private keys.
bool IncludeWatchOnlyFromValue(const UniValue& value, const CWallet& wallet);
// The fee arguments of the send and funding commands into `coin_control`
// (each may be null; all null changes nothing). fee_rate is in dlm/vB.
// Throws -8 for conflicting or bad arguments, -3 for a bad fee_rate.
void ApplyFeeArguments(const CWallet& wallet, CoinControlSettings& coin_control,
                       const UniValue& conf_target, const UniValue& estimate_mode,
                       const UniValue& fee_rate, bool override_min_fee);
// A passphrase argument, up to its first NUL character, in locked memory.
SecurePassphrase ReadPassphrase(const UniValue& value);
// Runs `attempt` with `passphrase` (ReadPassphrase of the request's
// parameter at `position`, a command of `help`'s). When that fails and the
// parameter's own text in the request (ParamSourceText) held a surrogate
// pair that the old reading, which joined a pair's halves by OR, read as
// another character (rpc/json_reader.h), runs it with the text that
// reading gave, up to its first NUL: a wallet encrypted through that
// reading opens with the request that set its passphrase. No other text of
// the request (its id, another member, parameter or call) is read so. The
// old text is read only after the first attempt failed, into locked
// memory, and wiped. Returns whether an attempt succeeded.
bool AttemptWithPassphraseReadings(const RPCHelpMan& help, const JSONRPCRequest& request,
                                   size_t position, const SecurePassphrase& passphrase,
                                   const std::function<bool(const SecurePassphrase&)>& attempt);
// A new passphrase must not hold NUL (it would be cut there): -8
// "Passphrase must not contain a NUL character".
void RequireNoNulInNewPassphrase(const UniValue& value);

// --- Output helpers ---

// Adds "address" when `dest` is a valid destination.
void PushAddressIfValid(UniValue& object, const CTxDestination& dest);
// Whether the store holds `key` in its own or in the other compression.
bool HasKeyInEitherForm(const SigningProvider& store, const CKey& key);

// --- The command table ---

// One row of the wallet command table without its definition.
struct WalletRpcRow {
    const char* category;
    const char* name;
    std::vector<std::string> arg_names;
};
// The fixed table: every wallet command, in order.
std::span<const WalletRpcRow> WalletRpcRows();

// Definition lists, one per unit: the definition functions it holds.
std::span<const CRPCCommand::Factory> LifecycleRpcDefinitions();   // rpc_lifecycle.cpp
std::span<const CRPCCommand::Factory> EncryptionRpcDefinitions();  // rpc_encryption.cpp
std::span<const CRPCCommand::Factory> AddressRpcDefinitions();     // rpc_addresses.cpp
std::span<const CRPCCommand::Factory> BalanceRpcDefinitions();     // rpc_balances.cpp
std::span<const CRPCCommand::Factory> SendRpcDefinitions();        // rpc_send.cpp
std::span<const CRPCCommand::Factory> CoinRpcDefinitions();        // rpc_coins.cpp
std::span<const CRPCCommand::Factory> ReceivedRpcDefinitions();    // rpc_received.cpp
std::span<const CRPCCommand::Factory> HistoryRpcDefinitions();     // rpc_history.cpp
std::span<const CRPCCommand::Factory> FundingRpcDefinitions();     // rpc_funding.cpp
std::span<const CRPCCommand::Factory> BumpFeeRpcDefinitions();     // rpc_bumpfee.cpp
std::span<const CRPCCommand::Factory> DumpRpcDefinitions();        // rpcdump.cpp

// The definition of "rescanblockchain" (rpc_lifecycle.cpp), registered with
// the history commands.
RPCHelpMan rescanblockchain();

// The command rows of `rows` that have a definition in `definitions`, in
// row order; each checked by the row constructor ("fn().m_name == name_in",
// "fn().GetArgNames() == args_in"). A definition without a row throws
// NonFatalCheckError too.
std::vector<CRPCCommand> BuildWalletRpcCommands(
    std::span<const WalletRpcRow> rows,
    const std::vector<std::span<const CRPCCommand::Factory>>& definitions);
// The registered wallet commands, built on the first call.
std::span<const CRPCCommand> WalletRpcCommandTable();

#endif  // TARNVALE_WALLET_RPCWALLET_H
