/*
 * Converts field elements to and from big-endian bytes and finds inverses and square roots by
 * raising to fixed powers. FeInv and FeSqrt both start from the powers BuildChain prepares and
 * differ just in their closing squarings and multiplications. FeInvBatch spreads one FeInv over a
 * whole array, and FeIsSquare rests on the check that ends FeSqrt.
 */
#include <libmw/src/crypto/ec/field.h>

#include <vector>

namespace mw::ec {

bool FeSetBytes(Fe& r, const uint8_t in[32]) {
    for (int i = 0; i < 4; ++i) {
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j) v = (v << 8) | in[(3 - i) * 8 + j];
        r.n[i] = v;
    }
    // The highest limb that differs decides; a value equal to p falls through and is rejected.
    for (int i = 3; i >= 0; --i) {
        if (r.n[i] != detail::FE_P[i]) return r.n[i] < detail::FE_P[i];
    }
    return false;
}

void FeGetBytes(uint8_t out[32], const Fe& a) {
    for (int i = 0; i < 4; ++i) {
        uint64_t v = a.n[i];
        for (int j = 7; j >= 0; --j) {
            out[(3 - i) * 8 + j] = (uint8_t)v;
            v >>= 8;
        }
    }
}

namespace {

void SqrN(Fe& r, const Fe& a, int n) {
    r = a;
    for (int i = 0; i < n; ++i) FeSqr(r, r);
}

// Powers a^(2^k - 1) for the addition chains of p - 2 and (p + 1) / 4, which
// share the prefix of 223 one bits.
struct Chain {
    Fe x2, x22, x223;
};

// Squaring a^(2^m - 1) n times and multiplying by a^(2^n - 1) gives a^(2^(m+n) - 1), so x6 and x3
// make x9.
Chain BuildChain(const Fe& a) {
    Chain c;
    Fe x3, x6, x9, x11, x44, x88, x176, x220, t;
    FeSqr(t, a);
    FeMul(c.x2, t, a);
    FeSqr(t, c.x2);
    FeMul(x3, t, a);
    SqrN(t, x3, 3);
    FeMul(x6, t, x3);
    SqrN(t, x6, 3);
    FeMul(x9, t, x3);
    SqrN(t, x9, 2);
    FeMul(x11, t, c.x2);
    SqrN(t, x11, 11);
    FeMul(c.x22, t, x11);
    SqrN(t, c.x22, 22);
    FeMul(x44, t, c.x22);
    SqrN(t, x44, 44);
    FeMul(x88, t, x44);
    SqrN(t, x88, 88);
    FeMul(x176, t, x88);
    SqrN(t, x176, 44);
    FeMul(x220, t, x44);
    SqrN(t, x220, 3);
    FeMul(c.x223, t, x3);
    return c;
}

}  // namespace

void FeInv(Fe& r, const Fe& a) {
    // p - 2 = [223 ones] 0 [22 ones] 00001 011 01
    Chain c = BuildChain(a);
    Fe t;
    SqrN(t, c.x223, 23);
    FeMul(t, t, c.x22);
    SqrN(t, t, 5);
    FeMul(t, t, a);
    SqrN(t, t, 3);
    FeMul(t, t, c.x2);
    SqrN(t, t, 2);
    FeMul(r, t, a);
}

void FeInvBatch(Fe* out, const Fe* in, size_t n) {
    if (n == 0) return;
    std::vector<Fe> prefix(n);
    prefix[0] = in[0];
    for (size_t i = 1; i < n; ++i) FeMul(prefix[i], prefix[i - 1], in[i]);
    Fe inv;
    FeInv(inv, prefix[n - 1]);
    for (size_t i = n - 1; i > 0; --i) {
        // Here inv is the inverse of in[0] * ... * in[i]. Saving in[i] first lets out be the same
        // array as in.
        Fe cur = in[i];
        FeMul(out[i], inv, prefix[i - 1]);
        FeMul(inv, inv, cur);
    }
    out[0] = inv;
}

bool FeSqrt(Fe& r, const Fe& a) {
    // (p + 1) / 4 = [223 ones] 0 [22 ones] 0000 11 00
    Chain c = BuildChain(a);
    Fe t;
    SqrN(t, c.x223, 23);
    FeMul(t, t, c.x22);
    SqrN(t, t, 6);
    FeMul(t, t, c.x2);
    SqrN(t, t, 2);
    Fe check;
    // The square of t is a or -a, and -a means that a has no root.
    FeSqr(check, t);
    r = t;
    return FeEqual(check, a);
}

bool FeIsSquare(const Fe& a) {
    Fe r;
    // Zero passes FeSqrt as its own root, so it is excluded first.
    return !FeIsZero(a) && FeSqrt(r, a);
}

}  // namespace mw::ec
