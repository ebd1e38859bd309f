// MemMMR: an MMR held entirely in memory, for the kernel MMR of one block.
// Never persisted: BatchWrite does nothing.
//
// Not thread-safe: it belongs to the one call that builds or checks a
// block. Reading a leaf or hash beyond the end and rewinding forwards are
// programming errors (assert).

#ifndef TARNVALE_MW_MMR_MEMMMR_H
#define TARNVALE_MW_MMR_MEMMMR_H

#include <mw/mmr/MMR.h>

#include <vector>

class MemMMR : public IMMR {
public:
    MemMMR() = default;

    mmr::LeafIndex AddLeaf(const mmr::Leaf& leaf) override;
    mmr::Leaf GetLeaf(const mmr::LeafIndex& index) const override;
    mw::Hash GetHash(const mmr::Index& index) const override;
    mmr::LeafIndex NextLeafIndex() const override;
    uint64_t GetNumLeaves() const override { return m_leaves.size(); }
    void Rewind(uint64_t num_leaves) override;
    void BatchWrite(uint32_t, const mmr::LeafIndex&, const std::vector<mmr::Leaf>&,
                    mw::DBBatch*) override {}

private:
    // One hash per node, by position; 2n - popcount(n) of them for n leaves.
    std::vector<mw::Hash> m_hashes;
    std::vector<mmr::Leaf> m_leaves;
};

#endif  // TARNVALE_MW_MMR_MEMMMR_H
