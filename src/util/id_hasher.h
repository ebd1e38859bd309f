// A hash for unordered containers keyed by ids that are themselves hash
// outputs (key ids, script ids): their leading bytes are already evenly
// spread, so a word of them serves without further mixing.
#ifndef TARNVALE_UTIL_ID_HASHER_H
#define TARNVALE_UTIL_ID_HASHER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct IdBytesHasher {
    template <typename Id>
    size_t operator()(const Id& id) const noexcept {
        static_assert(sizeof(Id) >= sizeof(uint64_t));
        uint64_t word;
        std::memcpy(&word, id.data(), sizeof(word));
        return static_cast<size_t>(word);
    }
};

#endif  // TARNVALE_UTIL_ID_HASHER_H
