/*
 * Converts text to and from bytes and numbers, and prepares text for display. The digit decoders
 * look characters up in 256-entry tables built at compile time, and Base64 and Base32 share one
 * encoder and one decoder that differ in bits per character and block size. The strict integer
 * parsers run through one template that demands that the whole text is a number in range, while
 * the loose ones take what leading number there is. Fixed-point amounts are parsed with integers
 * alone, so no rounding enters. Splitting, wrapping and escaping build new strings and keep no
 * state between calls.
 */
#include <util/strencodings.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>

namespace {

// SAFE_CHARS is built from this string, and objects in one file are initialized in the order of
// their definitions, so it must stay above.
const std::string CHARS_ALPHA_NUM =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// KeepSafeCharacters indexes this by the numeric value of SafeCharSet, so the rows must stay in
// the order of those values.
const std::string SAFE_CHARS[] = {
    CHARS_ALPHA_NUM + " .,;-_/:?@()",
    CHARS_ALPHA_NUM + " .,;-_?@",
    CHARS_ALPHA_NUM + ".-_",
    CHARS_ALPHA_NUM + "!*'();:@&=+$,/?#[]-_.~%",
};

// A fixed ASCII set: std::isspace would follow the C locale and is undefined for negative char
// values.
constexpr bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

using DecodeTable = std::array<signed char, 256>;

constexpr DecodeTable MakeHexTable() {
    DecodeTable t{};
    // Zero is a valid digit value, so characters outside the alphabet need a mark of their own.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<signed char>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<signed char>(10 + i);
        t['A' + i] = static_cast<signed char>(10 + i);
    }
    return t;
}

constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE32_ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";

constexpr DecodeTable MakeBase64Table() {
    DecodeTable t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(BASE64_ALPHABET[i])] = i;
    return t;
}

constexpr DecodeTable MakeBase32Table() {
    DecodeTable t{};
    for (auto& v : t) v = -1;
    // Both cases decode to the same value, although the encoder writes lower case.
    for (int i = 0; i < 26; ++i) {
        t['a' + i] = static_cast<signed char>(i);
        t['A' + i] = static_cast<signed char>(i);
    }
    for (int i = 0; i < 6; ++i) t['2' + i] = static_cast<signed char>(26 + i);
    return t;
}

constexpr DecodeTable HEX_TABLE = MakeHexTable();
constexpr DecodeTable BASE64_TABLE = MakeBase64Table();
constexpr DecodeTable BASE32_TABLE = MakeBase32Table();

signed char Lookup(const DecodeTable& table, char c) {
    // Where char is signed, a byte such as 0xE9 would index before the table without this cast.
    return table[static_cast<unsigned char>(c)];
}

// Regroups the bits of the input, most significant first, into groups of
// TO bits; a final partial group is filled with zero bits on the right.
template <int FROM, int TO, typename In, typename Emit>
void RegroupBitsPadded(const In& in, Emit emit) {
    constexpr uint32_t mask = (1u << TO) - 1;
    uint32_t acc = 0;
    int bits = 0;
    for (const auto v : in) {
        // At most TO - 1 bits wait from the last round and FROM new ones join them, so FROM + TO -
        // 1 bits (13 for 8 to 6) hold all that is still needed; the mask drops what was already
        // emitted.
        acc = ((acc << FROM) | static_cast<uint32_t>(v)) & ((1u << (FROM + TO - 1)) - 1);
        bits += FROM;
        while (bits >= TO) {
            bits -= TO;
            emit((acc >> bits) & mask);
        }
    }
    // The byte 0x4D in groups of 6 first emits 010011 (19); the left-over 01 becomes 010000 (16),
    // so "M" encodes as "TQ" before padding.
    if (bits) emit((acc << (TO - bits)) & mask);
}

std::string EncodeBase(std::span<const unsigned char> bytes, const char* alphabet, int group,
                       size_t block_chars, size_t block_bytes, bool pad) {
    std::string out;
    // Rounds up to whole blocks: 5 bytes in Base64 reserve 4 * ((5 + 2) / 3) = 8 characters.
    // Without padding this is an upper bound.
    out.reserve(block_chars * ((bytes.size() + block_bytes - 1) / block_bytes));
    // The group size is a template argument of the regrouping, so the run-time value picks an
    // instantiation; anything but 6 is encoded with 5 bits.
    if (group == 6) {
        RegroupBitsPadded<8, 6>(bytes, [&](uint32_t v) { out += alphabet[v]; });
    } else {
        RegroupBitsPadded<8, 5>(bytes, [&](uint32_t v) { out += alphabet[v]; });
    }
    if (pad) {
        while (out.size() % block_chars) out += '=';
    }
    return out;
}

// The shared decoder of Base64 (6 bits, blocks of 4, result 3/4) and
// Base32 (5 bits, blocks of 8, result 5/8).
template <int BITS>
std::vector<unsigned char> DecodeBase(const char* text, const DecodeTable& table, size_t block,
                                      bool* invalid) {
    const char* p = text;
    std::vector<uint8_t> values;
    values.reserve(std::strlen(text));
    for (; *p; ++p) {
        const signed char v = Lookup(table, *p);
        // '=' is in neither table, so padding ends the digits here just as a bad character does;
        // the check below tells the two apart.
        if (v == -1) break;
        values.push_back(static_cast<uint8_t>(v));
    }

    std::vector<unsigned char> out;
    out.reserve(values.size() * BITS / 8);
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t v : values) {
        acc = ((acc << BITS) | v) & ((1u << (BITS + 7)) - 1);
        bits += BITS;
        // One test is enough: fewer than 8 bits wait before a digit of 5 or 6 bits is added, so no
        // more than one byte can be complete.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Left-over bits must be fewer than one digit and all zero, so that each byte sequence has one
    // accepted spelling. In Base64 "TQ" leaves 0000 and passes, "TR" leaves 0001 and fails, and a
    // single digit leaves 6 bits and fails.
    bool valid = bits < BITS && (acc & ((1u << bits) - 1)) == 0;
    if (valid) {
        size_t padding = 0;
        for (; *p; ++p) {
            if (*p != '=') {
                valid = false;
                break;
            }
            ++padding;
        }
        // p now stands at the end, so this measures digits and padding together: "TQ==" passes,
        // "TQ" without padding does not. The second test refuses a block made of padding alone,
        // such as "====".
        if (valid) valid = static_cast<size_t>(p - text) % block == 0 && padding < block;
    }
    // The bytes decoded so far are returned even for invalid text, so a caller that passes null
    // for `invalid` cannot tell a partial result from a whole one.
    if (invalid) *invalid = !valid;
    return out;
}

// The C conversions stop at the first NUL and would ignore what follows it, so callers check for
// one beforehand.
bool HasEmbeddedNul(const std::string& text) { return std::strlen(text.c_str()) != text.size(); }

// Once the conversion has run, *out is written even if the text is then refused: "12x" stores 12
// and returns false. Text that fails the checks before it leaves *out alone.
template <typename T, typename Conv>
bool ParseIntegerStrict(const std::string& text, T* out, bool is_unsigned, Conv convert) {
    if (!PrecheckNumberText(text)) return false;
    // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest value
    // without a range error.
    if (is_unsigned && text[0] == '-') return false;
    char* end = nullptr;
    // The strto functions set errno on failure but do not clear it, so an old ERANGE would look
    // like an overflow of this text.
    errno = 0;
    bool range_error = false;
    const T value = convert(text.c_str(), &end, range_error);
    range_error = range_error || errno == ERANGE;
    if (out) *out = value;
    // The conversion must have consumed at least one character and stopped at the terminator; a
    // lone "-" fails the first condition, "12x" the second.
    return end != nullptr && *end == '\0' && end != text.c_str() && !range_error;
}

// The base-10 conversion of a type narrower than long long, as strtol
// would do it at that width: clamped with a range error.
template <typename T>
T Clamp(long long v, bool& range_error) {
    // For int32_t, 2147483648 becomes 2147483647 with the error set, so a plain cast never gets an
    // out-of-range value.
    if (v < static_cast<long long>(std::numeric_limits<T>::min())) {
        range_error = true;
        return std::numeric_limits<T>::min();
    }
    if (v > static_cast<long long>(std::numeric_limits<T>::max())) {
        range_error = true;
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

}  // namespace

std::string KeepSafeCharacters(const std::string& text, SafeCharSet set) {
    const std::string& safe = SAFE_CHARS[static_cast<int>(set)];
    std::string out;
    for (const char c : text) {
        if (c != '\0' && safe.find(c) != std::string::npos) out += c;
    }
    return out;
}

signed char HexDigitValue(char c) { return Lookup(HEX_TABLE, c); }

// Needs `out` to be exactly half as long as `hex`; empty text with an empty span succeeds. Bytes
// ahead of a bad digit have already been written when it returns false.
bool DecodeHexDigits(std::string_view hex, std::span<unsigned char> out, bool lower_case_only) {
    if (hex.size() % 2 != 0 || out.size() != hex.size() / 2) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        const char high_digit = hex[2 * i];
        const char low_digit = hex[2 * i + 1];
        if (lower_case_only &&
            ((high_digit >= 'A' && high_digit <= 'F') || (low_digit >= 'A' && low_digit <= 'F'))) {
            return false;
        }
        const signed char high = HexDigitValue(high_digit);
        const signed char low = HexDigitValue(low_digit);
        if (high < 0 || low < 0) return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

bool IsHexDigits(const std::string& text) {
    for (const char c : text) {
        if (HexDigitValue(c) < 0) return false;
    }
    // Empty text is refused here, unlike in DecodeHexDigits.
    return !text.empty() && text.size() % 2 == 0;
}

// Accepts an odd number of digits, since the text stands for a number and not for bytes.
bool IsHexNumberText(const std::string& text) {
    size_t start = 0;
    // "0x" alone is too short to count as a prefix, so its 'x' is then refused as a digit.
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') start = 2;
    if (text.size() == start) return false;
    for (size_t i = start; i < text.size(); ++i) {
        if (HexDigitValue(text[i]) < 0) return false;
    }
    return true;
}

std::string BytesToHex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    char* p = out.data();
    for (const unsigned char b : bytes) {
        *p++ = digits[b >> 4];
        *p++ = digits[b & 15];
    }
    return out;
}

// Stops at the first character that is no digit and returns the bytes before it, with no sign of
// an error. White space may stand between bytes but not inside one: "ab cd" gives two bytes, "a b"
// none, and "abc" only 0xab.
std::vector<unsigned char> HexToBytes(const char* text) {
    std::vector<unsigned char> out;
    out.reserve(std::strlen(text) / 2);
    const char* p = text;
    for (;;) {
        while (IsSpace(*p)) ++p;
        // The terminating NUL has no digit value, so whichever of the two reads meets it leaves
        // the loop before p is read beyond the end.
        const signed char high = HexDigitValue(*p++);
        if (high < 0) break;
        const signed char low = HexDigitValue(*p++);
        if (low < 0) break;
        out.push_back(static_cast<unsigned char>((high << 4) | low));
    }
    return out;
}

std::vector<unsigned char> HexToBytesFromString(const std::string& text) {
    return HexToBytes(text.c_str());
}

std::string ToBase64(std::span<const unsigned char> bytes) {
    return EncodeBase(bytes, BASE64_ALPHABET, 6, 4, 3, true);
}

std::string ToBase64FromString(const std::string& text) {
    return ToBase64(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::vector<unsigned char> FromBase64Bytes(const char* text, bool* invalid) {
    return DecodeBase<6>(text, BASE64_TABLE, 4, invalid);
}

std::string FromBase64(const std::string& text, bool* invalid) {
    // The decoder takes a C string and would judge only the part before the NUL, so such text is
    // refused whole, with an empty result.
    if (HasEmbeddedNul(text)) {
        if (invalid) *invalid = true;
        return {};
    }
    const std::vector<unsigned char> bytes = FromBase64Bytes(text.c_str(), invalid);
    return std::string(bytes.begin(), bytes.end());
}

std::string ToBase32(std::span<const unsigned char> bytes, bool pad) {
    return EncodeBase(bytes, BASE32_ALPHABET, 5, 8, 5, pad);
}

std::string ToBase32FromString(const std::string& text, bool pad) {
    return ToBase32(std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()),
                    pad);
}

std::vector<unsigned char> FromBase32(const char* text, bool* invalid) {
    return DecodeBase<5>(text, BASE32_TABLE, 8, invalid);
}

std::string FromBase32Text(const std::string& text, bool* invalid) {
    if (HasEmbeddedNul(text)) {
        if (invalid) *invalid = true;
        return {};
    }
    const std::vector<unsigned char> bytes = FromBase32(text.c_str(), invalid);
    return std::string(bytes.begin(), bytes.end());
}

bool PrecheckNumberText(const std::string& text) {
    if (text.empty()) return false;
    // strtoll and strtoull skip leading white space, so " 5" would otherwise pass as a strict
    // number.
    if (IsSpace(text.front()) || IsSpace(text.back())) return false;
    return !HasEmbeddedNul(text);
}

bool ParseInt32Strict(const std::string& text, int32_t* out) {
    return ParseIntegerStrict<int32_t>(text, out, false, [](const char* s, char** end, bool& err) {
        return Clamp<int32_t>(std::strtoll(s, end, 10), err);
    });
}

bool ParseInt64Strict(const std::string& text, int64_t* out) {
    return ParseIntegerStrict<int64_t>(text, out, false, [](const char* s, char** end, bool&) {
        // strtoll reports overflow through errno, which ParseIntegerStrict reads, so the range
        // flag is not needed here.
        return static_cast<int64_t>(std::strtoll(s, end, 10));
    });
}

bool ParseUInt32Strict(const std::string& text, uint32_t* out) {
    return ParseIntegerStrict<uint32_t>(text, out, true, [](const char* s, char** end, bool& err) {
        // Converted at the wider type so that 4294967296 can be seen as too large; text beyond
        // even that type yields its maximum and is caught by the same comparison.
        const unsigned long long v = std::strtoull(s, end, 10);
        if (v > std::numeric_limits<uint32_t>::max()) {
            err = true;
            return std::numeric_limits<uint32_t>::max();
        }
        return static_cast<uint32_t>(v);
    });
}

bool ParseUInt64Strict(const std::string& text, uint64_t* out) {
    return ParseIntegerStrict<uint64_t>(text, out, true, [](const char* s, char** end, bool&) {
        return static_cast<uint64_t>(std::strtoull(s, end, 10));
    });
}

bool ParseUInt8Strict(const std::string& text, uint8_t* out) {
    uint32_t value;
    // `value` is read only after a successful parse, which has stored it. *out therefore stays
    // untouched on failure, unlike in the wider parsers.
    if (!ParseUInt32Strict(text, &value) || value > 255) return false;
    if (out) *out = static_cast<uint8_t>(value);
    return true;
}

bool ParseDoubleStrict(const std::string& text, double* out) {
    if (!PrecheckNumberText(text)) return false;
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') return false;
    std::istringstream in(text);
    // The global locale may use another decimal separator or group digits; the classic one fixes
    // '.'.
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (out) *out = value;
    // Reaching the end shows that no characters were left over: "1.5x" stops at the 'x' and is
    // refused.
    return in.eof() && !in.fail();
}

// Takes the leading number and ignores the rest: "12abc" gives 12, text without a number gives 0,
// and values out of range stop at the limits of long long.
int64_t ParseSignedDecimal(const std::string& text) {
    return static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

int ParseIntLoose(const std::string& text) { return std::atoi(text.c_str()); }

namespace {

constexpr int64_t UPPER_BOUND = 1000000000000000000LL - 1LL;  // 10^18 - 1

// One mantissa digit: zeros are only counted, so trailing zeros never
// overflow the mantissa.
bool ProcessMantissaDigit(char ch, int64_t& mantissa, int& mantissa_tzeros) {
    if (ch == '0') {
        ++mantissa_tzeros;
        return true;
    }
    // Runs once for this digit and once for each zero held back. In "1005" the two zeros wait,
    // then 5 multiplies 1 by 10 three times and makes 1005.
    for (int i = 0; i <= mantissa_tzeros; ++i) {
        // Checked before multiplying, so the mantissa never passes UPPER_BOUND, even with the
        // digit added, and int64_t cannot overflow.
        if (mantissa > UPPER_BOUND / 10LL) return false;
        mantissa *= 10;
    }
    mantissa += ch - '0';
    mantissa_tzeros = 0;
    return true;
}

}  // namespace

// Computes text * 10^decimals exactly, or refuses. "1.50" with 8 decimals gives mantissa 15, one
// held-back zero and two fraction digits, so the exponent is 0 - 2 + 1 + 8 = 7 and the result
// 150000000. *out is written only on success.
bool ParseFixedPointText(const std::string& text, int decimals, int64_t* out) {
    int64_t mantissa = 0;
    int64_t exponent = 0;
    int mantissa_tzeros = 0;
    bool mantissa_sign = false;
    bool exponent_sign = false;
    int ptr = 0;
    const int end = static_cast<int>(text.size());
    int point_ofs = 0;

    if (ptr < end && text[ptr] == '-') {
        mantissa_sign = true;
        ++ptr;
    }
    if (ptr < end) {
        // A digit after this zero is consumed by no later step, so "01" fails at the check for
        // left-over text, while "0.1" goes on.
        if (text[ptr] == '0') {
            ++ptr;  // a single leading zero
        } else if (text[ptr] >= '1' && text[ptr] <= '9') {
            while (ptr < end && IsDecimalDigit(text[ptr])) {
                if (!ProcessMantissaDigit(text[ptr], mantissa, mantissa_tzeros)) return false;
                ++ptr;
            }
        } else {
            return false;
        }
    } else {
        return false;  // empty text, or only '-'
    }
    if (ptr < end && text[ptr] == '.') {
        ++ptr;
        if (ptr < end && IsDecimalDigit(text[ptr])) {
            while (ptr < end && IsDecimalDigit(text[ptr])) {
                if (!ProcessMantissaDigit(text[ptr], mantissa, mantissa_tzeros)) return false;
                ++ptr;
                ++point_ofs;
            }
        } else {
            return false;
        }
    }
    if (ptr < end && (text[ptr] == 'e' || text[ptr] == 'E')) {
        ++ptr;
        if (ptr < end && text[ptr] == '+') {
            ++ptr;
        } else if (ptr < end && text[ptr] == '-') {
            exponent_sign = true;
            ++ptr;
        }
        if (ptr < end && IsDecimalDigit(text[ptr])) {
            while (ptr < end && IsDecimalDigit(text[ptr])) {
                // Bounds the exponent below 10^18, which leaves room for the sums that follow.
                if (exponent > UPPER_BOUND / 10LL) return false;
                exponent = exponent * 10 + text[ptr] - '0';
                ++ptr;
            }
        } else {
            return false;
        }
    }
    if (ptr != end) return false;

    if (exponent_sign) exponent = -exponent;
    exponent = exponent - point_ofs + mantissa_tzeros;
    // The exponent is bounded, so this cannot overflow.
    exponent += decimals;
    // A negative exponent means more significant decimals than the result can hold: with 8
    // decimals "0.000000001" ends at -1 and is refused rather than rounded. Held-back zeros don't
    // count, so "0.100000000" passes.
    if (exponent < 0 || exponent >= 18) return false;

    if (mantissa_sign) mantissa = -mantissa;
    for (int i = 0; i < exponent; ++i) {
        // Tested on both sides because the sign is already applied.
        if (mantissa > UPPER_BOUND / 10LL || mantissa < -(UPPER_BOUND / 10LL)) return false;
        mantissa *= 10;
    }
    if (mantissa > UPPER_BOUND || mantissa < -UPPER_BOUND) return false;

    if (out) *out = mantissa;
    return true;
}

// `port` is written only when a valid port is found, so the caller can preset a default.
// "[::1]:80" gives "::1" and 80, whereas bare "::1" has several colons and no brackets and is
// taken as a host whole.
void SplitHostAndPort(std::string text, uint16_t& port, std::string& host) {
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        // The colon > 0 tests come first because colon - 1 would wrap around for a colon at the
        // start.
        const bool bracketed = colon > 0 && text[0] == '[' && text[colon - 1] == ']';
        const bool multi_colon = colon > 0 && text.rfind(':', colon - 1) != std::string::npos;
        if (colon == 0 || bracketed || !multi_colon) {
            int32_t n;
            // Ports 1 to 65535 are accepted; with anything else the colon and what follows stay
            // part of the host.
            if (ParseInt32Strict(text.substr(colon + 1), &n) && n > 0 && n < 0x10000) {
                text = text.substr(0, colon);
                port = static_cast<uint16_t>(n);
            }
        }
    }
    // Brackets are also removed when no port was found, so "[::1]" gives "::1".
    if (text.size() > 0 && text.front() == '[' && text.back() == ']') {
        host = text.substr(1, text.size() - 2);
    } else {
        host = text;
    }
}

std::string ToLowerText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Only ASCII letters change, whatever the locale, so the bytes of multi-byte UTF-8
        // characters pass through intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ToUpperText(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string CapitalizeFirst(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

// Breaks lines at spaces and indents only the continuations: "aaa bbb ccc" with width 7 and indent
// 2 gives "aaa bbb", then "  ccc". The indent must not exceed the width, as the unsigned
// difference below would wrap.
std::string WrapParagraph(const std::string& text, size_t width, size_t indent) {
    std::string out;
    size_t ptr = 0;
    size_t indented = 0;
    while (ptr < text.size()) {
        size_t line_end = text.find('\n', ptr);
        if (line_end == std::string::npos) line_end = text.size();
        const size_t line_len = line_end - ptr;
        const size_t remaining = width - indented;
        if (line_len <= remaining) {
            // The extra character takes the newline along; on a last line without one, substr
            // simply stops at the end.
            out += text.substr(ptr, line_len + 1);
            ptr = line_end + 1;
            indented = 0;
            continue;
        }
        // The search includes position ptr + remaining, since a space there is replaced by the
        // line break and the piece before it still fits.
        size_t brk = text.find_last_of(" \n", ptr + remaining);
        // No break within this line's room means a word longer than it; the word is kept whole and
        // the line runs over up to the next break.
        if (brk == std::string::npos || brk < ptr) {
            brk = text.find_first_of(" \n", ptr);
            if (brk == std::string::npos) {
                out += text.substr(ptr);
                break;
            }
        }
        out += text.substr(ptr, brk - ptr);
        out += '\n';
        // Only the search after an overlong word can land on a newline. The text's own line ends
        // there, so what follows is not a continuation and gets no indent.
        if (text[brk] == '\n') {
            indented = 0;
        } else if (indent) {
            out += std::string(indent, ' ');
            indented = indent;
        }
        ptr = brk + 1;
    }
    return out;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`
// (1 to 4), or 0 when it does not start with one.
size_t Utf8SequenceLength(std::string_view text) {
    // Reads the first byte unchecked, so `text` must not be empty; the loop in
    // EscapeControlCharacters ensures that.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them is accepted as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // No overlong forms and no surrogates.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Below 0x90 the sequence would be an overlong form; after 0xF4 anything above 0x8F would
        // lie beyond U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, and the reads below stay
    // inside it.
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

// Newlines and tabs are escaped too, as \x0a and \x09. A backslash passes unchanged, so the result
// is for display and cannot be turned back without ambiguity.
std::string EscapeControlCharacters(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        }
    };
    while (!text.empty()) {
        const size_t length = Utf8SequenceLength(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        // U+0080 to U+009F are control characters as well, encoded as 0xC2 followed by a byte
        // below 0xA0. With malformed text ruled out first, a lead of 0xC2 guarantees that text[1]
        // exists.
        const bool control = length == 0 || lead < 0x20 || lead == 0x7F ||
                             (lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0);
        // A malformed start gives up one byte only, so that valid text right after it is still
        // recognized: the bytes E2 82 41 become \xe2\x82A.
        const size_t taken = length == 0 ? 1 : length;
        if (control) {
            escape(text.substr(0, taken));
        } else {
            out.append(text.substr(0, taken));
        }
        text.remove_prefix(taken);
    }
    return out;
}
