// The consensus checks of a transaction that need context: finality at a
// height and time, BIP 68 sequence locks against the chain below a block,
// signature-operation counts and costs over the spent coins, the input
// check with the fee, and applying a transaction to a coins cache.
//
// Preconditions are the callers': the counting and input functions need
// every transparent input's coin in the view (check InputsAvailable first;
// a missing one is an assertion, "!coin.IsSpent()"), the sequence-lock
// functions a block with a parent and one height per input (assertions).
// Rule failures fill the TxCheckState and return false; nothing throws but
// CTransaction::GetValueOut, which cannot after the context-free check.
//
// Thread safety: free functions over the arguments; the views they read
// belong to the caller's thread (or the main lock).

#ifndef TARNVALE_CONSENSUS_TX_VERIFY_H
#define TARNVALE_CONSENSUS_TX_VERIFY_H

#include <chain.h>
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <utility>
#include <vector>

// Lock-time flags: enforce BIP 68 sequence locks; measure lock times against
// the median past time. Pool checks pass both.
static constexpr int LOCKTIME_VERIFY_SEQUENCE = 1 << 0;
static constexpr int LOCKTIME_MEDIAN_TIME_PAST = 1 << 1;

// Lock times below this are heights, others Unix times.
static constexpr int64_t LOCKTIME_THRESHOLD = 500000000;
static constexpr int COINBASE_MATURITY = 100;
static constexpr int PEGOUT_MATURITY = 6;

// BIP 68 fields of an input's sequence.
static constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = 1U << 31;
static constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = 1U << 22;
static constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000FFFF;
static constexpr int SEQUENCE_LOCKTIME_GRANULARITY = 9;

// A minimum height and a minimum median past time; -1 constrains nothing.
using LockPair = std::pair<int32_t, int64_t>;

// Whether `tx` may go into a block of `block_height` whose lock-time clock
// reads `block_time`. The kernels' largest lock height is tested first.
bool IsTxFinal(const CTransaction& tx, int32_t block_height, int64_t block_time);

// The lock pair of `tx` for inclusion in `block`, whose parent is the tip
// the transaction builds on. `prev_heights` holds the height of each spent
// coin, in input order; inputs whose lock is disabled get 0 there. Versions
// below 2 (unsigned) and flags without LOCKTIME_VERIFY_SEQUENCE give
// (-1, -1) and leave the heights alone. A time lock on a coin from above
// `block` (only a damaged coin record has one) is never met.
LockPair ComputeSequenceLockTimes(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                                  const CBlockIndex& block);
// Whether the block's height is above the minimum height and its parent's
// median past time above the minimum time.
bool SequenceLockTimesSatisfied(const CBlockIndex& block, const LockPair& lock_pair);
bool CheckTxSequenceLocks(const CTransaction& tx, int flags, std::vector<int>& prev_heights,
                          const CBlockIndex& block);

// Inaccurate counts of the input scripts, the output scripts and the
// extension block's peg-out scripts.
unsigned int LegacySigOpCount(const CTransaction& tx);
// Accurate counts of the redeem scripts of inputs that spend script-hash
// outputs; 0 for a coinbase.
unsigned int P2SHSigOpCount(const CTransaction& tx, const CCoinsViewCache& view);
// Weight units: 4 per legacy and redeem-script operation (the latter with
// SCRIPT_VERIFY_P2SH), 1 per witness operation.
int64_t TxSigOpCost(const CTransaction& tx, const CCoinsViewCache& view, uint32_t script_flags);

// Checks the inputs of a non-coinbase transaction spent at `spend_height`:
// present ("bad-txns-inputs-missingorspent", TX_INPUTS_MISSING), mature
// coinbase and peg-out coins ("bad-txns-premature-spend-of-coinbase" /
// "-pegout", TX_PREMATURE), amounts in range ("bad-txns-inputvalues-
// outofrange"), enough in for out ("bad-txns-in-belowout"), the fee in range
// ("bad-txns-fee-outofrange"), extension-block inputs found ("bad-txns-
// inputs-missing") and matching their coins ("bad-txns-input-mismatch"),
// and the kernels' fees in range ("bad-txns-mwebfee-outofrange").
// Returns: true with the fee (transparent plus kernel fees) in `fee_out`.
bool CheckTxInputs(const CTransaction& tx, TxCheckState& state, const CCoinsViewCache& view,
                   int spend_height, CAmount& fee_out);

// Spends the inputs of `tx` (appending each spent coin to `undo_coins`),
// adds its outputs at `height` and applies its extension-block part to the
// view's extension-block cache.
void ApplyTxToCoinsWithUndo(const CTransaction& tx, CCoinsViewCache& view,
                            std::vector<Coin>& undo_coins, int height);
void ApplyTxToCoins(const CTransaction& tx, CCoinsViewCache& view, int height);

#endif  // TARNVALE_CONSENSUS_TX_VERIFY_H
