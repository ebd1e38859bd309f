// Address-manager fixtures: a manager on a settable clock with a chosen
// bucket key, and records built from texts.
#ifndef TARNVALE_TEST_NET_ADDRMAN_TEST_UTIL_H
#define TARNVALE_TEST_NET_ADDRMAN_TEST_UTIL_H

#include <addrman.h>
#include <net/net_test_util.h>
#include <netbase.h>
#include <streams.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A numeric address or onion name, with the port.
inline CService Svc(const std::string& host, uint16_t port) {
    CService out;
    if (!ResolveService(host, out, port, false)) throw std::invalid_argument(host);
    return out;
}

inline CNetAddress Addr(const std::string& host) { return Svc(host, 1); }

inline PeerAddressRecord Rec(const std::string& host, uint16_t port, uint32_t seen,
                             uint64_t services = SERVICE_NETWORK) {
    return PeerAddressRecord(Svc(host, port), services, seen);
}

// The payload of an empty manager with the given key and AS map.
inline std::vector<uint8_t> EmptyPayload(const uint256& key, const std::vector<bool>& asmap) {
    CDataStream s(SERIALIZE_TYPE_DISK, 210300);
    PutU8(s, 3);
    PutU8(s, 35);
    Serialize(s, key);
    PutLE(s, int32_t{0});
    PutLE(s, int32_t{0});
    PutLE(s, int32_t{1024 ^ (1 << 30)});
    for (int b = 0; b < 1024; ++b) PutLE(s, int32_t{0});
    Serialize(s, AsmapVersion(asmap));
    return {s.begin(), s.end()};
}

// A deterministic manager reading the time from *now.
class TestAddrMan : public CAddrMan {
public:
    explicit TestAddrMan(const int64_t* now) : CAddrMan(true, [now] { return *now; }) {}

    // Replaces the bucket key (the tables must be empty).
    void UseKey(const uint256& key) {
        CDataStream s(EmptyPayload(key, Asmap()), SERIALIZE_TYPE_DISK, 210300);
        ReadFromStream(s);
    }
};

// The number of entries in each new bucket, read from the manager's payload.
inline std::vector<int> NewBucketFill(const CAddrMan& addrman) {
    CDataStream s(SERIALIZE_TYPE_DISK, 210300 | SERIALIZE_ADDRV2);
    addrman.WriteToStream(s);
    s.ignore(2 + 32);
    const int32_t new_count = ReadLE<int32_t>(s);
    const int32_t tried_count = ReadLE<int32_t>(s);
    s.ignore(4);
    for (int32_t i = 0; i < new_count + tried_count; ++i) {
        CAddrEntry entry;
        s >> entry;
    }
    std::vector<int> fill;
    for (int b = 0; b < 1024; ++b) {
        const int32_t n = ReadLE<int32_t>(s);
        fill.push_back(n);
        s.ignore(4 * n);
    }
    return fill;
}

// Steps of a random-operation test: `normal`, or twenty times as many when
// the soak run sets TARNVALE_TEST_SOAK.
inline int SoakSteps(int normal) {
    return std::getenv("TARNVALE_TEST_SOAK") ? 20 * normal : normal;
}

#endif  // TARNVALE_TEST_NET_ADDRMAN_TEST_UTIL_H
