// The context-free check of one transaction: whether it is well formed
// without looking at the chain, the coins or the pool. Block checks run it
// on every transaction, mempool acceptance first of all, and the wallet on
// every transaction it builds.
//
// Rules, in order; the first broken one fails with TX_CONSENSUS, its reason
// and an empty debug message:
//   no inputs / no outputs              "bad-txns-vin-empty" / "bad-txns-vout-empty"
//                                       (an extension-only transaction, with
//                                       neither, is exempt; so is an
//                                       integrating transaction without
//                                       inputs)
//   4 x size without witness and
//   extension block > 4,000,000         "bad-txns-oversize"
//   an output below 0 / above 84M coins "bad-txns-vout-negative" / "bad-txns-vout-toolarge"
//   running output total above 84M      "bad-txns-txouttotal-toolarge"
//   an outpoint spent twice             "bad-txns-inputs-duplicate"
//   coinbase script not 2..100 bytes    "bad-cb-length"
//   a null prevout outside a coinbase   "bad-txns-prevout-null"
// The extension-block part is only seen to be present here; its own rules
// are the extension-block checks'.
//
// Thread safety: pure; any thread.

#ifndef TARNVALE_CONSENSUS_TX_CHECK_H
#define TARNVALE_CONSENSUS_TX_CHECK_H

#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <cstddef>

// Bytes of the transaction without witness data and without its
// extension-block part, computed from the script lengths.
size_t NonWitnessSize(const CTransaction& tx);

// Returns: true when every rule holds; false with `state` filled at the
// first broken one. Changes nothing but `state`.
bool CheckTransactionStructure(const CTransaction& tx, TxCheckState& state);

#endif  // TARNVALE_CONSENSUS_TX_CHECK_H
