// Addresses for the network tests, built with the platform's parser or from
// raw bytes, independently of the text parsers under test.
#ifndef TARNVALE_TEST_NET_NET_TEST_UTIL_H
#define TARNVALE_TEST_NET_NET_TEST_UTIL_H

#include <arpa/inet.h>
#include <netaddress.h>
#include <netinet/in.h>
#include <streams.h>

#include <stdexcept>
#include <string>
#include <vector>

inline CNetAddress IPv4(const char* text) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) throw std::invalid_argument(text);
    return CNetAddress::FromInAddr(a);
}

// Through the legacy decoding: a mapped IPv4 text becomes IPv4.
inline CNetAddress IPv6(const char* text) {
    in6_addr a;
    if (inet_pton(AF_INET6, text, &a) != 1) throw std::invalid_argument(text);
    return CNetAddress::FromIn6Addr(a, 0);
}

inline CService Service(const CNetAddress& addr, uint16_t port) {
    return CService::FromAddressAndPort(addr, port);
}

// An address read from its BIP 155 form.
inline CNetAddress AddressFromBIP155(uint8_t id, const std::vector<uint8_t>& bytes) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, SERIALIZE_ADDRV2);
    PutU8(s, id);
    PutCompactSize(s, bytes.size());
    s.write(bytes.data(), bytes.size());
    CNetAddress addr;
    s >> addr;
    return addr;
}

inline CNetAddress Onion(const char* name) {
    CNetAddress addr;
    if (!addr.ParseOnionName(name)) throw std::invalid_argument(name);
    return addr;
}

inline std::string ToLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

#endif  // TARNVALE_TEST_NET_NET_TEST_UTIL_H
