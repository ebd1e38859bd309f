// Coin lookup for wallets and RPC commands that must not touch validation:
// the coins of a set of outpoints as the active chainstate and the memory
// pool see them together (pool outputs at MEMPOOL_HEIGHT_MARKER).
//
// Requires: the context's mempool (assertion "node.mempool").
// Thread safety: takes the main lock, then the pool's lock, for the walk.
#ifndef TARNVALE_NODE_COIN_H
#define TARNVALE_NODE_COIN_H

#include <coins.h>
#include <primitives/transaction.h>

#include <map>

struct NodeContext;

// Fills every value of `coins` with the coin its key names, or a spent
// (cleared) coin when there is none.
void FindCoinsInViews(const NodeContext& node, std::map<COutPoint, Coin>& coins);

#endif  // TARNVALE_NODE_COIN_H
