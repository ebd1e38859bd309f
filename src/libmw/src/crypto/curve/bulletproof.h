// Range proofs of the extension block: single-value 64-bit Bulletproofs
// (Bünz et al., "Bulletproofs: Short Proofs for Confidential Transactions
// and More", 2018) made non-interactive with a SHA-256 transcript, with rewinding for the holder
// of the rewind nonce. Calls follow the manner of curve.h: a libsecp256k1
// context first, 1 on success, 0 on any refusal (outputs then unspecified).
//
// Conventions this library fixes (changing any of them changes every proof):
//
//  - Generators: G (blinding), the value generator H, and vectors G_i, H_i
//    (i < 64) taken from the generator table of curve.h: G_i is entry i and
//    H_i is entry N/2 + i of an N-entry table (N = 256 in use), so the two
//    vectors never share a point. Table entries are hashed to the curve, so
//    nobody knows a discrete-log relation between any of these points.
//
//  - Proof layout, 675 bytes:
//      0   t, tau_x, mu, a, b            5 scalars, 32 bytes big-endian each
//      160 x of A, S, T1, T2             4 x 32 bytes
//      288 x of L_1, R_1, ..., L_6, R_6  12 x 32 bytes
//      672 y parities                    3 bytes: bit k (byte k / 8, bit k % 8
//                                        from the least significant) is set
//                                        when point k of the order A, S, T1,
//                                        T2, L_1, R_1, ..., R_6 has odd y;
//                                        bits 16 to 23 are zero.
//    Scalars must be below n and x coordinates name curve points; anything
//    else does not parse, so a proof has exactly one encoding.
//
//  - Transcript. Points enter it in their 33-byte compressed form
//    (0x02 / 0x03 by parity, then x), scalars as 32 bytes big-endian, and
//    every challenge is a SHA-256 state reduced modulo n:
//      e0 = SHA-256("Tarnvale/rangeproof/64" || commitment (33, 0x08/0x09
//           form) || length of the extra data (8 bytes little-endian) ||
//           extra data)
//      e1 = SHA-256(e0 || A || S)            y = e1
//      e2 = SHA-256(e1)                      z = e2
//      e3 = SHA-256(e2 || T1 || T2)          x = e3
//      e4 = SHA-256(e3 || tau_x || mu || t)  w = e4, so Q = w*H
//      e(4+j) = SHA-256(e(3+j) || L_j || R_j)  u_j, j = 1..6
//    A zero challenge (probability 2^-256) makes proving and verifying fail.
//
//  - Inner-product argument over (G_i, y^-i H_i) with Q = w*H: round j
//    splits the vectors into halves lo, hi and sends
//    L = <a_lo, G_hi> + <b_hi, H_lo> + <a_lo, b_hi> Q and
//    R = <a_hi, G_lo> + <b_lo, H_hi> + <a_hi, b_lo> Q, then folds
//    a' = u a_lo + u^-1 a_hi, b' = u^-1 b_lo + u b_hi,
//    G' = u^-1 G_lo + u G_hi, H' = u H_lo + u^-1 H_hi.
//
//  - Nonces. Every derived scalar is SHA-256("Tarnvale/rangeproof/nonce" ||
//    key (32) || e0 (32) || [A (33)] || label (1 byte) || index (4 bytes
//    little-endian)) reduced modulo n, e0 being the transcript seed above
//    (so commitment and extra data enter every derivation). With the rewind
//    nonce as key: alpha' ('a', without A); rho ('r'), tau_1 ('1') and
//    tau_2 ('2'), with A in its compressed form, as the proof carries it.
//    With the key SHA-256("Tarnvale/rangeproof/private" || private nonce ||
//    e0 || blinding factor (32) || value (8, big-endian) || message (20) ||
//    rewind nonce (32)): s_L[i] ('L', i) and s_R[i] ('R', i), which thus
//    change with any secret input. The blinding of A is alpha = alpha' + m,
//    where m is the 32-byte number 0^4 || message (20) || value (8,
//    big-endian), so A, and with it rho and the tau values, changes with
//    value and message. The holder of the rewind nonce recomputes the
//    challenges and A's derivations from the proof, gets alpha = mu - rho x
//    and so m, and gamma = (tau_x - tau_1 x - tau_2 x^2) / z^2; it accepts
//    only when gamma*G + value*H is the commitment. Without the rewind nonce,
//    alpha' and the tau values are unknown and the proof reveals nothing of
//    the value, the blinding factor or the message. What is left to the
//    caller is the rule in mw/crypto/Bulletproofs.h: proofs that share
//    commitment, extra data, value, message and rewind nonce must share the
//    private nonce too.
//
//  - Batch verification checks, for every proof with random weights r and c
//    taken from SHA-256 of all proofs' transcripts and bytes,
//    r * (IPA equation + c * (t equation)) summed over the batch in one
//    multi-scalar multiplication per scratch-space-sized chunk, so the
//    generator terms are shared by all proofs.
//
// Secrets: the blinding values (alpha, tau_x, mu) are computed with
// libsecp256k1's constant-time key arithmetic; the bit vectors and the
// polynomial coefficients, whose entries may be zero (which that API refuses
// as a key), with the constant-time scalar functions of ec/scalar.h. The
// commitments to secret vectors (A, S) go through ec::MsmConst; T1 and T2,
// the prover's own commitment and the rewinder's check of it through
// libsecp256k1's constant-time key creation and PubkeyMulSecret (curve.h).
// The vectors l and r of the inner-product argument are what the
// uncompressed protocol publishes in full (s_L and s_R mask the bits), so
// that argument runs on variable-time arithmetic. Every secret of the prover
// is wiped on every exit.
//
// Thread safety: no state; a context may be shared as curve.h says.

#ifndef TARNVALE_LIBMW_CRYPTO_CURVE_BULLETPROOF_H
#define TARNVALE_LIBMW_CRYPTO_CURVE_BULLETPROOF_H

#include <libmw/src/crypto/curve/curve.h>
#include <secp256k1.h>

#include <cstddef>
#include <cstdint>

namespace mw::curve {

inline constexpr size_t BULLETPROOF_SIZE = 675;
inline constexpr size_t BULLETPROOF_BITS = 64;

// Proves that the commitment blind*G + value*value_gen hides a value below
// 2^64. proof must have room for *plen bytes (at least 675); *plen becomes
// 675. nbits must be 64 and the table must hold at least 128 generators over
// G. extra may be null when extra_len is 0. 0 when an argument is refused
// (blind not below n, blind and value both zero, a wrong size) or, with
// negligible probability, when a derived value is zero.
int BulletproofRangeproofProve(const secp256k1_context* ctx, ScratchSpace* scratch,
                               const BulletproofGenerators* gens, uint8_t* proof, size_t* plen,
                               uint64_t value, const uint8_t blind[32], const Generator* value_gen,
                               size_t nbits, const uint8_t nonce[32],
                               const uint8_t private_nonce[32], const uint8_t* extra,
                               size_t extra_len, const uint8_t message[20]);

// 1 when every proof i is a valid 64-bit proof for commits[i] with
// value_gens[i] and extra data (extras[i], extra_lens[i]) (extras[i] may be
// null for length 0); 1 for n_proofs = 0. 0 when any proof is invalid or
// does not parse, plen is not 675, nbits is not 64 or scratch is null.
int BulletproofRangeproofVerifyMulti(const secp256k1_context* ctx, ScratchSpace* scratch,
                                     const BulletproofGenerators* gens,
                                     const uint8_t* const* proofs, size_t n_proofs, size_t plen,
                                     const PedersenCommitment* const* commits, size_t nbits,
                                     const Generator* value_gens, const uint8_t* const* extras,
                                     const size_t* extra_lens);

// Recovers value, blinding factor and message from a proof made with this
// rewind nonce for this commitment and extra data. Does not verify the proof:
// it checks that the recovered value and blinding factor open the
// commitment, but the message rests on mu alone, so trust it only for a
// proof that verifies. 0 (outputs
// unspecified, secrets wiped) for any other nonce, commitment or extra data,
// for a proof that does not parse, plen other than 675 or min_value not 0.
int BulletproofRangeproofRewind(const secp256k1_context* ctx, uint64_t* value, uint8_t blind[32],
                                const uint8_t* proof, size_t plen, uint64_t min_value,
                                const PedersenCommitment* commit, const Generator* value_gen,
                                const uint8_t nonce[32], const uint8_t* extra, size_t extra_len,
                                uint8_t message[20]);

}  // namespace mw::curve

#endif  // TARNVALE_LIBMW_CRYPTO_CURVE_BULLETPROOF_H
