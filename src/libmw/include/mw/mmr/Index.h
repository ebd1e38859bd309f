// mmr::Index: a node of a Merkle mountain range, by position and height.
//
// Positions are 0-based in append order (post-order: a parent follows its
// right subtree directly); leaves have height 0. Four leaves give: leaf 0
// at 0, leaf 1 at 1, their parent at 2, leaves 2 and 3 at 3 and 4, their
// parent at 5, the root of all four at 6.
//
// Plain value; pure arithmetic. LeftChild/RightChild of a leaf and
// LeafNumber of a parent are programming errors (assert).

#ifndef TARNVALE_MW_MMR_INDEX_H
#define TARNVALE_MW_MMR_INDEX_H

#include <cstdint>

namespace mmr {

class Index {
public:
    Index() = default;
    Index(uint64_t position, uint64_t height) : m_position(position), m_height(height) {}

    static Index AtPosition(uint64_t position) { return Index(position, HeightOf(position)); }
    static uint64_t HeightOf(uint64_t position);
    // `position` must be a leaf's.
    static uint64_t LeafNumberOf(uint64_t position);

    uint64_t GetPosition() const { return m_position; }
    uint64_t GetHeight() const { return m_height; }
    bool IsLeaf() const { return m_height == 0; }
    uint64_t LeafNumber() const;

    Index LeftChild() const;
    Index RightChild() const;
    Index Parent() const;
    Index Sibling() const;

    // Ordered sets of nodes order by position alone.
    bool operator<(const Index& rhs) const { return m_position < rhs.m_position; }
    bool operator==(const Index& rhs) const {
        return m_position == rhs.m_position && m_height == rhs.m_height;
    }
    bool operator!=(const Index& rhs) const { return !(*this == rhs); }

private:
    bool IsRightChild() const { return HeightOf(m_position + 1) == m_height + 1; }

    uint64_t m_position = 0;
    uint64_t m_height = 0;
};

}  // namespace mmr

#endif  // TARNVALE_MW_MMR_INDEX_H
