// Merkle roots of a block's transactions and of their witness hashes.
//
// A parent is the double SHA-256 of its left child followed by its right
// child; a level with an odd count pairs its last node with a copy of itself.
// That duplication lets a list whose last elements repeat produce the root
// of the list without the repetition; the optional mutated flag reports it
// (two equal hashes in a pair at even positions of any level).
//
// Thread safety: pure functions.
#ifndef TARNVALE_CONSENSUS_MERKLE_H
#define TARNVALE_CONSENSUS_MERKLE_H

#include <uint256.h>

#include <vector>

class CBlock;

// 32 zero bytes for an empty list. Each level is hashed in place.
uint256 MerkleRootOfHashes(std::vector<uint256> hashes, bool* mutated = nullptr);

// Root over the transaction ids of vtx in block order.
uint256 MerkleRootOfBlockTxs(const CBlock& block, bool* mutated = nullptr);

// Root over the witness hashes of vtx with the coinbase's leaf set to zero.
// The block must hold at least one transaction.
uint256 WitnessMerkleRootOfBlock(const CBlock& block, bool* mutated = nullptr);

#endif  // TARNVALE_CONSENSUS_MERKLE_H
