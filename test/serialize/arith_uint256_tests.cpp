/*
 * Pins the behaviour of 256-bit unsigned arithmetic and of the 32-bit compact form that encodes
 * proof-of-work targets. Tables of cases drive the compact decoder and encoder, and further tests
 * cover hash conversion, wraparound, shifts, division and comparison before the work formula
 * combines several of these. Many expected values are built from Pow2 and MAX, so a broken left
 * shift or complement also shows up in tests about something else. No test changes shared state,
 * so their order does not matter.
 */
#include <arith_uint256.h>
#include <gtest/gtest.h>
#include <uint256.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// The single bit survives for n up to 255; at 256 it is shifted out and the result is zero.
arith_uint256 Pow2(unsigned int n) { return arith_uint256(1) << n; }
// Complement of zero, which is 2^256 - 1 and acts as -1 in the wraparound tests.
const arith_uint256 MAX = ~arith_uint256();

TEST(CompactBits, DecodesTargetsWithTheirFlags) {
    const struct {
        // The top byte is a length in bytes, bit 0x00800000 the sign and the low 23 bits the
        // mantissa, so the value is mantissa * 256^(length - 3). For 0x1d00ffff the length is 29
        // and 0xFFFF moves up 26 bytes, or 208 bits.
        uint32_t compact;
        arith_uint256 value;
        // The sign counts only with a nonzero mantissa: 0x01800000 is plain zero. Lengths below 3
        // shift the mantissa right, so 0x01fedcba keeps 0x7E of 0x7EDCBA and is negative.
        bool negative;
        // Overflow depends on the mantissa as well as the length. 0x22000001 puts its one bit at
        // 248 and fits, while 0x21010000 has a shorter length but would need bit 256.
        bool overflow;
    } cases[] = {
        {0x1d00ffff, arith_uint256(0xFFFF) << 208, false, false},
        {0x1e0ffff0, arith_uint256(0x0FFFF0) << 216, false, false},
        {0x207fffff, arith_uint256(0x7FFFFF) << 232, false, false},
        {0x01fedcba, 0x7E, true, false},
        {0x04923456, 0x12345600, true, false},
        {0x04123456, 0x12345600, false, false},
        {0x01003456, 0, false, false},
        {0x01800000, 0, false, false},
        {0x00000000, 0, false, false},
        {0x03123456, 0x123456, false, false},
        {0x22000001, Pow2(248), false, false},
        {0x23000001, 0, false, true},
        {0x21010000, 0, false, true},
        {0xff123456, 0, false, true},
    };
    for (const auto& c : cases) {
        // Each flag starts as the opposite of the expected one, so a decoder that leaves it
        // unwritten fails.
        bool negative = !c.negative;
        bool overflow = !c.overflow;
        const arith_uint256 v = Uint256FromCompact(c.compact, &negative, &overflow);
        EXPECT_EQ(negative, c.negative) << std::hex << c.compact;
        EXPECT_EQ(overflow, c.overflow) << std::hex << c.compact;
        // Of the overflowing rows only 0xff123456 has its value compared; the others pin just the
        // flags.
        if (!c.overflow || c.compact == 0xff123456) {
            EXPECT_EQ(v.ArithToHex(), c.value.ArithToHex()) << std::hex << c.compact;
        }
    }
    // Length 30 leaves two leading zero bytes, then the mantissa 0ffff0 follows.
    EXPECT_EQ(Uint256FromCompact(0x1e0ffff0).ArithToHex().substr(0, 10), "00000ffff0");
    // Both flag pointers are optional, and passing null must not change the decoded value.
    EXPECT_EQ(Uint256FromCompact(0x1d00ffff), Uint256FromCompact(0x1d00ffff, nullptr, nullptr));
}

TEST(CompactBits, EncodesWithTheShortestMantissaAndTheSignFlag) {
    const struct {
        arith_uint256 value;
        // A mantissa whose top bit is set would read as negative, so the encoder lengthens by one
        // byte: 0x80 becomes length 2 with mantissa 0x008000. Encoding also drops low bits, as MAX
        // keeps only 0x00ffff with length 33.
        uint32_t compact;
        // Asking for the sign adds 0x00800000, except for zero, which has no negative form.
        uint32_t compact_negative;
    } cases[] = {
        {0, 0x00000000, 0x00000000},
        {0x80, 0x02008000, 0x02808000},
        {0x123456, 0x03123456, 0x03923456},
        {0x12345600, 0x04123456, 0x04923456},
        {MAX, 0x2100ffff, 0x2180ffff},
        {arith_uint256(0xFFFF) << 208, 0x1d00ffff, 0x1d80ffff},
        {arith_uint256(0x0FFFF0) << 216, 0x1e0ffff0, 0x1e8ffff0},
        {arith_uint256(0x7FFFFF) << 232, 0x207fffff, 0x20ffffff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.ToCompactBits(false), c.compact) << c.value.ArithToHex();
        EXPECT_EQ(c.value.ToCompactBits(true), c.compact_negative) << c.value.ArithToHex();
    }
}

TEST(Arith256, ConvertsToAndFromHashesLittleEndian) {
    uint256 h;
    for (int i = 0; i < 32; ++i) h.data()[i] = static_cast<unsigned char>(i + 1);
    const arith_uint256 a = HashToArith256(h);
    // Limb 0 comes from the first four stored bytes, 01 02 03 04, with the lowest byte first; limb
    // 7 comes from the last four.
    EXPECT_EQ(a.GetLimb(0), 0x04030201u);
    EXPECT_EQ(a.GetLimb(7), 0x201f1e1du);
    EXPECT_EQ(ArithToHash256(a), h);
    EXPECT_EQ(a.ArithToHex(), h.ToHex());
    EXPECT_EQ(ArithFromHex(h.ToHex()), a);
    EXPECT_EQ(arith_uint256(1).ArithToHex(), std::string(63, '0') + "1");
}

TEST(Arith256, WrapsModulo2To256) {
    EXPECT_EQ(-arith_uint256(0), arith_uint256(0));
    EXPECT_EQ(-arith_uint256(1), MAX);
    EXPECT_EQ(arith_uint256(0) - 1, MAX);
    EXPECT_EQ(MAX + 1, arith_uint256(0));
    arith_uint256 x = MAX;
    ++x;
    EXPECT_EQ(x, 0u);
    --x;
    EXPECT_EQ(x, MAX);
    // The carry has to run through two full 32-bit limbs into the third.
    EXPECT_EQ(arith_uint256(0xFFFFFFFFFFFFFFFFULL) + 1, Pow2(64));
    EXPECT_EQ(Pow2(64) - 1, arith_uint256(0xFFFFFFFFFFFFFFFFULL));
    // (2^128 + 1)(2^128 - 1) = 2^256 - 1
    EXPECT_EQ((Pow2(128) + 1) * (Pow2(128) - 1), MAX);
    // MAX is -1 modulo 2^256, and (-1)(-1) is 1.
    EXPECT_EQ(MAX * MAX, arith_uint256(1));
    // Twice MAX is 2^257 - 2, which wraps to 2^256 - 2.
    EXPECT_EQ(MAX * uint32_t{2}, MAX - 1);
    EXPECT_EQ(arith_uint256(0x123456789ULL) * uint32_t{0x10000}, arith_uint256(0x1234567890000ULL));
}

TEST(Arith256, ShiftsLoseBitsPastEitherEnd) {
    EXPECT_EQ(arith_uint256(1) << 255, Pow2(255));
    // Of the two set bits, the upper one would land on 256 and is lost.
    EXPECT_EQ((arith_uint256(3) << 255), Pow2(255));
    EXPECT_EQ(arith_uint256(1) << 256, arith_uint256(0));
    EXPECT_EQ(MAX >> 256, arith_uint256(0));
    EXPECT_EQ(MAX >> 255, arith_uint256(1));
    // 137 is four whole limbs plus 9 bits, so the limb move and the bit shift are both exercised.
    EXPECT_EQ(Pow2(200) >> 137, Pow2(63));
    EXPECT_EQ((arith_uint256(0xABCDEF) << 100) >> 100, arith_uint256(0xABCDEF));
    EXPECT_EQ(arith_uint256(0x8000000000000000ULL) << 1, Pow2(64));
}

TEST(Arith256, DividesRoundingDown) {
    EXPECT_EQ(MAX / 1, MAX);
    EXPECT_EQ(arith_uint256(5) / 7, arith_uint256(0));
    EXPECT_EQ(arith_uint256(100) / 7, arith_uint256(14));
    EXPECT_EQ(MAX / MAX, arith_uint256(1));
    EXPECT_EQ(Pow2(255) / Pow2(100), Pow2(155));
    const arith_uint256 n =
        ArithFromHex("0123456789abcdef0fedcba987654321deadbeefcafebabe0011223344556677");
    const arith_uint256 d = ArithFromHex("fedcba9876543210");
    const arith_uint256 q = n / d;
    // Together the two bounds fix q as the floor of n / d without needing a precomputed quotient.
    EXPECT_LE(q * d, n);
    EXPECT_GT((q + 1) * d, n);

    arith_uint256 x = 42;
    try {
        x /= arith_uint256(0);
        ADD_FAILURE() << "no exception";
    } catch (const uint_error& e) {
        EXPECT_STREQ(e.what(), "Division by zero");
    }
    // The dividend is not preserved when the division throws: x is left at zero instead of 42.
    EXPECT_EQ(x, arith_uint256(0));
}

TEST(Arith256, ComparesAndMeasures) {
    EXPECT_LT(Pow2(64), Pow2(65));
    EXPECT_LT(arith_uint256(0xFFFFFFFFULL), Pow2(32));
    EXPECT_GE(MAX, Pow2(255));
    EXPECT_TRUE(Pow2(64) == Pow2(64));
    // The low 64 bits of 2^64 are zero, so this comparison must also look at the higher limbs.
    EXPECT_FALSE(Pow2(64) == uint64_t{0});
    EXPECT_TRUE(arith_uint256(0x123456789ULL) == uint64_t{0x123456789ULL});
    // The length is the index of the highest set bit plus one, and 0 for zero.
    EXPECT_EQ(arith_uint256(0).Arith256BitLength(), 0u);
    EXPECT_EQ(arith_uint256(1).Arith256BitLength(), 1u);
    EXPECT_EQ(Pow2(255).Arith256BitLength(), 256u);
    EXPECT_EQ(Pow2(32).Arith256BitLength(), 33u);
    EXPECT_EQ((Pow2(64) + 5).GetLow64(), 5u);
    // A power of two is exact in a double, so strict equality is justified here.
    EXPECT_EQ(Pow2(255).Arith256ToDouble(), std::ldexp(1.0, 255));
    EXPECT_EQ(arith_uint256(12345).Arith256ToDouble(), 12345.0);
}

TEST(Arith256, BlockWorkFromTarget) {
    // (~target / (target + 1)) + 1 for the easiest regtest-style target.
    const arith_uint256 target = Uint256FromCompact(0x207fffff);
    // 2^256 does not fit, so 2^256 / (target + 1) is computed as ~target / (target + 1) + 1. This
    // target is just under 2^255, the division gives 1 and the work is 2.
    EXPECT_EQ((~target / (target + 1)) + 1, arith_uint256(2));
    const arith_uint256 work =
        (~Uint256FromCompact(0x1d00ffff) / (Uint256FromCompact(0x1d00ffff) + 1)) + 1;
    // 2^256 / (0xFFFF * 2^208) is 2^48 / 65535, which rounds down to 2^32 + 2^16 + 1.
    EXPECT_EQ(work, arith_uint256(0x100010001ULL));
}

}  // namespace
