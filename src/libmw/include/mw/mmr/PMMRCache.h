// PMMRCache: an in-memory layer over another MMR (the persistent one, or a
// parent cache). It holds the leaves and node hashes added since its start,
// reads older nodes from the backing MMR, can be rewound below its start
// without touching the backing MMR, and hands its leaves down in one
// BatchWrite on Flush.
//
// Positions below m_firstLeaf's belong to the backing MMR, the rest to
// m_nodes; backing nodes at or above the start are never read.
//
// Errors: GetLeaf beyond the cached leaves throws std::out_of_range
// "Attempting to access non-existent leaf"; the backing MMR's errors pass
// through, and a Flush whose BatchWrite fails keeps its leaves, nodes and
// start, so it can be retried. GetHash beyond the node count is a
// programming error (assert "m_nodes.size() > vecIdx").
// Thread safety: none; one thread at a time.

#ifndef TARNVALE_MW_MMR_PMMRCACHE_H
#define TARNVALE_MW_MMR_PMMRCACHE_H

#include <mw/mmr/MMR.h>

#include <memory>
#include <vector>

class PMMRCache : public IMMR {
public:
    using Ptr = std::shared_ptr<PMMRCache>;

    explicit PMMRCache(IMMR::Ptr backend)
        : m_pBase(std::move(backend)), m_firstLeaf(m_pBase->NextLeafIndex()) {}

    mmr::LeafIndex AddLeaf(const mmr::Leaf& leaf) override;
    mmr::Leaf GetLeaf(const mmr::LeafIndex& index) const override;
    mw::Hash GetHash(const mmr::Index& index) const override;
    mmr::LeafIndex NextLeafIndex() const override;
    uint64_t GetNumLeaves() const override { return NextLeafIndex().Get(); }
    void Rewind(uint64_t num_leaves) override;
    // A child cache's flush; `file_index` and `batch` are not used.
    void BatchWrite(uint32_t file_index, const mmr::LeafIndex& first_leaf,
                    const std::vector<mmr::Leaf>& leaves, mw::DBBatch* batch) override;

    void Flush(uint32_t file_index, mw::DBBatch* batch);

private:
    IMMR::Ptr m_pBase;
    mmr::LeafIndex m_firstLeaf;
    std::vector<mmr::Leaf> m_leaves;
    std::vector<mw::Hash> m_nodes;
};

#endif  // TARNVALE_MW_MMR_PMMRCACHE_H
