// caches::fixed_sized_cache: a thread-safe map with at most max_size entries.
// When a new key arrives in a full cache, the policy names the entry that
// leaves; on_erase sees every entry that leaves by eviction, Clear or
// destruction.
//
// Ownership: the cache owns copies of its keys and values and a copy of the
// policy passed in.
// Thread safety: every operation holds the cache's mutex for its whole
// duration, on_erase included (so on_erase must not call back into the
// cache). Get returns a reference into the cache: copy what you need before
// another thread can Put or destroy it.
// Errors: Get of an absent key throws std::range_error("No such element in
// the cache") and changes nothing.

#ifndef TARNVALE_MW_CACHES_CACHE_H
#define TARNVALE_MW_CACHES_CACHE_H

#include <mw/caches/CachePolicy.h>
#include <sync.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace caches {

template <typename Key, typename Value, typename Policy>
class fixed_sized_cache {
public:
    using OnErase = std::function<void(const Key&, const Value&)>;

    // A max_size of 0 makes the cache unbounded.
    explicit fixed_sized_cache(
        uint64_t max_size, const Policy& policy = Policy(),
        OnErase on_erase = [](const Key&, const Value&) {})
        : m_policy(policy),
          m_max_size(max_size == 0 ? std::numeric_limits<uint64_t>::max() : max_size),
          m_on_erase(std::move(on_erase)) {}

    fixed_sized_cache(const fixed_sized_cache&) = delete;
    fixed_sized_cache& operator=(const fixed_sized_cache&) = delete;

    ~fixed_sized_cache() REQUIRES(!m_mutex) { Clear(); }

    // Stores or replaces the value. Replacing a present key never evicts,
    // even in a full cache; it counts as a use of the key.
    void Put(const Key& key, const Value& value) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        auto it = m_items.find(key);
        if (it != m_items.end()) {
            m_policy.Touch(key);
            it->second = value;
            return;
        }
        if (m_items.size() + 1 > m_max_size) {
            Key victim = m_policy.EvictionCandidate();
            m_policy.Erase(victim);
            auto old = m_items.find(victim);
            if (old != m_items.end()) {
                m_on_erase(victim, old->second);
                m_items.erase(old);
            }
        }
        m_policy.Insert(key);
        m_items.emplace(key, value);
    }

    // The stored value; counts as a use of the key.
    const Value& Get(const Key& key) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        auto it = m_items.find(key);
        if (it == m_items.end()) throw std::range_error("No such element in the cache");
        m_policy.Touch(key);
        return it->second;
    }

    // Does not count as a use: the eviction order is unchanged.
    bool Contains(const Key& key) const REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_items.find(key) != m_items.end();
    }

    // Drops every entry, on_erase seeing each: the cache is as new. For
    // tests of the process-wide caches, which must not find another test's
    // entries there.
    void Clear() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        for (const auto& [key, value] : m_items) {
            m_policy.Erase(key);
            m_on_erase(key, value);
        }
        m_items.clear();
    }

    size_t Size() const REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_items.size();
    }

private:
    mutable Mutex m_mutex;
    std::unordered_map<Key, Value, KeyHash<Key>, KeyEqual<Key>> m_items GUARDED_BY(m_mutex);
    Policy m_policy GUARDED_BY(m_mutex);
    const uint64_t m_max_size;
    // Called under the mutex.
    const OnErase m_on_erase;
};

}  // namespace caches

#endif  // TARNVALE_MW_CACHES_CACHE_H
