/*
 * Computes modulo n on four 64-bit limbs and recodes scalars into bit fields, signed digits and
 * half-length pairs. Sums and byte input go straight to FinalReduce, which subtracts n at most
 * once; products are built as eight limbs and first shrink through the folds of Reduce512. Both
 * reductions rest on 2^256 being congruent to NC, a 129-bit number, so high limbs are replaced by
 * multiples of NC and no division is needed. The arithmetic expects reduced operands and returns
 * reduced results; inversion, inner products and the lambda split are composed from it.
 */
#include <libmw/src/crypto/ec/scalar.h>

#include <cassert>

namespace mw::ec {

using u128 = unsigned __int128;

namespace {

constexpr uint64_t N[4] = {0xBFD25E8CD0364141ULL, 0xBAAEDCE6AF48A03BULL, 0xFFFFFFFFFFFFFFFEULL,
                           0xFFFFFFFFFFFFFFFFULL};
// 2^256 - n, three limbs.
constexpr uint64_t NC[3] = {0x402DA1732FC9BEBFULL, 0x4551231950B75FC4ULL, 1};

// r = t mod n for t = carry * 2^256 + t[0..3] below 2n: subtract n when
// t + (2^256 - n) reaches 2^256.
void FinalReduce(Sc& r, const uint64_t t[4], uint64_t carry) {
    uint64_t s[4];
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += (u128)t[i] + (i < 3 ? NC[i] : 0);
        s[i] = (uint64_t)acc;
        acc >>= 64;
    }
    // All ones when the input carry or the carry out of the addition is set. For t = n the sum is
    // exactly 2^256, so s = 0 is taken; for t = n - 1 it falls one short and t is kept.
    uint64_t mask = 0 - (carry | (uint64_t)acc);
    for (int i = 0; i < 4; ++i) r.d[i] = (s[i] & mask) | (t[i] & ~mask);
}

// out[0..olen) = lo[0..4) + hi[0..hlen) * NC; olen = hlen + 4 suffices.
void FoldOnce(uint64_t* out, int olen, const uint64_t* lo, const uint64_t* hi, int hlen) {
    for (int i = 0; i < olen; ++i) out[i] = i < 4 ? lo[i] : 0;
    for (int i = 0; i < hlen; ++i) {
        u128 acc = 0;
        for (int j = 0; j < 3; ++j) {
            acc += (u128)hi[i] * NC[j] + out[i + j];
            out[i + j] = (uint64_t)acc;
            acc >>= 64;
        }
        // The carry is pushed through to the last limb even once it is zero, so the number of
        // steps depends on the lengths alone.
        for (int k = i + 3; k < olen; ++k) {
            acc += out[k];
            out[k] = (uint64_t)acc;
            acc >>= 64;
        }
    }
}

void Reduce512(Sc& r, const uint64_t w[8]) {
    // 2^256 = NC (mod n). Three folds with fixed sizes bring 512 bits below
    // 2^257 whatever the value.
    uint64_t a[8];
    FoldOnce(a, 8, w, w + 4, 4);  // below 2^386: a[6], a[7] hold the top
    uint64_t b[8];
    FoldOnce(b, 8, a, a + 4, 3);  // below 2^260
    uint64_t c[8];
    FoldOnce(c, 8, b, b + 4, 1);  // below 2^257
    // b[4] is at most 15, so the last fold adds no more than 15 * NC to a value below 2^256. That
    // leaves c[4] at 0 or 1 and c below 2n, as FinalReduce requires.
    FinalReduce(r, c, c[4]);
}

}  // namespace

bool ScSetBytes(Sc& r, const uint8_t in[32]) {
    uint64_t t[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t v = 0;
        // Limb 0 takes the last eight bytes, in[24] to in[31], because the input is big-endian and
        // the limbs are not.
        for (int j = 0; j < 8; ++j) v = (v << 8) | in[(3 - i) * 8 + j];
        t[i] = v;
    }
    // One subtraction is enough for any 32 bytes, since 2^256 is below 2n. The bytes of n itself
    // come out as 0 and return true.
    FinalReduce(r, t, 0);
    // The input overflowed exactly when the reduction changed it.
    uint64_t diff = 0;
    for (int i = 0; i < 4; ++i) diff |= r.d[i] ^ t[i];
    return diff != 0;
}

void ScGetBytes(uint8_t out[32], const Sc& a) {
    for (int i = 0; i < 4; ++i) {
        uint64_t v = a.d[i];
        for (int j = 7; j >= 0; --j) {
            out[(3 - i) * 8 + j] = (uint8_t)v;
            v >>= 8;
        }
    }
}

void ScAdd(Sc& r, const Sc& a, const Sc& b) {
    uint64_t t[4];
    u128 acc = 0;
    for (int i = 0; i < 4; ++i) {
        acc += (u128)a.d[i] + b.d[i];
        t[i] = (uint64_t)acc;
        acc >>= 64;
    }
    // Two reduced operands sum to less than 2n, and the carry is bit 256 of that sum. Collecting
    // it in t first lets r be the same object as a or b.
    FinalReduce(r, t, (uint64_t)acc);
}

void ScNeg(Sc& r, const Sc& a) {
    uint64_t nz = a.d[0] | a.d[1] | a.d[2] | a.d[3];
    // For a = 0 the difference would be n, which is not a reduced value; the zero mask turns it
    // into 0 without a branch.
    uint64_t mask = 0 - (uint64_t)(nz != 0);
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        u128 d = (u128)N[i] - a.d[i] - borrow;
        r.d[i] = (uint64_t)d & mask;
        borrow = (uint64_t)(d >> 64) & 1;
    }
}

void ScMul(Sc& r, const Sc& a, const Sc& b) {
    uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            // Cannot overflow: the largest sum is (2^64 - 1)^2 + 2 * (2^64 - 1) = 2^128 - 1.
            u128 acc = (u128)a.d[i] * b.d[j] + w[i + j] + carry;
            w[i + j] = (uint64_t)acc;
            carry = (uint64_t)(acc >> 64);
        }
        // Assigned, not added: no earlier row has reached this limb.
        w[i + 4] = carry;
    }
    Reduce512(r, w);
}

void ScInv(Sc& r, const Sc& a) {
    // Fixed 4-bit windows over the public exponent n - 2: the sequence of
    // operations does not depend on a.
    static constexpr uint64_t E[4] = {N[0] - 2, N[1], N[2], N[3]};
    Sc table[16];
    table[0] = ScFromInt(1);
    // table[k] = a^k. For a = 0 every entry but the first is 0, and since the exponent has
    // non-zero windows the result is 0.
    for (int i = 1; i < 16; ++i) ScMul(table[i], table[i - 1], a);
    Sc acc = ScFromInt(1);
    for (int win = 63; win >= 0; --win) {
        for (int k = 0; k < 4; ++k) ScMul(acc, acc, acc);
        // Windows run from the top: win = 63 reads the highest four bits of E[3]. The index comes
        // from the exponent, so the table access reveals nothing about a.
        unsigned idx = (unsigned)(E[win / 16] >> ((win % 16) * 4)) & 15;
        ScMul(acc, acc, table[idx]);
    }
    r = acc;
}

Sc ScInnerProduct(std::span<const Sc> a, std::span<const Sc> b) {
    assert(a.size() == b.size());
    Sc acc = ScZero(), t;
    for (size_t i = 0; i < a.size(); ++i) {
        ScMul(t, a[i], b[i]);
        ScAdd(acc, acc, t);
    }
    return acc;
}

bool ScIsZero(const Sc& a) { return (a.d[0] | a.d[1] | a.d[2] | a.d[3]) == 0; }

bool ScEqual(const Sc& a, const Sc& b) {
    return ((a.d[0] ^ b.d[0]) | (a.d[1] ^ b.d[1]) | (a.d[2] ^ b.d[2]) | (a.d[3] ^ b.d[3])) == 0;
}

uint32_t ScBits(const Sc& a, int offset, int count) {
    if (offset >= 256 || count <= 0) return 0;
    int limb = offset / 64, shift = offset % 64;
    uint64_t v = a.d[limb] >> shift;
    // The field straddles two limbs: offset 60 with count 8 takes four bits from limb 0 and four
    // from limb 1. With shift 0 the test fails for counts up to 32, which also avoids an undefined
    // shift by 64. Bits beyond 255 read as zero.
    if (shift + count > 64 && limb + 1 < 4) v |= a.d[limb + 1] << (64 - shift);
    return (uint32_t)(v & ((1ULL << count) - 1));
}

int ScBitLength(const Sc& a) {
    for (int i = 3; i >= 0; --i) {
        // The test for zero must come first, as __builtin_clzll is undefined for 0. A lone bit 64
        // gives 64 + 64 - 63 = 65.
        if (a.d[i] != 0) return i * 64 + 64 - __builtin_clzll(a.d[i]);
    }
    return 0;
}

bool ScIsHigh(const Sc& a) {
    // n/2 = 7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0
    static constexpr uint64_t HALF[4] = {0xDFE92F46681B20A0ULL, 0x5D576E7357A4501DULL,
                                         0xFFFFFFFFFFFFFFFFULL, 0x7FFFFFFFFFFFFFFFULL};
    for (int i = 3; i >= 0; --i) {
        // The highest differing limb decides. As n is odd, exactly one of a and -a is high for a
        // non-zero a.
        if (a.d[i] != HALF[i]) return a.d[i] > HALF[i];
    }
    return false;
}

const Sc& ScLambda() {
    static const Sc lambda{{0xDF02967C1B23BD72ULL, 0x122E22EA20816678ULL, 0xA5261C028812645AULL,
                            0x5363AD4CC05C30E0ULL}};
    return lambda;
}

namespace {

// round(a * g / 2^384) for a 256-bit g.
Sc MulShift384(const Sc& a, const uint64_t g[4]) {
    uint64_t w[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            u128 acc = (u128)a.d[i] * g[j] + w[i + j] + carry;
            w[i + j] = (uint64_t)acc;
            carry = (uint64_t)(acc >> 64);
        }
        w[i + 4] = carry;
    }
    // Limbs 6 and 7 are the product shifted down by 384 bits; bit 383, the top of w[5], rounds to
    // nearest.
    u128 r = ((u128)w[7] << 64 | w[6]) + (w[5] >> 63);
    return Sc{{(uint64_t)r, (uint64_t)(r >> 64), 0, 0}};
}

}  // namespace

void ScSplitLambda(Sc& k1, Sc& k2, const Sc& a) {
    // g1 = round(2^384 * b2 / n), g2 = round(2^384 * -b1 / n) for the basis
    // (a1, b1), (a2, b2) with b2 = a1; then k2 = c1 * -b1 + c2 * -b2 and
    // k1 = a - k2 * lambda.
    static constexpr uint64_t G1[4] = {0xE893209A45DBB031ULL, 0x3DAA8A1471E8CA7FULL,
                                       0xE86C90E49284EB15ULL, 0x3086D221A7D46BCDULL};
    static constexpr uint64_t G2[4] = {0x1571B4AE8AC47F71ULL, 0x221208AC9DF506C6ULL,
                                       0x6F547FA90ABFE4C4ULL, 0xE4437ED6010E8828ULL};
    static const Sc MINUS_B1{{0x6F547FA90ABFE4C3ULL, 0xE4437ED6010E8828ULL, 0, 0}};
    static const Sc MINUS_B2{{0xD765CDA83DB1562CULL, 0x8A280AC50774346DULL, 0xFFFFFFFFFFFFFFFEULL,
                              0xFFFFFFFFFFFFFFFFULL}};
    Sc c1 = MulShift384(a, G1), c2 = MulShift384(a, G2);
    Sc t;
    ScMul(c1, c1, MINUS_B1);
    ScMul(c2, c2, MINUS_B2);
    ScAdd(k2, c1, c2);
    // k1 is derived from the finished k2, so a = k1 + k2 * lambda holds whatever c1 and c2 were;
    // their rounding only decides how short the halves are. a is read again after k2 is written,
    // so k2 must not be the same object as a.
    ScMul(t, k2, ScLambda());
    ScNeg(t, t);
    ScAdd(k1, a, t);
}

// Takes the low w bits of each odd remainder as a signed digit, subtracts it and halves. For a = 7
// and w = 3 the low bits 7 become -1, leaving 8, so the digits are -1, 0, 0, 1 and the result is
// 4. Subtracting clears the low w bits, hence at least w - 1 zeros follow a non-zero digit before
// the next one.
int ScWnaf(int* digits, const Sc& a, int w) {
    // Works on a copy with one spare limb: subtracting a negative digit
    // carries upwards.
    uint64_t v[5] = {a.d[0], a.d[1], a.d[2], a.d[3], 0};
    int len = 0;
    int pos = 0;
    auto is_zero = [&]() { return (v[0] | v[1] | v[2] | v[3] | v[4]) == 0; };
    while (!is_zero()) {
        if ((v[0] & 1) == 0) {
            // Shift right by one.
            for (int i = 0; i < 4; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
            v[4] >>= 1;
            digits[pos++] = 0;
            continue;
        }
        int digit = (int)(v[0] & ((1ULL << w) - 1));
        if (digit >= (1 << (w - 1))) digit -= (1 << w);
        // v -= digit
        if (digit > 0) {
            u128 d = (u128)v[0] - (uint64_t)digit;
            v[0] = (uint64_t)d;
            uint64_t borrow = (uint64_t)(d >> 64) & 1;
            for (int i = 1; i < 5 && borrow; ++i) {
                borrow = v[i] == 0;
                --v[i];
            }
        } else {
            u128 s = (u128)v[0] + (uint64_t)(-digit);
            v[0] = (uint64_t)s;
            uint64_t carry = (uint64_t)(s >> 64);
            // With v[0] all ones and digit -1 the sum wraps to 0 and carries into v[1]; a limb
            // passes the carry on only if it wrapped to 0 itself.
            for (int i = 1; i < 5 && carry; ++i) {
                ++v[i];
                carry = v[i] == 0;
            }
        }
        digits[pos++] = digit;
        len = pos;
        for (int i = 0; i < 4; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
        v[4] >>= 1;
    }
    return len;
}

}  // namespace mw::ec
