// Range proofs of extension-block outputs (scheme, layout and transcript in
// libmw/src/crypto/curve/bulletproof.h): creation, batch verification with
// the process-wide range-proof cache, and rewinding by the holder of the
// rewind nonce.
//
// The cache maps a commitment to the ProofData last verified for it (3000
// entries, least recently used dropped first). A proof is skipped only when
// the cached ProofData equals the new one in commitment, proof bytes and
// extra data; only a batch that verifies as a whole is stored.
//
// Errors: Generate throws CryptoException "Context randomization failed."
// ("Randomized") or "secp256k1_bulletproof_rangeproof_prove failed with
// error: <result>" ("Generate"). BatchVerify returns false for an invalid
// proof and throws only for a commitment that does not parse ("Failed to
// parse commitment: <hex>", "ToSecp256k1"). Rewind reports every failure by
// a null result.
// Thread safety: any thread. Generate holds the range-proof context's
// exclusive lock; BatchVerify and Rewind its shared lock. The cache's lock is
// taken before the conversion context's and never together with the
// range-proof context's.

#ifndef TARNVALE_MW_CRYPTO_BULLETPROOFS_H
#define TARNVALE_MW_CRYPTO_BULLETPROOFS_H

#include <mw/caches/Cache.h>
#include <mw/caches/LRUCachePolicy.h>
#include <mw/crypto/Context.h>
#include <mw/crypto/Locked.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/ProofData.h>
#include <mw/models/crypto/RangeProof.h>
#include <mw/models/crypto/SecretKey.h>

#include <cstdint>
#include <memory>
#include <vector>

class Output;

class BulletproofOps {
public:
    // What Rewind recovers from a proof.
    struct RewoundProof {
        uint64_t amount;
        secret_key_t<32> blind;
        BigInt<20> message;
    };

    // A proof that blind*G + value*H hides a 64-bit value, with message and
    // extra data committed into it. The proof is a function of its arguments:
    // the same arguments give the same bytes. No secret input reaches
    // variable-time arithmetic unmasked (see curve/bulletproof.h).
    //
    // The one rule for callers: proofs of one commitment with the same extra
    // data, value, message and rewind nonce must use the same private nonce
    // (and are then the same proof). Every nonce of a proof is bound to the
    // commitment, the extra data and (through A) value and message, so a
    // rewind nonce may be reused across proofs that differ in any of those;
    // but two proofs that differ in the private nonce alone reveal alpha and
    // rho (and so, by trial, the value), and three reveal the blinding
    // factor. A wallet that derives its rewind nonces deterministically must
    // derive the private nonce from the same inputs, or draw both fresh.
    static RangeProof::CPtr Generate(uint64_t value, const secret_key_t<32>& blind,
                                     const secret_key_t<32>& private_nonce,
                                     const secret_key_t<32>& rewind_nonce,
                                     const BigInt<20>& message,
                                     const std::vector<uint8_t>& extra_data);

    // True when every proof of the list is valid (the empty list is). Every
    // ProofData must hold a proof.
    static bool BatchVerify(const std::vector<ProofData>& proofs);

    // Value, blinding factor and message of a proof made for this commitment
    // and extra data with this rewind nonce; null otherwise. The proof itself
    // is not verified: value and blinding factor are checked against the
    // commitment, the message only by verifying the proof.
    static std::unique_ptr<RewoundProof> Rewind(const Commitment& commitment,
                                                const RangeProof& range_proof,
                                                const std::vector<uint8_t>& extra_data,
                                                const secret_key_t<32>& rewind_nonce);
};

// The ProofData body validation checks for an output: its commitment, its
// proof (shared) and its message's serialization as extra data.
ProofData ProofDataOf(const Output& output);

using RangeProofCache =
    caches::fixed_sized_cache<Commitment, ProofData, caches::LRUCachePolicy<Commitment>>;
// The process-wide range-proof cache (3000 entries). Always taken with
// Write(), lookups included.
Locked<RangeProofCache>& BulletproofCache();
// The process-wide range-proof context.
Locked<Context>& RangeProofContext();

#endif  // TARNVALE_MW_CRYPTO_BULLETPROOFS_H
