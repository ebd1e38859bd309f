// Hex, Base64 and Base32 codecs, strict number parsers and small text
// operations.
//
// Texts are bytes: only ASCII letters, digits and the six whitespace
// characters (space, \t, \n, \v, \f, \r) have a meaning; no locale is
// consulted. Bad input is reported through the result or an out-flag; no
// function here throws.
//
// Thread safety: every function is re-entrant; the tables are immutable.
#ifndef TARNVALE_UTIL_STRENCODINGS_H
#define TARNVALE_UTIL_STRENCODINGS_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The four character sets KeepSafeCharacters can keep, each the ASCII
// letters and digits plus a few more characters.
enum class SafeCharSet {
    Default = 0,           // " .,;-_/:?@()": peer and user texts for the log
    UserAgentComment = 1,  // " .,;-_?@"
    FileName = 2,          // ".-_"
    Uri = 3,               // "!*'();:@&=+$,/?#[]-_.~%"
};

// The characters of text that belong to the set, in their order.
std::string KeepSafeCharacters(const std::string& text, SafeCharSet set = SafeCharSet::Default);

constexpr bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// 0-15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for every other byte.
signed char HexDigitValue(char c);

// True for a non-empty text of even length made only of hex digits.
bool IsHexDigits(const std::string& text);
// True when the text, after an optional lower-case "0x" prefix (recognised
// only in texts longer than two characters), is non-empty hex digits.
bool IsHexNumberText(const std::string& text);

// Decodes `hex`, two digits a byte and nothing else, into `out`, which
// must hold hex.size() / 2 bytes (the caller sizes it, so that wiped or
// locked memory can take the bytes with no copy elsewhere). With
// `lower_case_only`, 'A'-'F' are refused too.
// Returns: false for an odd length, a wrong `out` size or any other
// character; `out` then holds unspecified bytes.
[[nodiscard]] bool DecodeHexDigits(std::string_view hex, std::span<unsigned char> out,
                                   bool lower_case_only = false);

// Lower-case hex, two digits per byte, high nibble first.
std::string BytesToHex(std::span<const unsigned char> bytes);

// Decodes pairs of hex digits, each pair optionally preceded by
// whitespace. The first character that fits neither ends the input
// silently (a lone last digit is dropped); the bytes so far are returned.
std::vector<unsigned char> HexToBytes(const char* text);
// HexToBytes of the text's characters; an embedded NUL ends the input.
std::vector<unsigned char> HexToBytesFromString(const std::string& text);

// Padded standard Base64 (RFC 4648).
std::string ToBase64(std::span<const unsigned char> bytes);
std::string ToBase64FromString(const std::string& text);
// Decodes standard Base64. *invalid, when given, is set to whether the text
// was malformed: a character outside the alphabet, non-zero or too many
// left-over bits, a length that is not a multiple of 4, or more than three
// '='. Whitespace is never allowed. The bytes decoded before the first
// non-alphabet character are returned even for invalid input.
std::vector<unsigned char> FromBase64Bytes(const char* text, bool* invalid = nullptr);
// As FromBase64Bytes, as a text; a text holding a NUL is invalid and gives
// an empty result.
std::string FromBase64(const std::string& text, bool* invalid = nullptr);

// Lower-case Base32 (RFC 4648 alphabet), padded with '=' to a multiple of
// 8 characters only when pad is true.
std::string ToBase32(std::span<const unsigned char> bytes, bool pad = true);
std::string ToBase32FromString(const std::string& text, bool pad = true);
// Decodes Base32, either letter case; rules and *invalid as for
// FromBase64Bytes, with a length that must be a multiple of 8 and at most
// seven '='.
std::vector<unsigned char> FromBase32(const char* text, bool* invalid = nullptr);
std::string FromBase32Text(const std::string& text, bool* invalid = nullptr);

// True when the text is non-empty, neither begins nor ends with whitespace
// and holds no NUL.
bool PrecheckNumberText(const std::string& text);

// Strict whole-text decimal parsers: an optional sign ('+' only for the
// unsigned ones), then digits, within the type's range. Return false on
// any other text. When out is given it is left untouched if the text fails
// the precheck or (unsigned) begins with '-'; otherwise it receives the
// converted value, which for a failing text is partial or clamped.
[[nodiscard]] bool ParseInt32Strict(const std::string& text, int32_t* out);
[[nodiscard]] bool ParseInt64Strict(const std::string& text, int64_t* out);
[[nodiscard]] bool ParseUInt32Strict(const std::string& text, uint32_t* out);
[[nodiscard]] bool ParseUInt64Strict(const std::string& text, uint64_t* out);
// ParseUInt32Strict and at most 255; out is written only on success.
[[nodiscard]] bool ParseUInt8Strict(const std::string& text, uint8_t* out);
// A whole-text decimal floating-point number in the classic locale; hex
// ("0x...") is refused. out, when given, is written once the precheck passed.
[[nodiscard]] bool ParseDoubleStrict(const std::string& text, double* out);

// Loose parsers: leading whitespace, an optional sign and the digits up to
// the first non-digit; 0 when there are none. ParseSignedDecimal saturates
// at the 64-bit limits; ParseIntLoose is the C library's atoi.
int64_t ParseSignedDecimal(const std::string& text);
int ParseIntLoose(const std::string& text);

// Reads a decimal or exponent-notation number ("-1.5", "15e-1") scaled by
// 10^decimals into an integer of magnitude below 10^18. Returns false, out
// untouched, for any other text or a value that does not fit exactly.
[[nodiscard]] bool ParseFixedPointText(const std::string& text, int decimals, int64_t* out);

// Splits "host", "host:port", "[v6]" or "[v6]:port". port is set only when
// a port in 1..65535 is present; otherwise the colon and the bad port stay
// part of host. Brackets around the host are removed.
void SplitHostAndPort(std::string text, uint16_t& port, std::string& host);

// ASCII letter case; every other byte is unchanged.
std::string ToLowerText(const std::string& text);
std::string ToUpperText(const std::string& text);
// The text with its first byte upper-cased when it is 'a'-'z'.
std::string CapitalizeFirst(std::string text);

// Wraps text at spaces to lines of at most width characters, indenting
// continuation lines by indent spaces. A line feed in the text ends a line
// and resets the indent; a word longer than the line is never split.
std::string WrapParagraph(const std::string& text, size_t width, size_t indent);

// A text from outside (a name, a path, a line of a configuration file) as it
// may be printed on a terminal: every control character written as "\xNN"
// for each of its bytes, so that none moves the cursor, starts an escape
// sequence or ends a line. Control characters are the bytes 0x00-0x1F (the
// line feed too) and 0x7F, and U+0080-U+009F in their UTF-8 form; a byte
// that is no part of a well-formed UTF-8 sequence is written as "\xNN" as
// well. Every other character, UTF-8 letters included, stands as it is.
std::string EscapeControlCharacters(std::string_view text);

#endif  // TARNVALE_UTIL_STRENCODINGS_H
