// Validity, routability, network class, group keys and reachability.
#include <gtest/gtest.h>
#include <lib/asmap_program.h>
#include <lib/hex.h>
#include <net/net_test_util.h>
#include <netaddress.h>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// A Tor version 2 name whose first byte is 0xB3.
constexpr char ONION_B3[] = "wndddddddddddddd.onion";

TEST(Classification, ValidAndRoutableRanges) {
    struct Case {
        const char* text;
        bool valid;
        bool routable;
    } cases[] = {
        {"0.0.0.0", false, false},
        {"255.255.255.255", false, false},
        {"0.0.0.1", true, false},  // local
        {"127.0.0.1", true, false},
        {"1.2.3.4", true, true},
        {"100.63.255.255", true, true},
        {"100.64.0.0", true, false},
        {"100.127.255.255", true, false},
        {"100.128.0.0", true, true},
        {"172.15.255.255", true, true},
        {"172.16.0.0", true, false},
        {"172.31.255.255", true, false},
        {"172.32.0.0", true, true},
        {"198.17.255.255", true, true},
        {"198.18.0.0", true, false},
        {"198.19.255.255", true, false},
        {"198.20.0.0", true, true},
        {"10.1.2.3", true, false},
        {"192.168.0.1", true, false},
        {"169.254.1.1", true, false},
        {"192.0.2.1", true, false},
        {"198.51.100.1", true, false},
        {"203.0.113.77", true, false},
        {"::", false, false},
        {"::1", true, false},
        {"2001:db8::1", false, false},
        {"fe80::1", true, false},
        {"fe80:0:0:1::1", true, true},
        {"fd00::1", true, false},
        {"fc00::1", true, false},
        {"2001:10::1", true, false},
        {"2001:2f::1", true, false},
        {"2001:30::1", true, true},
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true, true},  // Teredo
        {"2002:808:404::1", true, true},                       // 6to4
        {"64:ff9b::808:404", true, true},                      // NAT64
        {"::ffff:0:808:404", true, true},                      // IPv4-translated
        {"2a01:4f8:1:2::3", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // IPv6 text has at least one colon and dotted IPv4 text has none, so the colon alone picks
        // the parser and the table needs no family column.
        const CNetAddress addr =
            std::string(c.text).find(':') != std::string::npos ? IPv6(c.text) : IPv4(c.text);
        EXPECT_EQ(addr.IsValidAddress(), c.valid);
        EXPECT_EQ(addr.IsRoutableAddress(), c.routable);
        EXPECT_EQ(addr.EffectiveNetwork(), c.routable ? addr.GetNetwork() : NETWORK_UNROUTABLE);
    }
    EXPECT_TRUE(IPv4("127.0.0.1").IsLocalAddress());
    EXPECT_TRUE(IPv6("::1").IsLocalAddress());
    EXPECT_FALSE(IPv6("::2").IsLocalAddress());
    EXPECT_TRUE(IPv4("0.0.0.0").IsAnyAddress());
    EXPECT_TRUE(IPv6("::").IsAnyAddress());
    EXPECT_FALSE(IPv4("0.0.0.1").IsAnyAddress());
}

TEST(Classification, OtherNetworks) {
    const CNetAddress onion = Onion(ONION_B3);
    const CNetAddress cjdns =
        AddressFromBIP155(BIP155_CJDNS, FromHex("fc120000000000000000000000000001"));
    const CNetAddress i2p = AddressFromBIP155(BIP155_I2P, std::vector<uint8_t>(32, 7));
    for (const CNetAddress& a : {onion, cjdns, i2p}) {
        SCOPED_TRACE(a.ToText());
        EXPECT_TRUE(a.IsValidAddress());
        EXPECT_TRUE(a.IsRoutableAddress());
        EXPECT_EQ(a.EffectiveNetwork(), a.GetNetwork());
        EXPECT_EQ(a.NetworkClass(), a.GetNetwork());
        // The CJDNS address starts with 0xfc, which as plain IPv6 would fall in the unique local
        // range like fc00::1 in the table above. The answer must therefore depend on the network
        // as well as on the bytes, or CJDNS peers would become unroutable.
        EXPECT_FALSE(a.IsUniqueLocalIPv6());
        EXPECT_FALSE(a.IsLocalAddress());
    }
}

TEST(Classification, EmbeddedIPv4) {
    struct Case {
        const char* text;
        uint32_t ipv4;
    } cases[] = {
        {"2001:0:4136:e378:8000:63bf:3fff:fdd2", 0xC000022D},  // 192.0.2.45
        {"2002:808:404::1", 0x08080404},
        {"64:ff9b::808:404", 0x08080404},
        {"::ffff:0:808:404", 0x08080404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CNetAddress addr = IPv6(c.text);
        ASSERT_TRUE(addr.HasEmbeddedIPv4());
        EXPECT_EQ(addr.EmbeddedIPv4(), c.ipv4);
        // The two network questions differ for tunnels. The class follows the embedded IPv4
        // address, which decides the grouping, while the effective network stays that of the
        // address itself.
        EXPECT_EQ(addr.NetworkClass(), NETWORK_IPV4);
        EXPECT_EQ(addr.EffectiveNetwork(), NETWORK_IPV6);
    }
    EXPECT_TRUE(IPv4("8.8.4.4").HasEmbeddedIPv4());
    EXPECT_EQ(IPv4("8.8.4.4").EmbeddedIPv4(), 0x08080404u);
    EXPECT_FALSE(IPv6("2a01:4f8:1:2::3").HasEmbeddedIPv4());
    // Only routable addresses carry one.
    EXPECT_FALSE(IPv4("10.0.0.1").HasEmbeddedIPv4());
}

// A key is one class byte followed by the leading address bits of the group. Where a group ends
// inside a byte, the unused low bits are set to one: 2001:470:abcd:: keeps 36 bits, so 0xab
// becomes 0xaf. Onion, I2P and CJDNS keep four bits, turning 0xb3 into 0xbf, 0x41 into 0x4f and
// 0xfc into 0xff. Unroutable addresses share the bare key 00.
TEST(GroupKeys, PlainKeysByNetwork) {
    struct Case {
        CNetAddress addr;
        const char* key;
    } cases[] = {
        {IPv4("8.8.4.4"), "010808"},
        {IPv6("2002:0808:0404::1"), "010808"},
        {IPv6("2001:0:4136:e378:8000:63bf:3fff:fdd2"), "01c000"},
        {IPv6("2a01:4f8:1:2::3"), "022a0104f8"},
        {IPv6("2001:470:abcd:1234::1"), "0220010470af"},  // a /36 group
        {IPv4("203.0.113.77"), "00"},
        {IPv4("127.0.0.1"), "00"},
        {IPv4("10.1.2.3"), "00"},
        {IPv6("::1"), "00"},
        {Onion(ONION_B3), "03bf"},
        {AddressFromBIP155(BIP155_I2P, std::vector<uint8_t>(32, 0x41)), "044f"},
        {AddressFromBIP155(BIP155_CJDNS, FromHex("fc120000000000000000000000000001")), "05ff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr.ToText());
        // An empty asmap means no mapping, so the AS number is 0 and the key falls back to the
        // address prefix.
        EXPECT_EQ(ToHex(c.addr.GroupKey({})), c.key);
        EXPECT_EQ(c.addr.MappedAS({}), 0u);
        const InlineGroupKey inline_key = c.addr.GroupKeyInline({});
        EXPECT_EQ(ToHex(std::vector<unsigned char>(inline_key.begin(), inline_key.end())), c.key);
    }
    // The inline keys are equal exactly when the keys are: the length takes
    // part, and equal keys of different networks (8.8.4.4 and its 6to4 form)
    // compare equal.
    for (const Case& a : cases) {
        for (const Case& b : cases) {
            SCOPED_TRACE(a.addr.ToText() + " and " + b.addr.ToText());
            // One side has to be a std::string so that the characters are compared. Two const char
            // pointers would compare addresses, and equal keys from different rows could then
            // count as different.
            EXPECT_EQ(a.addr.GroupKeyInline({}) == b.addr.GroupKeyInline({}),
                      std::string(a.key) == b.key);
        }
    }
    CNetAddress internal;
    ASSERT_TRUE(internal.SetInternalName("fixedseeds"));
    // The two adjacent literals join into one string, the class byte 06 and then ten bytes for the
    // name. Internal names are unroutable, yet they do not fall into the shared group 00.
    EXPECT_EQ(ToHex(internal.GroupKey({})),
              "06"
              "1187ed9f5d51448d986b");
}

// The result depends on direction: from IPv4 to IPv6 it is REACHABILITY_IPV4, but from IPv6 to
// IPv4 only REACHABILITY_DEFAULT. An unroutable address of ours gives NONE. A partner that is
// unroutable, I2P or CJDNS gives the same result as no partner in these rows: IPv6 is WEAK both
// for a null partner and for 10.0.0.1.
TEST(Reachability, WithoutAndWithAPartner) {
    const CNetAddress v4 = IPv4("8.8.8.8"), v6 = IPv6("2a01:4f8:1:2::3");
    const CNetAddress teredo = IPv6("2001:0:4136:e378:8000:63bf:3fff:fdd2");
    const CNetAddress six_to_four = IPv6("2002:808:404::1");
    const CNetAddress onion = Onion(ONION_B3);
    const CNetAddress i2p = AddressFromBIP155(BIP155_I2P, std::vector<uint8_t>(32, 7));
    const CNetAddress cjdns =
        AddressFromBIP155(BIP155_CJDNS, FromHex("fc120000000000000000000000000001"));
    const CNetAddress lan = IPv4("10.0.0.1");
    CNetAddress internal;
    ASSERT_TRUE(internal.SetInternalName("x"));
    struct Case {
        // The rows hold pointers so that a null partner can stand for "none". The addresses above
        // must outlive the table.
        const CNetAddress* ours;
        const CNetAddress* theirs;
        ReachabilityClass expected;
    } cases[] = {
        {&v4, nullptr, REACHABILITY_IPV4},       {&v6, nullptr, REACHABILITY_IPV6_WEAK},
        {&onion, nullptr, REACHABILITY_PRIVATE}, {&teredo, nullptr, REACHABILITY_TEREDO},
        {&i2p, nullptr, REACHABILITY_DEFAULT},   {&cjdns, nullptr, REACHABILITY_DEFAULT},
        {&lan, nullptr, REACHABILITY_NONE},      {&internal, &v4, REACHABILITY_NONE},
        {&v4, &v6, REACHABILITY_IPV4},           {&v6, &v4, REACHABILITY_DEFAULT},
        {&v6, &v6, REACHABILITY_IPV6_STRONG},    {&six_to_four, &v6, REACHABILITY_IPV6_WEAK},
        {&teredo, &v6, REACHABILITY_TEREDO},     {&onion, &v6, REACHABILITY_DEFAULT},
        {&onion, &onion, REACHABILITY_PRIVATE},  {&v6, &onion, REACHABILITY_DEFAULT},
        {&v6, &teredo, REACHABILITY_IPV6_WEAK},  {&teredo, &teredo, REACHABILITY_TEREDO},
        {&onion, &teredo, REACHABILITY_DEFAULT}, {&v6, &lan, REACHABILITY_IPV6_WEAK},
        {&onion, &i2p, REACHABILITY_PRIVATE},    {&teredo, &cjdns, REACHABILITY_TEREDO},
        {&i2p, &i2p, REACHABILITY_DEFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ours->ToText() + " to " + (c.theirs ? c.theirs->ToText() : "none"));
        EXPECT_EQ(c.ours->ReachabilityFrom(c.theirs), c.expected);
    }
}

}  // namespace

namespace {

using testlib::AsmapProgram;
using testlib::BitsOfBytes;

TEST(GroupKeys, MappedThroughAnAsmap) {
    // Three zero bytes: every address maps to AS 1.
    const std::vector<bool> as1 = BitsOfBytes({0, 0, 0});
    ASSERT_TRUE(ValidateAsmapForAddresses(as1));
    // The same zeros with one more byte are refused, so validation also looks at how much follows
    // the end of the program.
    EXPECT_FALSE(ValidateAsmapForAddresses(BitsOfBytes({0, 0, 0, 0})));
    // IPv4 (the mapped prefix) to AS 4, the rest of IPv6 to AS 6.
    AsmapProgram split;
    split.Fallback(6);
    // The extra bit 0x100 marks where the eight bits of the byte begin. Without it the leading
    // zeros would be lost: 0x00 is passed as 0x100 and 0xff as 0x1ff.
    for (uint8_t b : IPV4_MAPPED_PREFIX) split.Match(0x100 | b);
    split.Result(4).Pad();
    ASSERT_TRUE(ValidateAsmapForAddresses(split.Bits()));
    // A mapped key is the byte 02 and the AS number in four bytes, lowest first, so AS 4 gives
    // 0204000000. IPv4 addresses get 02 as well, which puts both families of one AS in the same
    // group. The rows point at the program's bits, so it must not change or go away before the
    // loop ends.
    struct Case {
        CNetAddress addr;
        const std::vector<bool>* asmap;
        uint32_t asn;
        const char* key;
    } cases[] = {
        {IPv4("8.8.4.4"), &as1, 1, "0201000000"},
        {IPv6("2a01:4f8:1:2::3"), &as1, 1, "0201000000"},
        {IPv4("8.8.4.4"), &split.Bits(), 4, "0204000000"},
        // 6to4 and Teredo look up the IPv4 address they carry.
        {IPv6("2002:808:404::1"), &split.Bits(), 4, "0204000000"},
        {IPv6("2001:0:4136:e378:8000:63bf:3fff:fdd2"), &split.Bits(), 4, "0204000000"},
        {IPv6("2a01:4f8:1:2::3"), &split.Bits(), 6, "0206000000"},
        // Not IPv4 or IPv6 by class: no lookup, the plain key.
        {IPv4("10.0.0.1"), &as1, 0, "00"},
        {Onion("wndddddddddddddd.onion"), &as1, 0, "03bf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr.ToText());
        EXPECT_EQ(c.addr.MappedAS(*c.asmap), c.asn);
        EXPECT_EQ(ToHex(c.addr.GroupKey(*c.asmap)), c.key);
        const InlineGroupKey inline_key = c.addr.GroupKeyInline(*c.asmap);
        EXPECT_EQ(ToHex(std::vector<unsigned char>(inline_key.begin(), inline_key.end())), c.key);
    }
}

}  // namespace
