// The AS map interpreter and checker, on programs assembled here.
#include <gtest/gtest.h>
#include <lib/asmap_program.h>
#include <util/asmap.h>

#include <cstdint>
#include <vector>

using testlib::AsmapProgram;
using testlib::BitsOfBytes;

namespace {

// Element 0 of the result is the top bit of `high`, so 0x8000000000000000 gives a one followed by
// zeros. Elements from 64 on stay zero, and a width below 64 drops the low bits of `high`.
std::vector<bool> Input(uint64_t high, int width = 128) {
    std::vector<bool> in(width, false);
    for (int i = 0; i < 64 && i < width; ++i) in[i] = ((high >> (63 - i)) & 1) != 0;
    return in;
}

// The result takes 17 bits: one for the opcode, one choosing the shortest number code and 15 for
// the number, where all zeros mean 1. Three bytes leave 7 zero bits of padding, which pass.
TEST(Asmap, ThreeZeroBytesMapEverythingToOne) {
    const std::vector<bool> program = BitsOfBytes({0, 0, 0});
    EXPECT_TRUE(CheckAsmap(program, 128));
    EXPECT_EQ(AsmapLookup(program, Input(0)), 1u);
    EXPECT_EQ(AsmapLookup(program, Input(~uint64_t{0})), 1u);
    EXPECT_EQ(AsmapProgram().Result(1).Pad().Bits(), program);
    // A trailing one bit, or 15 trailing zero bits, are refused.
    EXPECT_FALSE(CheckAsmap(BitsOfBytes({0, 0, 0x80}), 128));
    // Four bytes leave 32 - 17 = 15 bits after the result, more than filling up the last byte can
    // need.
    EXPECT_FALSE(CheckAsmap(BitsOfBytes({0, 0, 0, 0}), 128));
    EXPECT_FALSE(CheckAsmap({}, 128));
}

TEST(Asmap, FallbackPrefixResult) {
    AsmapProgram p;
    // The match value is a leading one followed by the eight bits 00001010, which is 0x0A. An
    // input starting 0x0B differs in the last compared bit and 0x8A in the first, so both end at
    // the fallback, 5.
    p.Fallback(5).Match(0b100001010).Result(7).Pad();
    ASSERT_TRUE(CheckAsmap(p.Bits(), 128));
    EXPECT_EQ(AsmapLookup(p.Bits(), Input(0x0A00000000000000)), 7u);
    EXPECT_EQ(AsmapLookup(p.Bits(), Input(0x0B00000000000000)), 5u);
    EXPECT_EQ(AsmapLookup(p.Bits(), Input(0x8A00000000000000)), 5u);
}

// The leading one only marks the length: 2 is binary 10 and compares one bit with 0, while 256 is
// a one and eight zeros and compares eight bits. Inputs that match give 9, the others the fallback
// 4.
TEST(Asmap, MatchValuesCompareTheBitsBelowTheirLeadingOne) {
    struct Case {
        uint32_t match;
        uint64_t input;
        uint32_t asn;
    } cases[] = {
        {2, 0x0000000000000000, 9},                                  // compares the single bit 0
        {2, 0x8000000000000000, 4},   {3, 0x8000000000000000, 9},    // the single bit 1
        {3, 0x0000000000000000, 4},   {256, 0x00FFFFFFFFFFFFFF, 9},  // eight zero bits
        {256, 0x01FFFFFFFFFFFFFF, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.match);
        AsmapProgram p;
        p.Fallback(4).Match(c.match).Result(9).Pad();
        // The assertion ends the test here, so no lookup runs on a program that the checker
        // refused.
        ASSERT_TRUE(CheckAsmap(p.Bits(), 128));
        EXPECT_EQ(AsmapLookup(p.Bits(), Input(c.input)), c.asn);
    }
}

TEST(Asmap, BranchesJumpPastTheNotTakenSide) {
    // Bit 0 chooses: 0 goes on to AS 100, 1 jumps over that result to AS 200.
    AsmapProgram not_taken;
    // Built only to be measured: the jump distance is the length in bits of the side it skips.
    not_taken.Result(100);
    AsmapProgram p;
    p.Jump(static_cast<uint32_t>(not_taken.Size())).Result(100).Result(200).Pad();
    ASSERT_TRUE(CheckAsmap(p.Bits(), 128));
    EXPECT_EQ(AsmapLookup(p.Bits(), Input(0)), 100u);
    EXPECT_EQ(AsmapLookup(p.Bits(), Input(0x8000000000000000)), 200u);
    // Large AS numbers use the longer codes.
    AsmapProgram big;
    // 33521664 is 2^25 - 2^15 and 32769 is 2^15 + 1. Their codes differ in length, so the distance
    // is measured on the very result that the jump skips.
    big.Jump(static_cast<uint32_t>(AsmapProgram().Result(33521664).Size()))
        .Result(33521664)
        .Result(32769)
        .Pad();
    ASSERT_TRUE(CheckAsmap(big.Bits(), 128));
    EXPECT_EQ(AsmapLookup(big.Bits(), Input(0)), 33521664u);
    EXPECT_EQ(AsmapLookup(big.Bits(), Input(0x8000000000000000)), 32769u);
}

TEST(Asmap, MalformedAsmapProgramsAreRefused) {
    // Used as a jump distance, this lands exactly on the second result. One more lands inside that
    // second result, one less inside the first, and the checker refuses both.
    const size_t result_size = AsmapProgram().Result(1).Size();
    struct Case {
        const char* what;
        AsmapProgram program;
        // Number of input bits the checker may assume. The branch gets 0 and so has none to read;
        // Match(256) needs eight and gets 7.
        int bits;
    } cases[] = {
        {"result right after fallback", AsmapProgram().Fallback(3).Result(1).Pad(), 128},
        {"two fallbacks in a row", AsmapProgram().Fallback(3).Fallback(4).Match(3).Result(1).Pad(),
         128},
        {"two short matches in a row", AsmapProgram().Match(3).Match(3).Result(1).Pad(), 128},
        {"a branch with no input bits left",
         AsmapProgram().Jump(static_cast<uint32_t>(result_size)).Result(1).Result(2).Pad(), 0},
        {"a match longer than the input", AsmapProgram().Match(256).Result(1).Pad(), 7},
        {"a jump target past the not-taken side",
         AsmapProgram().Jump(static_cast<uint32_t>(result_size + 1)).Result(1).Result(2).Pad(),
         128},
        {"a jump target inside the not-taken side",
         AsmapProgram().Jump(static_cast<uint32_t>(result_size - 1)).Result(1).Result(2).Pad(),
         128},
        {"a jump past the end", AsmapProgram().Jump(1000).Result(1).Pad(), 128},
        {"no final result", AsmapProgram().Fallback(1).Pad(), 128},
        {"a truncated number", AsmapProgram().Op(ASMAP_RESULT), 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(CheckAsmap(c.program.Bits(), c.bits));
    }
    // Two matches in a row are fine when only one is short.
    EXPECT_TRUE(CheckAsmap(AsmapProgram().Match(3).Match(256).Result(1).Pad().Bits(), 128));
}

TEST(Asmap, NumberDecodingRunsOutCleanly) {
    // Each one bit asks for a wider number code, so the input ends before any digits of the
    // number. The decoder must then return ASMAP_INVALID and leave the position at the end.
    const std::vector<bool> bits{true, true};
    auto pos = bits.cbegin();
    EXPECT_EQ(DecodeAsmapNumber(pos, bits.cend(), 1, AsmapAsnWidths), ASMAP_INVALID);
    EXPECT_EQ(pos, bits.cend());
    AsmapProgram p;
    // The largest number these widths can hold: 17 + (2^5 + ... + 2^29) + 2^30 - 1 = 2147483632,
    // still below 2^31.
    p.Number(2147483632, 17, {5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                              18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30});
    // Begin and end come from separate calls, so Bits() has to return a reference to one vector;
    // with copies the two iterators would not belong together.
    auto it = p.Bits().cbegin();
    EXPECT_EQ(DecodeAsmapNumber(it, p.Bits().cend(), 17, AsmapJumpWidths), 2147483632u);
}

}  // namespace
