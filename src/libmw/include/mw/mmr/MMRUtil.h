// Pure computations over MMR sizes, peaks and leaf sets.
//
// Sizes passed in must be sizes some MMR has (2n - popcount(n)); others,
// such as 2, 5 or 9, are programming errors (assert "numLeft == 0").

#ifndef TARNVALE_MW_MMR_MMRUTIL_H
#define TARNVALE_MW_MMR_MMRUTIL_H

#include <mw/mmr/BitSet.h>
#include <mw/mmr/Index.h>
#include <mw/mmr/MMR.h>
#include <mw/models/crypto/BigInteger.h>

#include <cstdint>
#include <optional>
#include <vector>

class MMRUtil {
public:
    // The peaks of an MMR of `size` nodes, left to right; none for size 0.
    static std::vector<mmr::Index> PeakPositions(uint64_t size);

    // The bagged hash of `peak` and every peak to its right (rightmost
    // first, each step hashing the MMR size as position); none when `peak`
    // is not one of the MMR's peaks.
    static std::optional<mw::Hash> BagPeaksFrom(const IMMR& mmr, const mmr::Index& peak);

    // From one bit per leaf (set = unspent), 2n bits marking the roots of
    // the maximal subtrees whose leaves are all spent.
    static BitSet SpentSubtreeRoots(const BitSet& unspent_leaves);

    // 2n bits marking every node whose parent covers only spent leaves:
    // what a compaction may drop while keeping each spent subtree's root.
    // Leaves beyond the bit set's count are taken as unspent.
    static BitSet RemovablePositions(uint64_t num_leaves, const BitSet& unspent_leaves);

    // One bit per position that survived `previous`, in position order:
    // whether `next` removes it. `next` must keep every bit `previous` has
    // (assert "new_compact.test(i)").
    static BitSet CompactionDelta(const BitSet& previous, const BitSet& next);
};

#endif  // TARNVALE_MW_MMR_MMRUTIL_H
