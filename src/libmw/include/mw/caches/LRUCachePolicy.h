// Least recently used leaves first: Insert and Touch move a key to the front,
// the candidate is the back. Touch and Erase are constant time (a map from
// key to list node).

#ifndef TARNVALE_MW_CACHES_LRUCACHEPOLICY_H
#define TARNVALE_MW_CACHES_LRUCACHEPOLICY_H

#include <mw/caches/CachePolicy.h>

#include <cassert>
#include <list>
#include <unordered_map>

namespace caches {

template <typename Key>
class LRUCachePolicy : public ICachePolicy<Key> {
public:
    void Insert(const Key& key) override {
        m_order.push_front(key);
        m_positions.insert_or_assign(key, m_order.begin());
    }

    void Touch(const Key& key) override {
        auto it = m_positions.find(key);
        if (it == m_positions.end() || it->second == m_order.begin()) return;
        m_order.splice(m_order.begin(), m_order, it->second);
    }

    void Erase(const Key&) override {
        assert(!m_order.empty());
        m_positions.erase(m_order.back());
        m_order.pop_back();
    }

    const Key& EvictionCandidate() const override {
        assert(!m_order.empty());
        return m_order.back();
    }

private:
    std::list<Key> m_order;  // most recently used first
    std::unordered_map<Key, typename std::list<Key>::iterator, KeyHash<Key>, KeyEqual<Key>>
        m_positions;
};

}  // namespace caches

#endif  // TARNVALE_MW_CACHES_LRUCACHEPOLICY_H
