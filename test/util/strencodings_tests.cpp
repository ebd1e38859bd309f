/*
 * Checks the text conversions of util/strencodings.h: hex, Base64, Base32, strict and loose number
 * parsing, fixed-point amounts, host and port splitting, character filtering, wrapping and
 * escaping. The tests share no state; they run tables of input and expected result through the
 * functions, and an empty optional in a table marks input that must be refused. EXPECT failures do
 * not stop a loop, so the streamed text tells which row failed. Literals with the s suffix keep
 * embedded zero bytes, which a plain literal would cut off at the first one.
 */
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <util/strencodings.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Copies by the string's own length, so zero bytes inside the expected text survive into the
// vector that decoder results are compared with.
std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The expected value is worked out independently for all 256 byte values, including those that are
// negative where char is signed. For example 'b' gives 'b' - 'a' + 10 = 11, and anything outside
// the three ranges stays at -1.
TEST(StrEncodingsTest, HexDigits) {
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        int expected = -1;
        if (c >= '0' && c <= '9') expected = c - '0';
        if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        EXPECT_EQ(HexDigitValue(ch), expected) << c;
        EXPECT_EQ(IsDecimalDigit(ch), c >= '0' && c <= '9') << c;
    }

    // IsHexDigits wants a non-empty, even count of digits and no prefix, while IsHexNumberText
    // takes an odd count and a lower-case "0x" prefix. So "abc" is a number but not a digit
    // string, "0x1f" likewise, and "0x" with nothing behind it is neither.
    const struct {
        std::string text;
        bool hex_digits;
        bool hex_number;
    } cases[] = {
        {"", false, false}, {"abc", false, true}, {"0aFF", true, true},    {"0x1f", false, true},
        {"1f", true, true}, {"0x", false, false}, {"0X1f", false, false},  {"0x0x", false, false},
        {"00", true, true}, {"0g", false, false}, {"ab cd", false, false}, {"ab\0d"s, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsHexDigits(c.text), c.hex_digits) << c.text;
        EXPECT_EQ(IsHexNumberText(c.text), c.hex_number) << c.text;
    }
}

// Exact decoding: two digits a byte and nothing else, into a buffer the
// caller sized; upper case refused where only lower case is wanted.
TEST(StrEncodingsTest, ExactHexDecoding) {
    // The two optionals are the results without and with the lower-case restriction. "00FF" is the
    // row where they differ: two bytes in the first mode, refused in the second. Empty text is a
    // success that yields no bytes, not a refusal.
    const struct {
        std::string text;
        std::optional<std::string> any_case;
        std::optional<std::string> lower_case;
    } cases[] = {
        {"", ""s, ""s},
        {"00ff7a", "\x00\xff\x7a"s, "\x00\xff\x7a"s},
        {"00FF", "\x00\xff"s, std::nullopt},
        {"0", std::nullopt, std::nullopt},
        {"0g", std::nullopt, std::nullopt},
        {" 0a", std::nullopt, std::nullopt},
        {"0a\r", std::nullopt, std::nullopt},
        {"0\0"s, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const bool lower : {false, true}) {
            const std::optional<std::string>& expected = lower ? c.lower_case : c.any_case;
            // Sized as a caller would size it. An odd length rounds down, so "0" gets an empty
            // buffer and has to be refused because of its text.
            std::vector<unsigned char> out(c.text.size() / 2);
            const bool decoded = DecodeHexDigits(c.text, out, lower);
            EXPECT_EQ(decoded, expected.has_value()) << c.text << " " << lower;
            // Both sides are tested because a mismatch above only records a failure; dereferencing
            // an empty optional here would be undefined.
            if (decoded && expected) {
                EXPECT_EQ(out, Bytes(*expected)) << c.text;
            }
        }
    }
    // Four digits make two bytes, so a buffer of three is refused even though it has room: the
    // size must match exactly.
    std::vector<unsigned char> wrong_size(3);
    EXPECT_FALSE(DecodeHexDigits("0011", wrong_size));
}

TEST(StrEncodingsTest, HexRoundTripAndLooseDecoding) {
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    // 256 bytes become 512 digits. The first four bytes give "00010203" and the last two, 254 and
    // 255, give "feff", which pins digit order and lower case.
    const std::string hex = BytesToHex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
    EXPECT_EQ(HexToBytes(hex.c_str()), all);
    // A second decoder reads the same text, so an error that BytesToHex and HexToBytes made in
    // matching ways would still show.
    EXPECT_EQ(testlib::FromHex(hex), all);
    EXPECT_EQ(BytesToHex({}), "");

    // Loose decoding skips whitespace between bytes but not inside one, and stops at the first
    // thing that is not a digit pair, keeping what it has. " 0a 1B c" gives 0a 1b and drops the
    // lone c; "a 1" gives nothing because the pair is split; "0a1bzz00" never reaches the final
    // 00. The literal holding a zero byte is written in two pieces because "\01" would be read as
    // one octal escape.
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {" 0a 1B c", "0a1b"},
        {"0a 1", "0a"},
        {"a 1", ""},
        {"0x10", ""},
        {"", ""},
        {"\t\n\v\f\r 0aff", "0aff"},
        {"0a1bzz00", "0a1b"},
        {"0a\0"
         "1b"s,
         "0a"},
        {"DEADbeef", "deadbeef"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BytesToHex(HexToBytesFromString(c.text)), c.bytes) << c.text;
    }
}

TEST(StrEncodingsTest, Base64) {
    // RFC 4648 section 10.
    const std::pair<std::string, std::string> known[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
    };
    for (const auto& [plain, encoded] : known) {
        EXPECT_EQ(ToBase64FromString(plain), encoded);
        // Starts as true so that the decoder has to clear it on success; a flag left alone would
        // fail the check.
        bool invalid = true;
        EXPECT_EQ(FromBase64(encoded, &invalid), plain);
        EXPECT_FALSE(invalid) << encoded;
    }
    // The bits 11111111 are padded to 111111 110000, which are the values 63 and 48, hence '/' and
    // 'w'. This covers the last character of the standard alphabet.
    EXPECT_EQ(ToBase64(std::vector<unsigned char>{0xff}), "/w==");
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(FromBase64Bytes(ToBase64(all).c_str()), all);

    // Refused text still returns the bytes decoded before the trouble, so both outcomes are
    // checked. "YR==" is refused although it yields "a": R is 010001, and its last four bits,
    // which belong to no byte, must be zero as they are in Q, 010000. Whitespace, the '-' and '_'
    // of the URL alphabet, and missing or surplus padding are refused too.
    const struct {
        std::string text;
        bool valid;
        std::string bytes;  // what is returned, valid or not
    } cases[] = {
        {"YQ=", false, "a"},     {"YQ==", true, "a"},      {"YQ===", false, "a"},
        {"YR==", false, "a"},    {"YQ==x", false, "a"},    {"Y", false, ""},
        {"", true, ""},          {"YW Jj", false, "a"},    {" YWJj", false, ""},
        {"YWJj ", false, "abc"}, {"YWJj\n", false, "abc"}, {"YW=J", false, "a"},
        {"YWI=", true, "ab"},    {"YWJ=", false, "ab"},    {"Zm8-", false, "fo"},
        {"Zm8_", false, "fo"},   {"====", false, ""},      {"YWJjZA", false, "abcd"},
    };
    for (const auto& c : cases) {
        bool invalid = !c.valid;
        const std::vector<unsigned char> bytes = FromBase64Bytes(c.text.c_str(), &invalid);
        EXPECT_EQ(invalid, !c.valid) << c.text;
        EXPECT_EQ(bytes, Bytes(c.bytes)) << c.text;
    }

    bool invalid = false;
    // The std::string form refuses text with an embedded zero byte outright and returns nothing,
    // although the part before that byte is valid on its own.
    EXPECT_EQ(FromBase64("YQ==\0"s, &invalid), "");
    EXPECT_TRUE(invalid);
    // The result is a string of length one holding a zero byte, so the expected literal needs its
    // s suffix; without it the comparison would be with an empty string.
    EXPECT_EQ(FromBase64("AA=="), "\0"s);
}

TEST(StrEncodingsTest, Base32) {
    // RFC 4648 section 10, in lower case.
    const std::pair<std::string, std::string> known[] = {
        {"", ""},
        {"f", "my======"},
        {"fo", "mzxq===="},
        {"foo", "mzxw6==="},
        {"foob", "mzxw6yq="},
        {"fooba", "mzxw6ytb"},
        {"foobar", "mzxw6ytboi======"},
    };
    for (const auto& [plain, encoded] : known) {
        EXPECT_EQ(ToBase32FromString(plain), encoded);
        // Without padding the output is the same text cut at the first '='. Where there is none,
        // find returns npos and substr keeps the whole string.
        EXPECT_EQ(ToBase32FromString(plain, false), encoded.substr(0, encoded.find('=')));
        bool invalid = true;
        EXPECT_EQ(FromBase32Text(encoded, &invalid), plain);
        EXPECT_FALSE(invalid) << encoded;
        std::string upper = encoded;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF. Decoding must accept either case, although encoding writes lower case.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(FromBase32Text(upper, &invalid), plain);
        EXPECT_FALSE(invalid) << upper;
    }
    std::vector<unsigned char> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(FromBase32(ToBase32(all).c_str()), all);

    // Padding must fill the last group of eight exactly, so "my" and "mzxq" are refused.
    // "mz======" has the right length, but z is 11001 and its last two bits are left over and not
    // zero, unlike those of y, 11000. The digits 0, 1 and 8 are outside the alphabet, which uses 2
    // to 7.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"mzxw6ytb", true},   {"MzXw6YtB", true},  {"mzxq", false},      {"my", false},
        {"m=======", false},  {"mz======", false}, {"mzxw6ytb=", false}, {"mzxw6yt1", false},
        {"mzxw6yt0", false},  {"mzxw6yt8", false}, {"my=====x", false},  {"========", false},
        {"mzxw 6ytb", false}, {"", true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a decoder that does not write it fails
        // on valid and invalid rows alike.
        bool invalid = c.valid;
        FromBase32(c.text.c_str(), &invalid);
        EXPECT_EQ(invalid, !c.valid) << c.text;
    }
    bool invalid = false;
    EXPECT_EQ(FromBase32Text("my======\0"s, &invalid), "");
    EXPECT_TRUE(invalid);
}

TEST(StrEncodingsTest, StrictIntegers) {
    // One text is tried against four types, and an empty column means that type must refuse it.
    // "4294967295" fits all but int32_t; one more and uint32_t refuses it as well. A plus sign and
    // leading zeros are accepted, with "007" read as decimal 7. The unsigned parsers refuse a
    // minus sign even on "-0", and whitespace, a second sign or anything after the digits is
    // refused by all four.
    const struct {
        std::string text;
        std::optional<int32_t> i32;
        std::optional<int64_t> i64;
        std::optional<uint32_t> u32;
        std::optional<uint64_t> u64;
    } cases[] = {
        {"0", 0, 0, 0u, 0u},
        {"+5", 5, 5, 5u, 5u},
        {"-0", 0, 0, {}, {}},
        {"007", 7, 7, 7u, 7u},
        {"-5", -5, -5, {}, {}},
        {"2147483647", 2147483647, 2147483647, 2147483647u, 2147483647u},
        {"2147483648", {}, 2147483648LL, 2147483648u, 2147483648u},
        {"-2147483648", INT32_MIN, -2147483648LL, {}, {}},
        {"-2147483649", {}, -2147483649LL, {}, {}},
        {"4294967295", {}, 4294967295LL, 4294967295u, 4294967295u},
        {"4294967296", {}, 4294967296LL, {}, 4294967296u},
        {"9223372036854775807", {}, INT64_MAX, {}, 9223372036854775807u},
        {"-9223372036854775808", {}, INT64_MIN, {}, {}},
        {"9223372036854775808", {}, {}, {}, 9223372036854775808u},
        {"18446744073709551615", {}, {}, {}, UINT64_MAX},
        {"18446744073709551616", {}, {}, {}, {}},
        {" 5", {}, {}, {}, {}},
        {"5 ", {}, {}, {}, {}},
        {"\t5", {}, {}, {}, {}},
        {"", {}, {}, {}, {}},
        {"5x", {}, {}, {}, {}},
        {"0x10", {}, {}, {}, {}},
        {"+", {}, {}, {}, {}},
        {"-", {}, {}, {}, {}},
        {"++5", {}, {}, {}, {}},
        {"+-5", {}, {}, {}, {}},
        {"- 5", {}, {}, {}, {}},
        {"1 2", {}, {}, {}, {}},
        {"5\0"s, {}, {}, {}, {}},
        {"1e3", {}, {}, {}, {}},
        {"1.0", {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        int32_t i32;
        int64_t i64;
        uint32_t u32;
        uint64_t u64;
        EXPECT_EQ(ParseInt32Strict(c.text, &i32), c.i32.has_value()) << c.text;
        // The value is compared only where success is expected, since a refused parse may leave
        // the output unset or write a partial result.
        if (c.i32) {
            EXPECT_EQ(i32, *c.i32);
        }
        EXPECT_EQ(ParseInt64Strict(c.text, &i64), c.i64.has_value()) << c.text;
        if (c.i64) {
            EXPECT_EQ(i64, *c.i64);
        }
        EXPECT_EQ(ParseUInt32Strict(c.text, &u32), c.u32.has_value()) << c.text;
        if (c.u32) {
            EXPECT_EQ(u32, *c.u32);
        }
        EXPECT_EQ(ParseUInt64Strict(c.text, &u64), c.u64.has_value()) << c.text;
        if (c.u64) {
            EXPECT_EQ(u64, *c.u64);
        }
        // The output is optional.
        EXPECT_EQ(ParseInt64Strict(c.text, nullptr), c.i64.has_value());
    }

    // A failed precheck leaves the output alone; a failed conversion
    // writes what it got.
    int32_t untouched = 99;
    EXPECT_FALSE(ParseInt32Strict(" 1", &untouched));
    EXPECT_EQ(untouched, 99);
    uint32_t unsigned_untouched = 99;
    // For an unsigned type the minus sign is caught before conversion, so 99 stays and no wrapped
    // value such as 4294967295 appears.
    EXPECT_FALSE(ParseUInt32Strict("-1", &unsigned_untouched));
    EXPECT_EQ(unsigned_untouched, 99u);
    int32_t partial = 0;
    // Conversion reads 12 and stops at x, so the output is written although the result is false.
    // Callers must not take a changed output for success.
    EXPECT_FALSE(ParseInt32Strict("12x", &partial));
    EXPECT_EQ(partial, 12);
    int32_t clamped = 0;
    // The value is below the int32_t range, so the output is clamped to the minimum rather than
    // truncated to its low 32 bits.
    EXPECT_FALSE(ParseInt32Strict("-99999999999", &clamped));
    EXPECT_EQ(clamped, INT32_MIN);

    const struct {
        std::string text;
        std::optional<uint8_t> value;
    } u8_cases[] = {{"0", 0}, {"255", 255}, {"+7", 7}, {"256", {}}, {"-1", {}}, {"4294967296", {}}};
    // Here a refusal must leave the 42 in place for every row, range errors included. "4294967296"
    // would become 0 if it were cut to 32 bits first, so it shows that the range is checked on the
    // full value.
    for (const auto& c : u8_cases) {
        uint8_t out = 42;
        EXPECT_EQ(ParseUInt8Strict(c.text, &out), c.value.has_value()) << c.text;
        EXPECT_EQ(out, c.value.value_or(42)) << c.text;
    }
}

TEST(StrEncodingsTest, StrictDoubleAndLooseParsers) {
    const struct {
        std::string text;
        std::optional<double> value;
    } cases[] = {
        {"0", 0.0},  {"1.5", 1.5},   {"-2.25", -2.25}, {"1e3", 1000.0}, {"+4", 4.0},
        {".5", 0.5}, {"1e-2", 0.01}, {"0x10", {}},     {"1.5x", {}},    {" 1", {}},
        {"1 ", {}},  {"", {}},       {"1,5", {}},      {"abc", {}},     {"1\0"s, {}},
    };
    for (const auto& c : cases) {
        double out = -1;
        EXPECT_EQ(ParseDoubleStrict(c.text, &out), c.value.has_value()) << c.text;
        if (c.value) {
            // Exact comparison works because the parser and the compiler should round the same
            // decimal text, such as 1e-2 and 0.01, to the same double.
            EXPECT_EQ(out, *c.value) << c.text;
        }
    }

    // The loose parsers cannot report failure: they skip leading whitespace, read a sign and
    // digits, and ignore the rest. No digits gives 0, the same as a real "0", and values out of
    // range stop at the int64_t limits.
    const std::pair<std::string, int64_t> loose[] = {
        {"  42abc", 42},
        {"-17", -17},
        {"+8", 8},
        {"abc", 0},
        {"", 0},
        {"99999999999999999999", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {"12 34", 12},
    };
    for (const auto& [text, value] : loose) {
        EXPECT_EQ(ParseSignedDecimal(text), value) << text;
    }
    EXPECT_EQ(ParseIntLoose(" -12x"), -12);
    EXPECT_EQ(ParseIntLoose("x"), 0);
}

TEST(StrEncodingsTest, FixedPoint) {
    // Values are scaled by 10^8, so "1.10" becomes 110000000 and "1e-8" becomes 1, while "1e-9"
    // would need a ninth decimal and is refused. The scaled result must stay below 10^18 in size:
    // "9999999999.99999999" gives 10^18 - 1, and "10000000000" gives 10^18 and is refused. The
    // exponent is applied before judging size, so 10^21 written with e-20 is just 10.
    const struct {
        std::string text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"1", 100000000},
        {"0.00000001", 1},
        {"1e-8", 1},
        {"1e-9", {}},
        {"0.000000001", {}},
        {"1.10", 110000000},
        {"-0", 0},
        {"-1.5", -150000000},
        {"10000000000", {}},
        {"9999999999.99999999", 999999999999999999},
        {"-9999999999.99999999", -999999999999999999},
        {"1.", {}},
        {".1", {}},
        {"1e", {}},
        {"1e+", {}},
        {"-", {}},
        {"", {}},
        {"+1", {}},
        {"01", {}},
        {"1E2", 10000000000},
        {"1e+2", 10000000000},
        {"1000e-3", 100000000},
        {"0.1e1", 100000000},
        {"1000000000000000000000e-20", 1000000000},
        {"100000000000000000000000000000000000000e-38", 100000000},
        {"1 ", {}},
        {" 1", {}},
        {"1.5.0", {}},
        {"1e99999999999999999999", {}},
        {"0.0000000000000000000000000000001e31", 100000000},
    };
    for (const auto& c : cases) {
        int64_t out = 42;
        EXPECT_EQ(ParseFixedPointText(c.text, 8, &out), c.value.has_value()) << c.text;
        // A refused text must leave the output at 42; unlike the strict integer parsers, no
        // partial value is written.
        EXPECT_EQ(out, c.value.value_or(42)) << c.text;
    }
    int64_t out = 0;
    // With no decimals allowed the half cannot be represented, so it is refused rather than
    // rounded. With one decimal, 15 scales to 15 * 10 = 150.
    EXPECT_TRUE(ParseFixedPointText("1.5", 0, &out) == false);
    EXPECT_TRUE(ParseFixedPointText("15", 1, &out));
    EXPECT_EQ(out, 150);
}

TEST(StrEncodingsTest, SplitHostAndPort) {
    const struct {
        std::string text;
        std::string host;
        uint16_t port;  // 7 is the value passed in
    } cases[] = {
        {"[::1]:8333", "::1", 8333},
        {"::1", "::1", 7},
        {"[::1]", "::1", 7},
        {":80", "", 80},
        {"1.2.3.4:0", "1.2.3.4:0", 7},
        {"1.2.3.4:65536", "1.2.3.4:65536", 7},
        {"1.2.3.4:+80", "1.2.3.4", 80},
        {"1.2.3.4:65535", "1.2.3.4", 65535},
        {"host.example", "host.example", 7},
        {"host:port", "host:port", 7},
        {"[::1]:x", "[::1]:x", 7},
        {"::1:80", "::1:80", 7},
        {"", "", 7},
        {"[]:9", "", 9},
    };
    for (const auto& c : cases) {
        uint16_t port = 7;
        // A marker that no row expects, so a host that was not written is noticed, even where the
        // expected host is empty.
        std::string host = "unset";
        SplitHostAndPort(c.text, port, host);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(StrEncodingsTest, SafeCharacters) {
    std::string all_bytes;
    for (int c = 0; c < 256; ++c) all_bytes += static_cast<char>(c);
    const std::string alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const struct {
        SafeCharSet set;
        std::string kept;  // in byte order
    } cases[] = {
        {SafeCharSet::Default, " (),-./:;?@_"},
        {SafeCharSet::UserAgentComment, " ,-.;?@_"},
        {SafeCharSet::FileName, "-._"},
        {SafeCharSet::Uri, "!#$%&'()*+,-./:;=?@[]_~"},
    };
    for (const auto& c : cases) {
        std::string expected;
        // Expected text is built by walking the bytes in ascending order, as the filter does, so
        // dropped characters must not disturb the order of the rest. Bytes from 0x80 up are in
        // neither list and must vanish from each set.
        for (const char ch : all_bytes) {
            if (c.kept.find(ch) != std::string::npos || alnum.find(ch) != std::string::npos) {
                expected += ch;
            }
        }
        EXPECT_EQ(KeepSafeCharacters(all_bytes, c.set), expected) << static_cast<int>(c.set);
    }
    // With no set given, the slash, colon, brackets and semicolon stay, as in the Default row. The
    // newline, the control byte and both bytes of the UTF-8 letter go.
    EXPECT_EQ(KeepSafeCharacters("/Agent:1.0(x; y)\n\x01\xc3\xa9"), "/Agent:1.0(x; y)");
}

TEST(StrEncodingsTest, CaseAndWrapping) {
    // Only ASCII letters change. The two bytes of the accented letter pass through untouched, so
    // UTF-8 text stays well formed.
    EXPECT_EQ(ToLowerText("MiXeD 123 \xc3\x89"), "mixed 123 \xc3\x89");
    EXPECT_EQ(ToUpperText("MiXeD 123 \xc3\xa9"), "MIXED 123 \xc3\xa9");
    EXPECT_EQ(CapitalizeFirst("hello world"), "Hello world");
    EXPECT_EQ(CapitalizeFirst("1abc"), "1abc");
    EXPECT_EQ(CapitalizeFirst(""), "");

    // A line breaks at a space, which is dropped, and the indent goes only on lines made by
    // wrapping, not on those after a newline already in the text. The indent counts towards the
    // width: at width 5 and indent 1, " cc dd" would be 6 wide, so dd moves down. A word longer
    // than the width is kept whole.
    const struct {
        std::string text;
        size_t width;
        size_t indent;
        std::string wrapped;
    } cases[] = {
        {"aaaa bbbb cccc", 10, 2, "aaaa bbbb\n  cccc"},
        {"aaaa bbbb cccc", 10, 0, "aaaa bbbb\ncccc"},
        {"aaaa\nbbbb cccc dddd", 10, 2, "aaaa\nbbbb cccc\n  dddd"},
        {"short\n", 10, 2, "short\n"},
        {"averyveryverylongword and more", 10, 0, "averyveryverylongword\nand more"},
        {"unbreakableword", 5, 0, "unbreakableword"},
        {"aa bb cc dd ee", 5, 1, "aa bb\n cc\n dd\n ee"},
        {"", 10, 2, ""},
        {"one two\nthree four five", 9, 3, "one two\nthree\n   four\n   five"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrapParagraph(c.text, c.width, c.indent), c.wrapped) << c.text;
    }
}

TEST(StrEncodingsTest, EscapeControlCharacters) {
    // Each refused byte becomes a backslash, x and two lower-case digits, so a newline shows as
    // \x0a and cannot start a new line. For a bad or forbidden sequence every byte is escaped, not
    // just the first. Some literals are split in two because a hex escape takes all the hex digits
    // that follow it, and "\x9b2" would be one escape.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"", ""},
        {"plain/path name.dat", "plain/path name.dat"},
        {"a\nError: forged line", "a\\x0aError: forged line"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"tab\there\r\x7f"s + '\0', "tab\\x09here\\x0d\\x7f\\x00"},
        // UTF-8 letters stand; C1 controls in their UTF-8 form do not.
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
         "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b"
         "31m \xc2\x85 \xc2\xa0",
         "\\xc2\\x9b31m \\xc2\\x85 \xc2\xa0"},
        // Bytes of no well-formed sequence: a lone C1 byte (an 8-bit CSI),
        // a cut sequence, an overlong form, a surrogate, past U+10FFFF.
        {"\x9b"
         "2J",
         "\\x9b2J"},
        {"\xe2\x82", "\\xe2\\x82"},
        {"\xc0\x8a \xe0\x80\x8a", "\\xc0\\x8a \\xe0\\x80\\x8a"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xf4\x90\x80\x80 \xff", "\\xf4\\x90\\x80\\x80 \\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.shown) << c.shown;
}

}  // namespace
