/*
 * Checks how the fixed-size hash types turn text and raw bytes into stored bytes and back. Two
 * printed forms are compared: testlib's ToHex shows the bytes in stored order, while the member
 * ToHex shows them reversed, so that byte 0 comes last. Text goes in through AssignHex,
 * AssignHexString or uint256S, and raw bytes through FromBytes or a stream. Ordering follows the
 * stored bytes, not the number a reader sees.
 */
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <streams.h>
#include <uint256.h>

#include <map>
#include <string>

using testlib::ToHex;

namespace {

// Digits are consumed from the end of the run: "123" gives byte 0 = 0x23 and byte 1 = 0x01. Text
// without a digit where one is expected, as in "0x 12", gives zero.
TEST(Uint256, AssignHexReadsTheTextAsABigEndianNumber) {
    const struct {
        const char* text;
        const char* internal;  // the first stored bytes; the rest must be zero
    } cases[] = {
        {"", ""},
        {"0x", ""},
        {"xyz", ""},
        {"+1", ""},
        {"0x 12", ""},
        {"1", "01"},
        {"123", "2301"},
        {"  \t0X12zz", "12"},
        {"\n\v\f\r0xabc", "bc0a"},
        {"0xAbCd", "cdab"},
        {"00000000000000000000000000000000000000000000000000000000000000001", "01"},
    };
    for (const auto& c : cases) {
        // Starting from a non-zero value shows that text without digits still clears what was
        // there.
        uint256 v = uint256S("ff");
        v.AssignHex(c.text);
        std::string expected = c.internal;
        expected.resize(64, '0');
        EXPECT_EQ(ToHex(v), expected) << '"' << c.text << '"';
    }
}

TEST(Uint256, OverlongTextKeepsItsLastDigits) {
    // 65 digits: the leading 'f' is dropped.
    const std::string text = "f" + std::string(62, '0') + "a1";
    const uint256 v = uint256S(text);
    EXPECT_EQ(v.data()[0], 0xA1);
    EXPECT_EQ(v.data()[31], 0x00);

    uint160 w;
    // 41 digits for 20 bytes: the 'f' is dropped, and the last pair "23" becomes byte 0, so it
    // leads the stored-order print.
    w.AssignHexString("f" + std::string(39, '2') + "3");
    EXPECT_EQ(ToHex(w), "23" + std::string(38, '2'));
}

TEST(Uint256, DisplayFormIsTheReversedBytes) {
    uint256 one;
    one.data()[0] = 0x01;
    EXPECT_EQ(one.ToHex(), std::string(63, '0') + "1");
    uint256 top;
    top.data()[31] = 0xAB;
    EXPECT_EQ(top.ToHex().substr(0, 2), "ab");
    EXPECT_EQ(uint256S("0xAbCd").ToHex(), std::string(60, '0') + "abcd");

    const std::string genesis = "12a765e31ffd4059bada1e25190f6e98c99d9714d334efa41a195a7e7e04bfe2";
    EXPECT_EQ(uint256S(genesis).ToHex(), genesis);
    uint160 id;
    id.data()[19] = 0x42;
    EXPECT_EQ(id.ToHex(), "42" + std::string(38, '0'));
}

TEST(Uint256, NullClearAndOrderByByteZeroFirst) {
    uint256 v;
    EXPECT_TRUE(v.IsNull());
    v = uint256S("1");
    EXPECT_FALSE(v.IsNull());
    v.Clear();
    EXPECT_TRUE(v.IsNull());

    uint256 a;
    uint256 b;
    a.data()[0] = 1;  // a: byte 0 = 1, byte 31 = 9
    a.data()[31] = 9;
    b.data()[0] = 2;  // b: byte 0 = 2, byte 31 = 0
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_NE(a, b);
    std::map<uint256, int> m{{b, 2}, {a, 1}};
    EXPECT_EQ(m.begin()->second, 1);
    EXPECT_EQ(uint256S("abc"), uint256S("0xABC"));
}

TEST(Uint256, FromBytesCopiesInOrder) {
    std::vector<unsigned char> bytes(32);
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>(i);
    const uint256 v = uint256::FromBytes(bytes);
    EXPECT_EQ(ToHex(v), ToHex(bytes));
    const uint160 w = uint160::FromBytes(std::vector<unsigned char>(20, 7));
    EXPECT_EQ(ToHex(w),
              std::string(40, '0').replace(0, 40, "0707070707070707070707070707070707070707"));
}

TEST(Uint256DeathTest, FromBytesOfTheWrongSizeStops) {
    EXPECT_DEATH(uint256::FromBytes(std::vector<unsigned char>(31)),
                 "vch.size\\(\\) == sizeof\\(m_data\\)");
    EXPECT_DEATH(uint160::FromBytes(std::vector<unsigned char>(32)),
                 "vch.size\\(\\) == sizeof\\(m_data\\)");
}

TEST(Uint256, SerializesItsBytesWithoutLength) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << uint256() << uint160::FromBytes(std::vector<unsigned char>(20, 0xCC));
    EXPECT_EQ(ToHex(s), std::string(64, '0') + std::string(40, 'c'));
    // A non-zero start proves that reading replaces the old bytes.
    uint256 back = uint256S("5");
    uint160 id;
    s >> back >> id;
    EXPECT_TRUE(back.IsNull());
    EXPECT_EQ(id.data()[0], 0xCC);
}

}  // namespace
