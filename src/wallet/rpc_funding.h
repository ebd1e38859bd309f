// Funding a transaction with the wallet's coins as the funding commands
// (fundrawtransaction, walletcreatefundedpsbt, send) ask for it through
// their options object.
//
// Errors: every refusal is thrown as an RPC error object (rpc/request.h):
// -3 for an unknown key or a key of the wrong JSON type, -5 for a bad change
// address or type, -8 for conflicting or out-of-range options, -4 with the
// builder's text when the wallet cannot fund. A present key of the right
// type but with the value null fails in the JSON accessor (-1) where the
// option is read as a bool, text or number.
//
// Thread safety: no shared state; the wallet calls take cs_wallet
// themselves.
#ifndef TARNVALE_WALLET_RPC_FUNDING_H
#define TARNVALE_WALLET_RPC_FUNDING_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <univalue.h>

class CWallet;
struct CoinControlSettings;

// What the options say beside the coin-control settings.
struct FundingRequest {
    int change_position{-1};
    bool lock_unspents{false};
    UniValue subtract_fee_from{UniValue::VARR};
};

// Reads `options` (null, a bool meaning includeWatching, or an object with
// the funding keys, older camelCase spellings beside the newer ones, which
// win) into `coin_control`. `override_min_fee`: an explicit fee_rate also
// overrides the wallet's minimum fee.
FundingRequest ReadFundingOptions(const CWallet& wallet, const UniValue& options,
                                  CoinControlSettings& coin_control, bool override_min_fee);

// Reads the options, checks the change position and the fee-paying output
// indices against `tx`, and lets the wallet add inputs and at most one
// change output. `fee_out` and `change_position` (-1: none) are set on
// success. The wallet funds with a copy of `coin_control`.
void FundTransactionWithOptions(CWallet& wallet, CMutableTransaction& tx, CAmount& fee_out,
                                int& change_position, const UniValue& options,
                                CoinControlSettings& coin_control, bool override_min_fee);

#endif  // TARNVALE_WALLET_RPC_FUNDING_H
