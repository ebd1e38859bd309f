// What the sending and funding commands share: the fee and replace-by-fee
// argument fragments, the reading of an amounts object into recipients and
// the build-commit-report step.
#ifndef TARNVALE_WALLET_RPC_SEND_H
#define TARNVALE_WALLET_RPC_SEND_H

#include <mw/models/wallet/Coin.h>
#include <primitives/transaction.h>
#include <rpc/util.h>
#include <univalue.h>
#include <wallet/wallet.h>

#include <map>
#include <string>
#include <vector>

struct CoinControlSettings;
struct TxRecipient;

RPCArg ConfTargetArgument();
// `indent` precedes the first mode name.
RPCArg EstimateModeArgument(const std::string& indent);
RPCArg FeeRateArgument();
RPCArg ReplaceableArgument();

// Appends one recipient per key of `amounts`, in key order. -5 "Invalid
// Tarnvale address: <key>", -8 "Invalid parameter, duplicated address:
// <key>" (judged on the decoded destination), -3 for a bad amount. A key
// is fee-paying when `subtract_fee_from` holds its text.
void ParseRecipientAmounts(const UniValue& amounts, const UniValue& subtract_fee_from,
                           std::vector<TxRecipient>& recipients);
// Builds, signs and commits one transaction; its id, or {"txid",
// "fee_reason"} with `verbose`. -13 locked, -4 without private keys, -6
// with the builder's text. Under the caller's cs_wallet, which keeps the
// wallet unlocked from the check to the signature, and the fee arguments
// the caller applied to `coin_control` current.
UniValue SendToRecipients(CWallet& wallet, const CoinControlSettings& coin_control,
                          std::vector<TxRecipient> recipients,
                          std::map<std::string, std::string> value_map, bool verbose)
    REQUIRES(wallet.cs_wallet);

// Commits a built transaction; -4 when the wallet could not store it (then
// it was not broadcast either: its id would report a payment that never
// left).
void CommitOrThrow(CWallet& wallet, const CTransactionRef& tx,
                   std::map<std::string, std::string> value_map,
                   const std::vector<mw::Coin>& mweb_coins = {});

#endif  // TARNVALE_WALLET_RPC_SEND_H
