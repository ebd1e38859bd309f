#include <mw/mmr/Index.h>

#include <bit>
#include <cassert>

namespace {

// All bits set from bit 0 up to the highest set bit of x; 0 for 0.
uint64_t AllOnes(uint64_t x) {
    const int width = std::bit_width(x);
    return width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
}

}  // namespace

namespace mmr {

// Peeling off the largest perfect trees (sizes 2^k - 1) that fit leaves the
// offset of the node inside the last one; that offset is its height.
uint64_t Index::HeightOf(uint64_t position) {
    for (uint64_t k = AllOnes(position); k != 0; k >>= 1) {
        if (position >= k) position -= k;
    }
    return position;
}

uint64_t Index::LeafNumberOf(uint64_t position) {
    uint64_t leaves = 0;
    for (uint64_t k = AllOnes(position); k != 0; k >>= 1) {
        if (position >= k) {
            position -= k;
            leaves += k / 2 + 1;  // a perfect tree of k nodes has (k + 1) / 2 leaves
        }
    }
    return leaves;
}

uint64_t Index::LeafNumber() const {
    assert(IsLeaf());
    return LeafNumberOf(m_position);
}

Index Index::LeftChild() const {
    assert(m_height > 0);
    return Index(m_position - (uint64_t{1} << m_height), m_height - 1);
}

Index Index::RightChild() const {
    assert(m_height > 0);
    return Index(m_position - 1, m_height - 1);
}

Index Index::Parent() const {
    if (IsRightChild()) return Index(m_position + 1, m_height + 1);
    return Index(m_position + (uint64_t{1} << (m_height + 1)), m_height + 1);
}

Index Index::Sibling() const {
    if (IsRightChild()) return Index(m_position + 1 - (uint64_t{1} << (m_height + 1)), m_height);
    return Index(m_position + (uint64_t{1} << (m_height + 1)) - 1, m_height);
}

}  // namespace mmr
