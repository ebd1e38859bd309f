/*
 * Holds a whole MMR in memory, with leaves in leaf order and the hashes of all nodes in position
 * order. AddLeaf appends a leaf and the parents it completes, and Rewind trims both vectors to
 * match.
 */
#include <mw/mmr/MemMMR.h>

#include <cassert>
#include <cstddef>

mmr::LeafIndex MemMMR::AddLeaf(const mmr::Leaf& leaf) {
    // Hashes line up with positions only when leaves come in order.
    assert(leaf.GetLeafNumber() == m_leaves.size());
    m_leaves.push_back(leaf);
    m_hashes.push_back(leaf.GetHash());
    // Positions after a leaf with height above 0 are the parents it completes. Leaf 3 at position
    // 4 completes 5 (children 3 and 4) and 6 (children 2 and 5); position 7 is a leaf and ends the
    // loop. The right child is always the hash pushed last.
    for (mmr::Index node = mmr::Index::AtPosition(leaf.GetLeafIndex().GetPosition() + 1);
         node.GetHeight() > 0; node = mmr::Index::AtPosition(node.GetPosition() + 1)) {
        const mw::Hash& left = m_hashes[node.LeftChild().GetPosition()];
        mw::Hash parent = mmr::HashParent(node, left, m_hashes.back());
        m_hashes.push_back(std::move(parent));
    }
    return leaf.GetLeafIndex();
}

mmr::Leaf MemMMR::GetLeaf(const mmr::LeafIndex& leafIdx) const {
    assert(leafIdx.Get() < m_leaves.size());
    return m_leaves[leafIdx.Get()];
}

mw::Hash MemMMR::GetHash(const mmr::Index& idx) const {
    assert(idx.GetPosition() < m_hashes.size());
    return m_hashes[idx.GetPosition()];
}

mmr::LeafIndex MemMMR::NextLeafIndex() const { return mmr::LeafIndex::ForLeaf(m_leaves.size()); }

void MemMMR::Rewind(uint64_t numLeaves) {
    assert(numLeaves <= m_leaves.size());
    m_leaves.erase(m_leaves.begin() + static_cast<std::ptrdiff_t>(numLeaves), m_leaves.end());
    // The next leaf's position equals the node count before it: 3 leaves keep 4 hashes.
    const uint64_t size = mmr::LeafIndex::ForLeaf(numLeaves).GetPosition();
    m_hashes.erase(m_hashes.begin() + static_cast<std::ptrdiff_t>(size), m_hashes.end());
}
