// Block-index entries for tests and benchmarks: a tree of linked entries
// with unique hashes, chain work, maximum times and skip pointers, owned by
// one object. No block data behind them.
//
// A tree may start above height 0 (AddRoot): a chain cut below that height,
// for rules that only look at high blocks. Skip pointers that would lead
// below the root stay null, so every ancestor search that stays at or above
// the root works as on a full chain.
#ifndef TARNVALE_TEST_LIB_INDEX_TREE_H
#define TARNVALE_TEST_LIB_INDEX_TREE_H

#include <chain.h>
#include <uint256.h>

#include <algorithm>
#include <cstdint>
#include <deque>

namespace testlib {

class IndexTree {
public:
    IndexTree() = default;
    IndexTree(const IndexTree&) = delete;
    IndexTree& operator=(const IndexTree&) = delete;

    // A new entry on `parent` (null: a genesis entry), linked as the block
    // map links one.
    CBlockIndex* Add(CBlockIndex* parent, uint32_t time, uint32_t bits = 0x207fffff,
                     int32_t version = 0x20000000) {
        uint256& hash = m_hashes.emplace_back();
        const uint64_t id = m_hashes.size();
        for (int i = 0; i < 8; ++i) hash.data()[i] = static_cast<unsigned char>(id >> (8 * i));
        CBlockIndex& entry = m_entries.emplace_back();
        entry.phashBlock = &hash;
        entry.pprev = parent;
        entry.nHeight = parent ? parent->nHeight + 1 : 0;
        entry.nTime = time;
        entry.nBits = bits;
        entry.nVersion = version;
        entry.nChainWork = (parent ? parent->nChainWork : arith_uint256()) + BlockWork(entry);
        entry.nMaxTime = parent ? std::max(parent->nMaxTime, time) : time;
        if (SkipHeight(entry.nHeight) >= m_root_height) entry.SetSkipPointer();
        return &entry;
    }

    // A first entry at `height`, without parent.
    CBlockIndex* AddRoot(int height, uint32_t time, uint32_t bits = 0x207fffff,
                         int32_t version = 0x20000000) {
        CBlockIndex* root = Add(nullptr, time, bits, version);
        root->nHeight = height;
        m_root_height = height;
        return root;
    }

    // `count` entries on `parent`, `spacing` seconds apart after `first_time`;
    // returns the last.
    CBlockIndex* Extend(CBlockIndex* parent, int count, uint32_t first_time, uint32_t spacing = 150,
                        uint32_t bits = 0x207fffff, int32_t version = 0x20000000) {
        for (int i = 0; i < count; ++i) {
            parent = Add(parent, first_time + static_cast<uint32_t>(i) * spacing, bits, version);
        }
        return parent;
    }

    size_t Size() const { return m_entries.size(); }
    CBlockIndex& At(size_t i) { return m_entries[i]; }

private:
    // Deques keep addresses stable as entries are added.
    std::deque<uint256> m_hashes;
    std::deque<CBlockIndex> m_entries;
    int m_root_height{0};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_INDEX_TREE_H
