// Transaction broadcast for wallets, the GUI and RPC commands: into the
// memory pool under an optional fee ceiling, optionally after every
// validation listener has seen it, and optionally announced to peers.
//
// Requires: the context's mempool ("node.mempool") and, to relay, its
// connection manager ("node.connman"), both assertions.
// Errors: refusals come back as a TransactionErrorCode with a text;
// nothing throws.
// Thread safety: takes the main lock around the checks and the acceptance
// only; the wait for the listeners happens without it (they run on the
// scheduler thread).
#ifndef TARNVALE_NODE_TRANSACTION_H
#define TARNVALE_NODE_TRANSACTION_H

#include <consensus/amount.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/error.h>

#include <functional>
#include <string>

struct NodeContext;

// How a broadcast transaction is announced to peers (txid, wtxid), called
// under the main lock. Until the peer layer installs its announcement the
// hook does nothing; tests install their own.
using RelayTransactionHook = std::function<void(const uint256& txid, const uint256& wtxid)>;
void SetRelayTransactionHook(RelayTransactionHook hook);

// Puts `tx` into the pool unless it is there already: refused with
// AlreadyInChain when the coins cache holds one of its outputs;
// with max_tx_fee > 0 a fee above it is refused (FeeAboveMaximum) after a
// test acceptance; pool refusals map through TxErrorFromPoolState with
// their text in `err_text`. With `wait_callback` it returns only once the
// listeners have seen the addition; with `relay` the transaction joins the
// unbroadcast set and is announced (also when it was in the pool before).
TransactionErrorCode SubmitTransactionToNode(NodeContext& node, const CTransactionRef& tx,
                                             std::string& err_text, CAmount max_tx_fee, bool relay,
                                             bool wait_callback);

// A refused acceptance as a code: InputsMissing for TX_INPUTS_MISSING,
// MempoolRejected for another invalid state, MempoolFailed for an error
// (or a state that says nothing). `err_text` gets the state's text.
TransactionErrorCode TxErrorFromPoolState(const TxCheckState& state, std::string& err_text);

#endif  // TARNVALE_NODE_TRANSACTION_H
