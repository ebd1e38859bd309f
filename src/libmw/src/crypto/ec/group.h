// Points of secp256k1 (y^2 = x^3 + 7 over the field of field.h) in affine
// (Ge) and Jacobian (Gej: x = X/Z^2, y = Y/Z^3) coordinates, with the point
// encodings the extension block uses.
//
// Variable time: every function here branches on its inputs. Use it for
// verification and for public points only; anything that involves a secret
// scalar goes through libsecp256k1's constant-time API instead.
//
// Encodings:
//  - compressed key: 0x02 / 0x03 (even / odd y) followed by x, 33 bytes;
//  - uncompressed key: 0x04, x, y, 65 bytes;
//  - commitment: 0x08 when y is a quadratic residue modulo p, 0x09 when it is
//    not, followed by x, 33 bytes. Of y and -y exactly one is a residue, so
//    the tag fixes the point.
//
// Thread safety: values and free functions; the generator tables are built
// once, on first use, under a static-initialisation guard.

#ifndef TARNVALE_LIBMW_CRYPTO_EC_GROUP_H
#define TARNVALE_LIBMW_CRYPTO_EC_GROUP_H

#include <libmw/src/crypto/ec/field.h>
#include <libmw/src/crypto/ec/scalar.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace mw::ec {

struct Ge {
    Fe x, y;
    bool infinity;
};

struct Gej {
    Fe x, y, z;
    bool infinity;
};

// The standard base point G.
const Ge& GeneratorG();
// The value generator H of Pedersen commitments: x is SHA-256 of the 65-byte
// uncompressed encoding of G, y the even root
// (x = 50929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0).
const Ge& GeneratorH();

inline Ge GeInfinity() { return Ge{FeZero(), FeZero(), true}; }
inline Gej GejInfinity() { return Gej{FeZero(), FeFromInt(1), FeZero(), true}; }

bool GeIsOnCurve(const Ge& a);
bool GeEqual(const Ge& a, const Ge& b);
void GeNeg(Ge& r, const Ge& a);

// The point with this x whose y is odd (odd = true) or even; false when x is
// not on the curve.
bool GeSetXParity(Ge& r, const Fe& x, bool odd);
// The point with this x whose y is (square = true) or is not a quadratic
// residue; false when x is not on the curve.
bool GeSetXQuad(Ge& r, const Fe& x, bool square);

Gej GejFromGe(const Ge& a);
Ge GeFromGej(const Gej& a);
// Converts n points with one field inversion. out and in must not overlap.
void GeFromGejBatch(Ge* out, const Gej* in, size_t n);

void GejNeg(Gej& r, const Gej& a);
void GejDouble(Gej& r, const Gej& a);
void GejAdd(Gej& r, const Gej& a, const Gej& b);
// Adds an affine point (cheaper than GejAdd).
void GejAddGe(Gej& r, const Gej& a, const Ge& b);
// True when a and the affine point b are the same point.
bool GejEqualGe(const Gej& a, const Ge& b);
// Whether the affine y of a non-infinite a is a quadratic residue, without
// an inversion: y = Y/Z^3 is a residue exactly when Y*Z is.
bool GejHasQuadY(const Gej& a);

// Encodings. Parse functions return false for bytes that are not a valid
// encoding of a point on the curve (never for infinity, which has none);
// serialize functions assert a finite point.
bool GeParseCompressed(Ge& r, std::span<const uint8_t> in);    // 33 bytes
bool GeParseUncompressed(Ge& r, std::span<const uint8_t> in);  // 65 bytes
void GeSerializeCompressed(uint8_t out[33], const Ge& a);
void GeSerializeUncompressed(uint8_t out[65], const Ge& a);
bool GeParseCommitment(Ge& r, std::span<const uint8_t> in);  // 33 bytes
void GeSerializeCommitment(uint8_t out[33], const Ge& a);

// Hashes data to a curve point by try and increment: for i = 0, 1, ...,
// x = SHA-256(data || i as 4 bytes little-endian); the first x below p that is
// on the curve gives the point with the quadratic-residue y. Nobody knows the
// discrete logarithm of the result with respect to G or any other generator,
// which is what generator vectors need. Expected two attempts.
Ge HashToCurve(std::span<const uint8_t> data);

}  // namespace mw::ec

#endif  // TARNVALE_LIBMW_CRYPTO_EC_GROUP_H
