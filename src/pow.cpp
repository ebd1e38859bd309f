/*
 * Computes the compact target that the next block must carry, and tests a proof-of-work hash
 * against the target a header claims. Between retargets NextWorkRequired reuses earlier bits or
 * allows the limit; at an interval boundary it walks back for a start time and passes it to
 * RetargetedBits.
 */
#include <arith_uint256.h>
#include <chain.h>
#include <pow.h>
#include <primitives/block.h>

#include <algorithm>
#include <cassert>

uint32_t NextWorkRequired(const CBlockIndex* pindexLast, const BlockHeader& header,
                          const Consensus::Params& params) {
    assert(pindexLast != nullptr);
    const uint32_t limit_bits = HashToArith256(params.targetLimit).ToCompactBits();
    const int64_t interval = params.RetargetInterval();

    if ((int64_t{pindexLast->nHeight} + 1) % interval != 0) {
        if (!params.fAllowMinDifficulty) return pindexLast->nBits;
        if (int64_t{header.nTime} > pindexLast->GetBlockTime() + 2 * params.nBlockSpacing) {
            return limit_bits;
        }
        // Back to the last block mined at real difficulty, the last retarget
        // block, or genesis.
        const CBlockIndex* walk = pindexLast;
        // Blocks carrying the limit may be minimum-difficulty exceptions, so their bits are passed
        // over; otherwise one late block would lower the difficulty for the rest of the interval.
        while (walk->pprev && walk->nHeight % interval != 0 && walk->nBits == limit_bits) {
            walk = walk->pprev;
        }
        return walk->nBits;
    }

    // The first retarget after genesis has one block fewer to look back on.
    const int64_t count = (int64_t{pindexLast->nHeight} + 1 == interval) ? interval - 1 : interval;
    // With an interval of 2016, a parent at height 2015 walks 2015 blocks back to genesis, while
    // one at 4031 walks 2016 back to height 2015.
    const CBlockIndex* pindexFirst = pindexLast;
    for (int64_t i = 0; pindexFirst && i < count; ++i) pindexFirst = pindexFirst->pprev;
    assert(pindexFirst);

    if (params.fNoRetargeting) return pindexLast->nBits;
    return RetargetedBits(pindexLast, pindexFirst->GetBlockTime(), params);
}

uint32_t RetargetedBits(const CBlockIndex* last, int64_t first_time,
                        const Consensus::Params& params) {
    if (params.fNoRetargeting) return last->nBits;

    int64_t actual = last->GetBlockTime() - first_time;
    // For a planned timespan of 1000 seconds, 100 is raised to 250 and 9000 cut to 4000.
    actual = std::max(actual, params.nRetargetTimespan / 4);
    actual = std::min(actual, params.nRetargetTimespan * 4);

    arith_uint256 target = Uint256FromCompact(last->nBits);
    const arith_uint256 limit = HashToArith256(params.targetLimit);
    // Within one bit of the limit the product could pass 2^256: halve first
    // and double after, losing only the lowest bit.
    const bool shift = target.Arith256BitLength() > limit.Arith256BitLength() - 1;
    if (shift) target >>= 1;
    // Multiplying before dividing keeps the precision: an interval that took half the planned time
    // halves the target.
    target *= static_cast<uint32_t>(actual);
    target /= arith_uint256(static_cast<uint64_t>(params.nRetargetTimespan));
    if (shift) target <<= 1;

    if (target > limit) target = limit;
    return target.ToCompactBits();
}

bool ProofOfWorkSatisfied(const uint256& pow_hash, uint32_t bits, const Consensus::Params& params) {
    bool negative = false;
    bool overflow = false;
    const arith_uint256 target = Uint256FromCompact(bits, &negative, &overflow);
    if (negative || target == 0 || overflow || target > HashToArith256(params.targetLimit)) {
        return false;
    }
    // A hash equal to the target still passes.
    return HashToArith256(pow_hash) <= target;
}
