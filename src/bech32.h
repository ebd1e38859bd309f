// Bech32 (BIP 173) and Bech32m (BIP 350): a human-readable part, the
// separator '1' and 5-bit values, the last six of which are a BCH checksum.
//
// The decoder follows the published rules with one addition: the
// allow-long flag lifts the 90-character limit, for the stealth-address
// texts, which are longer. Which encoding a caller accepts is its own
// business; the decoder reports the one whose constant the checksum matches.
//
// Thread safety: all functions are re-entrant; the tables are immutable.
// Errors: decoding failure is an invalid result; encoding asserts its
// preconditions.
#ifndef TARNVALE_BECH32_H
#define TARNVALE_BECH32_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bech32 {

enum class Encoding {
    INVALID = 0,
    BECH32 = 1,   // checksum constant 1
    BECH32M = 2,  // checksum constant 0x2bc830a3
};

// Longest text the published rules allow.
constexpr size_t MAX_TEXT_LENGTH = 90;

struct DecodeResult {
    Encoding encoding{Encoding::INVALID};
    std::string hrp;            // lower case
    std::vector<uint8_t> data;  // 5-bit values, checksum removed
};

// The text of `values` (each below 32) under `hrp`, which must not contain
// upper-case letters; `encoding` must be BECH32 or BECH32M. No length limit.
std::string Bech32Encode(Encoding encoding, const std::string& hrp,
                         const std::vector<uint8_t>& values);
// The same for `count` values at `values`, which need no vector.
std::string Bech32Encode(Encoding encoding, const std::string& hrp, const uint8_t* values,
                         size_t count);
// The same text appended to `out`, which keeps its earlier contents (for
// callers that gather many texts in one buffer).
void Bech32EncodeAppend(Encoding encoding, const std::string& hrp, const uint8_t* values,
                        size_t count, std::string& out);

// Decodes an all-lower-case or all-upper-case text. Any failure (characters
// outside 33..126, mixed case, no separator, empty part, fewer than six
// checksum characters, a character outside the set, a bad checksum, or more
// than MAX_TEXT_LENGTH characters without allow_long) gives the invalid
// result: encoding INVALID, empty part, no data.
DecodeResult Bech32Decode(const std::string& text, bool allow_long = false);

// The checksum state over `values`.
uint32_t Bech32PolyMod(const std::vector<uint8_t>& values);

// The values that bind `hrp` into the checksum: the high bits of each
// character, a 0, then the low 5 bits of each character.
std::vector<uint8_t> Bech32ExpandPrefix(const std::string& hrp);

}  // namespace bech32

#endif  // TARNVALE_BECH32_H
