// The peer manager's option defaults.
//
// Thread safety: constants only.

#ifndef TARNVALE_NET_PROCESSING_H
#define TARNVALE_NET_PROCESSING_H

#include <cstdint>

// "-maxorphantx": orphan transactions kept in memory.
static constexpr unsigned int DEFAULT_MAX_ORPHAN_TRANSACTIONS = 100;
// "-blockreconstructionextratxn": extra transactions kept for compact
// block reconstruction.
static constexpr unsigned int DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN = 100;
// "-peerbloomfilters" and "-peerblockfilters": serve Bloom filters and
// compact block filters to peers.
static constexpr bool DEFAULT_PEERBLOOMFILTERS = false;
static constexpr bool DEFAULT_PEERBLOCKFILTERS = true;
// "-feefilter": tell peers the lowest fee rate worth relaying to us.
static constexpr bool DEFAULT_FEEFILTER = true;

#endif  // TARNVALE_NET_PROCESSING_H
