// Integers modulo the order n of the secp256k1 group.
//
// An Sc holds four 64-bit limbs, least significant first, always reduced
// (0 <= value < n). Add, Neg, Mul, Inv and SetBytes run in time independent
// of the values (fixed loops, masks instead of branches), so blinding factors
// and key shares may pass through them. IsZero, Equal and the recodings
// (Wnaf, signed windows) branch on the value and are for public scalars only.
//
// Thread safety: values and free functions only; no shared state.

#ifndef TARNVALE_LIBMW_CRYPTO_EC_SCALAR_H
#define TARNVALE_LIBMW_CRYPTO_EC_SCALAR_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace mw::ec {

struct Sc {
    uint64_t d[4];
};

inline Sc ScZero() { return Sc{{0, 0, 0, 0}}; }
inline Sc ScFromInt(uint64_t v) { return Sc{{v, 0, 0, 0}}; }

// Big-endian 32 bytes reduced modulo n. Returns true when the input was not
// below n (it is reduced anyway), which callers use to refuse such input.
bool ScSetBytes(Sc& r, const uint8_t in[32]);
void ScGetBytes(uint8_t out[32], const Sc& a);

void ScAdd(Sc& r, const Sc& a, const Sc& b);
void ScNeg(Sc& r, const Sc& a);
void ScMul(Sc& r, const Sc& a, const Sc& b);
// a^(n-2): the inverse of a non-zero a, 0 for 0.
void ScInv(Sc& r, const Sc& a);

// sum a[i] * b[i] over equal-length vectors, constant time.
Sc ScInnerProduct(std::span<const Sc> a, std::span<const Sc> b);

bool ScIsZero(const Sc& a);
bool ScEqual(const Sc& a, const Sc& b);
// Bits [offset, offset + count) of a, count at most 32.
uint32_t ScBits(const Sc& a, int offset, int count);
// Index of the highest set bit plus one; 0 for zero.
int ScBitLength(const Sc& a);

// True when a > n/2, that is when -a is the shorter of a and -a.
bool ScIsHigh(const Sc& a);

// The endomorphism of the curve: lambda * (x, y) = (beta * x, y) for every
// point, with lambda^3 = 1 (mod n) and beta^3 = 1 (mod p).
const Sc& ScLambda();
// Splits a into k1 + k2 * lambda (mod n) where k1 and k2, or their
// negations, are below 2^129 (Gallant-Lambert-Vanstone, with the standard
// short lattice basis of secp256k1). For public scalars.
void ScSplitLambda(Sc& k1, Sc& k2, const Sc& a);

// Width-w non-adjacent form: digits[i] is 0 or odd with |digits[i]| < 2^(w-1),
// and a = sum digits[i] * 2^i. Writes at most 257 digits and returns how many
// (0 for zero). 2 <= w <= 31.
int ScWnaf(int* digits, const Sc& a, int w);

}  // namespace mw::ec

#endif  // TARNVALE_LIBMW_CRYPTO_EC_SCALAR_H
