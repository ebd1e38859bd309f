// Pedersen commitments r*G + v*H, switch blinding, and sums of commitments
// and of blinding factors. H and the commitment encoding are fixed by the
// curve library (libmw/src/crypto/curve/curve.h).
//
// All-zero commitments (33 zero bytes) and all-zero blinding factors stand
// for nothing in sums: AddCommitments and BlindingFactorSum drop them and
// return the all-zero value when nothing is left.
//
// Errors: CryptoException with the messages and function names below; a
// commitment that does not parse fails first in ConvertOps ("Failed to parse
// commitment: <hex>", "ToSecp256k1").
// Timing: Commit and BlindSwitch run in time independent of the blinding
// factor and the value (zero included); the context is re-randomised before
// each, under its exclusive lock. The transparent commitment and the sums
// see public data only and take the shared lock.
// Thread safety: any thread.

#ifndef TARNVALE_MW_CRYPTO_PEDERSEN_H
#define TARNVALE_MW_CRYPTO_PEDERSEN_H

#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/Commitment.h>

#include <cstdint>
#include <vector>

class PedersenOps {
public:
    // "Failed to create commitment." ("Commit") when the blinding factor is
    // not below the group order, or both it and the value are zero.
    static Commitment Commit(uint64_t value, const BlindingFactor& blind);
    static Commitment CommitTransparent(uint64_t value);
    // Commit(value, BlindSwitch(blind, value)): an output's commitment from
    // its plain blinding factor.
    static Commitment CommitBlindSwitched(const BlindingFactor& blind, uint64_t value);
    // Commit(value, blind), arguments in the wallet's order.
    static Commitment CommitValue(const BlindingFactor& blind, uint64_t value);

    // Sum of the non-zero positives minus the non-zero negatives.
    static Commitment AddCommitments(const std::vector<Commitment>& positive,
                                     const std::vector<Commitment>& negative = {});
    // The library sum itself: "secp256k1_pedersen_commit_sum error"
    // ("PedersenCommitSum") when the result is the point at infinity (for
    // instance a commitment minus itself) or both lists are empty.
    static Commitment PedersenCommitSum(const std::vector<Commitment>& positive,
                                        const std::vector<Commitment>& negative);

    // The blinding factor an output commits with, derived from the plain one
    // and the value (the convention is in curve.h). "secp256k1_blind_switch
    // failed" ("BlindSwitch") for a zero factor or one not below the order.
    static BlindingFactor BlindSwitch(const BlindingFactor& blind, uint64_t value);

    // Positives minus negatives modulo the group order; zero is a valid
    // result. "secp256k1_pedersen_blind_sum error" ("PedersenBlindSum") when
    // a factor is not below the order.
    static BlindingFactor PedersenBlindSum(const std::vector<BlindingFactor>& positive,
                                           const std::vector<BlindingFactor>& negative);
};

// Sum of the non-zero positives minus the non-zero negatives; all zero when
// nothing is left.
BlindingFactor BlindingFactorSum(const std::vector<BlindingFactor>& positive,
                                 const std::vector<BlindingFactor>& negative = {});

#endif  // TARNVALE_MW_CRYPTO_PEDERSEN_H
