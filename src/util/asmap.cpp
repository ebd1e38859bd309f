/*
 * Runs and validates a bit-coded decision program that turns a string of input bits into a number.
 * Instruction kinds and operands all go through DecodeAsmapNumber, which varies between them only
 * in base and width table. AsmapLookup follows a single path through the program and asserts on a
 * malformed one, while CheckAsmap walks the code once from front to back and returns false
 * instead. A program must therefore have passed CheckAsmap, for the same input length, before
 * AsmapLookup runs it.
 */
#include <util/asmap.h>

#include <cassert>
#include <cstddef>

// With base 0 the codes 0, 10, 110 and 111 give the values 0 to 3; a zero width has a class bit
// but no mantissa.
const std::vector<uint8_t> AsmapOpcodeWidths{0, 0, 1};
const std::vector<uint8_t> AsmapAsnWidths{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::vector<uint8_t> AsmapMatchWidths{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> AsmapJumpWidths{5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

namespace {

constexpr uint8_t ASMAP_OPCODE_BASE = 0;
// Base 1 means no operand decodes to 0, so a lookup yields 0 only through the initial fallback.
constexpr uint8_t ASMAP_ASN_BASE = 1;
constexpr uint8_t ASMAP_MATCH_BASE = 2;
constexpr uint8_t ASMAP_JUMP_BASE = 17;

uint32_t DecodeOp(AsmapBitIterator& pos, const AsmapBitIterator& end) {
    return DecodeAsmapNumber(pos, end, ASMAP_OPCODE_BASE, AsmapOpcodeWidths);
}
uint32_t DecodeAsn(AsmapBitIterator& pos, const AsmapBitIterator& end) {
    return DecodeAsmapNumber(pos, end, ASMAP_ASN_BASE, AsmapAsnWidths);
}
uint32_t DecodeMatch(AsmapBitIterator& pos, const AsmapBitIterator& end) {
    return DecodeAsmapNumber(pos, end, ASMAP_MATCH_BASE, AsmapMatchWidths);
}
uint32_t DecodeJump(AsmapBitIterator& pos, const AsmapBitIterator& end) {
    return DecodeAsmapNumber(pos, end, ASMAP_JUMP_BASE, AsmapJumpWidths);
}

// Position of the highest set bit counted from 1, and 0 for 0: a match value of 13 (binary 1101)
// gives 4, hence the 3-bit pattern 101.
int BitLength(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

}  // namespace

uint32_t DecodeAsmapNumber(AsmapBitIterator& pos, const AsmapBitIterator& end, uint8_t base,
                           const std::vector<uint8_t>& widths) {
    uint64_t value = base;
    for (size_t i = 0; i < widths.size(); ++i) {
        const uint8_t width = widths[i];
        const bool last = i + 1 == widths.size();
        bool take = last;
        if (!last) {
            if (pos == end) return ASMAP_INVALID;
            take = !*pos;
            ++pos;
        }
        if (take) {
            uint64_t mantissa = 0;
            for (uint8_t b = 0; b < width; ++b) {
                if (pos == end) return ASMAP_INVALID;
                mantissa = (mantissa << 1) | (*pos ? 1 : 0);
                ++pos;
            }
            value += mantissa;
            // The jump widths reach 2^31 - 16 at most, well inside 32 bits.
            assert(value < ASMAP_INVALID);
            return static_cast<uint32_t>(value);
        }
        // Skips the 2^width values of the class passed over, so the ranges never overlap: with
        // base 1, width 15 covers 1 to 32768 and width 16 starts at 32769.
        value += uint64_t{1} << width;
    }
    return ASMAP_INVALID;  // widths is never empty; kept for safety
}

uint32_t AsmapLookup(const std::vector<bool>& program, const std::vector<bool>& input) {
    assert(input.size() <= 255);
    AsmapBitIterator pos = program.begin();
    const AsmapBitIterator end = program.end();
    // Counts the unread input bits, so input[input.size() - bits] is the next one; its 8-bit type
    // is why the length is capped at 255.
    uint8_t bits = static_cast<uint8_t>(input.size());
    uint32_t fallback = 0;
    while (pos != end) {
        const uint32_t op = DecodeOp(pos, end);
        if (op == ASMAP_RESULT) {
            const uint32_t asn = DecodeAsn(pos, end);
            assert(asn != ASMAP_INVALID);
            return asn;
        } else if (op == ASMAP_BRANCH) {
            const uint32_t jump = DecodeJump(pos, end);
            assert(jump != ASMAP_INVALID);
            assert(bits > 0);
            assert(static_cast<uint64_t>(jump) < static_cast<uint64_t>(end - pos));
            // pos already stands after the operand, so a 0 bit just continues with the code there.
            if (input[input.size() - bits]) pos += jump;
            --bits;
        } else if (op == ASMAP_PREFIX) {
            const uint32_t match = DecodeMatch(pos, end);
            assert(match != ASMAP_INVALID);
            const int k = BitLength(match) - 1;
            assert(bits >= k);
            for (int i = 0; i < k; ++i) {
                if (input[input.size() - bits] != (((match >> (k - 1 - i)) & 1) != 0)) {
                    return fallback;
                }
                --bits;
            }
        } else if (op == ASMAP_FALLBACK) {
            fallback = DecodeAsn(pos, end);
            assert(fallback != ASMAP_INVALID);
        } else {
            assert(!"invalid AS map instruction");
        }
    }
    assert(!"AS map lookup ran off the end of the program");
    return 0;
}

bool CheckAsmap(const std::vector<bool>& program, int bits) {
    const AsmapBitIterator begin = program.begin();
    const AsmapBitIterator end = program.end();
    AsmapBitIterator pos = begin;
    // (target offset, input bits left there), innermost jump on top.
    std::vector<std::pair<uint64_t, int>> pending;
    uint32_t prev_op = ASMAP_BRANCH;
    bool had_short_match = false;
    while (pos != end) {
        const uint64_t offset = static_cast<uint64_t>(pos - begin);
        // Only the pop after a result may carry the walk onto a jump target; arriving in any other
        // way means the 0 arm would run on into the 1 arm.
        if (!pending.empty() && offset >= pending.back().first) return false;
        const uint32_t op = DecodeOp(pos, end);
        if (op == ASMAP_RESULT) {
            if (prev_op == ASMAP_FALLBACK) return false;
            if (DecodeAsn(pos, end) == ASMAP_INVALID) return false;
            if (pending.empty()) {
                // With no branch open this result ends the program, and what is left can only be
                // padding shorter than a byte.
                if (end - pos > 7) return false;
                while (pos != end) {
                    if (*pos) return false;
                    ++pos;
                }
                return true;
            }
            if (static_cast<uint64_t>(pos - begin) != pending.back().first) return false;
            // The 0 arm is finished, so the walk goes on with the 1 arm, restoring the input bits
            // that were left when its branch was read.
            bits = pending.back().second;
            pending.pop_back();
            prev_op = ASMAP_BRANCH;
        } else if (op == ASMAP_BRANCH) {
            const uint32_t jump = DecodeJump(pos, end);
            if (jump == ASMAP_INVALID) return false;
            // A jump equal to the remaining bits passes here, but its target is then the end, so
            // the loop runs out without a final result and the last return refuses it.
            if (static_cast<uint64_t>(jump) > static_cast<uint64_t>(end - pos)) return false;
            if (bits == 0) return false;
            --bits;
            const uint64_t target = static_cast<uint64_t>(pos - begin) + jump;
            // Targets must nest strictly, which keeps the nearest one on top of the stack.
            if (!pending.empty() && target >= pending.back().first) return false;
            pending.emplace_back(target, bits);
            prev_op = ASMAP_BRANCH;
        } else if (op == ASMAP_PREFIX) {
            const uint32_t match = DecodeMatch(pos, end);
            if (match == ASMAP_INVALID) return false;
            const int k = BitLength(match) - 1;
            if (prev_op != ASMAP_PREFIX) had_short_match = false;
            // Two prefixes in a row of under 8 bits each are refused; a full 8-bit prefix or any
            // other instruction between them lifts the restriction.
            if (k < 8 && had_short_match) return false;
            had_short_match = k < 8;
            if (bits < k) return false;
            bits -= k;
            prev_op = ASMAP_PREFIX;
        } else if (op == ASMAP_FALLBACK) {
            if (prev_op == ASMAP_FALLBACK) return false;
            if (DecodeAsn(pos, end) == ASMAP_INVALID) return false;
            prev_op = ASMAP_FALLBACK;
        } else {
            return false;
        }
    }
    return false;
}
