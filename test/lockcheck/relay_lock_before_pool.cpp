// The pool's lock comes before a peer's relay locks. Asking the pool with a
// relay lock held closed a cycle of three locks: a block connection holds
// the pool's lock and reaches the peer list, under which relay locks are
// taken.
// expect: mutex 'm_pool_lock' must be acquired before 'm_tx_inventory_mutex'
#include <net.h>
#include <txmempool.h>

size_t AskThePoolUnderARelayLock(TxRelayState& relay, const CTxMemPool& pool) {
    LOCK(relay.m_tx_inventory_mutex);
    LOCK(pool.m_pool_lock);
    return relay.m_tx_inventory_to_send.size();
}
