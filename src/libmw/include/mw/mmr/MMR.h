// IMMR: the interface shared by the Merkle mountain ranges of the extension
// block (the output MMR on disk, its cache layers, and the in-memory kernel
// MMR of one block), with the root that bags its peaks.
//
// Appending a leaf stores its hash at its position, then the parent hashes
// it completes: each parent hashes its position with the hash of its left
// child and the hash stored just before it (its right child).
//
// Thread safety: an implementation decides; the functions here keep no
// state. Errors: reading a leaf or a hash that is not there is whatever
// the implementation makes of it (the in-memory MMR asserts).

#ifndef TARNVALE_MW_MMR_MMR_H
#define TARNVALE_MW_MMR_MMR_H

#include <mw/mmr/Index.h>
#include <mw/mmr/Leaf.h>
#include <mw/mmr/LeafIndex.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/traits/Serializable.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace mw {
class DBBatch;
}  // namespace mw

class IMMR {
public:
    using Ptr = std::shared_ptr<IMMR>;

    virtual ~IMMR() = default;

    // Appends `leaf`, whose index must be NextLeafIndex(); returns it.
    virtual mmr::LeafIndex AddLeaf(const mmr::Leaf& leaf) = 0;
    virtual mmr::Leaf GetLeaf(const mmr::LeafIndex& index) const = 0;
    virtual mw::Hash GetHash(const mmr::Index& index) const = 0;
    // Its position is the MMR's size.
    virtual mmr::LeafIndex NextLeafIndex() const = 0;
    virtual uint64_t GetNumLeaves() const = 0;
    // Drops every leaf numbered num_leaves or above and every hash at or
    // above the matching size.
    virtual void Rewind(uint64_t num_leaves) = 0;
    // Stores a run of leaves from `first_leaf` on (rewinding to it first).
    virtual void BatchWrite(uint32_t file_index, const mmr::LeafIndex& first_leaf,
                            const std::vector<mmr::Leaf>& leaves, mw::DBBatch* batch) = 0;

    uint64_t GetNumNodes() const {
        const uint64_t n = GetNumLeaves();
        return 2 * n - static_cast<uint64_t>(std::popcount(n));
    }

    // Appends the item's serialization as the next leaf; returns its index.
    mmr::LeafIndex Add(const Traits::ISerializable& item);
};

namespace mmr {

// The root at the MMR's current size: the peaks bagged from the rightmost
// leftwards, each step hashing the MMR size as its position. 32 zero bytes
// for an empty MMR; the peak's own hash for a single peak.
mw::Hash RootFromPeaks(const IMMR& mmr);

}  // namespace mmr

#endif  // TARNVALE_MW_MMR_MMR_H
