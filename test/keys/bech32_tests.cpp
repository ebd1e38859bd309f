/*
 * Tests the Bech32 and Bech32m text codec with published strings and with texts it encodes itself.
 * A decode returns the encoding it recognised, the lower-case prefix and the data as 5-bit values;
 * failure is reported as Encoding::INVALID. The first tests cover whole strings, the length limit,
 * letter case and the separator, and one test checks the checksum arithmetic step by step. The
 * last part uses segwit addresses to show where this layer ends: it checks characters and
 * checksum, while the rules on witness version and program length belong to the code above it.
 */
#include <bech32.h>
#include <gtest/gtest.h>
#include <lib/hex.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using bech32::Bech32Decode;
using bech32::Bech32Encode;
using bech32::Encoding;

// Decoding gives the prefix in lower case and encoding writes lower case, so expectations taken
// from upper-case samples are lowered first. The cast keeps tolower defined for bytes above 0x7f.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct ValidCase {
    const char* text;
    Encoding encoding;
};

// The published valid strings of both encodings.
const ValidCase VALID[] = {
    {"A12UEL5L", Encoding::BECH32},
    {"a12uel5l", Encoding::BECH32},
    {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
     Encoding::BECH32},
    {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Encoding::BECH32},
    {"11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
     Encoding::BECH32},
    {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Encoding::BECH32},
    {"?1ezyfcl", Encoding::BECH32},
    {"A1LQFN3A", Encoding::BECH32M},
    {"a1lqfn3a", Encoding::BECH32M},
    {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
     Encoding::BECH32M},
    {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", Encoding::BECH32M},
    {"11llllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllllludsr8",
     Encoding::BECH32M},
    {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", Encoding::BECH32M},
    {"?1v759aa", Encoding::BECH32M},
};

TEST(Bech32, PublishedValidStrings) {
    for (const auto& c : VALID) {
        SCOPED_TRACE(c.text);
        const auto r = Bech32Decode(c.text);
        ASSERT_EQ(r.encoding, c.encoding);
        const std::string text = c.text;
        // The data alphabet has no 1, so the last 1 is the separator: in A12UEL5L it is at index
        // 1, which gives the prefix a.
        EXPECT_EQ(r.hrp, Lower(text.substr(0, text.rfind('1'))));
        EXPECT_EQ(Bech32Encode(r.encoding, r.hrp, r.data), Lower(text));

        // One changed character breaks the checksum of either encoding.
        std::string flipped = Lower(text);
        // Both replacements belong to the data alphabet, so only the checksum can refuse the text:
        // a12uel5l becomes a12uel5q.
        char& last = flipped.back();
        last = last == 'q' ? 'p' : 'q';
        EXPECT_EQ(Bech32Decode(flipped).encoding, Encoding::INVALID);
    }
}

// The published invalid strings of both encodings; all fail at this level.
const std::string INVALID[] = {
    std::string("\x20") + "1nwldj5",
    std::string("\x7f") + "1axkwrx",
    std::string("\x80") + "1eym55h",
    "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx",
    "pzry9x0s0muk",
    "1pzry9x0s0muk",
    "x1b4n0q5v",
    "li1dgmt3",
    std::string("de1lg7wt") + "\xff",
    "A1G7SGD8",
    "10a06t8",
    "1qzzfhee",
    std::string("\x20") + "1xj0phk",
    std::string("\x7f") + "1g6xzxy",
    std::string("\x80") + "1vctc34",
    "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4",
    "qyrz8wqd2c9m",
    "1qyrz8wqd2c9m",
    "y1b0jsk6g",
    "lt1igcx5c0",
    "in1muywd",
    "mm1crxm3i",
    "au1s5cgom",
    "M1VUXWEZ",
    "16plkw9",
    "1p2gdwpf",
};

// Entries with an odd first byte are joined from two literals, because a hex escape swallows every
// hex digit after it and would take the separator 1 as part of the byte. The trace is in hex since
// those bytes may not be printable.
TEST(Bech32, PublishedInvalidStrings) {
    for (const auto& text : INVALID) {
        SCOPED_TRACE(testlib::ToHex(text));
        const auto r = Bech32Decode(text);
        EXPECT_EQ(r.encoding, Encoding::INVALID);
        // A failed decode must not hand out a partial prefix or partial data.
        EXPECT_TRUE(r.hrp.empty());
        EXPECT_TRUE(r.data.empty());
    }
}

TEST(Bech32, LengthLimitAndAllowLong) {
    // The 84-character parts are over the limit only by length.
    for (const char* text : {"an84characterslonghumanreadablepartthatcontainsthenumber1andtheexclud"
                             "edcharactersbio1569pvx",
                             "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharacte"
                             "rsbioandnumber11d6pts4"}) {
        // 84 characters of prefix, the separator and 6 of checksum make 91, one over the limit of
        // 90.
        EXPECT_EQ(std::string(text).size(), 91u);
        EXPECT_EQ(Bech32Decode(text, false).encoding, Encoding::INVALID);
        EXPECT_NE(Bech32Decode(text, true).encoding, Encoding::INVALID);
    }

    std::vector<uint8_t> values(200);
    // Data values are 5-bit, so they must stay below 32; the remainder runs through all of them.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(i % 32);
    for (const Encoding e : {Encoding::BECH32, Encoding::BECH32M}) {
        const std::string text = Bech32Encode(e, "tarnvmweb", values);
        // Prefix, separator, data and checksum: 216 characters.
        EXPECT_EQ(text.size(), 9 + 1 + 200 + 6u);
        // Without the second argument the length limit applies.
        EXPECT_EQ(Bech32Decode(text).encoding, Encoding::INVALID);
        const auto r = Bech32Decode(text, true);
        EXPECT_EQ(r.encoding, e);
        EXPECT_EQ(r.hrp, "tarnvmweb");
        EXPECT_EQ(r.data, values);
    }

    // Exactly 90 characters is still inside the limit.
    const std::string ninety = Bech32Encode(Encoding::BECH32, "a", std::vector<uint8_t>(82, 3));
    ASSERT_EQ(ninety.size(), 90u);
    EXPECT_EQ(Bech32Decode(ninety).encoding, Encoding::BECH32);
}

TEST(Bech32, CaseSeparatorAndMinimalForms) {
    const std::string lower = Bech32Encode(Encoding::BECH32M, "ttarnv", {1, 2, 3, 31, 0});
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto r = Bech32Decode(upper);
    EXPECT_EQ(r.encoding, Encoding::BECH32M);
    EXPECT_EQ(r.hrp, "ttarnv");
    EXPECT_EQ(r.data, (std::vector<uint8_t>{1, 2, 3, 31, 0}));

    // All upper or all lower case is accepted, but a mix is refused, even though the letters would
    // give the same checksum once lowered.
    std::string mixed = lower;
    mixed[0] = 'T';
    EXPECT_EQ(Bech32Decode(mixed).encoding, Encoding::INVALID);

    // The separator is the last '1': the part may contain '1' itself.
    const std::string with_one = Bech32Encode(Encoding::BECH32, "a1b1", {0, 0});
    // The text starts with a1b11qq: the encoder's own separator follows the 1 that ends the
    // prefix, and each q is a zero value.
    const auto r1 = Bech32Decode(with_one);
    EXPECT_EQ(r1.hrp, "a1b1");
    EXPECT_EQ(r1.data, (std::vector<uint8_t>{0, 0}));

    // No data, only the checksum.
    const auto r2 = Bech32Decode(Bech32Encode(Encoding::BECH32, "x", {}));
    EXPECT_EQ(r2.encoding, Encoding::BECH32);
    EXPECT_TRUE(r2.data.empty());

    // The checksum of the other constant is reported as that encoding.
    const std::vector<uint8_t> data = {0, 14, 20, 15};
    // Prefix and data are the same in both texts; they differ only in the checksum, and that alone
    // tells the decoder which encoding it has.
    EXPECT_EQ(Bech32Decode(Bech32Encode(Encoding::BECH32, "bc", data)).encoding, Encoding::BECH32);
    EXPECT_EQ(Bech32Decode(Bech32Encode(Encoding::BECH32M, "bc", data)).encoding,
              Encoding::BECH32M);
}

TEST(Bech32, InnerSteps) {
    // The remainder starts at 1, and with no values nothing changes it.
    EXPECT_EQ(bech32::Bech32PolyMod({}), 1u);
    // The expansion lists the high three bits of each character, a zero, then the low five bits. b
    // is 0x62, giving 3 and 2; c is 0x63, giving 3 and 3.
    EXPECT_EQ(bech32::Bech32ExpandPrefix("bc"), (std::vector<uint8_t>{3, 3, 0, 2, 3}));
    EXPECT_EQ(bech32::Bech32ExpandPrefix(""), (std::vector<uint8_t>{0}));
    // The values of a valid text, checksum included, reduce to the constant.
    std::vector<uint8_t> v = bech32::Bech32ExpandPrefix("a");
    // These are the six checksum characters of a12uel5l, which has no data. The position in the
    // alphabet is the value, so 2 is 10 and u is 28. The separator itself does not enter the
    // checksum.
    for (const char c : std::string("2uel5l")) {
        v.push_back(static_cast<uint8_t>(std::string("qpzry9x8gf2tvdw0s3jn54khce6mua7l").find(c)));
    }
    // 1 is the final constant of BECH32; a BECH32M text reduces to a different one.
    EXPECT_EQ(bech32::Bech32PolyMod(v), 1u);
}

// Witness programs of the published address lists, regrouped from 5-bit
// values into bytes (whole bytes only, padding must be zero).
bool FiveToEight(const std::vector<uint8_t>& in, std::vector<unsigned char>& out) {
    // acc collects the bits and bits counts those not yet written out. Example: 14 and 20 are
    // 01110 and 10100; after the second value there are 10 bits, the byte 01110101 = 0x75 is
    // written and two bits remain. Old bits run off the top of the unsigned acc harmlessly, as no
    // more than 12 are ever needed. Bytes are appended to out, so the caller passes an empty
    // vector.
    uint32_t acc = 0;
    int bits = 0;
    for (const uint8_t v : in) {
        acc = (acc << 5) | v;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xff));
        }
    }
    // Five or more bits left would mean a whole superfluous value at the end. The shift moves the
    // remaining bits to the top of a byte, where they must all be zero.
    return bits < 5 && ((acc << (8 - bits)) & 0xff) == 0;
}

// The script is the version opcode, the length of the program and then the program itself.
struct AddressCase {
    const char* address;
    const char* script_hex;
};

const AddressCase VALID_ADDRESSES[] = {
    {"BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4", "0014751e76e8199196d454941c45d1b3a323f1433bd6"},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7",
     "00201863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"},
    {"bc1pw508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kt5nd6y",
     "5128751e76e8199196d454941c45d1b3a323f1433bd6751e76e8199196d454941c45d1b3a323f1433bd6"},
    {"BC1SW50QGDZ25J", "6002751e"},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvaxxpcs", "5210751e76e8199196d454941c45d1b3a323"},
    {"tb1qqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesrxh6hy",
     "0020000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
    {"tb1pqqqqp399et2xygdj5xreqhjjvcmzhxw4aywxecjdzew6hylgvsesf3hn0c",
     "5120000000c4a5cad46221b2a187905e5266362b99d5e91c6ce24d165dab93e86433"},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0",
     "512079be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
};

TEST(Bech32, PublishedSegwitAddresses) {
    for (const auto& c : VALID_ADDRESSES) {
        SCOPED_TRACE(c.address);
        const auto r = Bech32Decode(c.address);
        ASSERT_NE(r.encoding, Encoding::INVALID);
        EXPECT_TRUE(r.hrp == "bc" || r.hrp == "tb");
        const std::vector<unsigned char> script = testlib::FromHex(c.script_hex);
        // Guards the access to the first value, which is the witness version and not part of the
        // program.
        ASSERT_FALSE(r.data.empty());
        const int version = r.data[0];
        // Version 0 is the opcode 0x00, and versions 1 to 16 are 0x51 to 0x60: BC1SW50QGDZ25J has
        // version 16, and its script begins with 60.
        EXPECT_EQ(script[0], version == 0 ? 0x00 : 0x50 + version);
        // Version 0 uses the older checksum, all later versions the newer one.
        EXPECT_EQ(r.encoding, version == 0 ? Encoding::BECH32 : Encoding::BECH32M);
        std::vector<unsigned char> program;
        ASSERT_TRUE(FiveToEight({r.data.begin() + 1, r.data.end()}, program));
        // Four hex digits are skipped: the opcode byte and the length byte.
        EXPECT_EQ(testlib::ToHex(program), std::string(c.script_hex).substr(4));
    }
}

// How far a bad address gets, and so what the decoder is expected to return for it.
enum class AddressFault {
    TEXT,      // refused by the decoder itself
    ENCODING,  // decodes, but with the checksum of the other witness versions
    ADDRESS,   // a well-formed text; the address rules above this layer refuse it
};

struct InvalidAddressCase {
    const char* address;
    AddressFault fault;
};

// Examples: an address with a capital L among lower-case letters is TEXT. BC13... is ADDRESS,
// since the character 3 stands for 17 and versions end at 16. bc1gmk9yu is ADDRESS too: its six
// characters are all checksum, so it decodes without any data.
const InvalidAddressCase INVALID_ADDRESSES[] = {
    {"tc1qw508d6qejxtdg4y5r3zarvary0c5xw7kg3g4ty", AddressFault::ADDRESS},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5", AddressFault::TEXT},
    {"BC13W508D6QEJXTDG4Y5R3ZARVARY0C5XW7KN40WF2", AddressFault::ADDRESS},
    {"bc1rw5uspcuh", AddressFault::ADDRESS},
    {"bc10w508d6qejxtdg4y5r3zarvary0c5xw7kw508d6qejxtdg4y5r3zarvary0c5xw7kw5rljs90",
     AddressFault::ADDRESS},
    {"BC1QR508D6QEJXTDG4Y5R3ZARVARYV98GJ9P", AddressFault::ADDRESS},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7", AddressFault::TEXT},
    {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du", AddressFault::ADDRESS},
    {"tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv", AddressFault::ADDRESS},
    {"bc1gmk9yu", AddressFault::ADDRESS},
    {"tc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq5zuyut", AddressFault::ADDRESS},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqh2y7hd", AddressFault::ENCODING},
    {"tb1z0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqglt7rf", AddressFault::ENCODING},
    {"BC1S0XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ54WELL", AddressFault::ENCODING},
    {"bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kemeawh", AddressFault::ENCODING},
    {"tb1q0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq24jc47", AddressFault::ENCODING},
    {"bc1p38j9r5y49hruaue7wxjce0updqjuyyx0kh56v8s25huc6995vvpql3jow4", AddressFault::TEXT},
    {"BC130XLXVLHEMJA6C4DQV22UAPCTQUPFHLXM9H8Z3K2E72Q4K9HCZ7VQ7ZWS8R", AddressFault::ADDRESS},
    {"bc1pw5dgrnzv", AddressFault::ADDRESS},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v8n0nx0muaewav253zgeav",
     AddressFault::ADDRESS},
    {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vq47Zagq", AddressFault::TEXT},
    {"bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7v07qwwzcrf", AddressFault::ADDRESS},
    {"tb1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vpggkg4j", AddressFault::ADDRESS},
};

TEST(Bech32, PublishedInvalidSegwitAddresses) {
    for (const auto& c : INVALID_ADDRESSES) {
        SCOPED_TRACE(c.address);
        const auto r = Bech32Decode(c.address);
        switch (c.fault) {
            case AddressFault::TEXT:
                EXPECT_EQ(r.encoding, Encoding::INVALID);
                break;
            case AddressFault::ENCODING:
                ASSERT_NE(r.encoding, Encoding::INVALID);
                ASSERT_FALSE(r.data.empty());
                // The reverse of the rule for valid addresses: version 0 comes with the BECH32M
                // checksum and the other versions with BECH32. The decoder accepts both, so its
                // caller has to compare the encoding with the version.
                EXPECT_EQ(r.encoding, r.data[0] == 0 ? Encoding::BECH32M : Encoding::BECH32);
                break;
            case AddressFault::ADDRESS:
                // Only shows that the text itself decodes; the refusal is left to the address
                // layer and is not tested here.
                EXPECT_NE(r.encoding, Encoding::INVALID);
                break;
        }
    }
}

}  // namespace
