/*
 * Submits a transaction to the memory pool and optionally announces it. The main lock covers the
 * chain check, the pool check and the acceptance, is released while waiting for the validation
 * listeners, and is taken again for the announcement. The announcement goes through a replaceable
 * hook that has a mutex of its own.
 */
#include <net.h>
#include <node/node_context.h>
#include <node/transaction.h>
#include <sync.h>
#include <txmempool.h>
#include <validation.h>
#include <validationinterface.h>

#include <cassert>
#include <future>
#include <memory>

namespace {

Mutex g_relay_hook_mutex;
RelayTransactionHook g_relay_hook GUARDED_BY(g_relay_hook_mutex);

// The hook announces under the main lock (see SetRelayTransactionHook).
void RelayTransaction(const uint256& txid, const uint256& wtxid)
    REQUIRES(::cs_main, !g_relay_hook_mutex) {
    // The hook is copied under its mutex and called after the release, so a hook may itself
    // install another one without deadlock. An empty std::function would throw if called.
    RelayTransactionHook hook;
    {
        LOCK(g_relay_hook_mutex);
        hook = g_relay_hook;
    }
    if (hook) hook(txid, wtxid);
}

}  // namespace

void SetRelayTransactionHook(RelayTransactionHook hook) REQUIRES(!g_relay_hook_mutex) {
    LOCK(g_relay_hook_mutex);
    g_relay_hook = std::move(hook);
}

TransactionErrorCode TxErrorFromPoolState(const TxCheckState& state, std::string& err_text) {
    err_text = state.ToString();
    if (state.IsInvalid()) {
        return state.GetResult() == TxValidationResult::TX_INPUTS_MISSING
                   ? TransactionErrorCode::InputsMissing
                   : TransactionErrorCode::MempoolRejected;
    }
    return TransactionErrorCode::MempoolFailed;
}

TransactionErrorCode SubmitTransactionToNode(NodeContext& node, const CTransactionRef& tx,
                                             std::string& err_text, CAmount max_tx_fee, bool relay,
                                             bool wait_callback) REQUIRES(!g_relay_hook_mutex) {
    assert(node.mempool);
    CTxMemPool& pool = *node.mempool;
    const uint256& txid = tx->GetHash();
    std::promise<void> listeners_seen;
    // Declared outside the locked block so that the wait happens without the main lock, which a
    // listener may need to finish. It stays invalid, and nothing waits, unless a callback was
    // queued.
    std::future<void> listeners_done;
    {
        LOCK(cs_main);
        CCoinsViewCache& coins = GetActiveChainstate().CoinsTip();
        for (const TxOutputRef& out : tx->ListOutputRefs()) {
            if (coins.HaveCoin(out.m_ref)) return TransactionErrorCode::AlreadyInChain;
        }
        // A transaction already in the pool skips the fee ceiling and the wait, and goes on to the
        // relay step.
        if (!pool.HasTx(txid)) {
            if (max_tx_fee > 0) {
                TxCheckState state;
                CAmount fee = 0;
                if (!AcceptToMemoryPool(pool, state, tx, nullptr, false, true, &fee)) {
                    return TxErrorFromPoolState(state, err_text);
                }
                // A fee equal to the ceiling passes: with a ceiling of 1000, 1000 is accepted and
                // 1001 refused.
                if (fee > max_tx_fee) return TransactionErrorCode::FeeAboveMaximum;
            }
            TxCheckState state;
            if (!AcceptToMemoryPool(pool, state, tx, nullptr, false, false)) {
                return TxErrorFromPoolState(state, err_text);
            }
            if (wait_callback) {
                listeners_done = listeners_seen.get_future();
                // Capturing the local promise by reference requires that the function does not
                // return before the callback has run.
                QueueValidationCallback([&listeners_seen] { listeners_seen.set_value(); });
            }
        }
    }
    // The queue runs in order: once this callback ran, every listener has
    // seen the transaction enter the pool.
    if (listeners_done.valid()) listeners_done.wait();

    if (relay) {
        assert(node.connman);
        pool.MarkUnbroadcast(txid);
        LOCK(cs_main);
        RelayTransaction(txid, tx->GetWitnessHash());
    }
    return TransactionErrorCode::Ok;
}
