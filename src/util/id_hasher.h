// A hash for unordered containers keyed by ids that are themselves hash
// outputs (key ids, script ids): their leading bytes are already evenly
// spread, so a word of them serves without further mixing. BucketOrder
// orders a batch of insertions into such a container by bucket.
#ifndef TARNVALE_UTIL_ID_HASHER_H
#define TARNVALE_UTIL_ID_HASHER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

struct IdBytesHasher {
    template <typename Id>
    size_t operator()(const Id& id) const noexcept {
        static_assert(sizeof(Id) >= sizeof(uint64_t));
        uint64_t word;
        std::memcpy(&word, id.data(), sizeof(word));
        return static_cast<size_t>(word);
    }
};

// The positions 0..count-1 ordered by the bucket `map` puts id_at(i) in,
// equal buckets in position order. Inserting a batch in this order, into a
// map already sized for it, finds each bucket's entries among the ones just
// made instead of anywhere in memory; an id given twice still ends with its
// later entry.
template <typename Map, typename IdAt>
std::vector<uint32_t> BucketOrder(const Map& map, size_t count, IdAt id_at) {
    std::vector<std::pair<size_t, uint32_t>> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        order.emplace_back(map.bucket(id_at(i)), static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end());
    std::vector<uint32_t> positions;
    positions.reserve(count);
    for (const auto& entry : order) positions.push_back(entry.second);
    return positions;
}

#endif  // TARNVALE_UTIL_ID_HASHER_H
