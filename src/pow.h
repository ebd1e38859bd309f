// Proof of work and difficulty: which compact target the next block must
// carry, and whether a header's proof-of-work hash meets the target it
// claims.
//
// The target is retargeted once per interval (nRetargetTimespan /
// nBlockSpacing blocks) from the time the previous interval took, clamped
// to a factor of four either way. Networks with fAllowMinDifficulty accept
// the limit for a block more than two spacings after its parent; with
// fNoRetargeting the target never changes.
//
// Thread safety: pure functions of their arguments. Callers hold the main
// lock while the entries they pass can be reorganised.
//
// Errors: a null last entry, and a walk back that runs out of parents, are
// internal faults (assertions).
#ifndef TARNVALE_POW_H
#define TARNVALE_POW_H

#include <consensus/params.h>
#include <uint256.h>

#include <cstdint>

class BlockHeader;
class CBlockIndex;

// The compact target of the block after `last` (non-null) with `header`.
uint32_t NextWorkRequired(const CBlockIndex* last, const BlockHeader& header,
                          const Consensus::Params& params);

// The compact target after an interval that ended with `last` and began at
// `first_time`; the parent's bits with fNoRetargeting.
uint32_t RetargetedBits(const CBlockIndex* last, int64_t first_time,
                        const Consensus::Params& params);

// Whether `pow_hash` (read as a little-endian number) is at most the target
// of `bits`. A negative, zero or overflowing target, or one above the
// network's limit, is refused whatever the hash.
bool ProofOfWorkSatisfied(const uint256& pow_hash, uint32_t bits, const Consensus::Params& params);

#endif  // TARNVALE_POW_H
