/*
 * Answers ancestry, time and work questions about the tree of block-index entries, and keeps the
 * one path through it that a CChain holds. SetSkipPointer finds a new entry's skip target by
 * running GetAncestor on its parent, so parents are linked before children. CChain combines that
 * search, for entries off its path, with its height-indexed vector, for entries on it. The header
 * fields, nMaxTime and nChainWork are taken as already filled in.
 */
#include <chain.h>

#include <algorithm>
#include <cassert>
#include <limits>

// Defined with the entries whose later fields it guards (see chain.h), so
// that every layer that links the entries links their lock.
RecursiveMutex cs_main;

namespace {

int ClearLowestBit(int n) { return n & (n - 1); }

}  // namespace

// For example, 12 leads to 8, while 13 goes 12, 8, 0 and leads to 1.
int SkipHeight(int height) {
    if (height < 2) return 0;
    // Odd heights go further back through a different rule than even ones, so
    // that a walk mixing both reaches any target in O(log n) steps.
    return (height & 1) ? ClearLowestBit(ClearLowestBit(height - 1)) + 1 : ClearLowestBit(height);
}

BlockHeader CBlockIndex::ToBlockHeader() const {
    BlockHeader header;
    header.nVersion = nVersion;
    if (pprev) header.hashPrevBlock = pprev->GetBlockHash();
    header.hashMerkleRoot = hashMerkleRoot;
    header.nTime = nTime;
    header.nBits = nBits;
    header.nNonce = nNonce;
    return header;
}

const CBlockIndex* CBlockIndex::GetAncestor(int height) const {
    if (height > nHeight || height < 0) return nullptr;
    const CBlockIndex* pindexWalk = this;
    int heightWalk = nHeight;
    while (heightWalk > height) {
        const int heightSkip = SkipHeight(heightWalk);
        // Walking from 18 to 1, the skip to 16 is declined because 17 skips straight to 1: two
        // steps, where taking it would cost four (16, 15, 9, 1).
        const int heightSkipPrev = SkipHeight(heightWalk - 1);
        // Take the skip unless one step back and that entry's skip gets
        // closer without overshooting.
        if (pindexWalk->pskip != nullptr &&
            (heightSkip == height || (heightSkip > height && !(heightSkipPrev < heightSkip - 2 &&
                                                               heightSkipPrev >= height)))) {
            pindexWalk = pindexWalk->pskip;
            heightWalk = heightSkip;
        } else {
            assert(pindexWalk->pprev);
            pindexWalk = pindexWalk->pprev;
            heightWalk--;
        }
    }
    return pindexWalk;
}

CBlockIndex* CBlockIndex::GetAncestor(int height) {
    return const_cast<CBlockIndex*>(static_cast<const CBlockIndex*>(this)->GetAncestor(height));
}

void CBlockIndex::SetSkipPointer() {
    // SkipHeight(nHeight) is below nHeight for any entry with a parent, so the parent's search
    // covers it.
    if (pprev) pskip = pprev->GetAncestor(SkipHeight(nHeight));
}

int64_t CBlockIndex::MedianPastTime() const {
    constexpr int SPAN = 11;
    int64_t times[SPAN];
    int count = 0;
    for (const CBlockIndex* walk = this; walk != nullptr && count < SPAN; walk = walk->pprev) {
        times[count++] = walk->GetBlockTime();
    }
    // Block times need not rise with height, so the median needs a sort.
    std::sort(times, times + count);
    return times[count / 2];
}

// Shrunk to 8 bits, a target of 63 gives 192 / 64 + 1 = 4, which is 256 / 64.
arith_uint256 BlockWork(const CBlockIndex& block) {
    bool negative = false;
    bool overflow = false;
    const arith_uint256 target = Uint256FromCompact(block.nBits, &negative, &overflow);
    if (negative || overflow || target == 0) return 0;
    // 2^256 / (target + 1) does not fit in 256 bits as a dividend; this
    // equals it: 2^256 - (target + 1) is ~target.
    return (~target / (target + 1)) + 1;
}

int64_t BlockProofEquivalentSeconds(const CBlockIndex& to, const CBlockIndex& from,
                                    const CBlockIndex& tip, const Consensus::Params& params) {
    arith_uint256 r;
    int sign = 1;
    // The work type is unsigned, so the smaller is subtracted from the larger and the direction is
    // kept in sign.
    if (to.nChainWork > from.nChainWork) {
        r = to.nChainWork - from.nChainWork;
    } else {
        r = from.nChainWork - to.nChainWork;
        sign = -1;
    }
    // Multiplying first keeps the fraction: a difference of 250 at spacing 150 and tip work 100
    // gives 375, not 300. The tip's work must be nonzero.
    r = r * arith_uint256(static_cast<uint64_t>(params.nBlockSpacing)) / BlockWork(tip);
    if (r.Arith256BitLength() > 63) return sign * std::numeric_limits<int64_t>::max();
    return sign * static_cast<int64_t>(r.GetLow64());
}

const CBlockIndex* LastSharedAncestor(const CBlockIndex* pa, const CBlockIndex* pb) {
    if (pa->nHeight > pb->nHeight) {
        pa = pa->GetAncestor(pb->nHeight);
    } else if (pb->nHeight > pa->nHeight) {
        pb = pb->GetAncestor(pa->nHeight);
    }
    // Both entries are at one height here and step together, so they meet at the fork.
    while (pa != pb && pa && pb) {
        pa = pa->pprev;
        pb = pb->pprev;
    }
    assert(pa == pb);
    return pa;
}

void CChain::SetTip(CBlockIndex* index) {
    if (index == nullptr) {
        vChain.clear();
        return;
    }
    vChain.resize(index->nHeight + 1);
    // The first slot that already matches ends the loop, since everything below it is then shared
    // too. Slots added by the resize are null and never match.
    while (index && vChain[index->nHeight] != index) {
        vChain[index->nHeight] = index;
        index = index->pprev;
    }
}

const CBlockIndex* CChain::FindForkPoint(const CBlockIndex* index) const {
    if (index == nullptr) return nullptr;
    // An empty chain has height -1, for which GetAncestor returns null.
    if (index->nHeight > Height()) index = index->GetAncestor(Height());
    while (index && !Contains(index)) index = index->pprev;
    return index;
}

CBlockIndex* CChain::FirstBlockWithTimeAndHeight(int64_t time, int height) const {
    // Bisection works because neither nMaxTime nor height falls along the chain, so the entries
    // failing either bound form a prefix.
    const auto it = std::lower_bound(
        vChain.begin(), vChain.end(), std::make_pair(time, height),
        [](const CBlockIndex* index, const std::pair<int64_t, int>& key) {
            return static_cast<int64_t>(index->nMaxTime) < key.first || index->nHeight < key.second;
        });
    return it == vChain.end() ? nullptr : *it;
}

CBlockLocator CChain::MakeLocator(const CBlockIndex* index) const {
    int step = 1;
    std::vector<uint256> have;
    have.reserve(32);
    if (index == nullptr) index = Tip();
    while (index) {
        have.push_back(index->GetBlockHash());
        // Without this stop the clamped next height would yield genesis forever.
        if (index->nHeight == 0) break;
        const int next = std::max(index->nHeight - step, 0);
        // The chain's own vector answers in constant time when it can.
        index = Contains(index) ? AtHeight(next) : index->GetAncestor(next);
        // From height 100 the locator holds 100 down to 89, then 87, 83, 75, 59, 27 and 0.
        if (have.size() > 10) step *= 2;
    }
    return CBlockLocator(std::move(have));
}
