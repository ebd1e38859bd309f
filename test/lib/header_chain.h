// Headers without blocks in a chainstate manager's block index, for tests
// and benchmarks of the commands that read the block tree: each header
// links to its parent, has the regtest bits and a time 150 seconds per
// height after a fixed start, and a nonce that tells siblings apart.
//
// The caller holds the main lock.
#ifndef TARNVALE_TEST_LIB_HEADER_CHAIN_H
#define TARNVALE_TEST_LIB_HEADER_CHAIN_H

#include <chain.h>
#include <primitives/block.h>
#include <validation.h>

#include <cstdint>

namespace testlib {

inline CBlockIndex* AddHeaderOn(ChainstateManager& chainman, const CBlockIndex* prev,
                                uint32_t nonce) {
    LOCK(cs_main);
    BlockHeader header;
    header.nVersion = 0x20000000;
    header.hashPrevBlock = prev ? prev->GetBlockHash() : uint256();
    header.nTime = 1600000000 + static_cast<uint32_t>(prev ? prev->nHeight + 1 : 0) * 150;
    header.nBits = 0x207fffff;
    header.nNonce = nonce;
    return chainman.m_blockman.AddHeaderToIndex(header);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HEADER_CHAIN_H
