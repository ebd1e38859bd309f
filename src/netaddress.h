// Network addresses of every network the node speaks to, with and without a
// port, and ranges of them.
//
//   CNetAddress  the host part of a peer address: IPv4, IPv6, Tor (version 2
//                and 3), I2P, CJDNS, or an internal name that gives a seed
//                host an address-shaped identity
//   CService     a CNetAddress with a port
//   CNetSubnet   a range of addresses: a masked IPv4 or IPv6 network, or a
//                single Tor, I2P or CJDNS address
//
// Byte conventions (they fix what lies in files and on the wire):
// - IPv4, IPv6 and CJDNS bytes are in network order, the order of their text.
// - The legacy form is 16 bytes: IPv4 behind 00*10 FF FF, Tor version 2
//   behind FD 87 D8 7E EB 43, internal names behind FD 6C E9 FE 45 49, IPv6
//   as is. Tor version 3, I2P and CJDNS have no legacy form and are written
//   as 16 zero bytes, which read back as "::" (not valid, never stored).
// - The BIP 155 form is a network id byte, a CompactSize length and the raw
//   bytes; an internal address travels as an IPv6 entry with its legacy bytes.
// - A stream whose version has SERIALIZE_ADDRV2 uses the BIP 155 form, every
//   other stream the legacy form. A service adds its port, high byte first.
//
// Classification (validity, routability, network class, group keys for the
// address manager's buckets, reachability of our own addresses) is a pure
// function of the address and, for groups, of the AS map (util/asmap.h).
//
// Errors: the BIP 155 reader throws StreamFailure for an over-long or
// wrong-length address and yields the default (invalid) address for an
// unknown network or for an IPv4 or Tor version 2 address hidden in an IPv6
// entry; the caller drops such an address. Text parsers return false and
// change nothing. Programming errors (a byte length that does not fit the
// network, asking an internal address for its BIP 155 id) are assertions.
//
// Thread safety: plain values without locks; the owner of a shared value
// guards it.
#ifndef TARNVALE_NETADDRESS_H
#define TARNVALE_NETADDRESS_H

#include <prevector.h>
#include <serialize.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

struct in_addr;
struct in6_addr;
struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;

// The networks. Tables indexed by network have NET_MAX rows.
enum NetworkId : int32_t {
    // Only a classification result; never the network of a stored address.
    NETWORK_UNROUTABLE = 0,
    NETWORK_IPV4 = 1,
    NETWORK_IPV6 = 2,
    NETWORK_ONION = 3,
    NETWORK_I2P = 4,
    NETWORK_CJDNS = 5,
    NETWORK_INTERNAL = 6,
    NET_MAX = 7,
};

// The network ids of the BIP 155 form.
enum BIP155NetworkId : uint8_t {
    BIP155_IPV4 = 1,
    BIP155_IPV6 = 2,
    BIP155_TORV2 = 3,
    BIP155_TORV3 = 4,
    BIP155_I2P = 5,
    BIP155_CJDNS = 6,
};

static constexpr size_t ADDR_IPV4_SIZE = 4;
static constexpr size_t ADDR_IPV6_SIZE = 16;
static constexpr size_t ADDR_TORV2_SIZE = 10;
static constexpr size_t ADDR_TORV3_SIZE = 32;
static constexpr size_t ADDR_I2P_SIZE = 32;
static constexpr size_t ADDR_CJDNS_SIZE = 16;
static constexpr size_t ADDR_INTERNAL_SIZE = 10;
static constexpr size_t LEGACY_ADDRESS_SIZE = 16;
// The longest address the BIP 155 reader accepts.
static constexpr size_t MAX_BIP155_ADDRESS_SIZE = 512;

static constexpr std::array<uint8_t, 12> IPV4_MAPPED_PREFIX{0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xFF, 0xFF};
static constexpr std::array<uint8_t, 6> TORV2_LEGACY_PREFIX{0xFD, 0x87, 0xD8, 0x7E, 0xEB, 0x43};
static constexpr std::array<uint8_t, 6> INTERNAL_LEGACY_PREFIX{0xFD, 0x6C, 0xE9, 0xFE, 0x45, 0x49};

// How well one of our addresses suits a peer; higher is better.
enum ReachabilityClass : int {
    REACHABILITY_NONE = 0,
    REACHABILITY_DEFAULT = 1,
    REACHABILITY_TEREDO = 2,
    REACHABILITY_IPV6_WEAK = 3,
    REACHABILITY_IPV4 = 4,
    REACHABILITY_IPV6_STRONG = 5,
    REACHABILITY_PRIVATE = 6,
};

// The network ids 0 to 6 plus two values of the reachability ranking.
static constexpr int EXT_NETWORK_NONE = 7;
static constexpr int EXT_NETWORK_TEREDO = 8;

class CNetAddress;

// The partner's network for the reachability ranking: EXT_NETWORK_NONE
// without an address, EXT_NETWORK_TEREDO for 2001::/32, else the effective
// network.
int ExtendedNetworkOf(const CNetAddress* addr);

// The eight groups of 16 bits of 16 bytes as "%x:%x:%x:%x:%x:%x:%x:%x", with
// no zero compression. bytes must be 16 long (assertion).
std::string IPv6Text(std::span<const uint8_t> bytes);
// The first two bytes of SHA3-256(".onion checksum" || key || 0x03).
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> key);

// Whether the AS map can be used for 128-bit address lookups (CheckAsmap).
bool ValidateAsmapForAddresses(const std::vector<bool>& asmap);

// A group key held by value (keys never exceed the class byte and a whole
// IPv6 address): the length, then the bytes, then zeros, so that equal keys
// are equal objects.
class InlineGroupKey {
public:
    void push_back(unsigned char c) {
        assert(m_data[0] + 1u < m_data.size());
        m_data[1 + m_data[0]++] = c;
    }
    template <typename It>
    void append(It first, It last) {
        for (; first != last; ++first) push_back(*first);
    }
    const unsigned char* begin() const { return m_data.data() + 1; }
    const unsigned char* end() const { return begin() + m_data[0]; }
    size_t size() const { return m_data[0]; }
    // Three word compares: the library's byte compare is a call.
    friend bool operator==(const InlineGroupKey& a, const InlineGroupKey& b) {
        uint64_t x[3], y[3];
        std::memcpy(x, a.m_data.data(), sizeof(x));
        std::memcpy(y, b.m_data.data(), sizeof(y));
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0;
    }

private:
    std::array<unsigned char, 3 * sizeof(uint64_t)> m_data{};
};

class CNetAddress {
public:
    // The IPv6 address "::" with scope 0: not valid; what the readers leave
    // for an address that is to be ignored.
    CNetAddress();

    static CNetAddress FromInAddr(const in_addr& addr);
    // Legacy decoding of the 16 bytes, so a mapped IPv4 address becomes IPv4.
    static CNetAddress FromIn6Addr(const in6_addr& addr, uint32_t scope = 0);

    // Decodes the 16-byte legacy form (bytes must be 16 long, assertion); the
    // scope is kept.
    void SetFromLegacyIPv6(std::span<const uint8_t> bytes);
    // Takes the network and bytes of other; the scope is kept. A byte length
    // that does not fit other's network is an assertion.
    void AssignAddress(const CNetAddress& other);
    // The internal address of a name: the first 10 bytes of SHA-256(name).
    // Returns: false, unchanged, for an empty name.
    bool SetInternalName(const std::string& name);
    // A Tor ".onion" name (16 or 56 base32 characters, either case, before a
    // lower-case ".onion"; version 3 names must carry their checksum and the
    // version byte 3). Returns: false, unchanged, for anything else.
    bool ParseOnionName(const std::string& text);
    // Sets the network of a BIP 155 id read with length len.
    // Returns: true for a known id of its length; false, unchanged, for an
    // unknown id.
    // Throws: StreamFailure "BIP155 <name> address with length <len> (should
    // be <required>)" for a known id with another length.
    bool SetNetworkFromBIP155Id(uint8_t id, size_t len);

    // Copy the bytes of an IPv4 / IPv6 address; false for other networks.
    bool ToInAddr(in_addr* out) const;
    bool ToIn6Addr(in6_addr* out) const;

    NetworkId GetNetwork() const { return m_network; }
    uint32_t GetScope() const { return m_ipv6_scope; }
    std::span<const uint8_t> RawBytes() const { return {m_addr.data(), m_addr.size()}; }

    // The BIP 155 id; an internal address has none (assertion).
    ::BIP155NetworkId BIP155NetworkId() const;
    // IPv4, IPv6, internal and Tor version 2: the ones with a legacy form.
    bool FitsAddrV1() const;
    std::array<uint8_t, LEGACY_ADDRESS_SIZE> LegacyBytesArray() const;
    // The legacy bytes where there are some, else the raw bytes.
    std::vector<unsigned char> AddressBytes() const;
    // The first 8 bytes, little-endian, of double SHA-256 of the raw bytes.
    uint64_t HashValue() const;

    // IPv4 and IPv6 through the platform's numeric conversion (IPv6 with
    // "%" and the zone when scoped); onion and internal names as base32 with
    // ".onion" / ".internal"; I2P as unpadded base32 with ".b32.i2p"; CJDNS
    // as IPv6Text.
    std::string ToText() const;
    std::string Text() const { return ToText(); }

    // Network tests.
    bool IsIPv4Network() const { return m_network == NETWORK_IPV4; }
    bool IsIPv6Network() const { return m_network == NETWORK_IPV6; }
    bool IsOnionNetwork() const { return m_network == NETWORK_ONION; }
    bool IsI2PNetwork() const { return m_network == NETWORK_I2P; }
    bool IsCJDNSNetwork() const { return m_network == NETWORK_CJDNS; }
    bool IsInternalNetwork() const { return m_network == NETWORK_INTERNAL; }

    // Reserved ranges; each false outside its own network.
    bool IsPrivateIPv4() const;        // 10/8, 172.16/12, 192.168/16
    bool IsBenchmarkIPv4() const;      // 198.18/15
    bool IsLinkLocalIPv4() const;      // 169.254/16
    bool IsSharedIPv4() const;         // 100.64/10
    bool IsDocumentationIPv4() const;  // 192.0.2/24, 198.51.100/24, 203.0.113/24
    bool IsDocumentationIPv6() const;  // 2001:db8::/32
    bool Is6to4() const;               // 2002::/16
    bool IsNat64() const;              // 64:ff9b::/96
    bool IsTeredo() const;             // 2001::/32
    bool IsLinkLocalIPv6() const;      // fe80::/64
    bool IsUniqueLocalIPv6() const;    // fc00::/7
    bool IsIPv4Translated() const;     // ::ffff:0:0:0/96
    bool IsOrchid() const;             // 2001:10::/28
    bool IsOrchidV2() const;           // 2001:20::/28
    bool IsTunnelBrokerIPv6() const;   // 2001:470::/32
    // 0.0.0.0/8, 127/8 or ::1.
    bool IsLocalAddress() const;
    // 0.0.0.0 or ::.
    bool IsAnyAddress() const;

    bool IsValidAddress() const;
    bool IsRoutableAddress() const;
    bool HasEmbeddedIPv4() const;
    // The carried IPv4 value, first dotted number in the top byte; only when
    // HasEmbeddedIPv4 holds (assertion).
    uint32_t EmbeddedIPv4() const;
    NetworkId EffectiveNetwork() const;
    NetworkId NetworkClass() const;
    // partner may be null (no partner address known).
    ReachabilityClass ReachabilityFrom(const CNetAddress* partner) const;
    // The AS number of an IPv4 or IPv6 address (or an embedded IPv4 one) in
    // a checked map; 0 for none or an empty map.
    uint32_t MappedAS(const std::vector<bool>& asmap) const;
    // The key of the address's group: the AS (through asmap) or the network
    // class and a network-dependent prefix.
    std::vector<unsigned char> GroupKey(const std::vector<bool>& asmap) const;
    // The same key held by value, for callers that test many addresses in
    // a row: no heap allocation, and a comparison of fixed size.
    InlineGroupKey GroupKeyInline(const std::vector<bool>& asmap) const;

    friend bool operator==(const CNetAddress& a, const CNetAddress& b) {
        return a.m_network == b.m_network && a.m_addr == b.m_addr;
    }
    friend bool operator!=(const CNetAddress& a, const CNetAddress& b) { return !(a == b); }
    // Network id, then byte length, then the bytes; the scope takes no part.
    friend bool operator<(const CNetAddress& a, const CNetAddress& b);

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        if (s.GetVersion() & SERIALIZE_ADDRV2) {
            WriteBIP155Form(s);
        } else {
            const auto legacy = LegacyBytesArray();
            s.write(legacy.data(), legacy.size());
        }
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        if (s.GetVersion() & SERIALIZE_ADDRV2) {
            ReadBIP155Form(s);
        } else {
            uint8_t legacy[LEGACY_ADDRESS_SIZE];
            s.read(legacy, sizeof(legacy));
            SetFromLegacyIPv6(legacy);
        }
    }

    template <typename Stream>
    void WriteBIP155Form(Stream& s) const {
        if (IsInternalNetwork()) {
            const auto legacy = LegacyBytesArray();
            PutU8(s, BIP155_IPV6);
            PutCompactSize(s, legacy.size());
            s.write(legacy.data(), legacy.size());
            return;
        }
        PutU8(s, BIP155NetworkId());
        PutCompactSize(s, m_addr.size());
        s.write(m_addr.data(), m_addr.size());
    }

    // Reads the BIP 155 form; see the errors at the top.
    template <typename Stream>
    void ReadBIP155Form(Stream& s) {
        const uint8_t id = ReadU8(s);
        const uint64_t len = ReadCompactSize(s);
        if (len > MAX_BIP155_ADDRESS_SIZE) {
            throw StreamFailure(AddressTooLongText(len));
        }
        m_ipv6_scope = 0;
        if (SetNetworkFromBIP155Id(id, len)) {
            m_addr.resize(static_cast<uint32_t>(len));
            s.read(m_addr.data(), len);
            if (m_network != NETWORK_IPV6) return;
            if (HasPrefix(INTERNAL_LEGACY_PREFIX)) {
                m_network = NETWORK_INTERNAL;
                m_addr.assign(m_addr.begin() + INTERNAL_LEGACY_PREFIX.size(), m_addr.end());
                return;
            }
            if (!HasPrefix(IPV4_MAPPED_PREFIX) && !HasPrefix(TORV2_LEGACY_PREFIX)) return;
            // Those have their own ids; hidden in an IPv6 entry they are refused.
        } else {
            SkipStreamBytes(s, len);
        }
        *this = CNetAddress();
    }

protected:
    friend class CNetSubnet;

    template <size_t N>
    bool HasPrefix(const std::array<uint8_t, N>& prefix) const {
        return m_addr.size() >= N && std::memcmp(m_addr.data(), prefix.data(), N) == 0;
    }
    static std::string AddressTooLongText(uint64_t len);

    prevector<ADDR_IPV6_SIZE, uint8_t> m_addr;
    NetworkId m_network{NETWORK_IPV6};
    uint32_t m_ipv6_scope{0};
};

// Skips n bytes of a stream: through its own ignore where it has one (so its
// own end-of-data text is kept), else by reading into a scratch buffer.
template <typename Stream>
void SkipStreamBytes(Stream& s, uint64_t n) {
    if constexpr (requires { s.ignore(int{0}); }) {
        s.ignore(static_cast<int>(n));
    } else {
        uint8_t buf[256];
        while (n > 0) {
            const size_t k = n < sizeof(buf) ? static_cast<size_t>(n) : sizeof(buf);
            s.read(buf, k);
            n -= k;
        }
    }
}

// A hasher for CNetAddress keys of hash containers: SipHash-2-4 of the
// network id and bytes under two keys drawn at construction, so a peer
// cannot choose addresses that collide. Equal addresses (scope ignored)
// hash equally within one hasher.
class CNetAddressHasher {
public:
    CNetAddressHasher();
    size_t operator()(const CNetAddress& addr) const;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

class CService : public CNetAddress {
public:
    // "::" port 0.
    CService() = default;

    static CService FromAddressAndPort(const CNetAddress& addr, uint16_t port);
    static CService FromInAddr(const in_addr& addr, uint16_t port);
    static CService FromIn6Addr(const in6_addr& addr, uint16_t port);
    // The family must match (assertion).
    static CService FromSockAddrIn(const sockaddr_in& sa);
    static CService FromSockAddrIn6(const sockaddr_in6& sa);
    // AF_INET and AF_INET6 replace the whole service; false, unchanged, for
    // any other family.
    bool SetFromSockAddr(const sockaddr* sa);
    // Fills a platform socket address for an IPv4 or IPv6 service and sets
    // *len to its size. Returns: false, *len unchanged, for other networks or
    // a buffer shorter than the structure.
    bool ToSockAddr(sockaddr* out, uint32_t* len) const;

    uint16_t Port() const { return m_port; }
    // AddressBytes, then the port high byte first.
    std::vector<unsigned char> KeyBytes() const;
    // "1.2.3.4:25035", "[::1]:25035", "<name>.onion:25035".
    std::string ToTextWithPort() const;
    std::string ToText() const { return ToTextWithPort(); }

    friend bool operator==(const CService& a, const CService& b) {
        return static_cast<const CNetAddress&>(a) == static_cast<const CNetAddress&>(b) &&
               a.m_port == b.m_port;
    }
    friend bool operator!=(const CService& a, const CService& b) { return !(a == b); }
    friend bool operator<(const CService& a, const CService& b) { return a.LessThan(b); }
    bool LessThan(const CService& other) const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        CNetAddress::WriteToStream(s);
        PutBE(s, m_port);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        CNetAddress::ReadFromStream(s);
        m_port = ReadBE<uint16_t>(s);
    }

protected:
    uint16_t m_port{0};
};

// "%u" of the port.
std::string PortText(uint16_t port);

class CNetSubnet {
public:
    // Invalid, network "::", zero mask.
    CNetSubnet() = default;

    // Valid only for IPv4 with a prefix up to 32 or IPv6 up to 128;
    // otherwise the default value.
    static CNetSubnet FromAddressAndPrefix(const CNetAddress& addr, uint8_t prefix);
    // Valid only for an IPv4 or IPv6 address with a contiguous mask of the
    // same network; otherwise the default value.
    static CNetSubnet FromAddressAndMask(const CNetAddress& addr, const CNetAddress& mask);
    // Valid for every network but internal.
    static CNetSubnet SingleAddress(const CNetAddress& addr);

    bool Contains(const CNetAddress& addr) const;
    bool IsValidSubnet() const { return m_valid; }
    // No bit of the network outside its mask (IPv4, IPv6), always for Tor,
    // I2P and CJDNS, never for internal.
    bool IsConsistent() const;
    // The network's text, and for IPv4 and IPv6 "/" and the prefix length.
    std::string ToText() const;

    const CNetAddress& Network() const { return network; }
    const std::array<uint8_t, 16>& Netmask() const { return netmask; }

    friend bool operator==(const CNetSubnet& a, const CNetSubnet& b) {
        return a.m_valid == b.m_valid && a.network == b.network && a.netmask == b.netmask;
    }
    friend bool operator!=(const CNetSubnet& a, const CNetSubnet& b) { return !(a == b); }
    // The network first, then the mask bytes (a shorter prefix first).
    bool LessThan(const CNetSubnet& other) const;
    friend bool operator<(const CNetSubnet& a, const CNetSubnet& b) { return a.LessThan(b); }

    // The stored form of the ban list: the network in the stream's address
    // form, the mask (12 zero bytes and 4 mask bytes for an IPv4 network,
    // else 16 bytes) and a valid byte. A valid byte read back counts only
    // when the subnet is consistent.
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        Serialize(s, network);
        if (network.IsIPv4Network()) {
            const uint8_t zeros[12] = {};
            s.write(zeros, sizeof(zeros));
            s.write(netmask.data(), 4);
        } else {
            s.write(netmask.data(), netmask.size());
        }
        PutU8(s, m_valid ? 1 : 0);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        Deserialize(s, network);
        netmask.fill(0);
        if (network.IsIPv4Network()) {
            uint8_t skipped[12];
            s.read(skipped, sizeof(skipped));
            s.read(netmask.data(), 4);
        } else {
            s.read(netmask.data(), netmask.size());
        }
        m_valid = ReadU8(s) != 0 && IsConsistent();
    }

private:
    CNetAddress network;
    std::array<uint8_t, 16> netmask{};
    bool m_valid{false};
};

#endif  // TARNVALE_NETADDRESS_H
