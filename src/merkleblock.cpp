/*
 * Builds and evaluates partial Merkle trees and wraps them into filtered blocks. Building and
 * extraction visit the nodes in the same depth-first, left-to-right order: the builder appends a
 * flag for each visited node and a hash where it stops descending, and the extractor consumes both
 * lists through two running cursors, so the walks must stay in step. The block constructors choose
 * the matching ids and leave the proof to FromTxids.
 */
#include <hash.h>
#include <merkleblock.h>

#include <cassert>

namespace {

// Hashes the 64 bytes of left followed by right; swapping them gives another root.
uint256 ParentHash(const uint256& left, const uint256& right) {
    Hash256Hasher hasher;
    hasher.Write(std::span<const unsigned char>(left.begin(), left.end()));
    hasher.Write(std::span<const unsigned char>(right.begin(), right.end()));
    uint256 out;
    hasher.Finish(std::span<unsigned char>(out.begin(), out.end()));
    return out;
}

}  // namespace

std::vector<unsigned char> FlagBitsToBytes(const std::vector<bool>& bits) {
    std::vector<unsigned char> bytes((bits.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
        if (bits[i]) bytes[i / 8] |= static_cast<unsigned char>(1 << (i % 8));
    }
    return bytes;
}

std::vector<bool> FlagBytesToBits(const std::vector<unsigned char>& bytes) {
    std::vector<bool> bits(bytes.size() * 8);
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    return bits;
}

// ---------------------------------------------------------------------------

int PartialMerkleTree::Height() const {
    // Width(0) is the number of transactions. Five give widths 5, 3, 2, 1 and so height 3; one or
    // none gives height 0.
    int height = 0;
    while (Width(height) > 1) ++height;
    return height;
}

uint256 PartialMerkleTree::CalcSubtreeHash(int height, uint32_t pos,
                                           const std::vector<uint256>& txids) const {
    assert(txids.size() != 0 && "vTxid.size() != 0");
    if (height == 0) return txids[pos];
    const uint256 left = CalcSubtreeHash(height - 1, pos * 2, txids);
    if (pos * 2 + 1 < Width(height - 1)) {
        return ParentHash(left, CalcSubtreeHash(height - 1, pos * 2 + 1, txids));
    }
    // The last node of an odd level is paired with itself, as in the block's own Merkle root;
    // ExtractSubtree has to do the same.
    return ParentHash(left, left);
}

void PartialMerkleTree::BuildFromMatches(int height, uint32_t pos,
                                         const std::vector<uint256>& txids,
                                         const std::vector<bool>& matches) {
    bool parent_of_match = false;
    // The leaves below this node, cut to the transaction count: with 5 transactions, height 2 and
    // pos 1 the range 4 to 8 shrinks to leaf 4 alone.
    const uint64_t first = uint64_t{pos} << height;
    const uint64_t last = std::min<uint64_t>(uint64_t{pos + 1} << height, m_transaction_count);
    for (uint64_t q = first; q < last && !parent_of_match; ++q) parent_of_match |= matches[q];
    m_flag_bits.push_back(parent_of_match);
    // A subtree without a match is closed by one hash, and a leaf gives its id either way. For ids
    // a, b, c with b matched the flags are 1, 1, 0, 1, 0 and the hashes a, b and the parent of c
    // with itself.
    if (height == 0 || !parent_of_match) {
        m_hashes.push_back(CalcSubtreeHash(height, pos, txids));
        return;
    }
    BuildFromMatches(height - 1, pos * 2, txids, matches);
    if (pos * 2 + 1 < Width(height - 1)) BuildFromMatches(height - 1, pos * 2 + 1, txids, matches);
}

PartialMerkleTree PartialMerkleTree::FromTxids(const std::vector<uint256>& txids,
                                               const std::vector<bool>& matches) {
    assert(txids.size() == matches.size());
    PartialMerkleTree tree;
    tree.m_transaction_count = static_cast<uint32_t>(txids.size());
    tree.m_bad = false;
    tree.BuildFromMatches(tree.Height(), 0, txids, matches);
    return tree;
}

uint256 PartialMerkleTree::ExtractSubtree(int height, uint32_t pos, size_t& bits_used,
                                          size_t& hashes_used, std::vector<uint256>& matched_ids,
                                          std::vector<uint32_t>& positions) {
    if (bits_used >= m_flag_bits.size()) {
        // The mark stays set, so whatever hash the unwinding calls still compute is discarded by
        // ExtractMatches.
        m_bad = true;
        return uint256();
    }
    const bool flag = m_flag_bits[bits_used++];
    if (height == 0 || !flag) {
        if (hashes_used >= m_hashes.size()) {
            m_bad = true;
            return uint256();
        }
        const uint256& hash = m_hashes[hashes_used++];
        // On an inner node a set flag means descend; on a leaf it means that the id is a match.
        if (height == 0 && flag) {
            matched_ids.push_back(hash);
            positions.push_back(pos);
        }
        return hash;
    }
    const uint256 left =
        ExtractSubtree(height - 1, pos * 2, bits_used, hashes_used, matched_ids, positions);
    uint256 right;
    if (pos * 2 + 1 < Width(height - 1)) {
        right =
            ExtractSubtree(height - 1, pos * 2 + 1, bits_used, hashes_used, matched_ids, positions);
        // Equal siblings would let a forged tree hide a duplicated
        // transaction behind the same root.
        if (right == left) m_bad = true;
    } else {
        right = left;
    }
    return ParentHash(left, right);
}

uint256 PartialMerkleTree::ExtractMatches(std::vector<uint256>& matched_ids,
                                          std::vector<uint32_t>& positions) {
    matched_ids.clear();
    if (m_transaction_count == 0) return uint256();
    if (m_transaction_count > MAX_TRANSACTIONS) return uint256();
    // Each hash stands for at least one transaction and is read along with a flag of its own, so
    // more hashes than transactions or flags cannot be consistent. These tests come before the
    // recursion starts.
    if (m_hashes.size() > m_transaction_count) return uint256();
    if (m_flag_bits.size() < m_hashes.size()) return uint256();

    size_t bits_used = 0;
    size_t hashes_used = 0;
    const uint256 root =
        ExtractSubtree(Height(), 0, bits_used, hashes_used, matched_ids, positions);
    if (m_bad) return uint256();
    // Flags travel in whole bytes, so 5 of them come back as 8: (5 + 7) / 8 and (8 + 7) / 8 are
    // both 1 and the padding is accepted, while a whole unused byte is not.
    if ((bits_used + 7) / 8 != (m_flag_bits.size() + 7) / 8) return uint256();
    if (hashes_used != m_hashes.size()) return uint256();
    return root;
}

// ---------------------------------------------------------------------------

FilteredBlock::FilteredBlock(const CBlock& block, BloomFilterBip37* filter,
                             const std::set<uint256>* txids)
    : header(block.GetBlockHeader()) {
    std::vector<uint256> ids;
    std::vector<bool> matches;
    ids.reserve(block.vtx.size());
    matches.reserve(block.vtx.size());
    // Block order matters with a filter: a match may add outputs to it, and a later transaction
    // spending them then matches as well.
    for (uint32_t i = 0; i < block.vtx.size(); ++i) {
        const uint256& id = block.vtx[i]->GetHash();
        bool match = false;
        if (txids && txids->count(id)) {
            match = true;
        } else if (filter && filter->MatchAndUpdate(*block.vtx[i])) {
            match = true;
            MatchedTxList.emplace_back(i, id);
        }
        ids.push_back(id);
        matches.push_back(match);
    }
    tree = PartialMerkleTree::FromTxids(ids, matches);
}

FilteredBlockWithMweb::FilteredBlockWithMweb(const CBlock& block) {
    hogex = block.FindIntegratingTx();
    assert(hogex != nullptr && "hogex != nullptr");
    mweb_header = block.mweb_block ? block.mweb_block->GetHeader() : nullptr;
    assert(mweb_header != nullptr && "mweb_header != nullptr");
    // Going through the id set involves no filter, so MatchedTxList stays empty.
    const std::set<uint256> only{hogex->GetHash()};
    FilteredBlock proof(block, only);
    header = proof.header;
    tree = std::move(proof.tree);
}
