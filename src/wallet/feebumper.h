// Fee bumping: replacing an unconfirmed, replaceable wallet transaction by
// one paying the same recipients with a higher fee and spending at least
// the same inputs. Four operations: whether a transaction may be bumped,
// building the replacement (unsigned), signing it and committing it; with
// them the fee-rate rules of a replacement: the rate chosen when the caller
// gives none, and the four tests a rate the caller gives must pass.
//
// Transactions with an extension-block part are never bumped: their
// stealth change, peg-outs and fee cannot be carried over.
//
// Errors: every failure is a FeeBumpResult code with one user-facing text
// appended to the caller's list; nothing is thrown for user errors.
// Thread safety: the four operations take cs_wallet for their whole run;
// the chain's queries take the node's locks themselves.

#ifndef TARNVALE_WALLET_FEEBUMPER_H
#define TARNVALE_WALLET_FEEBUMPER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <vector>

// The RPC commands turn them into -5, -32600, -8, -4 and -1.
enum class FeeBumpResult : int {
    OK = 0,
    INVALID_ADDRESS_OR_KEY = 1,
    INVALID_REQUEST = 2,
    INVALID_PARAMETER = 3,
    WALLET_ERROR = 4,
    MISC_ERROR = 5,
};

// The wallet's own incremental relay fee rate, used whenever it exceeds the
// node's.
constexpr CAmount WALLET_INCREMENTAL_RELAY_FEE = 5000;

// The larger of the node's incremental relay fee rate and the wallet's.
FeeRate IncrementalFeeRate(const CWallet& wallet);

// Without a rate from the caller: the old rate (old fee over the virtual
// size and MWEB weight) plus one drimlet per 1000 virtual bytes plus the
// incremental rate, raised to MinimumFeeRate(wallet, coin_control) when that
// is higher.
FeeRate BumpedFeeRate(const CWallet& wallet, CAmount old_fee, int64_t vsize, uint64_t mweb_weight,
                      const CoinControlSettings& coin_control);

// A rate the caller gave, for a replacement of `signed_size` virtual bytes
// and `mweb_weight`: it must reach the mempool minimum (WALLET_ERROR), pay
// the old fee's share plus the incremental fee (INVALID_PARAMETER), pay the
// wallet's required fee (INVALID_PARAMETER) and stay within "-maxtxfee"
// (WALLET_ERROR). The first failing test appends its text.
FeeBumpResult CheckRequestedFeeRate(const CWallet& wallet, const FeeRate& new_rate, CAmount old_fee,
                                    int64_t vsize, uint64_t mweb_weight, int64_t signed_size,
                                    std::vector<bilingual_str>& errors);

// The ownership filter of the transaction being bumped: watch-only for a
// legacy wallet without private keys, else spendable.
Ownership FeeBumpOwnershipFilter(const CWallet& wallet) REQUIRES(wallet.cs_wallet);

// Whether `wtx` may be replaced: no spender in the wallet or the mempool,
// unconfirmed and not conflicted, no extension-block part, signalling
// replaceability, not bumped before, every input the wallet's. The first
// failing check appends its text.
FeeBumpResult CheckFeeBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx,
                                        std::vector<bilingual_str>& errors)
    REQUIRES(wallet.cs_wallet);

// False for a txid the wallet does not hold; else whether the checks above
// pass (their texts are dropped). Takes cs_wallet.
bool CanBumpFeeOfTransaction(const CWallet& wallet, const uint256& txid);

// The unsigned replacement of `txid`: the same recipients (its change
// output again the change destination), at least its inputs and no new
// unconfirmed one, and the caller's fee rate or
// the bumped one. `old_fee` and `new_fee` are what the two pay. Takes
// cs_wallet.
FeeBumpResult CreateFeeBumpTransaction(CWallet& wallet, const uint256& txid,
                                       const CoinControlSettings& coin_control,
                                       std::vector<bilingual_str>& errors, CAmount& old_fee,
                                       CAmount& new_fee, CMutableTransaction& mtx);

// Signs every input with the wallet's keys. Takes cs_wallet.
bool SignFeeBumpTransaction(CWallet& wallet, CMutableTransaction& mtx);

// Checks `txid` again, commits the replacement with the replaced one's
// metadata and "replaces_txid", and marks the replaced one with
// "replaced_by_txid". A non-empty `errors` on entry is MISC_ERROR at once.
// A replacement the wallet could not record is WALLET_ERROR and leaves the
// original unmarked; a failed mark is a text beside OK. Takes cs_wallet.
FeeBumpResult CommitFeeBumpTransaction(CWallet& wallet, const uint256& txid,
                                       CMutableTransaction&& mtx,
                                       std::vector<bilingual_str>& errors, uint256& bumped_txid);

#endif  // TARNVALE_WALLET_FEEBUMPER_H
