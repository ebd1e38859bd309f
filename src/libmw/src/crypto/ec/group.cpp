/*
 * Implements the arithmetic and byte encodings of secp256k1 points. Sums and doublings stay in
 * Jacobian form, which needs no field inversion; the inversion is paid in GeFromGej, or once for a
 * whole array in GeFromGejBatch. GejAdd and GejAddGe bring both points to a common scale and leave
 * the rest to GejAddScaled. Parsing and HashToCurve recover y from x through a square root, except
 * for the uncompressed form, which carries y and is checked against the curve equation.
 */
#include <crypto/sha256.h>
#include <libmw/src/crypto/ec/group.h>

#include <cassert>
#include <cstring>
#include <vector>

namespace mw::ec {

namespace {

// Expects 64 hex digits, most significant first, for a number below p. Setting bit 0x20 turns
// upper-case letters into lower case, so both are read.
Fe FeFromHex(const char* hex) {
    uint8_t b[32];
    for (int i = 0; i < 32; ++i) {
        auto nib = [](char c) -> uint8_t { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
        b[i] = (uint8_t)(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
    }
    Fe r;
    bool ok = FeSetBytes(r, b);
    assert(ok);
    return r;
}

Fe CurveRhs(const Fe& x) {
    Fe x3;
    FeSqr(x3, x);
    FeMul(x3, x3, x);
    Fe seven = FeFromInt(7);
    FeAdd(x3, x3, seven);
    return x3;
}

}  // namespace

const Ge& GeneratorG() {
    // The local static is built on the first call, and later calls return a reference to the same
    // object.
    static const Ge g{FeFromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"),
                      FeFromHex("483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"),
                      false};
    return g;
}

const Ge& GeneratorH() {
    static const Ge h{FeFromHex("50929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0"),
                      FeFromHex("31d3c6863973926e049e637cb1b5f40a36dac28af1766968c30c2313f3a38904"),
                      false};
    return h;
}

bool GeIsOnCurve(const Ge& a) {
    // Infinity has no affine coordinates to test and counts as not on the curve here.
    if (a.infinity) return false;
    Fe y2;
    FeSqr(y2, a.y);
    return FeEqual(y2, CurveRhs(a.x));
}

bool GeEqual(const Ge& a, const Ge& b) {
    // The coordinates of an infinite point are ignored: two infinities are equal whatever x and y
    // hold.
    if (a.infinity || b.infinity) return a.infinity == b.infinity;
    return FeEqual(a.x, b.x) && FeEqual(a.y, b.y);
}

void GeNeg(Ge& r, const Ge& a) {
    r = a;
    FeNeg(r.y, a.y);
}

bool GeSetXParity(Ge& r, const Fe& x, bool odd) {
    Fe y;
    if (!FeSqrt(y, CurveRhs(x))) return false;
    // As p is odd and y is not zero, y and p - y have opposite parity, so one negation is enough
    // to get the parity asked for.
    if (FeIsOdd(y) != odd) FeNeg(y, y);
    r = Ge{x, y, false};
    return true;
}

bool GeSetXQuad(Ge& r, const Fe& x, bool square) {
    Fe y;
    // The root FeSqrt returns is itself a residue, and -y is not one.
    if (!FeSqrt(y, CurveRhs(x))) return false;
    if (!square) FeNeg(y, y);
    r = Ge{x, y, false};
    return true;
}

Gej GejFromGe(const Ge& a) {
    if (a.infinity) return GejInfinity();
    return Gej{a.x, a.y, FeFromInt(1), false};
}

Ge GeFromGej(const Gej& a) {
    if (a.infinity) return GeInfinity();
    Fe zi, zi2, zi3;
    FeInv(zi, a.z);
    FeSqr(zi2, zi);
    FeMul(zi3, zi2, zi);
    Ge r;
    FeMul(r.x, a.x, zi2);
    FeMul(r.y, a.y, zi3);
    r.infinity = false;
    return r;
}

// Infinite points are left out of the inversion, because a single zero z would make the common
// product, and with it every inverse, zero. The second pass must skip the same points in the same
// order, since k indexes the compacted list: for P, infinity, Q the list holds two values and Q
// uses zs[1].
void GeFromGejBatch(Ge* out, const Gej* in, size_t n) {
    std::vector<Fe> zs;
    zs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!in[i].infinity) zs.push_back(in[i].z);
    }
    FeInvBatch(zs.data(), zs.data(), zs.size());
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (in[i].infinity) {
            out[i] = GeInfinity();
            continue;
        }
        Fe zi2, zi3;
        FeSqr(zi2, zs[k]);
        FeMul(zi3, zi2, zs[k]);
        ++k;
        FeMul(out[i].x, in[i].x, zi2);
        FeMul(out[i].y, in[i].y, zi3);
        out[i].infinity = false;
    }
}

void GejNeg(Gej& r, const Gej& a) {
    r = a;
    FeNeg(r.y, a.y);
}

void GejDouble(Gej& r, const Gej& a) {
    // The steps below end by marking the result finite, so infinity has to leave here.
    if (a.infinity) {
        r = a;
        return;
    }
    // dbl-2009-l (a = 0). The group has odd order, so y is never zero.
    Fe A, B, C, D, E, F, t;
    FeSqr(A, a.x);
    FeSqr(B, a.y);
    FeSqr(C, B);
    // (X + Y^2)^2 - X^2 - Y^4 is 2XY^2, so D becomes 4XY^2 at the cost of a squaring instead of a
    // multiplication.
    FeAdd(t, a.x, B);
    FeSqr(t, t);
    FeSub(t, t, A);
    FeSub(t, t, C);
    FeAdd(D, t, t);
    FeAdd(E, A, A);
    FeAdd(E, E, A);
    FeSqr(F, E);
    Fe z3;
    FeMul(z3, a.y, a.z);
    // From here on just temporaries are read, which lets r and a be the same object, as in the
    // doubling loops of the multi-scalar code.
    FeAdd(r.z, z3, z3);
    Fe x3;
    FeSub(x3, F, D);
    FeSub(x3, x3, D);
    Fe y3;
    FeSub(t, D, x3);
    FeMul(y3, E, t);
    Fe c8;
    // Three doublings give 8 * Y^4.
    FeAdd(c8, C, C);
    FeAdd(c8, c8, c8);
    FeAdd(c8, c8, c8);
    FeSub(r.y, y3, c8);
    r.x = x3;
    r.infinity = false;
}

namespace {

// Ends an addition whose two points are brought to one scale: (u1, s1) and
// (u2, s2) are their x and y there, z the product of their z coordinates.
// `a` is the first point, doubled when the second is the same point.
void GejAddScaled(Gej& r, const Gej& a, const Fe& u1, const Fe& s1, const Fe& u2, const Fe& s2,
                  const Fe& z) {
    Fe h, rr, t;
    FeSub(h, u2, u1);
    FeSub(rr, s2, s1);
    // Equal x leaves two cases: the same point, which needs the doubling formula, or a point and
    // its negative, whose sum is infinity. The general formula would give z = 0 for both.
    if (FeIsZero(h)) {
        if (FeIsZero(rr)) {
            GejDouble(r, a);
        } else {
            r = GejInfinity();
        }
        return;
    }
    Fe hh, hhh, v;
    FeSqr(hh, h);
    FeMul(hhh, h, hh);
    FeMul(v, u1, hh);
    Fe x3;
    FeSqr(x3, rr);
    FeSub(x3, x3, hhh);
    FeSub(x3, x3, v);
    FeSub(x3, x3, v);
    Fe y3;
    FeSub(t, v, x3);
    FeMul(y3, rr, t);
    FeMul(t, s1, hhh);
    FeSub(y3, y3, t);
    // GejAddGe passes a's own fields as u1, s1 and z, and r may be a. The outputs are therefore
    // stored only after the last use of u1 and s1; moving a store up would corrupt the inputs.
    FeMul(r.z, z, h);
    r.x = x3;
    r.y = y3;
    r.infinity = false;
}

}  // namespace

void GejAdd(Gej& r, const Gej& a, const Gej& b) {
    if (a.infinity) {
        r = b;
        return;
    }
    if (b.infinity) {
        r = a;
        return;
    }
    // With Z1 and Z2 the two z values, u1 = X1 * Z2^2 and s1 = Y1 * Z2^3, and likewise for the
    // second point with Z1. Both then have the denominator Z1 * Z2 and can be compared and
    // subtracted directly.
    Fe z1z1, z2z2, u1, u2, s1, s2, t, z;
    FeSqr(z1z1, a.z);
    FeSqr(z2z2, b.z);
    FeMul(u1, a.x, z2z2);
    FeMul(u2, b.x, z1z1);
    FeMul(t, b.z, z2z2);
    FeMul(s1, a.y, t);
    FeMul(t, a.z, z1z1);
    FeMul(s2, b.y, t);
    FeMul(z, a.z, b.z);
    GejAddScaled(r, a, u1, s1, u2, s2, z);
}

void GejAddGe(Gej& r, const Gej& a, const Ge& b) {
    if (b.infinity) {
        r = a;
        return;
    }
    if (a.infinity) {
        r = GejFromGe(b);
        return;
    }
    // b has z = 1, so a's own x, y and z are already on the common scale.
    Fe z1z1, u2, s2, t;
    FeSqr(z1z1, a.z);
    FeMul(u2, b.x, z1z1);
    FeMul(t, a.z, z1z1);
    FeMul(s2, b.y, t);
    GejAddScaled(r, a, a.x, a.y, u2, s2, a.z);
}

bool GejEqualGe(const Gej& a, const Ge& b) {
    if (a.infinity || b.infinity) return a.infinity == b.infinity;
    Fe z2, z3, t;
    // Scales b up by Z^2 and Z^3 instead of dividing a down, which avoids an inversion. The y part
    // is computed only when x matches.
    FeSqr(z2, a.z);
    FeMul(t, b.x, z2);
    if (!FeEqual(t, a.x)) return false;
    FeMul(z3, z2, a.z);
    FeMul(t, b.y, z3);
    return FeEqual(t, a.y);
}

bool GejHasQuadY(const Gej& a) {
    Fe yz;
    // Y/Z^3 equals Y*Z / Z^4, and dividing by the square Z^4 does not change whether a value is a
    // square.
    FeMul(yz, a.y, a.z);
    return FeIsSquare(yz);
}

bool GeParseCompressed(Ge& r, std::span<const uint8_t> in) {
    if (in.size() != 33 || (in[0] != 0x02 && in[0] != 0x03)) return false;
    Fe x;
    // An x of p or more is refused rather than reduced, so a point has no second encoding. On
    // failure r is left untouched.
    if (!FeSetBytes(x, in.data() + 1)) return false;
    return GeSetXParity(r, x, in[0] == 0x03);
}

bool GeParseUncompressed(Ge& r, std::span<const uint8_t> in) {
    if (in.size() != 65 || in[0] != 0x04) return false;
    Ge p;
    if (!FeSetBytes(p.x, in.data() + 1) || !FeSetBytes(p.y, in.data() + 33)) return false;
    p.infinity = false;
    // Here y comes from the input instead of a square root, so the curve equation must be checked
    // explicitly. Working in p keeps r unchanged on failure.
    if (!GeIsOnCurve(p)) return false;
    r = p;
    return true;
}

void GeSerializeCompressed(uint8_t out[33], const Ge& a) {
    assert(!a.infinity);
    out[0] = FeIsOdd(a.y) ? 0x03 : 0x02;
    FeGetBytes(out + 1, a.x);
}

void GeSerializeUncompressed(uint8_t out[65], const Ge& a) {
    assert(!a.infinity);
    out[0] = 0x04;
    FeGetBytes(out + 1, a.x);
    FeGetBytes(out + 33, a.y);
}

bool GeParseCommitment(Ge& r, std::span<const uint8_t> in) {
    if (in.size() != 33 || (in[0] != 0x08 && in[0] != 0x09)) return false;
    Fe x;
    if (!FeSetBytes(x, in.data() + 1)) return false;
    return GeSetXQuad(r, x, in[0] == 0x08);
}

void GeSerializeCommitment(uint8_t out[33], const Ge& a) {
    assert(!a.infinity);
    // Finding the tag costs a full square-root exponentiation, unlike the parity bit of a
    // compressed key.
    out[0] = FeIsSquare(a.y) ? 0x08 : 0x09;
    FeGetBytes(out + 1, a.x);
}

Ge HashToCurve(std::span<const uint8_t> data) {
    for (uint32_t i = 0;; ++i) {
        // The counter goes in low byte first, so i = 258 is hashed as 02 01 00 00. Changing this
        // order would change the resulting points.
        uint8_t ctr[4] = {(uint8_t)i, (uint8_t)(i >> 8), (uint8_t)(i >> 16), (uint8_t)(i >> 24)};
        uint8_t digest[32];
        Sha256Hasher h;
        h.Update(data.data(), data.size()).Update(ctr, 4).Finish(digest);
        Fe x;
        Ge r;
        // A digest that is not below p, or an x without a point, moves on to the next counter
        // value.
        if (FeSetBytes(x, digest) && GeSetXQuad(r, x, true)) return r;
    }
}

}  // namespace mw::ec
