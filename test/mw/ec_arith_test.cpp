// The curve layer against independent references: OpenSSL's big numbers for
// field and scalar arithmetic, libsecp256k1 for point arithmetic.

#include <gtest/gtest.h>
#include <lib/hex.h>
#include <libmw/src/crypto/ec/field.h>
#include <libmw/src/crypto/ec/group.h>
#include <libmw/src/crypto/ec/msm.h>
#include <libmw/src/crypto/ec/scalar.h>
#include <openssl/bn.h>
#include <secp256k1.h>

#include <array>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "mw/crypto_test_util.h"

using namespace mw::ec;

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// The field prime, equal to 2^256 - 0x1000003D1. It serves both as the modulus of the big-number
// reference and as the smallest encoding that FeSetBytes must refuse.
const char* P_HEX = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
using mwtest::N_HEX;
// HashToCurve of the empty input: the fourth counter (3) is the first on the
// curve. Computed independently in Python.
const char* HASH_TO_CURVE_EMPTY =
    "089d9f290527a6be626a8f5985b26e19b237b44872b03631811df4416fc1713178";

struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// BN_hex2bn allocates a number only when the pointer it gets is null, so b has to start as
// nullptr. The caller then owns the result through Bn.
Bn BnHex(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}
// Reads the 32 bytes as big-endian, which therefore is the order FeGetBytes and ScGetBytes have to
// write for the comparisons to hold.
Bn BnBytes(const Bytes32& b) { return Bn(BN_bin2bn(b.data(), 32, nullptr)); }
Bytes32 BnTo32(const BIGNUM* b) {
    Bytes32 out{};
    // Pads on the left with zeros to the full 32 bytes, so small results such as 0 or 1 still
    // compare byte for byte. Values reduced modulo p or n fit; a larger one would make the call
    // fail and leave the zeros in place.
    BN_bn2binpad(b, out.data(), 32);
    return out;
}

// Deterministic source of test inputs. Each test builds its own with a fixed seed, so a failure
// repeats with the same values and no test depends on which others ran before it. Adding a draw in
// the middle of a test shifts the values that follow it.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_gen(seed) {}
    Bytes32 Bytes() {
        Bytes32 b;
        // Spends one 64-bit draw per byte and keeps the low eight bits.
        for (auto& x : b) x = (uint8_t)m_gen();
        return b;
    }
    // Draws again whenever FeSetBytes refuses the bytes as not below p. That happens for about one
    // draw in 2^224, so the loop in practice ends on its first pass.
    Fe RandFe() {
        Fe f;
        while (true) {
            Bytes32 b = Bytes();
            if (FeSetBytes(f, b.data())) return f;
        }
    }
    // Unlike RandFe this doesn't redraw: ScSetBytes reduces a value of n or more and reports the
    // overflow, which is of no interest here. The result is below n either way.
    Sc RandSc() {
        Sc s;
        Bytes32 b = Bytes();
        (void)ScSetBytes(s, b.data());
        return s;
    }

private:
    std::mt19937_64 m_gen;
};

Bytes32 FeBytes(const Fe& f) {
    Bytes32 b;
    FeGetBytes(b.data(), f);
    return b;
}
Bytes32 ScBytes(const Sc& s) {
    Bytes32 b;
    ScGetBytes(b.data(), s);
    return b;
}

// The context is created on the first call and shared by every helper that talks to libsecp256k1.
secp256k1_context* Ctx() {
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

// Crosses into the reference library through the 65-byte uncompressed form. The parser checks the
// curve equation, so a wrong point from the code under test fails here already. The point must be
// finite, since that form has no encoding of infinity.
secp256k1_pubkey ToLib(const Ge& p) {
    uint8_t ser[65];
    GeSerializeUncompressed(ser, p);
    secp256k1_pubkey pk;
    EXPECT_EQ(secp256k1_ec_pubkey_parse(Ctx(), &pk, ser, 65), 1);
    return pk;
}

Ge FromLib(const secp256k1_pubkey& pk) {
    uint8_t ser[65];
    // In and out parameter: the buffer's capacity going in, the number of bytes written coming
    // out.
    size_t len = 65;
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(Ctx(), ser, &len, &pk, SECP256K1_EC_UNCOMPRESSED), 1);
    Ge p;
    EXPECT_TRUE(GeParseUncompressed(p, std::span<const uint8_t>(ser, 65)));
    return p;
}

// The multiplication k * G is done by libsecp256k1, so the inputs of the group and multiplication
// tests don't rest on the multiplication code being tested. The library refuses a zero key, which
// a random scalar is not expected to hit.
Ge RandomPoint(Rng& rng) {
    Sc k = rng.RandSc();
    Bytes32 kb = ScBytes(k);
    secp256k1_pubkey pk;
    EXPECT_EQ(secp256k1_ec_pubkey_create(Ctx(), &pk, kb.data()), 1);
    return FromLib(pk);
}

// Sum of s[i] * P[i] (and g * G) computed with libsecp256k1 only; infinity
// is reported as nullopt.
std::optional<Ge> LibMsm(const Sc* g, const std::vector<Sc>& s, const std::vector<Ge>& pts) {
    std::vector<secp256k1_pubkey> terms;
    // A null g means there is no generator term, the same convention the tests use for MsmStrauss,
    // MsmPippenger and Msm.
    if (g != nullptr) {
        secp256k1_pubkey pk;
        Bytes32 b = ScBytes(*g);
        EXPECT_EQ(secp256k1_ec_pubkey_create(Ctx(), &pk, b.data()), 1);
        terms.push_back(pk);
    }
    for (size_t i = 0; i < s.size(); ++i) {
        secp256k1_pubkey pk = ToLib(pts[i]);
        Bytes32 b = ScBytes(s[i]);
        // Multiplies pk in place and fails on a zero scalar, so callers must leave out zero
        // scalars and infinite points and pass just the terms that count.
        EXPECT_EQ(secp256k1_ec_pubkey_tweak_mul(Ctx(), &pk, b.data()), 1);
        terms.push_back(pk);
    }
    // The combine call wants an array of pointers. They are taken after terms has its final size,
    // because a later push_back could move the elements and leave them dangling.
    std::vector<const secp256k1_pubkey*> ptrs;
    for (auto& t : terms) ptrs.push_back(&t);
    secp256k1_pubkey sum;
    // Combining returns 0 when the sum is the point at infinity, which a public key can't
    // represent.
    if (secp256k1_ec_pubkey_combine(Ctx(), &sum, ptrs.data(), ptrs.size()) != 1)
        return std::nullopt;
    return FromLib(sum);
}

}  // namespace

// Runs each field operation next to its OpenSSL counterpart and compares the 32-byte encodings.
// The comparison is exact, so a result that is right modulo p but encoded unreduced would fail
// too.
TEST(EcField, MatchesBigNumbers) {
    Rng rng(1);
    Bn p = BnHex(P_HEX);
    BN_CTX* bctx = BN_CTX_new();
    // Edge values next to random ones: 0, 1, p - 1.
    std::vector<Fe> values = {FeZero(), FeFromInt(1)};
    Fe pm1;
    // 0 - 1 wraps around to p - 1, the largest reduced element.
    FeSub(pm1, FeZero(), FeFromInt(1));
    values.push_back(pm1);
    // Limb boundaries, where carries and the folding of the reduction bite.
    values.push_back(Fe{{~0ULL, 0, 0, 0}});
    // Limbs go from least to most significant, so this is 2^255 and the next value is 2^255 - 1.
    values.push_back(Fe{{0, 0, 0, 1ULL << 63}});
    values.push_back(Fe{{~0ULL, ~0ULL, ~0ULL, 0x7FFFFFFFFFFFFFFFULL}});
    // The low limb of p is 0xFFFFFFFEFFFFFC2F, so this is p - 0x1000003D1: still reduced, but with
    // three full upper limbs.
    values.push_back(Fe{{0xFFFFFFFEFFFFFC2EULL - 0x1000003D0ULL, ~0ULL, ~0ULL, ~0ULL}});
    for (int i = 0; i < 40; ++i) values.push_back(rng.RandFe());
    for (size_t i = 0; i < values.size(); ++i) {
        const Fe& a = values[i];
        // There are 47 values, and 7 shares no factor with 47, so each value is also used exactly
        // once as the second operand. For example, i = 0 pairs with index 3 and i = 7 with 52 % 47
        // = 5.
        const Fe& b = values[(i * 7 + 3) % values.size()];
        Bn ba = BnBytes(FeBytes(a)), bb = BnBytes(FeBytes(b)), br(BN_new());
        Fe r;
        FeMul(r, a, b);
        BN_mod_mul(br.get(), ba.get(), bb.get(), p.get(), bctx);
        EXPECT_EQ(FeBytes(r), BnTo32(br.get()));
        FeSqr(r, a);
        BN_mod_mul(br.get(), ba.get(), ba.get(), p.get(), bctx);
        EXPECT_EQ(FeBytes(r), BnTo32(br.get()));
        FeAdd(r, a, b);
        BN_mod_add(br.get(), ba.get(), bb.get(), p.get(), bctx);
        EXPECT_EQ(FeBytes(r), BnTo32(br.get()));
        FeSub(r, a, b);
        BN_mod_sub(br.get(), ba.get(), bb.get(), p.get(), bctx);
        EXPECT_EQ(FeBytes(r), BnTo32(br.get()));
        // The largest 64-bit multiplier, which gives the widest product FeMulInt has to reduce.
        FeMulInt(r, a, 0xFFFFFFFFFFFFFFFFULL);
        Bn k = BnHex("ffffffffffffffff");
        BN_mod_mul(br.get(), ba.get(), k.get(), p.get(), bctx);
        EXPECT_EQ(FeBytes(r), BnTo32(br.get()));
        // Zero has no inverse, so neither side is asked for one.
        if (!FeIsZero(a)) {
            FeInv(r, a);
            BN_mod_inverse(br.get(), ba.get(), p.get(), bctx);
            EXPECT_EQ(FeBytes(r), BnTo32(br.get()));
        }
        Fe root;
        bool square = FeSqrt(root, a);
        Bn bs(BN_new());
        // BN_mod_sqrt may return either of the two roots, so the two sides are compared on whether
        // a root exists, not on its value.
        bool bn_square = BN_mod_sqrt(bs.get(), ba.get(), p.get(), bctx) != nullptr;
        EXPECT_EQ(square, bn_square);
        if (square) {
            Fe check;
            FeSqr(check, root);
            EXPECT_TRUE(FeEqual(check, a));
            // FeSqrt must return the root that is itself a square. Since p is 3 modulo 4, -1 is
            // not a square, so exactly one of r and -r qualifies. For a = 1 the roots are 1 and p
            // - 1, and 1 is the one expected.
            EXPECT_TRUE(FeIsZero(a) || FeIsSquare(root));
        }
        // Zero is where the two functions differ: FeSqrt(0) succeeds with root 0, while
        // FeIsSquare(0) is false.
        EXPECT_EQ(FeIsSquare(a), square && !FeIsZero(a));
    }
    BN_CTX_free(bctx);

    // Encodings of p and above are refused.
    Fe f;
    EXPECT_FALSE(FeSetBytes(f, testlib::FromHex(P_HEX).data()));
    EXPECT_TRUE(FeSetBytes(f, FeBytes(pm1).data()));

    // Starts at the second value to leave out zero, which has no inverse. The products below must
    // then all be 1.
    std::vector<Fe> batch(values.begin() + 1, values.end()), inv(batch.size());
    FeInvBatch(inv.data(), batch.data(), batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        Fe one;
        FeMul(one, inv[i], batch[i]);
        EXPECT_TRUE(FeEqual(one, FeFromInt(1)));
    }
}

TEST(EcScalar, MatchesBigNumbers) {
    Rng rng(2);
    Bn n = BnHex(N_HEX);
    BN_CTX* bctx = BN_CTX_new();
    std::vector<Sc> values = {ScZero(), ScFromInt(1)};
    Sc nm1;
    // The negation of 1 is n - 1, the largest reduced scalar.
    ScNeg(nm1, ScFromInt(1));
    values.push_back(nm1);
    for (int i = 0; i < 40; ++i) values.push_back(rng.RandSc());
    for (size_t i = 0; i < values.size(); ++i) {
        const Sc& a = values[i];
        const Sc& b = values[(i * 5 + 1) % values.size()];
        Bn ba = BnBytes(ScBytes(a)), bb = BnBytes(ScBytes(b)), br(BN_new());
        Sc r;
        ScMul(r, a, b);
        BN_mod_mul(br.get(), ba.get(), bb.get(), n.get(), bctx);
        EXPECT_EQ(ScBytes(r), BnTo32(br.get()));
        ScAdd(r, a, b);
        BN_mod_add(br.get(), ba.get(), bb.get(), n.get(), bctx);
        EXPECT_EQ(ScBytes(r), BnTo32(br.get()));
        ScNeg(r, a);
        // OpenSSL has no direct modular negation here, so 1 - 1 supplies a zero and the next line
        // subtracts a from it. For a = 0 this gives 0, so ScNeg(0) must encode as 0 and not as n.
        BN_mod_sub(br.get(), BN_value_one(), BN_value_one(), n.get(), bctx);
        BN_mod_sub(br.get(), br.get(), ba.get(), n.get(), bctx);
        EXPECT_EQ(ScBytes(r), BnTo32(br.get()));
        if (!ScIsZero(a)) {
            ScInv(r, a);
            BN_mod_inverse(br.get(), ba.get(), n.get(), bctx);
            EXPECT_EQ(ScBytes(r), BnTo32(br.get()));
        }
        // Width-5 NAF reassembles to the scalar.
        int digits[257];
        int len = ScWnaf(digits, a, 5);
        Sc sum = ScZero();
        // Rebuilds the scalar from the top digit down: double the sum, then add the signed digit.
        // With 1 at index 5 and -1 at index 0, the sum grows to 32 and ends at 31. Nonzero digits
        // must be odd and below 2^4 in size, the set a width-5 table of odd multiples covers.
        for (int k = len - 1; k >= 0; --k) {
            ScAdd(sum, sum, sum);
            Sc d = ScFromInt((uint64_t)std::abs(digits[k]));
            if (digits[k] < 0) ScNeg(d, d);
            ScAdd(sum, sum, d);
            EXPECT_TRUE(digits[k] == 0 || (digits[k] & 1));
            EXPECT_LT(std::abs(digits[k]), 16);
        }
        EXPECT_TRUE(ScEqual(sum, a));
    }
    // Inner product of the values with themselves rotated by one.
    std::vector<Sc> rotated(values.begin() + 1, values.end());
    // The first value moves to the end so that both vectors keep the same length; the pairs run 0
    // * 1, 1 * (n - 1) and so on, and the last value meets 0.
    rotated.push_back(values[0]);
    Bn acc(BN_new());
    BN_zero(acc.get());
    for (size_t i = 0; i < values.size(); ++i) {
        Bn x = BnBytes(ScBytes(values[i])), y = BnBytes(ScBytes(rotated[i])), t(BN_new());
        BN_mod_mul(t.get(), x.get(), y.get(), n.get(), bctx);
        BN_mod_add(acc.get(), acc.get(), t.get(), n.get(), bctx);
    }
    EXPECT_EQ(ScBytes(ScInnerProduct(values, rotated)), BnTo32(acc.get()));
    BN_CTX_free(bctx);

    // Reduction of 32-byte inputs: n and 2^256 - 1 overflow, n - 1 does not.
    struct Case {
        const char* hex;
        bool overflow;
        const char* reduced;
    };
    const Case cases[] = {
        {N_HEX, true, "0000000000000000000000000000000000000000000000000000000000000000"},
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true,
         "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe"},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", false,
         "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"},
    };
    for (const Case& c : cases) {
        Sc s;
        // A true return means the input was n or more and s holds it reduced. This is the reverse
        // of FeSetBytes, where false marks a refused input.
        EXPECT_EQ(ScSetBytes(s, testlib::FromHex(c.hex).data()), c.overflow) << c.hex;
        EXPECT_EQ(testlib::ToHex(ScBytes(s)), c.reduced);
    }
}

// Checks the split that lets one long multiplication be replaced by two short ones: first that
// lambda and beta belong together, then that scalars split into short halves which recombine.
TEST(EcScalar, EndomorphismSplit) {
    // lambda * G is (beta * Gx, Gy), checked with libsecp256k1's product.
    Bytes32 lam = ScBytes(ScLambda());
    secp256k1_pubkey lg;
    ASSERT_EQ(secp256k1_ec_pubkey_create(Ctx(), &lg, lam.data()), 1);
    Ge expect = FromLib(lg);
    Ge g = GeneratorG();
    // Just x changes. Beta is a cube root of 1, so (beta * x)^3 equals x^3 and the same y still
    // satisfies the curve equation.
    FeMul(g.x, g.x, FeBeta());
    EXPECT_TRUE(GeEqual(g, expect));

    // k = k1 + k2 * lambda with both halves short (possibly negated).
    Rng rng(6);
    Sc nm1;
    ScNeg(nm1, ScFromInt(1));
    std::vector<Sc> values = {ScZero(), ScFromInt(1), nm1, ScLambda()};
    for (int i = 0; i < 200; ++i) values.push_back(rng.RandSc());
    for (const Sc& k : values) {
        Sc k1, k2, t;
        ScSplitLambda(k1, k2, k);
        ScMul(t, k2, ScLambda());
        ScAdd(t, t, k1);
        EXPECT_TRUE(ScEqual(t, k));
        for (Sc half : {k1, k2}) {
            // A negative half is stored as n minus its size, which is about 256 bits long, so it
            // is negated before measuring. A half of n - 5 becomes 5 with 3 bits.
            if (ScIsHigh(half)) ScNeg(half, half);
            EXPECT_LE(ScBitLength(half), 129);
        }
    }
}

TEST(EcGroup, GeneratorsAndEncodings) {
    // H: x is SHA-256 of the uncompressed G, y the even root.
    uint8_t g65[65];
    GeSerializeUncompressed(g65, GeneratorG());
    Fe hx;
    ASSERT_TRUE(FeSetBytes(
        hx, testlib::FromHex("50929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0")
                .data()));
    Ge h;
    // False asks for the even y, which matches the 02 tag of H's compressed form below.
    ASSERT_TRUE(GeSetXParity(h, hx, false));
    EXPECT_TRUE(GeEqual(h, GeneratorH()));
    EXPECT_TRUE(GeIsOnCurve(GeneratorG()));
    EXPECT_TRUE(GeIsOnCurve(GeneratorH()));

    // G has a residue y (tag 08), H does not (tag 09).
    struct Case {
        // Points at the generator itself, so GeneratorG and GeneratorH must return references to
        // objects that outlive this table.
        const Ge* point;
        const char* commitment;
        const char* compressed;
    };
    const Case cases[] = {
        {&GeneratorG(), "0879be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
         "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
        {&GeneratorH(), "0950929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0",
         "0250929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0"},
    };
    for (const Case& c : cases) {
        uint8_t out[33];
        // The two encodings share x but tag y differently: 08 or 09 by whether y is a square, 02
        // or 03 by whether it is even. G and H are both 02 yet 08 and 09, so the tags can't be
        // derived from each other.
        GeSerializeCommitment(out, *c.point);
        EXPECT_EQ(testlib::ToHex(std::span<const uint8_t>(out, 33)), c.commitment);
        Ge back;
        ASSERT_TRUE(GeParseCommitment(back, out));
        EXPECT_TRUE(GeEqual(back, *c.point));
        GeSerializeCompressed(out, *c.point);
        EXPECT_EQ(testlib::ToHex(std::span<const uint8_t>(out, 33)), c.compressed);
        ASSERT_TRUE(GeParseCompressed(back, out));
        EXPECT_TRUE(GeEqual(back, *c.point));
        // The other tag is the negated point.
        out[0] = c.commitment[1] == '8' ? 0x09 : 0x08;
        std::vector<uint8_t> other = testlib::FromHex(c.commitment);
        // Flips 08 and 09. As -1 is not a square modulo p, exactly one of y and -y is, so the
        // flipped tag with the same x has to decode to the negated point.
        other[0] ^= 1;
        ASSERT_TRUE(GeParseCommitment(back, other));
        Ge neg;
        GeNeg(neg, *c.point);
        EXPECT_TRUE(GeEqual(back, neg));
    }

    // Refused encodings: wrong tag, x not below p, x not on the curve.
    const char* bad_commitments[] = {
        "0079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        "08fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
        "080000000000000000000000000000000000000000000000000000000000000005",
        "000000000000000000000000000000000000000000000000000000000000000000",
    };
    // A 02 tag is valid in the compressed form but must be refused here, so the two formats can't
    // be mixed up. The all-zero string is refused as well and doesn't stand for infinity.
    for (const char* hex : bad_commitments) {
        Ge r;
        EXPECT_FALSE(GeParseCommitment(r, testlib::FromHex(hex))) << hex;
    }
}

TEST(EcGroup, HashToCurveIsPinned) {
    // Deterministic, on the curve, residue y, and different inputs differ.
    const std::vector<uint8_t> a = {'a'}, b = {'b'};
    Ge pa = HashToCurve(a), pb = HashToCurve(b);
    EXPECT_TRUE(GeIsOnCurve(pa));
    EXPECT_TRUE(FeIsSquare(pa.y));
    EXPECT_TRUE(GeEqual(pa, HashToCurve(a)));
    EXPECT_FALSE(GeEqual(pa, pb));
    uint8_t out[33];
    // Pins the exact output, since a change in how the input or counter is hashed would still pass
    // the checks above while moving every derived point.
    GeSerializeCommitment(out, HashToCurve(std::vector<uint8_t>{}));
    EXPECT_EQ(testlib::ToHex(std::span<const uint8_t>(out, 33)), HASH_TO_CURVE_EMPTY);
}

TEST(EcGroup, AddAndDoubleMatchLibsecp256k1) {
    Rng rng(3);
    for (int i = 0; i < 20; ++i) {
        Ge p = RandomPoint(rng), q = RandomPoint(rng);
        secp256k1_pubkey lp = ToLib(p), lq = ToLib(q);
        const secp256k1_pubkey* both[2] = {&lp, &lq};
        secp256k1_pubkey sum;
        ASSERT_EQ(secp256k1_ec_pubkey_combine(Ctx(), &sum, both, 2), 1);
        Ge expect = FromLib(sum);
        Gej r;
        // The same sum is taken through both additions, with a Gej and with a Ge as second
        // operand, and compared both after conversion and directly with GejEqualGe.
        GejAdd(r, GejFromGe(p), GejFromGe(q));
        EXPECT_TRUE(GeEqual(GeFromGej(r), expect));
        GejAddGe(r, GejFromGe(p), q);
        EXPECT_TRUE(GeEqual(GeFromGej(r), expect));
        EXPECT_TRUE(GejEqualGe(r, expect));

        // A copy, because the multiplication below works in place.
        secp256k1_pubkey twice = lp;
        Bytes32 two{};
        // Scalars are big-endian, so the last byte makes this the number 2.
        two[31] = 2;
        ASSERT_EQ(secp256k1_ec_pubkey_tweak_mul(Ctx(), &twice, two.data()), 1);
        GejDouble(r, GejFromGe(p));
        EXPECT_TRUE(GeEqual(GeFromGej(r), FromLib(twice)));
        // Adding a point to itself doubles; adding its negation gives infinity.
        GejAddGe(r, GejFromGe(p), p);
        EXPECT_TRUE(GeEqual(GeFromGej(r), FromLib(twice)));
        Ge neg;
        GeNeg(neg, p);
        GejAddGe(r, GejFromGe(p), neg);
        EXPECT_TRUE(r.infinity);
        GejAdd(r, GejFromGe(p), GejFromGe(neg));
        EXPECT_TRUE(r.infinity);
        EXPECT_EQ(GejHasQuadY(GejFromGe(p)), FeIsSquare(p.y));
    }
}

TEST(EcMsm, TwoTermMatchesLibsecp256k1) {
    Rng rng(4);
    for (int i = 0; i < 20; ++i) {
        Sc a = rng.RandSc(), b = rng.RandSc();
        Ge p = RandomPoint(rng);
        // The argument order of EcMultGP follows from this call: a goes with the generator and b
        // with p.
        std::optional<Ge> expect = LibMsm(&a, {b}, {p});
        ASSERT_TRUE(expect.has_value());
        EXPECT_TRUE(GejEqualGe(EcMultGP(a, b, p), *expect));
    }
    // Small and negative-looking scalars: 1, 2, n - 1.
    Sc nm1;
    ScNeg(nm1, ScFromInt(1));
    Ge p = RandomPoint(rng);
    for (const Sc& s : {ScFromInt(1), ScFromInt(2), nm1}) {
        std::optional<Ge> expect = LibMsm(&s, {s}, {p});
        ASSERT_TRUE(expect.has_value());
        EXPECT_TRUE(GejEqualGe(EcMultGP(s, s, p), *expect));
    }
    // a*G + (-a)*G is infinity.
    Sc a = rng.RandSc(), na;
    ScNeg(na, a);
    // Passing G as the point makes both terms multiples of the same base, so they cancel exactly.
    EXPECT_TRUE(EcMultGP(a, na, GeneratorG()).infinity);
}

TEST(EcMsm, StraussAndPippengerMatchLibsecp256k1) {
    Rng rng(5);
    std::vector<Ge> pts;
    std::vector<Sc> sc;
    for (int i = 0; i < 300; ++i) {
        pts.push_back(RandomPoint(rng));
        sc.push_back(rng.RandSc());
    }
    Sc g = rng.RandSc();
    std::vector<size_t> sizes;
    // Gives 1 to 8 one by one, then 15, 22 and so on up to 64; 300 is added as a large case. Each
    // size uses a prefix of the same points and scalars.
    for (size_t n = 1; n <= 64; n += (n < 8 ? 1 : 7)) sizes.push_back(n);
    sizes.push_back(300);
    for (size_t n : sizes) {
        std::vector<Sc> s(sc.begin(), sc.begin() + n);
        std::vector<Ge> p(pts.begin(), pts.begin() + n);
        std::optional<Ge> expect = LibMsm(&g, s, p);
        ASSERT_TRUE(expect.has_value());
        EXPECT_TRUE(GejEqualGe(MsmStrauss(&g, s, p), *expect)) << n;
        EXPECT_TRUE(GejEqualGe(MsmPippenger(&g, s, p), *expect)) << n;
        EXPECT_TRUE(GejEqualGe(Msm(&g, s, p), *expect)) << n;
        std::optional<Ge> no_g = LibMsm(nullptr, s, p);
        ASSERT_TRUE(no_g.has_value());
        EXPECT_TRUE(GejEqualGe(MsmPippenger(nullptr, s, p), *no_g)) << n;
    }
    // Zero scalars and infinite points are skipped; all-zero input is infinity.
    std::vector<Sc> s = {ScZero(), sc[0], sc[1]};
    std::vector<Ge> p = {pts[0], GeInfinity(), pts[1]};
    // The three terms are 0 * P0, s0 * infinity and s1 * P1, so s1 * P1 is what remains. The
    // reference gets that term alone because the library accepts neither a zero scalar nor
    // infinity.
    std::optional<Ge> expect = LibMsm(nullptr, {sc[1]}, {pts[1]});
    EXPECT_TRUE(GejEqualGe(MsmStrauss(nullptr, s, p), *expect));
    EXPECT_TRUE(GejEqualGe(MsmPippenger(nullptr, s, p), *expect));
    EXPECT_TRUE(MsmStrauss(nullptr, {}, {}).infinity);
    EXPECT_TRUE(MsmPippenger(nullptr, {}, {}).infinity);
    // Terms that cancel.
    Sc neg;
    ScNeg(neg, sc[2]);
    std::vector<Sc> cs = {sc[2], neg};
    // The same point appears twice with opposite scalars, so the partial sums meet equal and
    // opposite points and the total must be flagged as infinity.
    std::vector<Ge> cp = {pts[2], pts[2]};
    EXPECT_TRUE(MsmStrauss(nullptr, cs, cp).infinity);
    EXPECT_TRUE(MsmPippenger(nullptr, cs, cp).infinity);
}

// Uses MsmStrauss as the reference, which the test above compares with libsecp256k1. It handles
// zero scalars, so they can stay among the inputs.
TEST(EcMsm, ConstantTimeMatchesVariableTime) {
    Rng rng(7);
    Sc nm1;
    ScNeg(nm1, ScFromInt(1));
    // Edge scalars (zero, one, two, n - 1, n - 2) among random ones, odd and
    // even alike.
    std::vector<Sc> sc = {ScZero(), ScFromInt(1), ScFromInt(2), nm1};
    // emplace_back returns the new element and ScAdd writes into it: (n - 1) + (n - 1) is 2n - 2,
    // which reduces to n - 2.
    ScAdd(sc.emplace_back(), nm1, nm1);
    std::vector<Ge> pts;
    while (sc.size() < 40) sc.push_back(rng.RandSc());
    for (size_t i = 0; i < sc.size(); ++i) pts.push_back(RandomPoint(rng));
    // Each size divides the 40 scalars evenly, so every scalar is covered at every size. At size 1
    // the zero scalar stands alone and the expected result is infinity.
    for (size_t n : {size_t(1), size_t(2), size_t(5), sc.size()}) {
        for (size_t start = 0; start + n <= sc.size(); start += n) {
            std::span<const Sc> s(sc.data() + start, n);
            std::span<const Ge> p(pts.data() + start, n);
            Gej expect = MsmStrauss(nullptr, s, p);
            Gej got = MsmConst(s, p);
            // Compared first, and fatally, so that a point is converted and compared below just
            // when both results are finite.
            ASSERT_EQ(got.infinity, expect.infinity) << n << " " << start;
            if (!expect.infinity) {
                EXPECT_TRUE(GejEqualGe(got, GeFromGej(expect))) << n << " " << start;
            }
        }
    }
}
