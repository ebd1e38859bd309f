/*
 * Layers unsaved leaves and nodes over a base MMR. Everything before m_firstLeaf is read from the
 * base, and everything from it on lives in m_leaves and m_nodes. Rewinding below that point only
 * lowers m_firstLeaf; the base itself is cut back when Flush calls its BatchWrite.
 */
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/mmr/PMMRCache.h>

#include <cassert>
#include <stdexcept>

mw::Hash PMMRCache::GetHash(const mmr::Index& index) const {
    if (index.GetPosition() < m_firstLeaf.GetPosition()) return m_pBase->GetHash(index);
    // m_nodes starts at the position of m_firstLeaf. If that is leaf 3 at position 4, node 6 is
    // m_nodes[2].
    const uint64_t vecIdx = index.GetPosition() - m_firstLeaf.GetPosition();
    assert(m_nodes.size() > vecIdx);
    return m_nodes[vecIdx];
}

mmr::Leaf PMMRCache::GetLeaf(const mmr::LeafIndex& index) const {
    if (index.Get() < m_firstLeaf.Get()) return m_pBase->GetLeaf(index);
    const uint64_t offset = index.Get() - m_firstLeaf.Get();
    if (offset >= m_leaves.size())
        throw std::out_of_range("Attempting to access non-existent leaf");
    return m_leaves[offset];
}

mmr::LeafIndex PMMRCache::NextLeafIndex() const {
    if (m_leaves.empty()) return m_firstLeaf;
    return mmr::LeafIndex::ForLeaf(m_leaves.back().GetLeafNumber() + 1);
}

mmr::LeafIndex PMMRCache::AddLeaf(const mmr::Leaf& leaf) {
    m_nodes.push_back(leaf.GetHash());
    mw::Hash hash = leaf.GetHash();
    for (mmr::Index next = mmr::Index::AtPosition(leaf.GetLeafIndex().GetPosition() + 1);
         next.GetHeight() > 0; next = mmr::Index::AtPosition(next.GetPosition() + 1)) {
        // The left child can lie in the base: with m_firstLeaf at 3, adding leaf 3 reads nodes 3
        // and 2 from there.
        const mw::Hash left = GetHash(next.LeftChild());
        hash = mmr::HashParent(next, left, hash);
        m_nodes.push_back(hash);
    }
    m_leaves.push_back(leaf);
    return leaf.GetLeafIndex();
}

void PMMRCache::Rewind(uint64_t num_leaves) {
    MwebLog::FormatLine(1, "Rewind", __LINE__, FormatPrintable("Rewinding to {}", num_leaves));
    if (num_leaves > m_firstLeaf.Get()) {
        auto first_dropped = m_leaves.begin();
        while (first_dropped != m_leaves.end() && first_dropped->GetLeafNumber() < num_leaves) {
            ++first_dropped;
        }
        m_leaves.erase(first_dropped, m_leaves.end());
        // Relies on the leaves being trimmed already. With m_firstLeaf 3 and cached leaves 3 to 6,
        // a rewind to 5 keeps leaves 3 and 4, and 8 - 4 = 4 nodes.
        const uint64_t keep = NextLeafIndex().GetPosition() - m_firstLeaf.GetPosition();
        if (m_nodes.size() > keep) m_nodes.resize(keep);
    } else {
        // From here on the base's nodes past num_leaves are hidden, since new leaves take over
        // those positions.
        m_firstLeaf = mmr::LeafIndex::ForLeaf(num_leaves);
        m_leaves.clear();
        m_nodes.clear();
    }
}

void PMMRCache::BatchWrite(uint32_t, const mmr::LeafIndex& first_leaf,
                           const std::vector<mmr::Leaf>& leaves, mw::DBBatch*) {
    MwebLog::FormatLine(1, "BatchWrite", __LINE__,
                        FormatPrintable("Writing batch {}", first_leaf.Get()));
    Rewind(first_leaf.Get());
    for (const mmr::Leaf& leaf : leaves) {
        const mmr::LeafIndex idx = NextLeafIndex();
        // The hash covers the position, so it is computed again for the index the leaf gets here.
        mw::Hash hash = mmr::HashLeaf(idx, leaf.GetData());
        AddLeaf(mmr::Leaf(idx, std::move(hash), leaf.GetData()));
    }
}

void PMMRCache::Flush(uint32_t file_index, mw::DBBatch* batch) {
    MwebLog::FormatLine(1, "Flush", __LINE__,
                        FormatPrintable("Flushing {} leaves at {} with file index {}",
                                        m_leaves.size(), m_firstLeaf.Get(), file_index));
    // Called even without cached leaves, so that a pending rewind still reaches the base. If it
    // throws, the cached state is kept.
    m_pBase->BatchWrite(file_index, m_firstLeaf, m_leaves, batch);
    if (!m_leaves.empty())
        m_firstLeaf = mmr::LeafIndex::ForLeaf(m_leaves.back().GetLeafNumber() + 1);
    m_leaves.clear();
    m_nodes.clear();
}
