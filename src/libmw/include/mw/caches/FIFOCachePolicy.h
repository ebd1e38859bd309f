// Oldest insertion leaves first; reading or rewriting a key never delays its
// eviction (Touch does nothing).

#ifndef TARNVALE_MW_CACHES_FIFOCACHEPOLICY_H
#define TARNVALE_MW_CACHES_FIFOCACHEPOLICY_H

#include <mw/caches/CachePolicy.h>

#include <cassert>
#include <list>

namespace caches {

template <typename Key>
class FIFOCachePolicy : public ICachePolicy<Key> {
public:
    void Insert(const Key& key) override { m_order.push_front(key); }
    void Touch(const Key&) override {}
    void Erase(const Key&) override {
        assert(!m_order.empty());
        m_order.pop_back();
    }
    const Key& EvictionCandidate() const override {
        assert(!m_order.empty());
        return m_order.back();
    }

private:
    std::list<Key> m_order;  // newest first
};

}  // namespace caches

#endif  // TARNVALE_MW_CACHES_FIFOCACHEPOLICY_H
