// mmr::Leaf: one appended leaf of a Merkle mountain range: its index, its
// data and the leaf hash of both (mmr::HashLeaf). Plain value.

#ifndef TARNVALE_MW_MMR_LEAF_H
#define TARNVALE_MW_MMR_LEAF_H

#include <mw/mmr/LeafIndex.h>
#include <mw/models/crypto/BigInteger.h>

#include <cstdint>
#include <vector>

namespace mmr {

// BLAKE3 of the leaf's position (not its leaf number) as 8 bytes
// little-endian, the data length as a CompactSize, then the data.
mw::Hash HashLeaf(const LeafIndex& index, const std::vector<uint8_t>& data);

// BLAKE3 of the node's position as 8 bytes little-endian, then the two
// child hashes. The height is not hashed.
mw::Hash HashParent(const Index& index, const mw::Hash& left, const mw::Hash& right);

class Leaf {
public:
    Leaf(LeafIndex index, mw::Hash hash, std::vector<uint8_t> data)
        : m_index(index), m_hash(std::move(hash)), m_data(std::move(data)) {}

    // The leaf with its hash computed from index and data.
    static Leaf Create(const LeafIndex& index, std::vector<uint8_t> data) {
        mw::Hash hash = HashLeaf(index, data);
        return Leaf(index, std::move(hash), std::move(data));
    }

    const LeafIndex& GetLeafIndex() const { return m_index; }
    Index GetNodeIndex() const { return m_index.GetIndex(); }
    uint64_t GetLeafNumber() const { return m_index.Get(); }
    const mw::Hash& GetHash() const { return m_hash; }
    const std::vector<uint8_t>& vec() const { return m_data; }
    const std::vector<uint8_t>& GetData() const { return m_data; }

private:
    LeafIndex m_index;
    mw::Hash m_hash;
    std::vector<uint8_t> m_data;
};

}  // namespace mmr

#endif  // TARNVALE_MW_MMR_LEAF_H
