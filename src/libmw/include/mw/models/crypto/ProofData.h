// ProofData: what verifying one range proof needs, and the value the
// range-proof cache keeps per commitment: the commitment, the proof (shared,
// never copied) and the extra data committed into the proof (may be empty).
//
// Equality compares the commitments, the proofs' bytes and the extra data;
// the right-hand side must hold a proof.

#ifndef TARNVALE_MW_MODELS_CRYPTO_PROOFDATA_H
#define TARNVALE_MW_MODELS_CRYPTO_PROOFDATA_H

#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/RangeProof.h>

#include <cassert>
#include <cstdint>
#include <vector>

struct ProofData {
    Commitment commitment;
    RangeProof::CPtr pRangeProof;
    std::vector<uint8_t> extraData;

    bool operator==(const ProofData& rhs) const {
        assert(rhs.pRangeProof != nullptr);
        return commitment == rhs.commitment && pRangeProof != nullptr &&
               pRangeProof->GetProofBytes() == rhs.pRangeProof->GetProofBytes() &&
               extraData == rhs.extraData;
    }
    bool operator!=(const ProofData& rhs) const { return !(*this == rhs); }
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_PROOFDATA_H
