// The wallet's balance commands: thin readers over CWallet::ComputeBalances.
#include <core_io.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <wallet/legacy_spkm.h>
#include <wallet/rpc_addresses.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>

namespace {

// Answers balance queries by catching the wallet up with the chain, having ComputeBalances total
// its outputs by kind, and turning the chosen sums into JSON amounts. Each handler gets its wallet
// through CaughtUpWallet before it reads a figure. getbalance lets the caller choose depth,
// watch-only credit and the treatment of used outputs, while the other commands start from fixed
// arguments: depth 0 with used outputs left out. getbalances makes a second pass with used outputs
// let in when the wallet has the avoid-reuse flag, and reports the difference.
const std::string TRUSTED_HELP =
    "trusted balance (outputs created by the wallet or confirmed outputs)";
const std::string PENDING_HELP =
    "untrusted pending balance (outputs created by others that are in the mempool)";
const std::string IMMATURE_HELP = "balance from immature coinbase outputs";

// The wallet of the request once it has seen the chain up to its last
// processed block; the caller locks it.
std::shared_ptr<CWallet> CaughtUpWallet(const JSONRPCRequest& request) {
    // The shared pointer keeps the wallet object alive for as long as the handler holds it.
    std::shared_ptr<CWallet> wallet = GetWalletForJSONRPCRequest(request);
    // The catch-up comes before getbalances takes cs_wallet, so a wait here does not happen under
    // that lock.
    wallet->SyncToLastProcessedBlock();
    return wallet;
}

}  // namespace

// Reports trusted credit only: the pending and immature amounts in the same totals do not enter
// the result.
RPCHelpMan getbalance() {
    return RPCHelpMan{
        "getbalance",
        "\nReturns the total available balance.\n"
        "The available balance is what the wallet considers currently spendable, and is\n"
        "thus affected by options which limit spendability such as -spendzeroconfchange.\n",
        {
            {"dummy", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED,
             "Remains for backward compatibility. Must be excluded or set to \"*\"."},
            {"minconf", RPCArg::Type::NUMBER, "0",
             "Only include transactions confirmed at least this many times."},
            {"include_watchonly", RPCArg::Type::BOOLEAN,
             "true for watch-only wallets, otherwise false",
             "Also include balance in watch-only addresses (see 'importaddress')"},
            {"avoid_reuse", RPCArg::Type::BOOLEAN, "true",
             "(only available if avoid_reuse wallet flag is set) Do not include balance in dirty "
             "outputs; addresses are considered dirty if they have previously been used in a "
             "transaction."},
        },
        RPCResult{RPCResult::Type::AMOUNT_TEXT, "amount",
                  "The total amount in " + UNIT_TICKER + " received for this wallet."},
        RPCExampleText{"\nThe total amount in the wallet with 0 or more confirmations\n" +
                       CliHelpExample("getbalance", "") +
                       "\nThe total amount in the wallet with at least 6 confirmations\n" +
                       CliHelpExample("getbalance", "\"*\" 6") + "\nAs a JSON-RPC call\n" +
                       JsonRpcHelpExample("getbalance", "\"*\", 6")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            // The first position is a placeholder. Null and "*" pass, another string is refused,
            // and a value that is not a string makes get_str throw.
            if (!request.params[0].isNull() && request.params[0].get_str() != "*") {
                throw MakeRpcErrorObject(RPC_METHOD_DEPRECATED,
                                         "dummy first argument must be excluded or set to \"*\".");
            }
            // A null argument means depth 0, so unconfirmed outputs that count as trusted are
            // included. The call with "*" 6 asks for at least six confirmations.
            const int min_depth = request.params[1].isNull() ? 0 : request.params[1].get_int();
            // The wallet is passed along because the default for a null argument depends on it:
            // true for a watch-only wallet, otherwise false.
            const bool include_watchonly = IncludeWatchOnlyFromValue(request.params[2], *wallet);
            // Starts from the wallet flag, which stays in force when the fourth argument is null.
            bool avoid_reuse = wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
            if (!request.params[3].isNull()) {
                const bool given = request.params[3].get_bool();
                // Only a request for true needs the flag. With the flag unset, false passes and
                // true throws; with it set, both values are accepted, and false brings used
                // outputs back into the sum.
                if (given && !avoid_reuse) {
                    throw MakeRpcErrorObject(
                        RPC_WALLET_ERROR,
                        "wallet does not have the \"avoid reuse\" feature enabled");
                }
                avoid_reuse = given;
            }
            const WalletBalanceTotals totals = wallet->ComputeBalances(min_depth, avoid_reuse);
            // With 5 coins of trusted own credit and 2 of watched credit, the result is 7 when
            // watch-only is included and 5 when it is not.
            return AmountToJsonNumber(totals.own_trusted +
                                      (include_watchonly ? totals.watch_trusted : 0));
        },
    };
}

// Passes the same depth and reuse arguments as the first pass of getbalances, which keeps this
// amount equal to mine.untrusted_pending for the same wallet state. A change to the arguments in
// one place would make the two commands disagree.
RPCHelpMan getunconfirmedbalance() {
    return RPCHelpMan{
        "getunconfirmedbalance",
        "DEPRECATED\nIdentical to getbalances().mine.untrusted_pending\n",
        {},
        RPCResult{RPCResult::Type::NUMBER, "", "The balance"},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            return AmountToJsonNumber(wallet->ComputeBalances(0, true).own_pending);
        },
    };
}

RPCHelpMan getbalances() {
    return RPCHelpMan{
        "getbalances",
        "Returns an object with all balances in " + UNIT_TICKER + ".\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::OBJECT,
                 "mine",
                 "balances from outputs that the wallet can sign",
                 {
                     {RPCResult::Type::AMOUNT_TEXT, "trusted", TRUSTED_HELP},
                     {RPCResult::Type::AMOUNT_TEXT, "untrusted_pending", PENDING_HELP},
                     {RPCResult::Type::AMOUNT_TEXT, "immature", IMMATURE_HELP},
                     {RPCResult::Type::AMOUNT_TEXT, "used",
                      "(only present if avoid_reuse is set) balance from coins sent to addresses "
                      "that were previously spent from (potentially privacy violating)"},
                 }},
                {RPCResult::Type::OBJECT,
                 "watchonly",
                 "watchonly balances (not present if wallet does not watch anything)",
                 {
                     {RPCResult::Type::AMOUNT_TEXT, "trusted", TRUSTED_HELP},
                     {RPCResult::Type::AMOUNT_TEXT, "untrusted_pending", PENDING_HELP},
                     {RPCResult::Type::AMOUNT_TEXT, "immature", IMMATURE_HELP},
                 }},
            }},
        RPCExampleText{CliHelpExample("getbalances", "") + JsonRpcHelpExample("getbalances", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> wallet = CaughtUpWallet(request);
            // Held across both passes of ComputeBalances, so that the two sets of totals describe
            // one state of the wallet. A change between them would otherwise show up in the
            // difference reported as "used".
            LOCK(wallet->cs_wallet);
            const WalletBalanceTotals totals = wallet->ComputeBalances(0, true);

            UniValue mine(UniValue::VOBJ);
            mine.pushKV("trusted", AmountToJsonNumber(totals.own_trusted));
            mine.pushKV("untrusted_pending", AmountToJsonNumber(totals.own_pending));
            mine.pushKV("immature", AmountToJsonNumber(totals.own_immature));
            // Without the flag the key is left out rather than sent as zero, and the second pass
            // is not made.
            if (wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
                // What the used outputs add when they count too; immature
                // credit takes no part.
                const WalletBalanceTotals with_used = wallet->ComputeBalances(0, false);
                // If the first pass gives 5 trusted and 2 pending and this one gives 7 and 3,
                // "used" is 7 + 3 - 5 - 2 = 3. The key does not tell how much of it is still
                // pending.
                mine.pushKV("used",
                            AmountToJsonNumber(with_used.own_trusted + with_used.own_pending -
                                               totals.own_trusted - totals.own_pending));
            }
            UniValue balances(UniValue::VOBJ);
            balances.pushKV("mine", std::move(mine));

            const LegacyScriptPubKeyMan* legacy = wallet->GetLegacyKeyManager();
            // The key manager can be null, so that is tested before it is asked for scripts. The
            // object depends on a watched script being present, not on the amounts, so it may hold
            // three zeros.
            if (legacy != nullptr && legacy->HasWatchOnlyScripts()) {
                UniValue watchonly(UniValue::VOBJ);
                watchonly.pushKV("trusted", AmountToJsonNumber(totals.watch_trusted));
                watchonly.pushKV("untrusted_pending", AmountToJsonNumber(totals.watch_pending));
                watchonly.pushKV("immature", AmountToJsonNumber(totals.watch_immature));
                balances.pushKV("watchonly", std::move(watchonly));
            }
            return balances;
        },
    };
}

// The array is static because the returned span only points at it; an ordinary local array would
// be gone by the time the caller reads it.
std::span<const CRPCCommand::Factory> BalanceRpcDefinitions() {
    static constexpr CRPCCommand::Factory DEFINITIONS[] = {getbalance, getbalances,
                                                           getunconfirmedbalance};
    return DEFINITIONS;
}
