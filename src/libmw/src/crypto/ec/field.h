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

#include <cstddef>
#include <cstdint>

namespace mw::ec {

using u128 = unsigned __int128;

struct Fe {
    uint64_t n[4];
};

namespace detail {
// 2^256 mod p.
inline constexpr uint64_t FE_C = 0x1000003D1ULL;
inline constexpr uint64_t FE_P[4] = {0xFFFFFFFEFFFFFC2FULL, 0xFFFFFFFFFFFFFFFFULL,
                                     0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL};

// r = w mod p for a 512-bit w (eight limbs).
inline void FeReduce512(Fe& r, const uint64_t w[8])
{
    uint64_t t[4];
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += (u128)w[4 + i] * FE_C + w[i];
        t[i] = (uint64_t)acc;
        acc >>= 64;
    }
    // The top is below 2^34; fold it once more.
    acc = (u128)(uint64_t)acc * FE_C + t[0];
    t[0] = (uint64_t)acc;
    acc >>= 64;
    for (int i = 1; i < 4; ++i) {
        acc += t[i];
        t[i] = (uint64_t)acc;
        acc >>= 64;
    }
    // After an overflow what is left is tiny, so adding 2^256 mod p cannot
    // overflow again.
    uint64_t carry = (uint64_t)acc;
    acc = (u128)t[0] + carry * FE_C;
    t[0] = (uint64_t)acc;
    acc >>= 64;
    for (int i = 1; i < 4; ++i) {
        acc += t[i];
        t[i] = (uint64_t)acc;
        acc >>= 64;
    }
    // Now t < 2^256 < 2p: subtract p once if t >= p (t + C overflows).
    uint64_t s[4];
    acc = (u128)t[0] + FE_C;
    s[0] = (uint64_t)acc;
    acc >>= 64;
    for (int i = 1; i < 4; ++i) {
        acc += t[i];
        s[i] = (uint64_t)acc;
        acc >>= 64;
    }
    uint64_t mask = 0 - (uint64_t)acc;
    for (int i = 0; i < 4; ++i) r.n[i] = (s[i] & mask) | (t[i] & ~mask);
}
} // namespace detail

inline Fe FeZero() { return Fe{{0, 0, 0, 0}}; }
inline Fe FeFromInt(uint64_t v) { return Fe{{v, 0, 0, 0}}; }

inline bool FeIsZero(const Fe& a) { return (a.n[0] | a.n[1] | a.n[2] | a.n[3]) == 0; }
inline bool FeEqual(const Fe& a, const Fe& b)
{
    return ((a.n[0] ^ b.n[0]) | (a.n[1] ^ b.n[1]) | (a.n[2] ^ b.n[2]) | (a.n[3] ^ b.n[3])) == 0;
}
inline bool FeIsOdd(const Fe& a) { return a.n[0] & 1; }

// Big-endian 32 bytes. Returns false (and leaves r unspecified) when the
// number is not below p.
bool FeSetBytes(Fe& r, const uint8_t in[32]);
void FeGetBytes(uint8_t out[32], const Fe& a);

inline void FeAdd(Fe& r, const Fe& a, const Fe& b)
{
    uint64_t t[4];
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += (u128)a.n[i] + b.n[i];
        t[i] = (uint64_t)acc;
        acc >>= 64;
    }
    uint64_t carry = (uint64_t)acc;
    uint64_t s[4];
    acc = (u128)t[0] + detail::FE_C;
    s[0] = (uint64_t)acc;
    acc >>= 64;
    for (int i = 1; i < 4; ++i) {
        acc += t[i];
        s[i] = (uint64_t)acc;
        acc >>= 64;
    }
    // a + b >= p exactly when the sum or the sum plus (2^256 - p) carries out.
    uint64_t mask = 0 - (carry | (uint64_t)acc);
    for (int i = 0; i < 4; ++i) r.n[i] = (s[i] & mask) | (t[i] & ~mask);
}

inline void FeSub(Fe& r, const Fe& a, const Fe& b)
{
    uint64_t t[4];
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 d = (u128)a.n[i] - b.n[i] - borrow;
        t[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
    // On a borrow add p, which modulo 2^256 is subtracting 2^256 - p.
    uint64_t sub = detail::FE_C & (0 - borrow);
    borrow = 0;
    u128 d = (u128)t[0] - sub;
    r.n[0] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
    for (int i = 1; i < 4; ++i) {
        d = (u128)t[i] - borrow;
        r.n[i] = (uint64_t)d;
        borrow = (uint64_t)(d >> 64) & 1;
    }
}

inline void FeNeg(Fe& r, const Fe& a)
{
    Fe z = FeZero();
    FeSub(r, z, a);
}

inline void FeMul(Fe& r, const Fe& a, const Fe& b)
{
    uint64_t w[8];
    u128 acc;
    uint64_t carry;
    // Row 0 initialises, the later rows accumulate.
    carry = 0;
    for (int j = 0; j < 4; ++j) {
        acc = (u128)a.n[0] * b.n[j] + carry;
        w[j] = (uint64_t)acc;
        carry = (uint64_t)(acc >> 64);
    }
    w[4] = carry;
    for (int i = 1; i < 4; ++i) {
        carry = 0;
        for (int j = 0; j < 4; ++j) {
            acc = (u128)a.n[i] * b.n[j] + w[i + j] + carry;
            w[i + j] = (uint64_t)acc;
            carry = (uint64_t)(acc >> 64);
        }
        w[i + 4] = carry;
    }
    detail::FeReduce512(r, w);
}

inline void FeSqr(Fe& r, const Fe& a)
{
    // Off-diagonal products once, doubled, then the squares.
    uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    u128 acc;
    uint64_t carry;
    for (int i = 0; i < 3; ++i) {
        carry = 0;
        for (int j = i + 1; j < 4; ++j) {
            acc = (u128)a.n[i] * a.n[j] + w[i + j] + carry;
            w[i + j] = (uint64_t)acc;
            carry = (uint64_t)(acc >> 64);
        }
        w[i + 4] = carry;
    }
    uint64_t top = 0;
    for (int k = 0; k < 8; ++k) {
        uint64_t v = w[k];
        w[k] = (v << 1) | top;
        top = v >> 63;
    }
    carry = 0;
    for (int i = 0; i < 4; ++i) {
        acc = (u128)a.n[i] * a.n[i] + w[2 * i] + carry;
        w[2 * i] = (uint64_t)acc;
        acc = (acc >> 64) + w[2 * i + 1];
        w[2 * i + 1] = (uint64_t)acc;
        carry = (uint64_t)(acc >> 64);
    }
    detail::FeReduce512(r, w);
}

inline void FeMulInt(Fe& r, const Fe& a, uint64_t k)
{
    uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += (u128)a.n[i] * k;
        w[i] = (uint64_t)acc;
        acc >>= 64;
    }
    w[4] = (uint64_t)acc;
    detail::FeReduce512(r, w);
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

} // namespace mw::ec

#endif // TARNVALE_LIBMW_CRYPTO_EC_FIELD_H
