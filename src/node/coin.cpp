/*
 * Refills each map entry from a pool view layered over the coins cache, clearing misses so no
 * stale coin survives the call.
 */
#include <node/coin.h>
#include <node/node_context.h>
#include <txmempool.h>
#include <validation.h>

#include <cassert>

void FindCoinsInViews(const NodeContext& node, std::map<COutPoint, Coin>& coins) {
    assert(node.mempool);
    LOCK(cs_main);
    LOCK(node.mempool->m_pool_lock);
    CCoinsViewMemPool view(&GetActiveChainstate().CoinsTip(), *node.mempool);
    for (auto& [outpoint, coin] : coins) {
        if (!view.LookupCoin(outpoint, coin)) coin.Clear();
    }
}
