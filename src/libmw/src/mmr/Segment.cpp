/*
 * Cuts a run of unspent leaves out of an MMR together with the hashes needed to rebuild the root
 * from them. BuildMmrSegment collects the leaves, hands the first and last one to
 * CollectProofPositions, which picks the positions that prove them, and reads the hash at each.
 * Both use PeakOf to find a leaf's mountain. The peaks right of the last mountain travel as one
 * bagged hash.
 */
#include <mw/mmr/MMRUtil.h>
#include <mw/mmr/Segment.h>

#include <algorithm>
#include <cassert>

namespace mmr {

namespace {

// The peak of the mountain that holds `leaf`.
std::vector<Index>::const_iterator PeakOf(const std::vector<Index>& peak_indices,
                                          const LeafIndex& leaf) {
    // Needs the peaks in ascending order. With peaks 6 and 9, a leaf at position 7 belongs to peak
    // 9.
    auto peak_iter = std::find_if(peak_indices.begin(), peak_indices.end(), [&](const Index& peak) {
        return peak.GetPosition() >= leaf.GetPosition();
    });
    assert(peak_iter != peak_indices.end());
    return peak_iter;
}

}  // namespace

Segment BuildMmrSegment(const IMMR& mmr, const ILeafSet& leaf_set, const LeafIndex& first_leaf,
                        uint16_t max_leaves) {
    Segment segment;
    if (!leaf_set.Contains(first_leaf)) return segment;

    LeafIndex last_leaf = first_leaf;
    const uint64_t end = leaf_set.GetNextLeafIdx().Get();
    // Spent leaves are skipped and don't count towards max_leaves, so the run can span more leaves
    // than it returns.
    for (uint64_t n = first_leaf.Get(); segment.leaves.size() < max_leaves && n < end; ++n) {
        const LeafIndex idx = LeafIndex::ForLeaf(n);
        if (!leaf_set.Contains(idx)) continue;
        segment.leaves.push_back(mmr.GetLeaf(idx));
        last_leaf = idx;
    }

    const std::vector<Index> peak_indices =
        MMRUtil::PeakPositions(leaf_set.GetNextLeafIdx().GetPosition());
    assert(!peak_indices.empty());

    for (const Index& idx : CollectProofPositions(leaf_set, peak_indices, first_leaf, last_leaf)) {
        segment.hashes.push_back(mmr.GetHash(idx));
    }

    auto peak_iter = PeakOf(peak_indices, last_leaf);
    // Left unset when the last leaf is in the last mountain, as there is nothing further right to
    // bag.
    if (++peak_iter != peak_indices.end()) segment.peak = MMRUtil::BagPeaksFrom(mmr, *peak_iter);
    return segment;
}

std::set<Index> CollectProofPositions(const ILeafSet& leaf_set, const std::vector<Index>& peaks,
                                      const LeafIndex& first_leaf, const LeafIndex& last_leaf) {
    std::set<Index> proof;

    // Peaks left of the first leaf's mountain, and where that mountain starts.
    uint64_t mountain_start = 0;
    for (const Index& peak : peaks) {
        if (peak.GetPosition() >= first_leaf.GetPosition()) break;
        proof.insert(peak);
        mountain_start = peak.GetPosition() + 1;
    }

    // Left siblings up to the mountain's left edge.
    Index idx = first_leaf.GetIndex();
    // On the left edge, a node of height h sits at mountain_start + 2^(h+1) - 2. From position 3
    // in a mountain starting at 0, the walk goes to parent 5, adds its left sibling 2 and stops at
    // 6, since 6 + 2 = 2^3.
    while (idx.GetPosition() + 2 - mountain_start != (uint64_t{1} << (idx.GetHeight() + 1))) {
        const Index sibling = idx.Sibling();
        if (sibling.GetPosition() < idx.GetPosition()) {
            proof.insert(sibling);
            idx = Index(idx.GetPosition() + 1, idx.GetHeight() + 1);
        } else {
            idx = Index(sibling.GetPosition() + 1, idx.GetHeight() + 1);
        }
    }

    // Roots of the fully spent subtrees between the two leaves.
    const BitSet spent_roots = MMRUtil::SpentSubtreeRoots(leaf_set.SnapshotBits());
    const uint64_t range_end = std::min<uint64_t>(last_leaf.GetPosition(), spent_roots.size());
    for (uint64_t p = first_leaf.GetPosition(); p < range_end; ++p) {
        if (spent_roots.test(p)) proof.insert(Index::AtPosition(p));
    }

    // Right siblings up to the right edge of the last leaf's mountain.
    const Index peak = *PeakOf(peaks, last_leaf);
    idx = last_leaf.GetIndex();
    // The right edge fills the mountain's last height + 1 positions: for peak 6 of height 2 these
    // are 4, 5 and 6. A leaf at 3 adds sibling 4, moves to 5 and stops.
    while (idx.GetPosition() < peak.GetPosition() - peak.GetHeight()) {
        const Index sibling = idx.Sibling();
        if (sibling.GetPosition() > idx.GetPosition()) {
            proof.insert(sibling);
            idx = Index(sibling.GetPosition() + 1, idx.GetHeight() + 1);
        } else {
            idx = Index(idx.GetPosition() + 1, idx.GetHeight() + 1);
        }
    }
    return proof;
}

}  // namespace mmr
