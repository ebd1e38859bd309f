/*
 * Supplies the hashing rules shared by the MMR classes, plus leaf insertion by item and BitSet
 * counting and packing. Leaf and parent hashes both start with the node's position, so equal data
 * at different positions hashes differently.
 */
#include <mw/crypto/Hasher.h>
#include <mw/mmr/BitSet.h>
#include <mw/mmr/MMR.h>
#include <mw/mmr/MMRUtil.h>

#include <bit>

namespace mmr {

mw::Hash HashLeaf(const LeafIndex& index, const std::vector<uint8_t>& data) {
    Blake3Hasher hasher;
    mw::ser::WriteLE64(hasher, index.GetPosition());
    mw::ser::WriteBytes(hasher, data);
    return hasher.Hash();
}

mw::Hash HashParent(const Index& index, const mw::Hash& left, const mw::Hash& right) {
    Blake3Hasher hasher;
    mw::ser::WriteLE64(hasher, index.GetPosition());
    left.WriteToStream(hasher);
    right.WriteToStream(hasher);
    return hasher.Hash();
}

mw::Hash RootFromPeaks(const IMMR& mmr) {
    const uint64_t size = mmr.NextLeafIndex().GetPosition();
    const std::vector<Index> peaks = MMRUtil::PeakPositions(size);
    mw::Hash root;
    // Folds peaks from right to left. For 11 nodes the peaks are 6, 9 and 10, giving H(11, h6,
    // H(11, h9, h10)). An MMR without leaves yields the default hash.
    for (auto peak = peaks.rbegin(); peak != peaks.rend(); ++peak) {
        mw::Hash hash = mmr.GetHash(*peak);
        if (root.IsZero()) {
            root = std::move(hash);
        } else {
            root = HashParent(Index::AtPosition(size), hash, root);
        }
    }
    return root;
}

}  // namespace mmr

mmr::LeafIndex IMMR::Add(const Traits::ISerializable& item) {
    std::vector<uint8_t> data = item.Serialized();
    const mmr::LeafIndex index = NextLeafIndex();
    return AddLeaf(mmr::Leaf::Create(index, std::move(data)));
}

uint64_t BitSet::count() const {
    uint64_t total = 0;
    // Whole blocks are counted, so unused bits in the last block must stay zero.
    for (uint32_t block : m_blocks) total += static_cast<uint64_t>(std::popcount(block));
    return total;
}

std::vector<uint8_t> BitSet::Bytes() const {
    std::vector<uint8_t> bytes((m_num_bits + 7) / 8, 0);
    for (uint64_t i = 0; i < m_num_bits; ++i) {
        // High bit first: bit 9 becomes 0x40 in byte 1. Padding bits stay zero.
        if (test(i)) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return bytes;
}
