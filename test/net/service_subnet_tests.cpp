// Addresses with ports, socket structures and subnets.
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <net/net_test_util.h>
#include <netaddress.h>
#include <netinet/in.h>
#include <streams.h>
#include <sys/socket.h>
#include <sys/un.h>

using testlib::FromHex;
using testlib::ToHex;

namespace {

TEST(ServiceText, ByNetwork) {
    const CNetAddress cjdns =
        AddressFromBIP155(BIP155_CJDNS, FromHex("fc120000000000000000000000000001"));
    // Addresses written with colons get brackets, so the port's colon stays unambiguous; IPv4 and
    // onion names need none. The CJDNS row keeps its zero groups, while IPv6 shortens them to
    // "::".
    struct Case {
        CService service;
        const char* text;
    } cases[] = {
        {Service(IPv4("1.2.3.4"), 8333), "1.2.3.4:8333"},
        {Service(IPv6("::1"), 8333), "[::1]:8333"},
        {Service(cjdns, 1), "[fc12:0:0:0:0:0:0:1]:1"},
        {Service(Onion("6hzph5hv6337r6p2.onion"), 25035), "6hzph5hv6337r6p2.onion:25035"},
        {CService(), "[::]:0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.service.ToText(), c.text);
        EXPECT_EQ(c.service.ToTextWithPort(), c.text);
    }
}

TEST(ServiceKeys, KeyBytesAndOrder) {
    // The key is the 16-byte form, with IPv4 mapped under ::ffff:0:0/96, followed by the port in
    // big-endian order: 258 is 0x0102.
    EXPECT_EQ(ToHex(Service(IPv4("1.2.3.4"), 258).KeyBytes()),
              "00000000000000000000ffff010203040102");
    CNetAddress v3;
    ASSERT_TRUE(
        v3.ParseOnionName("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"));
    // A v3 onion address contributes its full 32 bytes, so keys differ in length between networks:
    // 34 bytes here against 18 above.
    EXPECT_EQ(ToHex(Service(v3, 0x0102).KeyBytes()),
              "79bcc625184b05194975c28b66b66b0469f7f6556fb1ac3189a79b40dda32f1f0102");

    EXPECT_TRUE(Service(IPv4("1.2.3.4"), 1) < Service(IPv4("1.2.3.4"), 2));
    EXPECT_FALSE(Service(IPv4("1.2.3.4"), 2) < Service(IPv4("1.2.3.4"), 1));
    EXPECT_TRUE(Service(IPv4("9.9.9.9"), 9) < Service(IPv6("::1"), 1));
    EXPECT_TRUE(Service(IPv4("1.2.3.3"), 9) < Service(IPv4("1.2.3.4"), 1));
    EXPECT_NE(Service(IPv4("1.2.3.4"), 1), Service(IPv4("1.2.3.4"), 2));
}

TEST(ServiceStream, AddressThenBigEndianPort) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << Service(IPv4("1.2.3.4"), 25035);
    // The port is written high byte first, unlike the little-endian integers of the message
    // header: 25035 is 0x61cb.
    EXPECT_EQ(ToHex(s), "00000000000000000000ffff0102030461cb");
    CService back;
    s >> back;
    EXPECT_EQ(back, Service(IPv4("1.2.3.4"), 25035));
}

TEST(SocketAddresses, RoundTripAndRefusals) {
    sockaddr_storage storage;
    for (const CService& svc : {Service(IPv4("1.2.3.4"), 25035), Service(IPv6("2a01::7"), 1)}) {
        SCOPED_TRACE(svc.ToText());
        // The length works both ways: it holds the room available on entry and the size of the
        // structure written on return. It has to be reset for each service, or the second would
        // start with the first one's smaller size.
        uint32_t len = sizeof(storage);
        ASSERT_TRUE(svc.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
        EXPECT_EQ(len, svc.IsIPv4Network() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        CService back;
        // No length is passed here, so the family field in the structure has to tell which layout
        // to read.
        ASSERT_TRUE(back.SetFromSockAddr(reinterpret_cast<sockaddr*>(&storage)));
        EXPECT_EQ(back, svc);
        // One byte too few: refused, length untouched.
        uint32_t short_len = len - 1;
        EXPECT_FALSE(svc.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &short_len));
        EXPECT_EQ(short_len, len - 1);
    }
    uint32_t len = sizeof(storage);
    // An onion address has no socket structure, so it is refused even with ample room, and the
    // length stays as it was.
    EXPECT_FALSE(Service(Onion("6hzph5hv6337r6p2.onion"), 1)
                     .ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len));
    EXPECT_EQ(len, sizeof(storage));

    // A mapped IPv4 address from an IPv6 socket becomes IPv4, with its scope.
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    // Socket structures hold the port in network order, hence htons().
    sa6.sin6_port = htons(99);
    // Bytes 10 and 11 set to 0xff after ten zero bytes mark a mapped IPv4 address; byte 12 is then
    // the first IPv4 octet, giving 5.0.0.0.
    sa6.sin6_addr.s6_addr[10] = 0xff;
    sa6.sin6_addr.s6_addr[11] = 0xff;
    sa6.sin6_addr.s6_addr[12] = 5;
    CService mapped = CService::FromSockAddrIn6(sa6);
    EXPECT_EQ(mapped.ToText(), "5.0.0.0:99");

    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    CService unchanged = Service(IPv4("1.1.1.1"), 1);
    // An unsupported family is refused before the object changes, so a caller keeps its former
    // address and port.
    EXPECT_FALSE(unchanged.SetFromSockAddr(reinterpret_cast<sockaddr*>(&sun)));
    EXPECT_EQ(unchanged, Service(IPv4("1.1.1.1"), 1));
}

TEST(Subnets, PrefixesAndMasks) {
    struct Case {
        CNetSubnet subnet;
        bool valid;
        const char* text;
        const char* mask;  // the first bytes of the netmask
    } cases[] = {
        {CNetSubnet::FromAddressAndPrefix(IPv4("10.1.2.3"), 12), true, "10.0.0.0/12", "fff00000"},
        {CNetSubnet::FromAddressAndPrefix(IPv4("1.2.3.4"), 32), true, "1.2.3.4/32", "ffffffff"},
        {CNetSubnet::FromAddressAndPrefix(IPv4("1.2.3.4"), 0), true, "0.0.0.0/0", "00000000"},
        {CNetSubnet::FromAddressAndPrefix(IPv4("1.2.3.4"), 33), false, "::/0", "00000000"},
        {CNetSubnet::FromAddressAndPrefix(IPv6("2001:db8::1"), 32), true, "2001:db8::/32",
         "ffffffff00"},
        {CNetSubnet::FromAddressAndPrefix(IPv6("2001:db8::1"), 129), false, "::/0", "00"},
        {CNetSubnet::FromAddressAndPrefix(Onion("6hzph5hv6337r6p2.onion"), 1), false, "::/0", "00"},
        {CNetSubnet::FromAddressAndMask(IPv4("1.2.3.4"), IPv4("255.255.0.0")), true, "1.2.0.0/16",
         "ffff0000"},
        {CNetSubnet::FromAddressAndMask(IPv4("1.2.3.4"), IPv4("255.255.0.255")), false, "::/0",
         "00000000"},
        {CNetSubnet::FromAddressAndMask(IPv4("1.2.3.4"), IPv4("255.254.0.0")), true, "1.2.0.0/15",
         "fffe0000"},
        {CNetSubnet::FromAddressAndMask(IPv4("1.2.3.4"), IPv4("255.253.0.0")), false, "::/0", "00"},
        {CNetSubnet::FromAddressAndMask(IPv4("1.2.3.4"), IPv6("ffff::")), false, "::/0", "00"},
        {CNetSubnet::SingleAddress(IPv4("1.2.3.4")), true, "1.2.3.4/32", "ffffffff00"},
        {CNetSubnet::SingleAddress(IPv6("::1")), true, "::1/128",
         "ffffffffffffffffffffffffffffffff"},
        {CNetSubnet::SingleAddress(Onion("6hzph5hv6337r6p2.onion")), true, "6hzph5hv6337r6p2.onion",
         "00000000000000000000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.subnet.IsValidSubnet(), c.valid);
        EXPECT_EQ(c.subnet.ToText(), c.text);
        // Compares as many leading hex digits as the row supplies. A trailing "00", as in
        // "ffffffff00", shows that the mask ends there.
        EXPECT_EQ(ToHex(c.subnet.Netmask()).substr(0, std::string(c.mask).size()), c.mask);
    }
    CNetAddress internal;
    ASSERT_TRUE(internal.SetInternalName("seed"));
    EXPECT_FALSE(CNetSubnet::SingleAddress(internal).IsValidSubnet());
}

TEST(Subnets, Containment) {
    const CNetSubnet net12 = CNetSubnet::FromAddressAndPrefix(IPv4("10.1.2.3"), 12);
    EXPECT_TRUE(net12.Contains(IPv4("10.15.255.255")));
    EXPECT_TRUE(net12.Contains(IPv4("10.0.0.0")));
    EXPECT_FALSE(net12.Contains(IPv4("10.16.0.0")));
    EXPECT_FALSE(net12.Contains(IPv6("a00::1")));

    // A zero prefix compares no address bits but still keeps to its own network, and invalid
    // addresses stay outside.
    const CNetSubnet all4 = CNetSubnet::FromAddressAndPrefix(IPv4("1.2.3.4"), 0);
    const CNetSubnet all6 = CNetSubnet::FromAddressAndPrefix(IPv6("1::"), 0);
    EXPECT_TRUE(all4.Contains(IPv4("8.8.8.8")));
    EXPECT_FALSE(all4.Contains(IPv4("0.0.0.0")));  // not valid
    EXPECT_FALSE(all4.Contains(IPv6("2a01::1")));
    EXPECT_TRUE(all6.Contains(IPv6("2a01::1")));
    EXPECT_FALSE(all6.Contains(IPv6("::")));
    EXPECT_FALSE(CNetSubnet().Contains(IPv4("1.2.3.4")));

    const CNetAddress onion = Onion("6hzph5hv6337r6p2.onion");
    const CNetSubnet single = CNetSubnet::SingleAddress(onion);
    // With its mask all zero, an onion subnet has to match by equality; masking would let the
    // other onion address in.
    EXPECT_TRUE(single.Contains(onion));
    EXPECT_FALSE(single.Contains(Onion("aaaaaaaaaaaaaaaa.onion")));
}

TEST(Subnets, OrderAndEquality) {
    const CNetSubnet a16 = CNetSubnet::FromAddressAndPrefix(IPv4("1.2.0.0"), 16);
    const CNetSubnet a24 = CNetSubnet::FromAddressAndPrefix(IPv4("1.2.0.0"), 24);
    const CNetSubnet b16 = CNetSubnet::FromAddressAndPrefix(IPv4("1.3.0.0"), 16);
    EXPECT_TRUE(a16 < a24);  // a shorter prefix first
    EXPECT_TRUE(a24 < b16);
    EXPECT_FALSE(a24 < a16);
    // Equality is on the masked result, so neither the host bits nor the way of construction
    // matters.
    EXPECT_EQ(a16, CNetSubnet::FromAddressAndMask(IPv4("1.2.255.1"), IPv4("255.255.0.0")));
    EXPECT_NE(a16, a24);
}

TEST(Subnets, StoredFormChecksConsistency) {
    struct Case {
        const char* stored;  // network (legacy 16), mask, valid
        bool valid;
        const char* text;
    } cases[] = {
        // 1.2.0.0/16: 12 zero bytes before the 4 mask bytes.
        {"00000000000000000000ffff01020000"
         "000000000000000000000000ffff0000"
         "01",
         true, "1.2.0.0/16"},
        // 10.0.0.1 under 255.0.0.0 has bits outside the mask.
        {"00000000000000000000ffff0a000001"
         "000000000000000000000000ff000000"
         "01",
         false, "10.0.0.1/8"},
        {"00000000000000000000ffff01020000"
         "000000000000000000000000ffff0000"
         "00",
         false, "1.2.0.0/16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CDataStream s(FromHex(c.stored), SERIALIZE_TYPE_DISK, 210300);
        CNetSubnet subnet;
        s >> subnet;
        // The full 33 bytes are consumed even for an invalid subnet, so whatever follows in a
        // stream is still read from the right place.
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(subnet.IsValidSubnet(), c.valid);
        EXPECT_EQ(subnet.ToText(), c.text);
        if (c.valid) {
            CDataStream out(SERIALIZE_TYPE_DISK, 210300);
            out << subnet;
            // Netmask() holds an IPv4 mask in its first four bytes, while the stored form has it
            // in the last four. Writing must undo the shift made by reading.
            EXPECT_EQ(ToHex(out), c.stored);
        }
    }
}

}  // namespace
