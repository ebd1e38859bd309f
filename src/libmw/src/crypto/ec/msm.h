// Multi-scalar multiplication: g*G + sum s[i]*P[i] over public scalars and
// points, the core of every verification (Schnorr batches, range proofs,
// commitment sums).
//
// Two algorithms: Strauss (interleaved width-5 NAF with per-point tables,
// plus a large precomputed table for G) is the faster for up to a few hundred
// points; Pippenger's bucket method (signed windows) beyond that. Msm picks
// one by size; the two are exported for tests and benchmarks.
//
// Variable time in scalars and points: never pass a secret.
//
// Thread safety: safe from any number of threads at once. The table of G is
// built on first use under a static-initialisation guard; the call counter is
// atomic.

#ifndef TARNVALE_LIBMW_CRYPTO_EC_MSM_H
#define TARNVALE_LIBMW_CRYPTO_EC_MSM_H

#include <libmw/src/crypto/ec/group.h>

#include <cstdint>
#include <span>

namespace mw::ec {

// g may be null (no G term). scalars and points have the same length;
// infinite points and zero scalars contribute nothing. The result is in
// Jacobian form, possibly infinity.
Gej Msm(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points);
Gej MsmStrauss(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points);
Gej MsmPippenger(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points);

// sum s[i]*P[i] for secret scalars and public points (a prover's
// commitments to its vectors over the generators): the sequence of
// operations and memory accesses does not depend on the scalars (regular
// signed 4-bit windows, every digit odd; table entries read by a full scan;
// even scalars made odd and corrected at the end by a selected subtraction).
// Points must be finite. The exception, as in any formula-based
// implementation without complete addition, is an intermediate sum that hits
// a table point or its negation: negligible for random scalars, but certain
// for a single term whose scalar is zero or one, so do not rely on it to hide
// such a lone scalar.
// Costs about 65 additions per term plus 256 shared doublings.
Gej MsmConst(std::span<const Sc> scalars, std::span<const Ge> points);

// a*G + b*P: the two-term case of single-signature verification.
Gej EcMultGP(const Sc& a, const Sc& b, const Ge& p);

// Number of multi-scalar multiplications (any of the above) since the start
// of the process. Tests read it to check that cached work is not redone.
uint64_t MsmCallCount();

}  // namespace mw::ec

#endif  // TARNVALE_LIBMW_CRYPTO_EC_MSM_H
