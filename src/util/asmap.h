// The AS map: a compact program over bits that maps the 128 bits of an
// address (most significant first) to the number of the autonomous system
// that announces it.
//
// Encoding, read from the program's first bit: every number is a base plus a
// variable-length code over a table of widths. For each width but the last a
// class bit is read: 0 means "read that many mantissa bits (most significant
// first) and stop", 1 means "add 2^width and go on"; the last width reads its
// mantissa without a class bit. Running out of bits gives ASMAP_INVALID.
// Instructions are a kind (AsmapOpcodeWidths) and an operand:
//   RESULT   AS number      the lookup ends with it
//   BRANCH   jump distance  consume one input bit; a 1 continues that many
//                           bits after the end of this instruction
//   PREFIX   match value    m without its leading 1 is k bits (1 to 8) the
//                           next input bits must equal, else the lookup ends
//                           with the fallback AS
//   FALLBACK AS number      sets the fallback (0 at the start)
// An AS number of 0 means "not mapped".
//
// Files hold the program as bytes, each contributing its bits least
// significant first; there is no header or checksum.
//
// Errors: AsmapLookup stops the program (assertion) on a fault; CheckAsmap
// rejects every map in which a lookup of the given input length could fault,
// and only checked maps are ever looked up.
//
// Thread safety: pure functions of their arguments.
#ifndef TARNVALE_UTIL_ASMAP_H
#define TARNVALE_UTIL_ASMAP_H

#include <cstdint>
#include <vector>

static constexpr uint32_t ASMAP_INVALID = 0xFFFFFFFF;

enum AsmapOp : uint32_t {
    ASMAP_RESULT = 0,
    ASMAP_BRANCH = 1,
    ASMAP_PREFIX = 2,
    ASMAP_FALLBACK = 3,
};

extern const std::vector<uint8_t> AsmapOpcodeWidths;  // base 0: 0, 0, 1
extern const std::vector<uint8_t> AsmapAsnWidths;     // base 1: 15 to 24
extern const std::vector<uint8_t> AsmapMatchWidths;   // base 2: 1 to 8
extern const std::vector<uint8_t> AsmapJumpWidths;    // base 17: 5 to 30

using AsmapBitIterator = std::vector<bool>::const_iterator;

// Decodes one number at pos (advanced past it; never beyond end).
// Returns: the number, or ASMAP_INVALID when the bits run out.
uint32_t DecodeAsmapNumber(AsmapBitIterator& pos, const AsmapBitIterator& end, uint8_t base,
                           const std::vector<uint8_t>& widths);

// The AS number of input (at most 255 bits) in a checked program; 0 when the
// program maps it to none.
uint32_t AsmapLookup(const std::vector<bool>& program, const std::vector<bool>& input);

// Whether every lookup of an input of `bits` bits runs in program without a
// fault, every jump lands right after the result that ends the code before
// its target, and the program ends in a result followed by at most 7 zero
// bits.
bool CheckAsmap(const std::vector<bool>& program, int bits);

#endif  // TARNVALE_UTIL_ASMAP_H
