// Arithmetic in the field of the secp256k1 curve, integers modulo
// p = 2^256 - 2^32 - 977.
//
// An Fe holds four 64-bit limbs, least significant first, and is always fully
// reduced (0 <= value < p), so equality is limb equality. Every operation here
// works on public data only: most are branch-free anyway, but Inv, Sqrt and
// IsSquare are not designed for secrets and nothing secret is passed to them.
//
// Thread safety: values and free functions only; no shared state.

#ifndef TARNVALE_LIBMW_CRYPTO_EC_FIELD_H
#define TARNVALE_LIBMW_CRYPTO_EC_FIELD_H

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace mw::ec {

using u128 = unsigned __int128;

struct Fe {
    uint64_t n[4];
};

namespace detail {
using limb = unsigned long long;  // the type of the carry intrinsics
// 2^256 mod p.
inline constexpr uint64_t FE_C = 0x1000003D1ULL;
inline constexpr uint64_t FE_P[4] = {0xFFFFFFFEFFFFFC2FULL, 0xFFFFFFFFFFFFFFFFULL,
                                     0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL};

// r = t mod p for t = carry * 2^256 + t[0..3] < 2p: subtract p exactly when
// t + (2^256 - p) reaches 2^256.
inline void FeFinal(Fe& r, limb t0, limb t1, limb t2, limb t3, unsigned char carry) {
    limb s0, s1, s2, s3;
    unsigned char k = _addcarry_u64(0, t0, FE_C, &s0);
    k = _addcarry_u64(k, t1, 0, &s1);
    k = _addcarry_u64(k, t2, 0, &s2);
    k = _addcarry_u64(k, t3, 0, &s3);
    uint64_t mask = 0 - (uint64_t)(k | carry);
    r.n[0] = (s0 & mask) | (t0 & ~mask);
    r.n[1] = (s1 & mask) | (t1 & ~mask);
    r.n[2] = (s2 & mask) | (t2 & ~mask);
    r.n[3] = (s3 & mask) | (t3 & ~mask);
}

// r = w mod p for a 512-bit w (eight limbs).
inline void FeReduce512(Fe& r, const uint64_t w[8]) {
    u128 acc = (u128)w[4] * FE_C + w[0];
    limb t0 = (uint64_t)acc;
    acc = (acc >> 64) + (u128)w[5] * FE_C + w[1];
    limb t1 = (uint64_t)acc;
    acc = (acc >> 64) + (u128)w[6] * FE_C + w[2];
    limb t2 = (uint64_t)acc;
    acc = (acc >> 64) + (u128)w[7] * FE_C + w[3];
    limb t3 = (uint64_t)acc;
    // The top is below 2^34; fold it once more.
    acc = (u128)(uint64_t)(acc >> 64) * FE_C + t0;
    t0 = (uint64_t)acc;
    unsigned char k = _addcarry_u64(0, t1, (uint64_t)(acc >> 64), &t1);
    k = _addcarry_u64(k, t2, 0, &t2);
    k = _addcarry_u64(k, t3, 0, &t3);
    // After a carry out what is left is tiny, so this cannot carry again.
    // Then t < 2^256 < 2p.
    t0 += FE_C & (0 - (uint64_t)k);
    FeFinal(r, t0, t1, t2, t3, 0);
}

// Three-limb accumulator (c0, c1, c2) += x * y, for column-wise products.
#define TV_FE_MULACC(x, y)                                          \
    do {                                                            \
        u128 p_ = (u128)(x) * (y);                                  \
        unsigned char k_ = _addcarry_u64(0, c0, (uint64_t)p_, &c0); \
        k_ = _addcarry_u64(k_, c1, (uint64_t)(p_ >> 64), &c1);      \
        c2 += k_;                                                   \
    } while (0)
#define TV_FE_COLUMN(out) \
    do {                  \
        out = c0;         \
        c0 = c1;          \
        c1 = c2;          \
        c2 = 0;           \
    } while (0)
}  // namespace detail

inline Fe FeZero() { return Fe{{0, 0, 0, 0}}; }
inline Fe FeFromInt(uint64_t v) { return Fe{{v, 0, 0, 0}}; }

inline bool FeIsZero(const Fe& a) { return (a.n[0] | a.n[1] | a.n[2] | a.n[3]) == 0; }
inline bool FeEqual(const Fe& a, const Fe& b) {
    return ((a.n[0] ^ b.n[0]) | (a.n[1] ^ b.n[1]) | (a.n[2] ^ b.n[2]) | (a.n[3] ^ b.n[3])) == 0;
}
inline bool FeIsOdd(const Fe& a) { return a.n[0] & 1; }

// Big-endian 32 bytes. Returns false (and leaves r unspecified) when the
// number is not below p.
bool FeSetBytes(Fe& r, const uint8_t in[32]);
void FeGetBytes(uint8_t out[32], const Fe& a);

inline void FeAdd(Fe& r, const Fe& a, const Fe& b) {
    detail::limb t0, t1, t2, t3;
    unsigned char k = _addcarry_u64(0, a.n[0], b.n[0], &t0);
    k = _addcarry_u64(k, a.n[1], b.n[1], &t1);
    k = _addcarry_u64(k, a.n[2], b.n[2], &t2);
    k = _addcarry_u64(k, a.n[3], b.n[3], &t3);
    detail::FeFinal(r, t0, t1, t2, t3, k);
}

inline void FeSub(Fe& r, const Fe& a, const Fe& b) {
    detail::limb t0, t1, t2, t3;
    unsigned char k = _subborrow_u64(0, a.n[0], b.n[0], &t0);
    k = _subborrow_u64(k, a.n[1], b.n[1], &t1);
    k = _subborrow_u64(k, a.n[2], b.n[2], &t2);
    k = _subborrow_u64(k, a.n[3], b.n[3], &t3);
    // On a borrow add p, which modulo 2^256 is subtracting 2^256 - p; the true
    // result is non-negative, so this cannot borrow again.
    uint64_t sub = detail::FE_C & (0 - (uint64_t)k);
    detail::limb r0, r1, r2, r3;
    k = _subborrow_u64(0, t0, sub, &r0);
    k = _subborrow_u64(k, t1, 0, &r1);
    k = _subborrow_u64(k, t2, 0, &r2);
    (void)_subborrow_u64(k, t3, 0, &r3);
    r.n[0] = r0;
    r.n[1] = r1;
    r.n[2] = r2;
    r.n[3] = r3;
}

inline void FeNeg(Fe& r, const Fe& a) {
    Fe z = FeZero();
    FeSub(r, z, a);
}

inline void FeMul(Fe& r, const Fe& a, const Fe& b) {
    using detail::limb;
    limb c0 = 0, c1 = 0, c2 = 0;
    uint64_t w[8];
    const uint64_t *x = a.n, *y = b.n;
    TV_FE_MULACC(x[0], y[0]);
    TV_FE_COLUMN(w[0]);
    TV_FE_MULACC(x[0], y[1]);
    TV_FE_MULACC(x[1], y[0]);
    TV_FE_COLUMN(w[1]);
    TV_FE_MULACC(x[0], y[2]);
    TV_FE_MULACC(x[1], y[1]);
    TV_FE_MULACC(x[2], y[0]);
    TV_FE_COLUMN(w[2]);
    TV_FE_MULACC(x[0], y[3]);
    TV_FE_MULACC(x[1], y[2]);
    TV_FE_MULACC(x[2], y[1]);
    TV_FE_MULACC(x[3], y[0]);
    TV_FE_COLUMN(w[3]);
    TV_FE_MULACC(x[1], y[3]);
    TV_FE_MULACC(x[2], y[2]);
    TV_FE_MULACC(x[3], y[1]);
    TV_FE_COLUMN(w[4]);
    TV_FE_MULACC(x[2], y[3]);
    TV_FE_MULACC(x[3], y[2]);
    TV_FE_COLUMN(w[5]);
    TV_FE_MULACC(x[3], y[3]);
    TV_FE_COLUMN(w[6]);
    w[7] = c0;
    detail::FeReduce512(r, w);
}

inline void FeSqr(Fe& r, const Fe& a) {
    // Off-diagonal products enter twice.
    using detail::limb;
    limb c0 = 0, c1 = 0, c2 = 0;
    uint64_t w[8];
    const uint64_t* x = a.n;
    TV_FE_MULACC(x[0], x[0]);
    TV_FE_COLUMN(w[0]);
    TV_FE_MULACC(x[0], x[1]);
    TV_FE_MULACC(x[0], x[1]);
    TV_FE_COLUMN(w[1]);
    TV_FE_MULACC(x[0], x[2]);
    TV_FE_MULACC(x[0], x[2]);
    TV_FE_MULACC(x[1], x[1]);
    TV_FE_COLUMN(w[2]);
    TV_FE_MULACC(x[0], x[3]);
    TV_FE_MULACC(x[0], x[3]);
    TV_FE_MULACC(x[1], x[2]);
    TV_FE_MULACC(x[1], x[2]);
    TV_FE_COLUMN(w[3]);
    TV_FE_MULACC(x[1], x[3]);
    TV_FE_MULACC(x[1], x[3]);
    TV_FE_MULACC(x[2], x[2]);
    TV_FE_COLUMN(w[4]);
    TV_FE_MULACC(x[2], x[3]);
    TV_FE_MULACC(x[2], x[3]);
    TV_FE_COLUMN(w[5]);
    TV_FE_MULACC(x[3], x[3]);
    TV_FE_COLUMN(w[6]);
    w[7] = c0;
    detail::FeReduce512(r, w);
}

#undef TV_FE_MULACC
#undef TV_FE_COLUMN

inline void FeMulInt(Fe& r, const Fe& a, uint64_t k) {
    uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    u128 acc = (u128)a.n[0] * k;
    w[0] = (uint64_t)acc;
    acc = (acc >> 64) + (u128)a.n[1] * k;
    w[1] = (uint64_t)acc;
    acc = (acc >> 64) + (u128)a.n[2] * k;
    w[2] = (uint64_t)acc;
    acc = (acc >> 64) + (u128)a.n[3] * k;
    w[3] = (uint64_t)acc;
    w[4] = (uint64_t)(acc >> 64);
    detail::FeReduce512(r, w);
}

// beta, the cube root of unity of the curve endomorphism (see ScLambda).
inline Fe FeBeta() {
    return Fe{{0xC1396C28719501EEULL, 0x9CF0497512F58995ULL, 0x6E64479EAC3434E9ULL,
               0x7AE96A2B657C0710ULL}};
}

// a^(p-2): the inverse of a non-zero a, 0 for 0.
void FeInv(Fe& r, const Fe& a);
// Inverts n elements with one field inversion (Montgomery's trick). No input
// may be zero. out and in may be the same array.
void FeInvBatch(Fe* out, const Fe* in, size_t n);
// A square root of a when a is a square; false otherwise. The root returned is
// itself a square (p = 3 mod 4), which the quadratic-residue point encoding
// relies on.
bool FeSqrt(Fe& r, const Fe& a);
// Euler's criterion: true for a non-zero square, false for zero and for
// non-squares.
bool FeIsSquare(const Fe& a);

}  // namespace mw::ec

#endif  // TARNVALE_LIBMW_CRYPTO_EC_FIELD_H
