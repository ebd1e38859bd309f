// The curve library of the extension block: Pedersen commitments, blinding
// sums, switch blinding, Schnorr signatures with batch verification and the
// generator table of the range proofs. Its calls take a libsecp256k1 context
// first and return 1 on success and 0 on any refusal, leaving their outputs
// unspecified on 0, in the manner of libsecp256k1 itself; the operation
// classes turn a 0 into an exception.
//
// Split of the work:
//  - anything that touches a secret (a blinding factor, a value, a signing
//    key, a nonce) runs on libsecp256k1's constant-time API or on the
//    constant-time scalar functions of ec/scalar.h. Of libsecp256k1's calls,
//    key creation (secret * G), the key tweaks on secret keys, and the ECDH
//    ladder behind PubkeyMulSecret are constant time; the public-key tweak
//    secp256k1_ec_pubkey_tweak_mul is not (its time follows the scalar's
//    length and digits) and never sees a secret here;
//  - verification, commitment sums and parsing see public data only and run
//    on the variable-time arithmetic of ec/ (multi-scalar multiplication).
//
// Conventions this library fixes:
//  - value generator H: see ec::GeneratorH; blinding generator: G.
//  - commitment encoding: 0x08 / 0x09 by whether y is a quadratic residue,
//    then x (ec/group.h). A commitment is never the point at infinity.
//  - Schnorr signature: 64 bytes, R.x (32, below p) then s (32, below n),
//    with R the nonce point normalised to a quadratic-residue y. The
//    challenge is e = SHA-256(R.x || 33-byte compressed public key ||
//    32-byte message) reduced modulo n, and a signature is valid when
//    s*G - e*P has a residue y and x equal to R.x.
//  - signing nonce: HMAC-DRBG of RFC 6979 (section 3.2) over the secret key,
//    the message's 32 raw bytes (not reduced modulo n, unlike RFC 6979's
//    bits2octets: the challenge hashes the raw bytes, so m and m + n must get
//    different nonces) and the extra data "Tarnvale/schnorr/nonce", so a key
//    never uses one nonce for two messages, and no other scheme of the
//    system derives the same nonce from the same key. For a message below n
//    the two readings agree.
//  - batch verification: sum a_i (s_i G - e_i P_i - R_i) = 0 with a_0 = 1 and
//    128-bit a_i taken from SHA-256 of all signatures, messages and keys of
//    the batch; one multi-scalar multiplication per scratch-space-sized
//    chunk.
//  - switch blinding: r' = r + SHA-256(C || r*J) mod n, where C is the point
//    r*G + v*H and r*J the product of r with the switch key J, both in their
//    33-byte compressed key encoding (0x02 / 0x03 by the parity of y).
//  - range-proof generator table: generator i is
//    ec::HashToCurve("Tarnvale/bulletproof/generator" || compressed blinding
//    generator (33) || i as 4 bytes little-endian).
//
// Thread safety: the functions keep no state; a context may be shared by any
// number of threads as libsecp256k1 allows (read-only use), and callers hold
// the context's exclusive lock only to randomise it.

#ifndef TARNVALE_LIBMW_CRYPTO_CURVE_CURVE_H
#define TARNVALE_LIBMW_CRYPTO_CURVE_CURVE_H

#include <libmw/src/crypto/ec/group.h>
#include <secp256k1.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mw::curve {

// A fixed generator of the group (G or H).
struct Generator {
    ec::Ge point;
};
const Generator& GeneratorConstG();
const Generator& GeneratorConstH();

// A parsed commitment: a finite point.
struct PedersenCommitment {
    ec::Ge point;
};

// A parsed Schnorr signature: R.x below p and s below n, in their 64 bytes.
struct SchnorrSignature {
    uint8_t data[64];
};

// Bounds the working memory of one batch verification; a bigger batch is
// verified in several multi-scalar multiplications.
class ScratchSpace {
public:
    explicit ScratchSpace(size_t max_size) : m_max_size(max_size) {}
    size_t MaxSize() const { return m_max_size; }

private:
    size_t m_max_size;
};
// Null when max_size is too small to hold the work of one signature.
ScratchSpace* ScratchSpaceCreate(const secp256k1_context* ctx, size_t max_size);
void ScratchSpaceDestroy(ScratchSpace* scratch);

// The range proofs' vector of generators (see the header comment).
struct BulletproofGenerators {
    Generator blinding;
    std::vector<ec::Ge> gens;
};
// Null when n is 0. The caller frees with BulletproofGeneratorsDestroy.
BulletproofGenerators* BulletproofGeneratorsCreate(const secp256k1_context* ctx,
                                                   const Generator* blinding_gen, size_t n);
void BulletproofGeneratorsDestroy(const secp256k1_context* ctx, BulletproofGenerators* gens);

// --- Commitments -----------------------------------------------------------

// 0 when the bytes are not a commitment encoding of a curve point.
int PedersenCommitmentParse(const secp256k1_context* ctx, PedersenCommitment* commit,
                            const uint8_t input[33]);
int PedersenCommitmentSerialize(const secp256k1_context* ctx, uint8_t output[33],
                                const PedersenCommitment* commit);
// blind*blind_gen + value*value_gen. blind_gen must be G, the only blinding
// generator in use. 0 when blind is not below n, blind_gen is not G or the
// result is infinity (blind and value both zero). Constant time in the value
// (zero included: it is formed as (value + 1)*H - H) and in a non-zero
// blind; a zero blind, the transparent commitment, skips its term.
int PedersenCommit(const secp256k1_context* ctx, PedersenCommitment* commit,
                   const uint8_t blind[32], uint64_t value, const Generator* value_gen,
                   const Generator* blind_gen);
// Sum of the positives minus sum of the negatives; 0 when the result is
// infinity or both counts are zero.
int PedersenCommitSum(const secp256k1_context* ctx, PedersenCommitment* out,
                      const PedersenCommitment* const* commits, size_t pcnt,
                      const PedersenCommitment* const* ncommits, size_t ncnt);
// Sum of blinds[0..npositive) minus sum of blinds[npositive..n) modulo n, in
// constant time; 0 when an input is not below n. A zero sum is a result.
int PedersenBlindSum(const secp256k1_context* ctx, uint8_t blind_out[32],
                     const uint8_t* const* blinds, size_t n, size_t npositive);
// The switch blinding factor (header comment), in constant time. 0 when
// blind is zero or not below n.
int BlindSwitch(const secp256k1_context* ctx, uint8_t blind_switch[32], const uint8_t blind[32],
                uint64_t value, const Generator* value_gen, const Generator* blind_gen,
                const secp256k1_pubkey* switch_pubkey);
int PedersenCommitmentToPubkey(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                               const PedersenCommitment* commit);

// --- Secret times point ----------------------------------------------------

// *pubkey := scalar * *pubkey in constant time: libsecp256k1's ECDH ladder,
// whose hash callback hands back the whole product, parsed again. The same
// point as secp256k1_ec_pubkey_tweak_mul for every scalar it takes; 0 (and
// *pubkey unchanged) for a zero scalar or one not below n. For secret
// scalars; public ones may take the faster tweak_mul.
int PubkeyMulSecret(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                    const uint8_t scalar[32]);

// --- Scalars ---------------------------------------------------------------

// Replaces seckey by its inverse modulo n in constant time; 0 when seckey is
// not below n. Zero inverts to zero.
int SeckeyTweakInv(const secp256k1_context* ctx, uint8_t seckey[32]);

// --- Schnorr signatures ----------------------------------------------------

// Signs msg32 with seckey (deterministic nonce, header comment). nonce_is_negated
// may be null; otherwise it receives whether the nonce was negated to give R
// a residue y. noncefp must be null (only the built-in nonce exists) and
// ndata is then ignored. 0 for an invalid key.
int SchnorrSign(const secp256k1_context* ctx, SchnorrSignature* sig, int* nonce_is_negated,
                const uint8_t msg32[32], const uint8_t seckey[32], const void* noncefp,
                const void* ndata);
// 0 when R.x is not below p or s not below n.
int SchnorrParse(const secp256k1_context* ctx, SchnorrSignature* sig, const uint8_t input64[64]);
int SchnorrSerialize(const secp256k1_context* ctx, uint8_t output64[64],
                     const SchnorrSignature* sig);
// Verifies the 64 bytes sig64 on msg32 against pubkey, with pubkey_total the
// key that enters the challenge. Only complete single signatures exist here:
// pubnonce and extra_pubkey must be null and is_partial 0, else 0.
int SchnorrVerifySingle(const secp256k1_context* ctx, const uint8_t sig64[64],
                        const uint8_t msg32[32], const secp256k1_pubkey* pubnonce,
                        const secp256k1_pubkey* pubkey, const secp256k1_pubkey* pubkey_total,
                        const secp256k1_pubkey* extra_pubkey, int is_partial);
// 1 when all n signatures are valid (n = 0 included), else 0.
int SchnorrVerifyBatch(const secp256k1_context* ctx, ScratchSpace* scratch,
                       const SchnorrSignature* const* sigs, const uint8_t* const* msgs32,
                       const secp256k1_pubkey* const* pubkeys, size_t n);

// --- Conversions between libsecp256k1 keys and our points ------------------

bool PubkeyToGe(const secp256k1_context* ctx, ec::Ge& out, const secp256k1_pubkey& pubkey);
bool GeToPubkey(const secp256k1_context* ctx, secp256k1_pubkey& out, const ec::Ge& point);

}  // namespace mw::curve

#endif  // TARNVALE_LIBMW_CRYPTO_CURVE_CURVE_H
