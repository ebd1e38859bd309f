/*
 * Checks the Base58 text codec and its checksummed form against fixed answers, in both directions.
 * The plain tests cover whitespace, leading zeros and the length limit, and the Base58Check tests
 * add the checksum. The decoders report failure by their return value and write to an output
 * vector, so most tests fill that vector beforehand to see what a call does to it. The two layers
 * differ there: a failed plain decode leaves the output alone, while a failed checksummed decode
 * clears it, except when the text holds a NUL.
 */
#include <base58.h>
#include <gtest/gtest.h>
#include <lib/hex.h>

#include <string>
#include <vector>

namespace {

using testlib::FromHex;
using testlib::ToHex;

// The hex must be spelled as ToHex prints it, because the strings themselves are compared.
struct Base58Case {
    const char* hex;
    const char* text;
};

// Independent answers (big-integer conversion in another language).
const Base58Case BASE58_CASES[] = {
    {"", ""},
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
    {"000111d38e5fc9071ffcd20b4a763cc9ae4f252bb4e48fd66a835e252ada93ff480d6dd43dc62a641155a5",
     "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"},
};

// Example: 0x61 is 97 = 1 * 58 + 39, and the digits 1 and 39 are written 2 and g. Each leading
// zero byte becomes one leading 1.
TEST(Base58, KnownAnswersBothWays) {
    for (const auto& c : BASE58_CASES) {
        SCOPED_TRACE(c.text);
        const std::vector<unsigned char> bytes = FromHex(c.hex);
        EXPECT_EQ(EncodeBase58Text(bytes), c.text);
        // The stale byte shows that decoding replaces the content and does not append, even when
        // the result is empty.
        std::vector<unsigned char> out{0xAA};
        ASSERT_TRUE(DecodeBase58Text(std::string(c.text), out, 256));
        EXPECT_EQ(ToHex(out), c.hex);
    }
}

TEST(Base58, WhitespaceAndLeadingOnes) {
    // hex is compared only when ok is true.
    struct Case {
        std::string text;
        bool ok;
        const char* hex;
    };
    const Case cases[] = {
        {"", true, ""},
        {" \t\n\v\f\r", true, ""},
        {"111", true, "000000"},
        {"  2g \r\n", true, "61"},
        {"\t1111111111", true, "00000000000000000000"},
        {"2g 2g", false, ""},  // whitespace ends the number
        {"a3g V", false, ""},
        {"0", false, ""},  // look-alikes are not digits
        {"O2g", false, ""},
        {"2gI", false, ""},
        {"l", false, ""},
        {"2g+", false, ""},
        {"\xff", false, ""},
        {std::string("2g\0", 3), false, ""},  // NUL inside the string
        {std::string("\0", 1), false, ""},
    };
    for (const auto& c : cases) {
        // Traced as hex because some texts hold control characters or a NUL.
        SCOPED_TRACE(testlib::ToHex(c.text));
        std::vector<unsigned char> out{0x55};
        EXPECT_EQ(DecodeBase58Text(c.text, out, 64), c.ok);
        if (c.ok) {
            EXPECT_EQ(ToHex(out), c.hex);
        } else {
            EXPECT_EQ(out, std::vector<unsigned char>{0x55}) << "output touched on failure";
        }
    }
}

// The limit counts decoded bytes, leading zeros included: 111 is three zero bytes, so it passes
// with 3 and fails with 2.
TEST(Base58, MaximumLength) {
    std::vector<unsigned char> out;
    // "1NS17..." is 25 bytes, one of them a leading zero.
    const std::string text = "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L";
    EXPECT_TRUE(DecodeBase58Text(text, out, 25));
    EXPECT_EQ(out.size(), 25u);
    EXPECT_FALSE(DecodeBase58Text(text, out, 24));
    EXPECT_FALSE(DecodeBase58Text("111", out, 2));
    EXPECT_TRUE(DecodeBase58Text("111", out, 3));
    EXPECT_FALSE(DecodeBase58Text("11", out, 0));
    // A digit carries about 5.86 bits, so 2000 of them decode to about 1465 bytes: far over 10,
    // but within 2000.
    const std::string long_text(2000, 'z');
    EXPECT_FALSE(DecodeBase58Text(long_text, out, 10));
    EXPECT_TRUE(DecodeBase58Text(long_text, out, 2000));
    EXPECT_EQ(EncodeBase58Text(out), long_text);
}

TEST(Base58Check, RoundTripAndKnownAnswer) {
    const std::vector<unsigned char> payload =
        FromHex("00f54a5851e9372b87810a8e60cdd2e7cfd80b6e31");
    EXPECT_EQ(EncodeBase58CheckText(payload), "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs");
    // With no payload, the text holds just the four checksum bytes.
    EXPECT_EQ(EncodeBase58CheckText({}), "3QJmnh");

    std::vector<unsigned char> out;
    // The limit here counts the payload without its checksum: 21 passes although 25 bytes are
    // encoded.
    ASSERT_TRUE(DecodeBase58CheckText("1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs", out, 21));
    EXPECT_EQ(out, payload);
    EXPECT_FALSE(DecodeBase58CheckText("1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs", out, 20));
    ASSERT_TRUE(DecodeBase58CheckText("3QJmnh", out, 0));
    EXPECT_TRUE(out.empty());
    // The largest limit does not overflow when the checksum is added.
    EXPECT_TRUE(DecodeBase58CheckText("3QJmnh", out, 0x7fffffff));
}

TEST(Base58Check, Failures) {
    const std::string good = "1PMycacnJaSqwwJqjawXBErnLsZ7RkXUAs";
    std::vector<std::string> bad;
    for (size_t i = 0; i < good.size(); ++i) {
        std::string t = good;
        // The replacement always differs from the old character and is itself a valid digit, so
        // the alphabet check cannot be what refuses the text.
        t[i] = t[i] == 'z' ? 'y' : 'z';
        bad.push_back(t);
    }
    bad.push_back("");      // no checksum at all
    bad.push_back("2g");    // one byte
    bad.push_back("a3gV");  // three bytes
    // 0 is not in the alphabet.
    bad.push_back(good + "0");
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        std::vector<unsigned char> out{1, 2, 3};
        EXPECT_FALSE(DecodeBase58CheckText(text, out, 100));
        EXPECT_TRUE(out.empty()) << "failed decoding clears the output";
    }

    std::vector<unsigned char> out{1, 2, 3};
    EXPECT_FALSE(DecodeBase58CheckText(std::string("3QJmnh\0", 7), out, 100));
    EXPECT_EQ(out, (std::vector<unsigned char>{1, 2, 3})) << "an embedded NUL leaves it untouched";
}

}  // namespace
