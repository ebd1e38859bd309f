// Addresses of every network: both byte forms, text, order and hashing.
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <net/net_test_util.h>
#include <netaddress.h>
#include <netinet/in.h>
#include <streams.h>

#include <map>
#include <set>
#include <unordered_set>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// The 56 base32 characters hold 35 bytes: the 32-byte key below, a 2-byte checksum and the version
// byte 3.
constexpr char TORV3_NAME[] = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion";
constexpr char TORV3_KEY[] = "79bcc625184b05194975c28b66b66b0469f7f6556fb1ac3189a79b40dda32f1f";

// Each address goes from its 16 legacy bytes to a network and text, then back through
// LegacyBytesArray and through a stream. The onion and internal rows have a 6-byte prefix followed
// by the 10 bytes that make the 16 base32 characters of the name.
TEST(LegacyForm, KnownPrefixesDecodeToTheirNetworks) {
    struct Case {
        const char* legacy;
        NetworkId net;
        const char* text;
    } cases[] = {
        {"00000000000000000000ffffc0a80101", NETWORK_IPV4, "192.168.1.1"},
        {"00000000000000000000ffff01020304", NETWORK_IPV4, "1.2.3.4"},
        {"fd87d87eeb43f1f2f3f4f5f6f7f8f9fa", NETWORK_ONION, "6hzph5hv6337r6p2.onion"},
        {"fd6ce9fe45491187ed9f5d51448d986b", NETWORK_INTERNAL, "cgd63h25kfci3gdl.internal"},
        {"20010db8000000000000000000000001", NETWORK_IPV6, "2001:db8::1"},
        {"00000000000000000000000000000000", NETWORK_IPV6, "::"},
        // Almost a mapped prefix: a plain IPv6 address.
        {"00000000000000000000fffe01020304", NETWORK_IPV6, "::fffe:102:304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legacy);
        CNetAddress addr;
        addr.SetFromLegacyIPv6(FromHex(c.legacy));
        EXPECT_EQ(addr.GetNetwork(), c.net);
        EXPECT_EQ(addr.ToText(), c.text);
        EXPECT_EQ(ToHex(addr.LegacyBytesArray()), c.legacy);
        // A stream version without SERIALIZE_ADDRV2 selects the legacy form, which is the bare 16
        // bytes with no id or length.
        CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
        s << addr;
        EXPECT_EQ(ToHex(s), c.legacy);
        CNetAddress back;
        s >> back;
        EXPECT_EQ(back, addr);
    }
}

// These addresses cannot be told apart in the legacy form, so they are written as 16 zero bytes
// and read back as an invalid "::". A caller that must keep them has to test FitsAddrV1 or use the
// BIP 155 form.
TEST(LegacyForm, NetworksWithoutOneBecomeTheInvalidDefault) {
    CNetAddress v3, i2p, cjdns;
    ASSERT_TRUE(v3.ParseOnionName(TORV3_NAME));
    i2p = AddressFromBIP155(BIP155_I2P, std::vector<uint8_t>(32, 0x11));
    cjdns = AddressFromBIP155(BIP155_CJDNS, FromHex("fc000000000000000000000000000001"));
    for (const CNetAddress& addr : {v3, i2p, cjdns}) {
        SCOPED_TRACE(addr.ToText());
        EXPECT_FALSE(addr.FitsAddrV1());
        // 32 hex digits stand for the 16 zero bytes.
        EXPECT_EQ(ToHex(addr.LegacyBytesArray()), std::string(32, '0'));
        CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
        s << addr;
        CNetAddress back;
        s >> back;
        EXPECT_EQ(back.ToText(), "::");
        EXPECT_FALSE(back.IsValidAddress());
        EXPECT_EQ(ToHex(addr.AddressBytes()), ToHex(addr.RawBytes()));
    }
}

// An entry is an id, a compact size and the address bytes: 01 04 01020304 is id 1, length 4 and
// 1.2.3.4. Writing the address again must give the very same bytes.
TEST(Bip155Form, EveryKnownIdWithItsLength) {
    struct Case {
        const char* wire;
        NetworkId net;
        const char* text;
    } cases[] = {
        {"010401020304", NETWORK_IPV4, "1.2.3.4"},
        {"021020010db8000000000000000000000001", NETWORK_IPV6, "2001:db8::1"},
        {"030af1f2f3f4f5f6f7f8f9fa", NETWORK_ONION, "6hzph5hv6337r6p2.onion"},
        {"0420"
         "79bcc625184b05194975c28b66b66b0469f7f6556fb1ac3189a79b40dda32f1f",
         NETWORK_ONION, TORV3_NAME},
        {"0520"
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         NETWORK_I2P, "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq.b32.i2p"},
        {"0610fc000000000000000000000000000001", NETWORK_CJDNS, "fc00:0:0:0:0:0:0:1"},
        // An internal address travels as an IPv6 entry with its legacy bytes.
        {"0210fd6ce9fe45491187ed9f5d51448d986b", NETWORK_INTERNAL, "cgd63h25kfci3gdl.internal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        CDataStream s(FromHex(c.wire), SERIALIZE_TYPE_NETWORK, SERIALIZE_ADDRV2);
        CNetAddress addr;
        s >> addr;
        // Bytes left over here would be taken for the start of the next entry.
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(addr.GetNetwork(), c.net);
        EXPECT_EQ(addr.ToText(), c.text);
        CDataStream out(SERIALIZE_TYPE_NETWORK, SERIALIZE_ADDRV2);
        out << addr;
        EXPECT_EQ(ToHex(out), c.wire);
    }
}

// A known id with a wrong length is an error, while an unknown id is skipped without one. In the
// rows with fd0102, fd announces a 16-bit little-endian size, 0x0201 = 513, which is one above the
// limit. The last row announces 4 bytes and holds 3.
TEST(Bip155Form, RefusedAndIgnoredEntries) {
    struct Case {
        const char* wire;
        const char* error;  // "" when read without an error
        const char* text;   // what was read
    } cases[] = {
        {"01050102030405", "BIP155 IPv4 address with length 5 (should be 4)", ""},
        {"020401020304", "BIP155 IPv6 address with length 4 (should be 16)", ""},
        {"030b"
         "0000000000000000000000",
         "BIP155 TORv2 address with length 11 (should be 10)", ""},
        {"040a00000000000000000000", "BIP155 TORv3 address with length 10 (should be 32)", ""},
        {"0501ff", "BIP155 I2P address with length 1 (should be 32)", ""},
        {"0600", "BIP155 CJDNS address with length 0 (should be 16)", ""},
        // Above 512 bytes, whatever the id, before anything else is read.
        {"01fd0102", "Address too long: 513 > 512", ""},
        {"09fd0102", "Address too long: 513 > 512", ""},
        // Unknown ids are skipped and give the invalid default.
        {"0903aabbcc", "", "::"},
        {"0000", "", "::"},
        // IPv4 and Tor version 2 hidden in an IPv6 entry are refused.
        {"021000000000000000000000ffff01020304", "", "::"},
        {"0210fd87d87eeb43f1f2f3f4f5f6f7f8f9fa", "", "::"},
        // A skip past the end fails with the stream's own text.
        {"0904aabbcc", "CDataStream::ignore(): end of data", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        CDataStream s(FromHex(c.wire), SERIALIZE_TYPE_NETWORK, SERIALIZE_ADDRV2);
        CNetAddress addr;
        // The text of the failure, or an empty string when the read went through, as the rows
        // without an error expect.
        const std::string error = testlib::FailureOf([&] { s >> addr; });
        EXPECT_EQ(error, c.error);
        // After a failed read nothing is assumed about the contents of addr.
        if (!*c.error) {
            EXPECT_EQ(addr.ToText(), c.text);
            EXPECT_FALSE(addr.IsValidAddress());
        }
    }
}

// A skip that is off by a single byte would make the next id or length wrong, so known entries
// follow both unknown ones.
TEST(Bip155Form, SkippedEntryLeavesTheStreamAtTheNextOne) {
    std::vector<uint8_t> wire = FromHex(
        "0903aabbcc"
        "010401020304");
    // The longest unknown entry is still skipped.
    std::vector<uint8_t> long_entry = FromHex("2afd0002");
    // The size fd0002 is 0x0200 = 512, the largest one allowed, and needs as many filler bytes
    // behind it.
    long_entry.resize(long_entry.size() + 512, 0x5a);
    wire.insert(wire.end(), long_entry.begin(), long_entry.end());
    wire.push_back(0x01);
    wire.push_back(0x04);
    // Appends 5, 6, 7 and 8, the bytes of the last address.
    for (int i = 5; i < 9; ++i) wire.push_back(i);
    CDataStream s(wire, SERIALIZE_TYPE_NETWORK, SERIALIZE_ADDRV2);
    std::vector<std::string> texts;
    while (!s.empty()) {
        CNetAddress addr;
        s >> addr;
        texts.push_back(addr.ToText());
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"::", "1.2.3.4", "::", "5.6.7.8"}));
}

// Capitals are accepted in the base32 part but not in the suffix. A version 3 name must also have
// a matching checksum and version byte.
TEST(OnionNames, Table) {
    struct Case {
        // A std::string, because one row contains a NUL: 16 characters, the NUL and the 6 of the
        // suffix make the count of 23 given there.
        std::string text;
        bool ok;
    } cases[] = {
        {"6hzph5hv6337r6p2.onion", true},
        {"6HZPH5HV6337R6P2.onion", true},
        {"6hzph5hv6337r6p2.ONION", false},
        {TORV3_NAME, true},
        {"PG6MMJIYJMCRSSLVYKFWNNTLARU7P5SVN6Y2YMMJU6NUBXNDF4PSCRYD.onion", true},
        // One checksum bit flipped.
        {"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4psaryd.onion", false},
        // Version byte 2: the last character holds its low five bits.
        {"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryc.onion", false},
        {".onion", false},
        {"onion", false},
        {"aaaa.onion", false},
        {"6hzph5hv6337r6p2", false},
        {std::string("6hzph5hv6337r6p2\0.onion", 23), false},
        {"6hzph5hv6337r6p!.onion", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts from a known address, so that a refused name can be seen to leave it unchanged.
        CNetAddress addr = IPv4("1.2.3.4");
        EXPECT_EQ(addr.ParseOnionName(c.text), c.ok);
        if (c.ok) {
            EXPECT_TRUE(addr.IsOnionNetwork());
            EXPECT_EQ(addr.ToText(), ToLower(c.text));
        } else {
            EXPECT_EQ(addr, IPv4("1.2.3.4"));
        }
    }
    CNetAddress v3;
    ASSERT_TRUE(v3.ParseOnionName(TORV3_NAME));
    EXPECT_EQ(ToHex(v3.RawBytes()), TORV3_KEY);
    // The span has a fixed length of 32, so the address must be a version 3 one; a version 2
    // address has only 10 bytes.
    const auto checksum = OnionChecksum(std::span<const uint8_t, 32>(v3.RawBytes().data(), 32));
    EXPECT_EQ(ToHex(checksum), "2147");
}

// The address is derived from the name alone, so equal names give equal addresses. An empty name
// is refused and leaves the default address in place.
TEST(InternalNames, SameNameSameAddress) {
    CNetAddress a, b, c;
    EXPECT_FALSE(a.SetInternalName(""));
    EXPECT_EQ(a, CNetAddress());
    ASSERT_TRUE(a.SetInternalName("fixedseeds"));
    ASSERT_TRUE(b.SetInternalName("fixedseeds"));
    ASSERT_TRUE(c.SetInternalName("seed.example.org"));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    // The same 10 bytes follow the 6-byte prefix in the internal row of the legacy table above.
    EXPECT_EQ(ToHex(a.RawBytes()), "1187ed9f5d51448d986b");
    EXPECT_FALSE(a.IsValidAddress());
    EXPECT_FALSE(a.IsRoutableAddress());
    EXPECT_EQ(a.EffectiveNetwork(), NETWORK_INTERNAL);
    EXPECT_EQ(a.NetworkClass(), NETWORK_INTERNAL);
}

// Equality and order must agree: two addresses that differ only in scope are equal, so neither may
// be less than the other, or ordered containers would hold both.
TEST(AddressOrder, ScopeIgnoredNetworksFirstThenLength) {
    in6_addr raw{};
    raw.s6_addr[0] = 0xfe;
    raw.s6_addr[1] = 0x80;
    raw.s6_addr[15] = 1;
    const CNetAddress scoped = CNetAddress::FromIn6Addr(raw, 3);
    const CNetAddress unscoped = CNetAddress::FromIn6Addr(raw, 0);
    EXPECT_EQ(scoped, unscoped);
    EXPECT_FALSE(scoped < unscoped);
    EXPECT_FALSE(unscoped < scoped);

    CNetAddress v2, v3;
    ASSERT_TRUE(v2.ParseOnionName("6hzph5hv6337r6p2.onion"));
    ASSERT_TRUE(v3.ParseOnionName(TORV3_NAME));
    // The IPv4 address comes before ::1 despite its higher bytes, so the network decides first.
    // The version 2 name starts with byte f1 and the version 3 key with 79, so the shorter one
    // comes first by length and not by its bytes.
    const std::vector<CNetAddress> sorted = {IPv4("255.255.255.254"), IPv6("::1"), IPv6("ffff::"),
                                             v2, v3};
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(sorted[i] < sorted[i + 1]) << i;
        // The reverse test shows that the order is strict.
        EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
    }
}

TEST(AddressHash, DoubleShaOfTheBytesAndAUsableHasher) {
    // The first 8 bytes of SHA-256(SHA-256(01 02 03 04)), little-endian.
    EXPECT_EQ(IPv4("1.2.3.4").HashValue(), 13407381266038449293ULL);
    CNetAddressHasher hasher;
    // Equal addresses must hash alike within one hasher, which is what the set below relies on.
    EXPECT_EQ(hasher(IPv4("1.2.3.4")), hasher(IPv4("1.2.3.4")));
    std::unordered_set<CNetAddress, CNetAddressHasher> set;
    set.insert(IPv4("1.2.3.4"));
    set.insert(IPv4("1.2.3.4"));
    set.insert(IPv6("::ffff:1.2.3.4"));  // the same address
    set.insert(IPv4("1.2.3.5"));
    // Four inserts leave two elements, as the mapped IPv6 text decodes to the same IPv4 address.
    EXPECT_EQ(set.size(), 2u);
    std::map<CNetAddress, int> map{{IPv4("9.9.9.9"), 1}, {IPv4("1.1.1.1"), 2}};
    EXPECT_EQ(map.begin()->second, 2);
}

TEST(AddressText, PlatformFormsAndScopes) {
    EXPECT_EQ(IPv6("2001:0db8:0000:0000:0000:0000:0000:0001").ToText(), "2001:db8::1");
    in6_addr raw{};
    raw.s6_addr[0] = 0xfe;
    raw.s6_addr[1] = 0x80;
    raw.s6_addr[15] = 1;
    // A scope the host has no interface for is printed as its number.
    EXPECT_EQ(CNetAddress::FromIn6Addr(raw, 4000000).ToText(), "fe80::1%4000000");
    // IPv6Text drops the leading zeros of each group but does not shorten a run of zero groups to
    // "::", unlike the platform form above. The CJDNS row of the BIP 155 table shows the same
    // style.
    EXPECT_EQ(IPv6Text(FromHex("0001000200000000000000000000abcd")), "1:2:0:0:0:0:0:abcd");
}

}  // namespace
