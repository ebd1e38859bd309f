// MMR segments: a run of unspent leaves of the output MMR with the hashes
// that, together with them and the leaf set, determine the MMR's root, for
// a peer rebuilding the extension-block coin set.
//
// Errors: a first leaf that is spent or past the end gives the empty
// segment, without reading the MMR; the MMR's read errors pass through. The
// MMR and the leaf set must describe one MMR (asserts "!peak_indices.empty()"
// and "peak_iter != peak_indices.end()").
// Thread safety: reads only; the caller holds both exclusively.

#ifndef TARNVALE_MW_MMR_SEGMENT_H
#define TARNVALE_MW_MMR_SEGMENT_H

#include <mw/mmr/Index.h>
#include <mw/mmr/Leaf.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MMR.h>
#include <mw/models/crypto/BigInteger.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace mmr {

struct Segment {
    // Unspent leaves in increasing leaf number.
    std::vector<Leaf> leaves;
    // Proof hashes in increasing position.
    std::vector<mw::Hash> hashes;
    // The bagged peaks right of the last leaf's mountain; none when that
    // mountain is the rightmost.
    std::optional<mw::Hash> peak;
};

Segment BuildMmrSegment(const IMMR& mmr, const ILeafSet& leaf_set, const LeafIndex& first_leaf,
                        uint16_t max_leaves);

std::set<Index> CollectProofPositions(const ILeafSet& leaf_set, const std::vector<Index>& peaks,
                                      const LeafIndex& first_leaf, const LeafIndex& last_leaf);

}  // namespace mmr

#endif  // TARNVALE_MW_MMR_SEGMENT_H
