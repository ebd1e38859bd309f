// The consensus sizes shared by the block checks, the transaction checks,
// block building and the memory pool. The extension block never counts
// towards a block's weight; its own limit is the extension-block library's.
//
// Plain constants; any thread.
#ifndef TARNVALE_CONSENSUS_CONSENSUS_H
#define TARNVALE_CONSENSUS_CONSENSUS_H

#include <cstdint>

// Weight units of a block: 3 x its size without witness and extension block
// plus its size with witness and without extension block.
static constexpr uint64_t MAX_BLOCK_WEIGHT = 4000000;
// A byte outside the witness weighs this much, a witness byte 1.
static constexpr uint64_t WITNESS_SCALE_FACTOR = 4;
// Signature-operation cost of a block; a legacy operation costs
// WITNESS_SCALE_FACTOR.
static constexpr int64_t MAX_BLOCK_SIGOPS_COST = 80000;
// The largest serialized block, witness and extension block included.
static constexpr uint32_t MAX_BLOCK_SERIALIZED_SIZE = 25800195;

#endif  // TARNVALE_CONSENSUS_CONSENSUS_H
