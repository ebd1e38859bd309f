// The wallet's fee rates: the floor every transaction must pay (the larger
// of the wallet's "-mintxfee" rate and the node's relay minimum), the rate
// a build aims for (from the sender's coin-control wishes, "-paytxfee", the
// node's estimate or "-fallbackfee", never below the floor unless the sender
// overrides it), and the rate below which change is not worth an output.
// Every fee goes through FeeRate::FeeForSizeAndMwebWeight.
//
// The wallet must be attached to a chain (CWallet::chain asserts it). A
// zero rate from MinimumFeeRate is a result, not an error: estimation found
// nothing and the fallback fee is off; the builder refuses to build with it.
// When a FeeEstimateInfo is given, the estimator fills it and the reason
// for the chosen rate is written to it: "Mempool Min Fee", "PayTxFee set",
// "Fallback fee" or "Minimum Required Fee" when one of those decided.
//
// Thread safety: reads the wallet's fee settings, which are fixed after
// loading, and its "-paytxfee" rate, which settxfee changes, under
// cs_wallet; the chain's queries take the node's locks themselves.

#ifndef TARNVALE_WALLET_FEES_H
#define TARNVALE_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>

#include <cstdint>

class CWallet;

FeeRate RequiredFeeRate(const CWallet& wallet);
CAmount RequiredFeeForSize(const CWallet& wallet, uint32_t bytes, uint64_t mweb_weight);
FeeRate MinimumFeeRate(const CWallet& wallet, const CoinControlSettings& coin_control,
                       FeeEstimateInfo* fee_calc);
CAmount MinimumFeeForSize(const CWallet& wallet, uint32_t bytes, uint64_t mweb_weight,
                          const CoinControlSettings& coin_control, FeeEstimateInfo* fee_calc);
FeeRate DiscardFeeRate(const CWallet& wallet);

#endif  // TARNVALE_WALLET_FEES_H
