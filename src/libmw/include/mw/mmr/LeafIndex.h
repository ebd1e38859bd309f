// mmr::LeafIndex: a leaf number of a Merkle mountain range with its node
// position (2n - popcount(n) for leaf n). Serialized as the leaf number,
// 8 bytes little-endian; the position is derived again on reading. An MMR
// of n leaves has 2n - popcount(n) nodes, so the next leaf's position is
// always the current size.

#ifndef TARNVALE_MW_MMR_LEAFINDEX_H
#define TARNVALE_MW_MMR_LEAFINDEX_H

#include <mw/common/Serialize.h>
#include <mw/mmr/Index.h>
#include <mw/traits/Serializable.h>

#include <bit>
#include <cstdint>

namespace mmr {

class LeafIndex : public Traits::ISerializable {
public:
    LeafIndex() = default;

    static LeafIndex ForLeaf(uint64_t leaf_number) {
        LeafIndex index;
        index.m_leafNumber = leaf_number;
        index.m_position = 2 * leaf_number - static_cast<uint64_t>(std::popcount(leaf_number));
        return index;
    }

    uint64_t Get() const { return m_leafNumber; }
    uint64_t GetPosition() const { return m_position; }
    Index GetIndex() const { return Index(m_position, 0); }

    bool operator<(const LeafIndex& rhs) const { return m_leafNumber < rhs.m_leafNumber; }
    bool operator==(const LeafIndex& rhs) const { return m_leafNumber == rhs.m_leafNumber; }
    bool operator!=(const LeafIndex& rhs) const { return m_leafNumber != rhs.m_leafNumber; }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteLE64(s, m_leafNumber);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        *this = ForLeaf(mw::ser::ReadLE64(s));
    }

private:
    uint64_t m_leafNumber = 0;
    uint64_t m_position = 0;
};

}  // namespace mmr

#endif  // TARNVALE_MW_MMR_LEAFINDEX_H
