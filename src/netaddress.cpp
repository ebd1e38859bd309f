/*
 * Represents peer network addresses, address with port, and subnets, and converts them to and from
 * socket structures, text, wire identifiers and grouping keys. An address is a network tag,
 * `m_network`, plus raw bytes in `m_addr`, and nearly every method branches on the tag and then
 * trusts the byte length that goes with it, so setters have to keep the two in step. The small
 * range tests feed the validity and routability checks, which in turn decide the network class,
 * the reachability ranking, the AS lookup and the group key. CService adds a port on top of an
 * address, while CNetSubnet pairs an already masked address with a byte mask and compares against
 * both.
 */
#include <arpa/inet.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha3.h>
#include <crypto/siphash.h>
#include <netaddress.h>
#include <netdb.h>
#include <netinet/in.h>
#include <random.h>
#include <streams.h>
#include <sys/socket.h>
#include <tinyformat.h>
#include <util/asmap.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>

namespace {

// Onion addresses exist in two lengths, so the caller supplies the one to answer with; the other
// networks have a fixed length. A tag that names no real network ends in the assertion.
size_t AddressSizeOf(NetworkId net, size_t onion_size) {
    switch (net) {
        case NETWORK_IPV4:
            return ADDR_IPV4_SIZE;
        case NETWORK_IPV6:
            return ADDR_IPV6_SIZE;
        case NETWORK_ONION:
            return onion_size;
        case NETWORK_I2P:
            return ADDR_I2P_SIZE;
        case NETWORK_CJDNS:
            return ADDR_CJDNS_SIZE;
        case NETWORK_INTERNAL:
            return ADDR_INTERNAL_SIZE;
        case NETWORK_UNROUTABLE:
        case NET_MAX:
            break;
    }
    assert(!"address of an impossible network");
    return 0;
}

// Onion is settled first because either length is acceptable, which also means the 0 handed to
// AddressSizeOf is never the answer for it. NETWORK_UNROUTABLE and NET_MAX do not yield false
// here, they trip the assertion in AddressSizeOf.
bool SizeFitsNetwork(NetworkId net, size_t size) {
    if (net == NETWORK_ONION) return size == ADDR_TORV2_SIZE || size == ADDR_TORV3_SIZE;
    return AddressSizeOf(net, 0) == size;
}

constexpr char ONION_SUFFIX[] = ".onion";
constexpr uint8_t TORV3_VERSION = 3;

// The key and its checksum and version byte: what a version 3 name encodes.
std::array<uint8_t, 35> TorV3NameBytes(std::span<const uint8_t, ADDR_TORV3_SIZE> key) {
    // Layout is 32 key bytes, two checksum bytes at 32 and 33, then the version at 34.
    // ParseOnionName takes names apart by the same offsets, so the two must change together.
    std::array<uint8_t, 35> out;
    std::copy(key.begin(), key.end(), out.begin());
    const auto checksum = OnionChecksum(key);
    out[32] = checksum[0];
    out[33] = checksum[1];
    out[34] = TORV3_VERSION;
    return out;
}

}  // namespace

std::string IPv6Text(std::span<const uint8_t> b) {
    assert(b.size() == ADDR_IPV6_SIZE);
    return StringFormat("%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3],
                        b[4] << 8 | b[5], b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11],
                        b[12] << 8 | b[13], b[14] << 8 | b[15]);
}

// Hashes the fixed text, the key and the version byte in that order and keeps the first two digest
// bytes. Both writing and parsing of version 3 names go through here, so a change to the order or
// the text would make existing names fail to parse.
std::array<uint8_t, 2> OnionChecksum(std::span<const uint8_t, ADDR_TORV3_SIZE> key) {
    static constexpr char PREFIX[] = ".onion checksum";
    Sha3_256Hasher hasher;
    // The `- 1` leaves out the terminating NUL of the literal, which is not part of the hashed
    // text.
    hasher.Update({reinterpret_cast<const unsigned char*>(PREFIX), sizeof(PREFIX) - 1});
    hasher.Update(key);
    const unsigned char version = TORV3_VERSION;
    hasher.Update({&version, 1});
    unsigned char digest[Sha3_256Hasher::OUTPUT_SIZE];
    hasher.Finish(digest);
    return {digest[0], digest[1]};
}

// 128 is the number of bits MappedAS feeds into a lookup, so a map is checked against the same
// input length it will be used with.
bool ValidateAsmapForAddresses(const std::vector<bool>& asmap) { return CheckAsmap(asmap, 128); }

CNetAddress::CNetAddress() : m_addr(ADDR_IPV6_SIZE) {}

CNetAddress CNetAddress::FromInAddr(const in_addr& addr) {
    CNetAddress out;
    out.m_network = NETWORK_IPV4;
    // in_addr holds the address in network byte order, so a plain copy puts the first dotted
    // number at m_addr[0]. The IPv4 range tests depend on that order.
    const auto* p = reinterpret_cast<const uint8_t*>(&addr);
    out.m_addr.assign(p, p + ADDR_IPV4_SIZE);
    return out;
}

// The bytes pass through SetFromLegacyIPv6, so the result is not necessarily an IPv6 address: one
// that starts with a legacy prefix comes out as IPv4, onion or internal. The scope is stored
// whichever way that goes.
CNetAddress CNetAddress::FromIn6Addr(const in6_addr& addr, uint32_t scope) {
    CNetAddress out;
    out.SetFromLegacyIPv6({reinterpret_cast<const uint8_t*>(&addr), ADDR_IPV6_SIZE});
    out.m_ipv6_scope = scope;
    return out;
}

// Recognises the networks that the 16-byte form carries behind a reserved prefix and stores only
// their native bytes. Anything without such a prefix is taken as plain IPv6 and kept whole, with
// `skip` at 0. This is the inverse of LegacyBytesArray for the networks that FitsAddrV1 accepts.
void CNetAddress::SetFromLegacyIPv6(std::span<const uint8_t> bytes) {
    assert(bytes.size() == LEGACY_ADDRESS_SIZE);
    auto starts_with = [&](const auto& prefix) {
        return std::equal(prefix.begin(), prefix.end(), bytes.begin());
    };
    size_t skip = 0;
    if (starts_with(IPV4_MAPPED_PREFIX)) {
        m_network = NETWORK_IPV4;
        skip = IPV4_MAPPED_PREFIX.size();
    } else if (starts_with(TORV2_LEGACY_PREFIX)) {
        m_network = NETWORK_ONION;
        skip = TORV2_LEGACY_PREFIX.size();
    } else if (starts_with(INTERNAL_LEGACY_PREFIX)) {
        m_network = NETWORK_INTERNAL;
        skip = INTERNAL_LEGACY_PREFIX.size();
    } else {
        m_network = NETWORK_IPV6;
    }
    // What remains after the prefix is the native address: for a mapped IPv4 address 12 of the 16
    // bytes are skipped and 4 are kept.
    m_addr.assign(bytes.begin() + skip, bytes.end());
}

// Takes over the tag and bytes together after checking that they match; m_ipv6_scope stays as it
// was. A source tagged NETWORK_UNROUTABLE or NET_MAX aborts inside the size check.
void CNetAddress::AssignAddress(const CNetAddress& other) {
    assert(SizeFitsNetwork(other.m_network, other.m_addr.size()));
    m_network = other.m_network;
    m_addr = other.m_addr;
}

// The name itself is not stored: the address is the leading part of its SHA-256 digest, so the
// same name gives the same address each time and the name cannot be read back. An empty name is
// refused and leaves the object unchanged.
bool CNetAddress::SetInternalName(const std::string& name) {
    if (name.empty()) return false;
    unsigned char digest[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher()
        .Update(reinterpret_cast<const unsigned char*>(name.data()), name.size())
        .Finish(digest);
    m_network = NETWORK_INTERNAL;
    m_addr.assign(digest, digest + ADDR_INTERNAL_SIZE);
    return true;
}

// Accepts both onion versions, told apart by the decoded length alone. The object is written only
// after every check has passed, so a false return leaves it as it was.
bool CNetAddress::ParseOnionName(const std::string& text) {
    constexpr size_t suffix_len = sizeof(ONION_SUFFIX) - 1;
    // The decoder receives a C string and would stop at an embedded NUL, silently ignoring what
    // follows, so such text is refused up front. The length test also rejects a bare suffix and
    // keeps the subtraction on the next line from wrapping.
    if (text.find('\0') != std::string::npos || text.size() <= suffix_len) return false;
    if (text.compare(text.size() - suffix_len, suffix_len, ONION_SUFFIX) != 0) return false;
    bool invalid = false;
    const std::vector<unsigned char> decoded =
        FromBase32(text.substr(0, text.size() - suffix_len).c_str(), &invalid);
    if (invalid) return false;
    if (decoded.size() == ADDR_TORV2_SIZE) {
        m_network = NETWORK_ONION;
        m_addr.assign(decoded.begin(), decoded.end());
        return true;
    }
    // 35 is 32 key bytes, 2 checksum bytes and 1 version byte. The length is tested first so that
    // index 34 exists when it is read.
    if (decoded.size() != 35 || decoded[34] != TORV3_VERSION) return false;
    const std::span<const uint8_t, ADDR_TORV3_SIZE> key(decoded.data(), ADDR_TORV3_SIZE);
    const auto checksum = OnionChecksum(key);
    if (decoded[32] != checksum[0] || decoded[33] != checksum[1]) return false;
    m_network = NETWORK_ONION;
    m_addr.assign(key.begin(), key.end());
    return true;
}

// Sets only the network tag; the address bytes still have to be filled in by the caller before the
// object is consistent. An unknown id returns false so it can be skipped, while a known id with
// the wrong length throws, since that message is malformed.
bool CNetAddress::SetNetworkFromBIP155Id(uint8_t id, size_t len) {
    struct Known {
        uint8_t id;
        NetworkId net;
        size_t size;
        const char* name;
    };
    static constexpr Known KNOWN[] = {
        {BIP155_IPV4, NETWORK_IPV4, ADDR_IPV4_SIZE, "IPv4"},
        {BIP155_IPV6, NETWORK_IPV6, ADDR_IPV6_SIZE, "IPv6"},
        {BIP155_TORV2, NETWORK_ONION, ADDR_TORV2_SIZE, "TORv2"},
        {BIP155_TORV3, NETWORK_ONION, ADDR_TORV3_SIZE, "TORv3"},
        {BIP155_I2P, NETWORK_I2P, ADDR_I2P_SIZE, "I2P"},
        {BIP155_CJDNS, NETWORK_CJDNS, ADDR_CJDNS_SIZE, "CJDNS"},
    };
    for (const Known& k : KNOWN) {
        if (k.id != id) continue;
        if (len != k.size) {
            throw StreamFailure(StringFormat("BIP155 %s address with length %u (should be %u)",
                                             k.name, len, k.size));
        }
        m_network = k.net;
        return true;
    }
    return false;
}

std::string CNetAddress::AddressTooLongText(uint64_t len) {
    return StringFormat("Address too long: %u > %u", len, MAX_BIP155_ADDRESS_SIZE);
}

// Succeeds only for IPv4 and leaves `out` untouched otherwise. The bytes are already in network
// order, so they are copied without swapping.
bool CNetAddress::ToInAddr(in_addr* out) const {
    if (!IsIPv4Network()) return false;
    assert(m_addr.size() == sizeof(*out));
    std::memcpy(out, m_addr.data(), sizeof(*out));
    return true;
}

bool CNetAddress::ToIn6Addr(in6_addr* out) const {
    if (!IsIPv6Network()) return false;
    assert(m_addr.size() == sizeof(*out));
    std::memcpy(out, m_addr.data(), sizeof(*out));
    return true;
}

::BIP155NetworkId CNetAddress::BIP155NetworkId() const {
    // The wire format has separate ids for the two onion versions although they share one tag
    // here, so the byte length picks between them. Internal and unroutable addresses have no id
    // and must be filtered out before this is called.
    switch (m_network) {
        case NETWORK_IPV4:
            return BIP155_IPV4;
        case NETWORK_IPV6:
            return BIP155_IPV6;
        case NETWORK_ONION:
            if (m_addr.size() == ADDR_TORV2_SIZE) return BIP155_TORV2;
            assert(m_addr.size() == ADDR_TORV3_SIZE);
            return BIP155_TORV3;
        case NETWORK_I2P:
            return BIP155_I2P;
        case NETWORK_CJDNS:
            return BIP155_CJDNS;
        case NETWORK_INTERNAL:
        case NETWORK_UNROUTABLE:
        case NET_MAX:
            break;
    }
    assert(!"no BIP155 network id for this address");
    return BIP155_IPV6;
}

// True when the address can be carried in the 16-byte legacy form without loss. Version 3 onion,
// I2P and CJDNS addresses do not qualify, and LegacyBytesArray gives zeros for them.
bool CNetAddress::FitsAddrV1() const {
    return IsIPv4Network() || IsIPv6Network() || IsInternalNetwork() ||
           (IsOnionNetwork() && m_addr.size() == ADDR_TORV2_SIZE);
}

std::array<uint8_t, LEGACY_ADDRESS_SIZE> CNetAddress::LegacyBytesArray() const {
    // Zero-initialised on purpose: the networks with no legacy form fall through the switch
    // without writing anything and return these zeros.
    std::array<uint8_t, LEGACY_ADDRESS_SIZE> out{};
    auto put = [&](const auto& prefix) {
        std::copy(prefix.begin(), prefix.end(), out.begin());
        // Prefix and address must fill the 16 bytes exactly; a shorter pair would leave stray
        // zeros and a longer one would write past the array.
        assert(prefix.size() + m_addr.size() == out.size());
        std::copy(m_addr.begin(), m_addr.end(), out.begin() + prefix.size());
    };
    switch (m_network) {
        case NETWORK_IPV4:
            put(IPV4_MAPPED_PREFIX);
            break;
        case NETWORK_IPV6:
            assert(m_addr.size() == out.size());
            std::copy(m_addr.begin(), m_addr.end(), out.begin());
            break;
        case NETWORK_ONION:
            if (m_addr.size() == ADDR_TORV2_SIZE) {
                put(TORV2_LEGACY_PREFIX);
            } else {
                assert(m_addr.size() == ADDR_TORV3_SIZE);
            }
            break;
        case NETWORK_INTERNAL:
            put(INTERNAL_LEGACY_PREFIX);
            break;
        case NETWORK_I2P:
        case NETWORK_CJDNS:
            break;
        case NETWORK_UNROUTABLE:
        case NET_MAX:
            assert(!"legacy form of an impossible network");
    }
    return out;
}

// Addresses that fit the legacy form give 16 bytes including the prefix, the others their raw
// bytes. CService::KeyBytes builds on this, so changing it changes those keys.
std::vector<unsigned char> CNetAddress::AddressBytes() const {
    if (FitsAddrV1()) {
        const auto legacy = LegacyBytesArray();
        return {legacy.begin(), legacy.end()};
    }
    return {m_addr.begin(), m_addr.end()};
}

// Covers the address bytes only, not the network tag, and reads the first eight bytes of the hash
// as little-endian so the value is the same on every host.
uint64_t CNetAddress::HashValue() const {
    HashingWriter writer(SERIALIZE_TYPE_HASHING, 0);
    writer.write(m_addr.data(), m_addr.size());
    const uint256 hash = writer.GetHash();
    return ReadLE64(hash.data());
}

std::string CNetAddress::ToText() const {
    switch (m_network) {
        case NETWORK_IPV4:
        case NETWORK_IPV6: {
            sockaddr_storage storage;
            uint32_t len = sizeof(storage);
            char host[1025] = {};
            // Port 0 is a filler, as only the host part is printed. Going through a socket address
            // hands the IPv6 scope to getnameinfo, and NI_NUMERICHOST keeps it from making a DNS
            // query.
            if (CService::FromAddressAndPort(*this, 0).ToSockAddr(
                    reinterpret_cast<sockaddr*>(&storage), &len) &&
                getnameinfo(reinterpret_cast<const sockaddr*>(&storage), len, host, sizeof(host),
                            nullptr, 0, NI_NUMERICHOST) == 0) {
                return host;
            }
            // Reached only if the conversion or getnameinfo failed; the text is then built by
            // hand, without a scope.
            if (IsIPv4Network()) {
                return StringFormat("%u.%u.%u.%u", m_addr[0], m_addr[1], m_addr[2], m_addr[3]);
            }
            return IPv6Text({m_addr.data(), m_addr.size()});
        }
        case NETWORK_ONION:
            if (m_addr.size() == ADDR_TORV2_SIZE) {
                return ToBase32({m_addr.data(), m_addr.size()}) + ONION_SUFFIX;
            }
            assert(m_addr.size() == ADDR_TORV3_SIZE);
            return ToBase32(TorV3NameBytes(
                       std::span<const uint8_t, ADDR_TORV3_SIZE>(m_addr.data(), ADDR_TORV3_SIZE))) +
                   ONION_SUFFIX;
        case NETWORK_I2P:
            // The `false` argument differs from the onion and internal cases, which use ToBase32
            // with its default.
            return ToBase32({m_addr.data(), m_addr.size()}, false) + ".b32.i2p";
        case NETWORK_CJDNS:
            return IPv6Text({m_addr.data(), m_addr.size()});
        case NETWORK_INTERNAL:
            return ToBase32({m_addr.data(), m_addr.size()}) + ".internal";
        case NETWORK_UNROUTABLE:
        case NET_MAX:
            break;
    }
    assert(!"text of an impossible network");
    return "";
}

// Orders by network, then length, then bytes. The length has to be compared before memcmp, because
// the two onion versions share a tag but differ in size and the longer count would read past the
// shorter address.
bool operator<(const CNetAddress& a, const CNetAddress& b) {
    if (a.m_network != b.m_network) return a.m_network < b.m_network;
    if (a.m_addr.size() != b.m_addr.size()) return a.m_addr.size() < b.m_addr.size();
    return std::memcmp(a.m_addr.data(), b.m_addr.data(), a.m_addr.size()) < 0;
}

// ---------------------------------------------------------------------------
// Classification

bool CNetAddress::IsPrivateIPv4() const {
    return IsIPv4Network() && (m_addr[0] == 10 || (m_addr[0] == 192 && m_addr[1] == 168) ||
                               (m_addr[0] == 172 && m_addr[1] >= 16 && m_addr[1] <= 31));
}
bool CNetAddress::IsBenchmarkIPv4() const {
    return IsIPv4Network() && m_addr[0] == 198 && (m_addr[1] == 18 || m_addr[1] == 19);
}
bool CNetAddress::IsLinkLocalIPv4() const {
    return IsIPv4Network() && m_addr[0] == 169 && m_addr[1] == 254;
}
bool CNetAddress::IsSharedIPv4() const {
    return IsIPv4Network() && m_addr[0] == 100 && (m_addr[1] & 0xC0) == 64;
}
bool CNetAddress::IsDocumentationIPv4() const {
    if (!IsIPv4Network()) return false;
    const uint8_t a = m_addr[0], b = m_addr[1], c = m_addr[2];
    return (a == 192 && b == 0 && c == 2) || (a == 198 && b == 51 && c == 100) ||
           (a == 203 && b == 0 && c == 113);
}
bool CNetAddress::IsDocumentationIPv6() const {
    return IsIPv6Network() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x0D, 0xB8});
}
bool CNetAddress::Is6to4() const {
    return IsIPv6Network() && HasPrefix(std::array<uint8_t, 2>{0x20, 0x02});
}
bool CNetAddress::IsNat64() const {
    return IsIPv6Network() &&
           HasPrefix(std::array<uint8_t, 12>{0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0});
}
bool CNetAddress::IsTeredo() const {
    return IsIPv6Network() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x00, 0x00});
}
bool CNetAddress::IsLinkLocalIPv6() const {
    return IsIPv6Network() && HasPrefix(std::array<uint8_t, 8>{0xFE, 0x80, 0, 0, 0, 0, 0, 0});
}
bool CNetAddress::IsUniqueLocalIPv6() const {
    // Dropping the lowest bit lets both 0xFC and 0xFD match, which is a 7-bit prefix.
    return IsIPv6Network() && (m_addr[0] & 0xFE) == 0xFC;
}
bool CNetAddress::IsIPv4Translated() const {
    return IsIPv6Network() &&
           HasPrefix(std::array<uint8_t, 12>{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0});
}
bool CNetAddress::IsOrchid() const {
    // A 28-bit prefix: three whole bytes and the upper half of the fourth, so 2001:10:: to
    // 2001:1f:: match. IsOrchidV2 is the same test with 2 in that upper half.
    return IsIPv6Network() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 &&
           (m_addr[3] & 0xF0) == 0x10;
}
bool CNetAddress::IsOrchidV2() const {
    return IsIPv6Network() && m_addr[0] == 0x20 && m_addr[1] == 0x01 && m_addr[2] == 0x00 &&
           (m_addr[3] & 0xF0) == 0x20;
}
bool CNetAddress::IsTunnelBrokerIPv6() const {
    return IsIPv6Network() && HasPrefix(std::array<uint8_t, 4>{0x20, 0x01, 0x04, 0x70});
}

bool CNetAddress::IsLocalAddress() const {
    // For IPv4 both 0.x.x.x and 127.x.x.x count as local, not only 127.0.0.1.
    if (IsIPv4Network()) return m_addr[0] == 0 || m_addr[0] == 127;
    if (IsIPv6Network()) {
        static constexpr std::array<uint8_t, 16> LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
        // The prefix is the full 16 bytes, so this is an equality test for ::1.
        return HasPrefix(LOOPBACK);
    }
    return false;
}

bool CNetAddress::IsAnyAddress() const {
    // Other networks have no "any" address, so their bytes are not examined even if they are all
    // zero.
    if (!IsIPv4Network() && !IsIPv6Network()) return false;
    return std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0; });
}

bool CNetAddress::IsValidAddress() const {
    switch (m_network) {
        case NETWORK_IPV6:
            return !IsAnyAddress() && !IsDocumentationIPv6();
        case NETWORK_INTERNAL:
            return false;
        case NETWORK_IPV4: {
            const bool all_ones =
                std::all_of(m_addr.begin(), m_addr.end(), [](uint8_t b) { return b == 0xFF; });
            return !IsAnyAddress() && !all_ones;
        }
        default:
            return true;
    }
}

// Each range test checks the network itself, so they can be asked in any order and onion, I2P and
// CJDNS addresses pass them all. Tunnelled IPv6 forms such as 6to4 and Teredo are judged by their
// IPv6 bytes, without looking at the IPv4 address inside.
bool CNetAddress::IsRoutableAddress() const {
    if (!IsValidAddress()) return false;
    if (IsPrivateIPv4() || IsBenchmarkIPv4() || IsLinkLocalIPv4() || IsSharedIPv4() ||
        IsDocumentationIPv4()) {
        return false;
    }
    if (IsLinkLocalIPv6() || IsUniqueLocalIPv6() || IsOrchid() || IsOrchidV2()) return false;
    return !IsLocalAddress() && !IsInternalNetwork();
}

// Must be true before EmbeddedIPv4 is called for an arbitrary address, as that one asserts when no
// form matches.
bool CNetAddress::HasEmbeddedIPv4() const {
    if (!IsRoutableAddress()) return false;
    return IsIPv4Network() || IsIPv4Translated() || IsNat64() || Is6to4() || IsTeredo();
}

uint32_t CNetAddress::EmbeddedIPv4() const {
    auto be32 = [&](size_t at) {
        return uint32_t{m_addr[at]} << 24 | uint32_t{m_addr[at + 1]} << 16 |
               uint32_t{m_addr[at + 2]} << 8 | uint32_t{m_addr[at + 3]};
    };
    if (IsIPv4Network()) return be32(0);
    if (IsIPv4Translated() || IsNat64()) return be32(12);
    if (Is6to4()) return be32(2);
    // Teredo stores the client address with every bit inverted, so trailing bytes FE FD FC FB turn
    // back into 1.2.3.4.
    if (IsTeredo()) return ~be32(12);
    assert(!"address without an embedded IPv4 address");
    return 0;
}

// Internal has to be asked first: such addresses are not routable either and would otherwise be
// reported as NETWORK_UNROUTABLE.
NetworkId CNetAddress::EffectiveNetwork() const {
    if (IsInternalNetwork()) return NETWORK_INTERNAL;
    if (!IsRoutableAddress()) return NETWORK_UNROUTABLE;
    return m_network;
}

// Unlike EffectiveNetwork, this reports routable IPv6 addresses that wrap an IPv4 address as
// NETWORK_IPV4, so a 6to4 address is classed with the IPv4 host behind it.
NetworkId CNetAddress::NetworkClass() const {
    if (IsInternalNetwork()) return NETWORK_INTERNAL;
    if (!IsRoutableAddress()) return NETWORK_UNROUTABLE;
    if (HasEmbeddedIPv4()) return NETWORK_IPV4;
    return m_network;
}

// Teredo is split off from IPv6 because ReachabilityFrom ranks it separately. A null pointer means
// the partner is unknown and lands in the default row there.
int ExtendedNetworkOf(const CNetAddress* addr) {
    if (addr == nullptr) return EXT_NETWORK_NONE;
    if (addr->IsTeredo()) return EXT_NETWORK_TEREDO;
    return addr->EffectiveNetwork();
}

// Ranks how suitable this address is for a given partner to connect to; `partner` may be null. An
// unroutable address of our own gets REACHABILITY_NONE whatever the partner is.
ReachabilityClass CNetAddress::ReachabilityFrom(const CNetAddress* partner) const {
    if (!IsRoutableAddress() || IsInternalNetwork()) return REACHABILITY_NONE;
    const int ours = ExtendedNetworkOf(this);
    const int theirs = ExtendedNetworkOf(partner);
    // IPv6 that depends on a translation or tunnel is ranked weak even towards a native IPv6
    // partner. Teredo is not listed, since it has its own extended network and rank.
    const bool tunnelled = IsIPv6Network() && (Is6to4() || IsNat64() || IsIPv4Translated());
    // Rows of the ranking: the partner's network.
    if (ours == NETWORK_IPV4) return REACHABILITY_IPV4;
    if (ours == NETWORK_I2P || ours == NETWORK_CJDNS) return REACHABILITY_DEFAULT;
    switch (theirs) {
        case NETWORK_IPV4:
            return REACHABILITY_DEFAULT;
        case NETWORK_IPV6:
            if (ours == NETWORK_IPV6) {
                return tunnelled ? REACHABILITY_IPV6_WEAK : REACHABILITY_IPV6_STRONG;
            }
            if (ours == EXT_NETWORK_TEREDO) return REACHABILITY_TEREDO;
            return REACHABILITY_DEFAULT;
        case NETWORK_ONION:
            return ours == NETWORK_ONION ? REACHABILITY_PRIVATE : REACHABILITY_DEFAULT;
        case EXT_NETWORK_TEREDO:
            if (ours == NETWORK_IPV6) return REACHABILITY_IPV6_WEAK;
            if (ours == EXT_NETWORK_TEREDO) return REACHABILITY_TEREDO;
            return REACHABILITY_DEFAULT;
        // Covers an unknown partner as well as unroutable, internal, I2P and CJDNS ones.
        default:
            if (ours == NETWORK_IPV6) return REACHABILITY_IPV6_WEAK;
            if (ours == NETWORK_ONION) return REACHABILITY_PRIVATE;
            if (ours == EXT_NETWORK_TEREDO) return REACHABILITY_TEREDO;
            return REACHABILITY_DEFAULT;
    }
}

// Returns 0 for "no AS known", which covers an empty map and networks without AS numbers;
// GroupKeyInline relies on that to fall back to address prefixes.
uint32_t CNetAddress::MappedAS(const std::vector<bool>& asmap) const {
    if (asmap.empty()) return 0;
    const NetworkId net_class = NetworkClass();
    if (net_class != NETWORK_IPV4 && net_class != NETWORK_IPV6) return 0;
    std::vector<bool> input;
    input.reserve(128);
    auto push_byte = [&](uint8_t b) {
        // Highest bit first, so the lookup walks the address from its network prefix downwards.
        for (int bit = 7; bit >= 0; --bit) input.push_back(((b >> bit) & 1) != 0);
    };
    if (HasEmbeddedIPv4()) {
        // IPv4 is looked up in its mapped IPv6 form: 12 prefix bytes and 4 address bytes make the
        // 128 bits. Tunnelled IPv6 uses the IPv4 address inside, so it resolves to the AS of that
        // host.
        for (uint8_t b : IPV4_MAPPED_PREFIX) push_byte(b);
        const uint32_t ipv4 = EmbeddedIPv4();
        for (int shift = 24; shift >= 0; shift -= 8) push_byte(static_cast<uint8_t>(ipv4 >> shift));
    } else {
        assert(IsIPv6Network());
        for (uint8_t b : m_addr) push_byte(b);
    }
    return AsmapLookup(asmap, input);
}

std::vector<unsigned char> CNetAddress::GroupKey(const std::vector<bool>& asmap) const {
    const InlineGroupKey key = GroupKeyInline(asmap);
    return {key.begin(), key.end()};
}

// The key starts with a class byte, followed by as much of the address as defines a group;
// addresses with equal keys count as one group. A known AS number replaces the address prefix
// altogether.
InlineGroupKey CNetAddress::GroupKeyInline(const std::vector<bool>& asmap) const {
    InlineGroupKey key;
    const uint32_t asn = MappedAS(asmap);
    if (asn != 0) {
        // The same leading byte is used for IPv4 and IPv6, so all addresses of one AS share a
        // group across both families. The number follows lowest byte first: 0x00012345 becomes 45
        // 23 01 00.
        key.push_back(NETWORK_IPV6);
        for (int i = 0; i < 4; ++i) key.push_back(static_cast<unsigned char>(asn >> (8 * i)));
        return key;
    }
    // NetworkClass and HasEmbeddedIPv4 from one routability test: the
    // choosing of outbound peers asks for many keys in a row.
    const bool routable = IsRoutableAddress();
    const bool embedded =
        routable && (IsIPv4Network() || IsIPv4Translated() || IsNat64() || Is6to4() || IsTeredo());
    const NetworkId net_class = IsInternalNetwork() ? NETWORK_INTERNAL
                                : !routable         ? NETWORK_UNROUTABLE
                                : embedded          ? NETWORK_IPV4
                                                    : m_network;
    key.push_back(static_cast<unsigned char>(net_class));
    // Local addresses are not routable, so the key is just the NETWORK_UNROUTABLE byte, the same
    // as for the other unroutable ones handled below.
    if (IsLocalAddress()) return key;
    if (IsInternalNetwork()) {
        // The whole address goes in, which gives every internal name a group of its own.
        key.append(m_addr.begin(), m_addr.end());
        return key;
    }
    if (!routable) return key;
    if (embedded) {
        const uint32_t ipv4 = EmbeddedIPv4();
        key.push_back(static_cast<unsigned char>(ipv4 >> 24));
        key.push_back(static_cast<unsigned char>(ipv4 >> 16));
        return key;
    }
    int bits;
    if (IsOnionNetwork() || IsI2PNetwork() || IsCJDNSNetwork()) {
        bits = 4;
    } else if (IsTunnelBrokerIPv6()) {
        // This provider's range is split four bits finer than the usual /32, as otherwise all its
        // users would fall into a single group.
        bits = 36;
    } else {
        bits = 32;
    }
    // Whole bytes of the group, then one byte with the bits below it set.
    const size_t whole = static_cast<size_t>(bits / 8);
    key.append(m_addr.begin(), m_addr.begin() + whole);
    if (bits % 8 != 0) {
        assert(whole < m_addr.size());
        // Bits below the prefix are set to 1 so they cannot tell addresses apart. With 36 bits,
        // four whole bytes are copied and 4 bits remain, so a fifth byte of 0x1A becomes 0x1F, as
        // does any other from 0x10 to 0x1F.
        key.push_back(m_addr[whole] | ((1 << (8 - bits % 8)) - 1));
    }
    return key;
}

// ---------------------------------------------------------------------------

CNetAddressHasher::CNetAddressHasher() {
    // The keys are random for each hasher, so hash values must not be stored or compared between
    // separately constructed hashers.
    FastRng rng;
    m_k0 = rng.NextU64();
    m_k1 = rng.NextU64();
}

size_t CNetAddressHasher::operator()(const CNetAddress& addr) const {
    const auto bytes = addr.RawBytes();
    SipHasher24 hasher(m_k0, m_k1);
    // The network goes into the hash too, so equal bytes under different networks do not collide
    // by design.
    hasher.AddWord(static_cast<uint64_t>(addr.GetNetwork()));
    hasher.AddBytes(bytes.data(), bytes.size());
    return static_cast<size_t>(hasher.Finish());
}

// ---------------------------------------------------------------------------
// CService

CService CService::FromAddressAndPort(const CNetAddress& addr, uint16_t port) {
    CService out;
    // Assigns only the base part, which brings the IPv6 scope along with the address; the port is
    // set separately.
    static_cast<CNetAddress&>(out) = addr;
    out.m_port = port;
    return out;
}

CService CService::FromInAddr(const in_addr& addr, uint16_t port) {
    return FromAddressAndPort(CNetAddress::FromInAddr(addr), port);
}

CService CService::FromIn6Addr(const in6_addr& addr, uint16_t port) {
    // in6_addr carries no scope, so it is set to 0; FromSockAddrIn6 is the way to keep one.
    return FromAddressAndPort(CNetAddress::FromIn6Addr(addr, 0), port);
}

CService CService::FromSockAddrIn(const sockaddr_in& sa) {
    assert(sa.sin_family == AF_INET);
    return FromAddressAndPort(CNetAddress::FromInAddr(sa.sin_addr), ntohs(sa.sin_port));
}

CService CService::FromSockAddrIn6(const sockaddr_in6& sa) {
    assert(sa.sin6_family == AF_INET6);
    return FromAddressAndPort(CNetAddress::FromIn6Addr(sa.sin6_addr, sa.sin6_scope_id),
                              ntohs(sa.sin6_port));
}

// The family field is read first because it decides which structure the pointer really refers to.
// Families other than IPv4 and IPv6 return false and leave the object unchanged.
bool CService::SetFromSockAddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        *this = FromSockAddrIn(*reinterpret_cast<const sockaddr_in*>(sa));
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        *this = FromSockAddrIn6(*reinterpret_cast<const sockaddr_in6*>(sa));
        return true;
    }
    return false;
}

// `len` is the buffer size on entry and the size of the written structure on success. A buffer
// that is too small, or a network without a socket form, returns false with neither argument
// changed.
bool CService::ToSockAddr(sockaddr* out, uint32_t* len) const {
    if (IsIPv4Network()) {
        if (*len < sizeof(sockaddr_in)) return false;
        *len = sizeof(sockaddr_in);
        auto* sa = reinterpret_cast<sockaddr_in*>(out);
        // Clears padding and the fields not set below, so no leftover memory reaches the socket
        // calls.
        std::memset(sa, 0, sizeof(*sa));
        sa->sin_family = AF_INET;
        ToInAddr(&sa->sin_addr);
        sa->sin_port = htons(m_port);
        return true;
    }
    if (IsIPv6Network()) {
        if (*len < sizeof(sockaddr_in6)) return false;
        *len = sizeof(sockaddr_in6);
        auto* sa = reinterpret_cast<sockaddr_in6*>(out);
        std::memset(sa, 0, sizeof(*sa));
        sa->sin6_family = AF_INET6;
        ToIn6Addr(&sa->sin6_addr);
        sa->sin6_scope_id = m_ipv6_scope;
        sa->sin6_port = htons(m_port);
        return true;
    }
    return false;
}

// The port is appended high byte first: 8333 is 0x208D and adds 20 8D.
std::vector<unsigned char> CService::KeyBytes() const {
    std::vector<unsigned char> key = AddressBytes();
    key.push_back(static_cast<unsigned char>(m_port >> 8));
    key.push_back(static_cast<unsigned char>(m_port & 0xFF));
    return key;
}

std::string PortText(uint16_t port) { return StringFormat("%u", port); }

std::string CService::ToTextWithPort() const {
    const std::string host = CNetAddress::ToText();
    // The brackets keep the colons of the address apart from the one before the port; CJDNS
    // addresses are printed in IPv6 notation and need them too.
    if (IsIPv6Network() || IsCJDNSNetwork()) return "[" + host + "]:" + PortText(m_port);
    return host + ":" + PortText(m_port);
}

// The port decides only when neither address sorts before the other, that is, when they are equal
// in network and bytes.
bool CService::LessThan(const CService& other) const {
    const CNetAddress& a = *this;
    const CNetAddress& b = other;
    if (a < b) return true;
    if (b < a) return false;
    return m_port < other.m_port;
}

// ---------------------------------------------------------------------------
// CNetSubnet

CNetSubnet CNetSubnet::FromAddressAndPrefix(const CNetAddress& addr, uint8_t prefix) {
    CNetSubnet out;
    // Only IPv4 and IPv6 have prefixes, up to 32 and 128 bits. Anything else returns the default
    // subnet, without m_valid being set.
    if (!((addr.IsIPv4Network() && prefix <= ADDR_IPV4_SIZE * 8) ||
          (addr.IsIPv6Network() && prefix <= ADDR_IPV6_SIZE * 8))) {
        return out;
    }
    out.network = addr;
    unsigned int n = prefix;
    for (size_t i = 0; i < out.network.m_addr.size(); ++i) {
        // Each byte takes up to 8 of the remaining prefix bits. For /20 on IPv4 the counts are 8,
        // 8, 4, 0 and the mask is FF FF F0 00; the cast drops what the shift pushes above the low
        // byte.
        const unsigned int bits = std::min(n, 8u);
        out.netmask[i] = static_cast<uint8_t>(0xFF << (8 - bits));
        out.network.m_addr[i] &= out.netmask[i];
        n -= bits;
    }
    out.m_valid = true;
    return out;
}

namespace {

// A run of 0xFF, at most one partial byte, then only zeros.
bool IsContiguousMask(std::span<const uint8_t> mask) {
    size_t i = 0;
    while (i < mask.size() && mask[i] == 0xFF) ++i;
    if (i < mask.size()) {
        // The first byte that is not 0xFF may only be ones followed by zeros; 0xF0 passes, 0xF4
        // does not.
        const uint8_t b = mask[i];
        if (b != 0x00 && b != 0x80 && b != 0xC0 && b != 0xE0 && b != 0xF0 && b != 0xF8 &&
            b != 0xFC && b != 0xFE) {
            return false;
        }
        ++i;
    }
    for (; i < mask.size(); ++i) {
        if (mask[i] != 0) return false;
    }
    return true;
}

}  // namespace

CNetSubnet CNetSubnet::FromAddressAndMask(const CNetAddress& addr, const CNetAddress& mask) {
    CNetSubnet out;
    if ((!addr.IsIPv4Network() && !addr.IsIPv6Network()) ||
        addr.GetNetwork() != mask.GetNetwork()) {
        return out;
    }
    const auto mask_bytes = mask.RawBytes();
    if (!IsContiguousMask(mask_bytes)) return out;
    std::copy(mask_bytes.begin(), mask_bytes.end(), out.netmask.begin());
    out.network = addr;
    for (size_t i = 0; i < out.network.m_addr.size(); ++i) out.network.m_addr[i] &= out.netmask[i];
    out.m_valid = true;
    return out;
}

// IPv4 and IPv6 get a full mask, making a /32 or /128. Onion, I2P and CJDNS subnets can only be
// single addresses, so their mask is left alone and Contains compares the address directly.
CNetSubnet CNetSubnet::SingleAddress(const CNetAddress& addr) {
    CNetSubnet out;
    switch (addr.GetNetwork()) {
        case NETWORK_IPV4:
        case NETWORK_IPV6:
            std::fill_n(out.netmask.begin(), addr.RawBytes().size(), 0xFF);
            break;
        case NETWORK_ONION:
        case NETWORK_I2P:
        case NETWORK_CJDNS:
            break;
        default:
            return out;
    }
    out.network = addr;
    out.m_valid = true;
    return out;
}

bool CNetSubnet::Contains(const CNetAddress& addr) const {
    if (!m_valid || !addr.IsValidAddress() || addr.GetNetwork() != network.GetNetwork()) {
        return false;
    }
    if (!network.IsIPv4Network() && !network.IsIPv6Network()) return addr == network;
    const auto a = addr.RawBytes();
    const auto n = network.RawBytes();
    assert(a.size() == n.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Only the candidate is masked, since the stored network already has its host bits
        // cleared.
        if ((a[i] & netmask[i]) != n[i]) return false;
    }
    return true;
}

// Checks that no network bit lies outside the mask, which the factory methods guarantee but data
// from elsewhere may not. It does not look at m_valid or at whether the mask is contiguous.
bool CNetSubnet::IsConsistent() const {
    switch (network.GetNetwork()) {
        case NETWORK_IPV4:
        case NETWORK_IPV6: {
            const auto n = network.RawBytes();
            assert(n.size() <= netmask.size());
            for (size_t i = 0; i < n.size(); ++i) {
                if ((n[i] & ~netmask[i]) != 0) return false;
            }
            return true;
        }
        case NETWORK_ONION:
        case NETWORK_I2P:
        case NETWORK_CJDNS:
            return true;
        default:
            return false;
    }
}

std::string CNetSubnet::ToText() const {
    std::string text = network.ToText();
    if (!network.IsIPv4Network() && !network.IsIPv6Network()) return text;
    unsigned int prefix = 0;
    const size_t len = network.RawBytes().size();
    // Counts leading ones and stops at the first zero byte, which is enough because masks are
    // contiguous: FF FF F0 00 gives 8 + 8 + 4, printed as /20.
    for (size_t i = 0; i < len && netmask[i] != 0x00; ++i) {
        uint8_t b = netmask[i];
        while (b & 0x80) {
            ++prefix;
            b = static_cast<uint8_t>(b << 1);
        }
    }
    return text + StringFormat("/%u", prefix);
}

bool CNetSubnet::LessThan(const CNetSubnet& other) const {
    if (network < other.network) return true;
    if (other.network < network) return false;
    return netmask < other.netmask;
}
