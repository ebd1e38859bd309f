/*
 * Works out MMR structure from positions and leaf bits alone: where the peaks are, how they bag
 * into a hash, and which nodes spent leaves make redundant. The spent-leaf methods start from leaf
 * positions and climb one height at a time, so a parent is judged after both of its children.
 * Their bit sets are indexed by node position.
 */
#include <mw/mmr/LeafIndex.h>
#include <mw/mmr/MMRUtil.h>

#include <bit>
#include <cassert>

namespace {

uint64_t AllOnes(uint64_t x) {
    const int width = std::bit_width(x);
    return width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

// Node count of an MMR with this many leaves: 7 leaves have 3 peaks, so 14 - 3 = 11 nodes.
uint64_t SizeOf(uint64_t num_leaves) {
    return 2 * num_leaves - static_cast<uint64_t>(std::popcount(num_leaves));
}

// Calls visit(p) for every position p <= last of nodes of height h >= 1,
// in increasing order: from 2^(h+1) - 2 on, each step is one subtree of
// height h (2^(h+1) - 1 nodes) plus the parents finished in between.
template <typename Visit>
void ForEachPositionOfHeight(uint64_t height, uint64_t last, Visit visit) {
    const uint64_t subtree = (uint64_t{1} << (height + 1)) - 1;
    uint64_t position = subtree - 1;
    for (uint64_t k = 1; position <= last; ++k) {
        visit(position);
        position += subtree + static_cast<uint64_t>(std::countr_zero(k));
    }
}

}  // namespace

std::vector<mmr::Index> MMRUtil::PeakPositions(uint64_t size) {
    std::vector<mmr::Index> peaks;
    if (size == 0) return peaks;
    uint64_t sum = 0;
    uint64_t numLeft = size;
    // Takes the largest perfect tree that fits each time. For size 11 the trees are 7, 3 and 1,
    // with peaks at 6, 9 and 10. A size that is no whole MMR, such as 5, leaves a remainder and
    // trips the assert.
    for (uint64_t k = AllOnes(size);; k >>= 1) {
        if (numLeft >= k) {
            sum += k;
            peaks.push_back(mmr::Index::AtPosition(sum - 1));
            numLeft -= k;
        }
        // Must stop at 1: k would become 0 and the loop would never end.
        if (k < 2) break;
    }
    assert(numLeft == 0);
    return peaks;
}

std::optional<mw::Hash> MMRUtil::BagPeaksFrom(const IMMR& mmr, const mmr::Index& peak) {
    const uint64_t size = mmr.NextLeafIndex().GetPosition();
    const std::vector<mmr::Index> peaks = PeakPositions(size);
    std::optional<mw::Hash> bagged;
    for (auto it = peaks.rbegin(); it != peaks.rend(); ++it) {
        mw::Hash hash = mmr.GetHash(*it);
        if (!bagged) {
            bagged = std::move(hash);
        } else {
            bagged = mmr::HashParent(mmr::Index(size, 0), hash, *bagged);
        }
        // Covers the given peak and those to its right, so the leftmost peak gives the bag of all
        // peaks and the rightmost just its own hash. A node that is not a peak falls through to
        // nullopt.
        if (*it == peak) return bagged;
    }
    return std::nullopt;
}

BitSet MMRUtil::SpentSubtreeRoots(const BitSet& unspent_leaves) {
    const uint64_t num_leaves = unspent_leaves.size();
    const uint64_t size = SizeOf(num_leaves);
    BitSet roots(2 * num_leaves);
    for (uint64_t i = 0; i < num_leaves; ++i) {
        if (!unspent_leaves.test(i)) roots.set(mmr::LeafIndex::ForLeaf(i).GetPosition());
    }
    for (uint64_t height = 1; (uint64_t{1} << (height + 1)) - 2 <= size; ++height) {
        ForEachPositionOfHeight(height, size, [&](uint64_t p) {
            const uint64_t right = p - 1;
            const uint64_t left = p - (uint64_t{1} << height);
            if (right < roots.size() && left < roots.size() && roots.test(right) &&
                roots.test(left)) {
                // Two spent children collapse into their parent. With 4 leaves and leaves 0, 1 and
                // 2 spent, positions 0, 1 and 3 start set and the result is 2 and 3.
                roots.set(right, false);
                roots.set(left, false);
                roots.set(p);
            }
        });
    }
    return roots;
}

BitSet MMRUtil::RemovablePositions(uint64_t num_leaves, const BitSet& unspent_leaves) {
    const uint64_t size = SizeOf(num_leaves);
    BitSet removable(2 * num_leaves);
    BitSet spent(2 * num_leaves);
    for (uint64_t i = 0; i < num_leaves; ++i) {
        // Leaves beyond the end of unspent_leaves count as not spent.
        if (i < unspent_leaves.size() && !unspent_leaves.test(i)) {
            spent.set(mmr::LeafIndex::ForLeaf(i).GetPosition());
        }
    }
    for (uint64_t height = 1; (uint64_t{1} << (height + 1)) - 2 <= size; ++height) {
        // size - 1 cannot wrap here, as the loop condition already fails for size 0.
        ForEachPositionOfHeight(height, size - 1, [&](uint64_t p) {
            const uint64_t right = p - 1;
            const uint64_t left = p - (uint64_t{1} << height);
            if (spent.test(right) && spent.test(left)) {
                // Only the children are marked, so the top of each spent subtree keeps its hash.
                // With leaves 0, 1 and 2 of 4 spent, positions 0 and 1 are removable, while 2 and
                // 3 stay.
                removable.set(right);
                removable.set(left);
                spent.set(p);
            }
        });
    }
    return removable;
}

BitSet MMRUtil::CompactionDelta(const BitSet& prev_compact, const BitSet& new_compact) {
    BitSet delta;
    for (uint64_t i = 0; i < new_compact.size(); ++i) {
        // Positions compacted before get no bit, so the delta lines up with the nodes that were
        // still kept. Previous 110 and new 1101 give 01. Compaction is never undone, hence the
        // assert.
        if (i < prev_compact.size() && prev_compact.test(i)) {
            assert(new_compact.test(i));
            continue;
        }
        delta.push_back(new_compact.test(i));
    }
    return delta;
}
