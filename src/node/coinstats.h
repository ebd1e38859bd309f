// The kinds of hash the coin statistics compute over the UTXO set. The
// values are fixed: requests name them ("hash_serialized_2", "none").
#ifndef TARNVALE_NODE_COINSTATS_H
#define TARNVALE_NODE_COINSTATS_H

enum class CoinStatsHashKind {
    SERIALIZED_HASH = 0,
    NO_HASH = 1,
};

#endif  // TARNVALE_NODE_COINSTATS_H
