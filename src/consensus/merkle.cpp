/*
 * Computes Merkle roots by collapsing one vector of hashes level by level until a single node is
 * left. The two block functions only build the leaves, from transaction ids or witness hashes, and
 * move them into MerkleRootOfHashes, which overwrites its own copy.
 */
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>

#include <cassert>

static_assert(sizeof(uint256) == 32, "a level is hashed as one array of 32-byte nodes");

uint256 MerkleRootOfHashes(std::vector<uint256> hashes, bool* mutated) {
    bool mutation = false;
    while (hashes.size() > 1) {
        if (mutated) {
            // Runs before the odd node is copied, so the padding is not reported: a, b, c is
            // clean, while a, b, c, c has the same root but sets the flag.
            for (size_t pos = 0; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
            }
        }
        if (hashes.size() & 1) hashes.push_back(hashes.back());
        const size_t pairs = hashes.size() / 2;
        // Input and output share the buffer: parent i lands at byte 32 * i, its children start at
        // 64 * i.
        Sha256dOf64ByteBlocks(hashes[0].data(), hashes[0].data(), pairs);
        hashes.resize(pairs);
    }
    if (mutated) *mutated = mutation;
    if (hashes.empty()) return uint256();
    return hashes[0];
}

uint256 MerkleRootOfBlockTxs(const CBlock& block, bool* mutated) {
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size() + 1);  // room for an odd level's copy
    for (const CTransactionRef& tx : block.vtx) leaves.push_back(tx->GetHash());
    return MerkleRootOfHashes(std::move(leaves), mutated);
}

uint256 WitnessMerkleRootOfBlock(const CBlock& block, bool* mutated) {
    assert(!block.vtx.empty());
    std::vector<uint256> leaves;
    leaves.reserve(block.vtx.size() + 1);
    leaves.emplace_back();  // the coinbase commits to the others' witnesses
    for (size_t i = 1; i < block.vtx.size(); ++i) leaves.push_back(block.vtx[i]->GetWitnessHash());
    return MerkleRootOfHashes(std::move(leaves), mutated);
}
