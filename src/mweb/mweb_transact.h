// The MWEB part of a wallet transaction: what kind of MWEB part a
// transaction has, how much MWEB weight and extra canonical size its fee
// must pay for, whether its change goes to MWEB, and the amounts the MWEB
// builder is handed. Free functions without state, called by the
// transaction assembler inside its fee and change loop (cs_wallet held).
//
// A peg-in moves canonical coins into MWEB through a canonical peg-in
// output whose script names the MWEB kernel carrying the amount. A peg-out
// moves MWEB coins to a canonical script listed in the kernel; the block's
// integrating transaction creates that output later, so its bytes are paid
// through the MWEB fee.
//
// Fees: the fee a build needs is FeeRate::FeeForSizeAndMwebWeight of the
// effective rate over the signed size (with PegOutSizeFor) and the MWEB
// weight; the kernel carries MwebFeeFor of the same rate and the canonical
// inputs pay the rest.
//
// Errors: an empty recipient list is an internal fault (NonFatalCheckError
// "!recipients.empty()"); so is a canonical fee share above the canonical
// input total ("tarnv_fee <= tarnv_input_amount"). A peg-in that would be
// negative is refused here with CreateTxError "Peg-in amount calculation
// failed" rather than handed to the builder. MwebChangeAmount refuses with
// CreateTxError: a
// fee-paying recipient left below 0, "The transaction amount is too small
// to pay the fee"; sums beyond the money range, "Transaction amounts must
// not be negative"; a negative change, "MWEB change calculation failed".

#ifndef TARNVALE_MWEB_MWEB_TRANSACT_H
#define TARNVALE_MWEB_MWEB_TRANSACT_H

#include <consensus/amount.h>
#include <mw/wallet/TxBuilder.h>
#include <policy/feerate.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/txassembler.h>

#include <cstdint>
#include <optional>
#include <vector>

// MWEB weight units of an MWEB output and of a kernel; a peg-out kernel
// adds one unit per started 42 bytes of the canonical script it pays.
constexpr uint64_t MWEB_OUTPUT_WEIGHT = 18;
constexpr uint64_t MWEB_KERNEL_WEIGHT = 3;
constexpr uint64_t MWEB_PEGOUT_SCRIPT_BYTES_PER_WEIGHT = 42;

// Only the first recipient decides: a stealth address is a peg-in when any
// selected coin is canonical, else MWEB to MWEB (also with no coins); a
// script is a peg-out when any selected coin is an MWEB coin, else
// canonical.
MwebTxType MwebTxTypeFor(const std::vector<TxRecipient>& recipients,
                         const SelectionCoinSet& selected);

// True for MWEB to MWEB and peg-outs; for a peg-in when the coin-control
// change destination is none or a stealth address.
bool ChangeGoesToMweb(MwebTxType type, const CoinControlSettings& coin_control);

// 18 for the recipient's MWEB output (MWEB to MWEB, peg-in), 18 for MWEB
// change, 3 for the kernel of any MWEB part, and for a peg-out the first
// recipient's script length over 42, rounded up. 0 for canonical.
uint64_t MwebWeightFor(MwebTxType type, bool change_on_mweb,
                       const std::vector<TxRecipient>& recipients);

// For a peg-out, the virtual size of the canonical output it will create
// (8 + compact-size length + script of the first recipient); else 0.
int64_t PegOutSizeFor(MwebTxType type, const std::vector<TxRecipient>& recipients);

// A peg-in needs a canonical peg-in output; so does a peg-out that spends
// canonical coins too.
bool NeedsPegInOutput(MwebTxType type, const SelectionCoinSet& selected);

// The fee the MWEB kernel carries at `rate`.
CAmount MwebFeeFor(const FeeRate& rate, MwebTxType type, bool change_on_mweb,
                   const std::vector<TxRecipient>& recipients);

// The amount entering MWEB from the canonical inputs: their total less the
// canonical fee share (fee - mweb_fee) and the canonical change. None
// without canonical inputs.
std::optional<CAmount> PegInAmountFor(CAmount canonical_input_total, CAmount fee, CAmount mweb_fee,
                                      CAmount canonical_change);

// The MWEB change: the MWEB coins among `selected` plus the peg-in, less the
// recipients (each less the whole fee when it pays the fee), the MWEB fee
// and the canonical change. 0 is a valid change and becomes an output.
CAmount MwebChangeAmount(const std::vector<TxRecipient>& recipients, CAmount fee,
                         const SelectionCoinSet& selected, const std::optional<CAmount>& pegin,
                         CAmount mweb_fee, CAmount canonical_change);

// The MWEB change output of the build: MwebChangeAmount paid to the
// wallet's change stealth address (index 0). Refuses with CreateTxError
// "Failed to retrieve change stealth address" when the wallet cannot form
// it (no keychain, or a locked wallet).
MwebRecipient MwebChangeFor(const CWallet& wallet, const TxAssemblyState& new_tx,
                            const std::optional<CAmount>& pegin, CAmount canonical_change);

// Once the fee loop has settled the canonical transaction: builds the MWEB
// transaction (recipients, peg-outs, MWEB change, peg-in) with
// TxBuilder::BuildTx, puts it into new_tx.tx and gives the placeholder
// peg-in output the peg-in amount and the kernel id. The records of the new
// outputs go to new_tx.mweb_coins; nothing is stored here (the commit does
// it). Refuses with CreateTxError: the texts above, "Error: Please enter the
// wallet passphrase with walletpassphrase first." when a selected MWEB coin
// lacks its spend key or blinding factor, and the builder's own texts.
void AddMwebPart(const CWallet& wallet, TxAssemblyState& new_tx);

#endif  // TARNVALE_MWEB_MWEB_TRANSACT_H
