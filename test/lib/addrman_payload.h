// Address-manager payloads built field by field, independently of the
// manager's writer: for tests of the reader and for the benchmarks.
#ifndef TARNVALE_TEST_LIB_ADDRMAN_PAYLOAD_H
#define TARNVALE_TEST_LIB_ADDRMAN_PAYLOAD_H

#include <addrman.h>
#include <netinet/in.h>
#include <streams.h>

#include <array>
#include <climits>
#include <map>
#include <optional>
#include <vector>

namespace testlib {

// A payload in any format; the counts are the lists' sizes unless
// overridden.
struct AddrManPayload {
    static constexpr int DISK_VERSION = 210300;
    uint8_t format{3};
    uint8_t compat{35};
    uint256 key;
    std::vector<CAddrEntry> news, trieds;
    std::vector<std::vector<int32_t>> buckets = std::vector<std::vector<int32_t>>(1024);
    int32_t new_count_override{INT32_MIN}, tried_count_override{INT32_MIN};
    int32_t bucket_count{1024};
    std::optional<uint256> asmap_version{uint256()};

    std::vector<uint8_t> Bytes() const {
        CDataStream s(SERIALIZE_TYPE_DISK, DISK_VERSION | (format >= 3 ? SERIALIZE_ADDRV2 : 0));
        PutU8(s, format);
        PutU8(s, compat);
        Serialize(s, key);
        PutLE(s, new_count_override != INT32_MIN ? new_count_override : int32_t(news.size()));
        PutLE(s, tried_count_override != INT32_MIN ? tried_count_override : int32_t(trieds.size()));
        PutLE(s, format >= 1 ? bucket_count ^ (1 << 30) : bucket_count);
        for (const auto& e : news) s << e;
        for (const auto& e : trieds) s << e;
        for (int b = 0; b < bucket_count; ++b) {
            const std::vector<int32_t> list = b < 1024 ? buckets[b] : std::vector<int32_t>{};
            PutLE(s, int32_t(list.size()));
            for (int32_t i : list) PutLE(s, i);
        }
        if (format >= 2 && asmap_version) Serialize(s, *asmap_version);
        return {s.begin(), s.end()};
    }
};

// A usable entry: seen a minute before now, a success two hours before.
inline CAddrEntry EntryOf(const CService& service, const CNetAddress& source, int64_t now) {
    CAddrEntry e(PeerAddressRecord(service, SERVICE_NETWORK | SERVICE_WITNESS,
                                   static_cast<uint32_t>(now - 60)),
                 source);
    e.nLastSuccessTime = now - 7200;
    e.nFailedAttempts = 1;
    return e;
}

// The IPv6 address prefix:hi:lo::1 with port 25035, built from its bytes.
inline CService V6(uint16_t prefix, uint16_t hi, uint16_t lo) {
    in6_addr a{};
    const uint16_t groups[3] = {prefix, hi, lo};
    for (int i = 0; i < 3; ++i) {
        a.s6_addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        a.s6_addr[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    a.s6_addr[15] = 1;
    return CService::FromIn6Addr(a, 25035);
}

// The payload of a manager (no AS map) holding new_count new entries, each
// in its own slot, bucket after bucket, and tried_count tried entries in
// distinct tried slots: 65536 and 16384 fill both tables. New addresses are
// 2a03::/16, tried ones 2a02::/16.
inline std::vector<uint8_t> FullTablePayload(const uint256& key, size_t new_count,
                                             size_t tried_count, int64_t now) {
    AddrManPayload p;
    p.key = key;
    CNetAddress source;
    source.SetInternalName("fixedseeds");
    int candidate = 0;
    for (int b = 0; b < 1024 && p.news.size() < new_count; ++b) {
        std::array<std::optional<CAddrEntry>, 64> slots;
        const size_t want = std::min<size_t>(64, new_count - p.news.size());
        size_t filled = 0;
        while (filled < want) {
            CAddrEntry e = EntryOf(V6(0x2a03, candidate % 65536, candidate / 65536), source, now);
            ++candidate;
            auto& slot = slots[e.SlotInBucket(key, true, b)];
            if (slot) continue;
            slot = e;
            ++filled;
        }
        for (const auto& e : slots) {
            if (!e) continue;
            p.buckets[b].push_back(static_cast<int32_t>(p.news.size()));
            p.news.push_back(*e);
        }
    }
    std::map<int, CAddrEntry> tried;
    for (int i = 0; tried.size() < tried_count; ++i) {
        CAddrEntry e = EntryOf(V6(0x2a02, i % 4096, i / 4096), source, now);
        const int b = e.TriedBucketOf(key, {});
        tried.emplace(b * 64 + e.SlotInBucket(key, false, b), e);
    }
    for (const auto& [pos, e] : tried) p.trieds.push_back(e);
    return p.Bytes();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_ADDRMAN_PAYLOAD_H
