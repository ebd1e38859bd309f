// Replacement policies of caches::fixed_sized_cache, and the key hashing and
// equality every cache and policy share: both work on a key's byte form, its
// Serialized() bytes (33 for a Commitment, 32 for a BigInt<32>, 129 for a
// SignedMessage: message hash, public key, signature). Members outside the
// byte form, such as a SignedMessage's cached hash, take no part.
//
// Thread safety: a policy is not synchronised; the cache that owns it calls
// it under the cache's mutex.

#ifndef TARNVALE_MW_CACHES_CACHEPOLICY_H
#define TARNVALE_MW_CACHES_CACHEPOLICY_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace caches {

// h = h ^ (b + 0x9e3779b9 + (h << 6) + (h >> 2)) over the bytes, from h = 0,
// modulo 2^64.
inline uint64_t HashKeyBytes(const std::vector<uint8_t>& bytes) {
    uint64_t h = 0;
    for (uint8_t b : bytes) h ^= (uint64_t)b + 0x9e3779b9ULL + (h << 6) + (h >> 2);
    return h;
}

template <typename Key>
struct KeyHash {
    size_t operator()(const Key& key) const { return (size_t)HashKeyBytes(key.Serialized()); }
};

template <typename Key>
struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const { return a.Serialized() == b.Serialized(); }
};

template <typename Key>
class ICachePolicy {
public:
    virtual ~ICachePolicy() = default;

    // A new key entered the cache.
    virtual void Insert(const Key& key) = 0;
    // An existing key was written again or read.
    virtual void Touch(const Key& key) = 0;
    // The eviction candidate leaves (the argument is not consulted).
    virtual void Erase(const Key& key) = 0;
    // The key that should leave next; the policy must not be empty.
    virtual const Key& EvictionCandidate() const = 0;
};

}  // namespace caches

#endif  // TARNVALE_MW_CACHES_CACHEPOLICY_H
