// UTXO: an unspent extension-block output as the coin set stores it, with
// the height of the block that created it and its leaf in the output MMR.
//
// Layout: block height (4 bytes, signed little-endian, not a VarInt),
// leaf number (8 bytes little-endian), the output.

#ifndef TARNVALE_MW_MODELS_CHAIN_UTXO_H
#define TARNVALE_MW_MODELS_CHAIN_UTXO_H

#include <mw/common/Serialize.h>
#include <mw/mmr/LeafIndex.h>
#include <mw/models/tx/Output.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <memory>

class UTXO : public Traits::ISerializable {
public:
    using CPtr = std::shared_ptr<const UTXO>;

    // Height given to outputs that come from pool transactions.
    static constexpr int32_t MEMPOOL_HEIGHT = 0x7FFFFFFF;

    UTXO() = default;
    UTXO(int32_t block_height, mmr::LeafIndex leaf_idx, Output output)
        : m_blockHeight(block_height), m_leafIdx(leaf_idx), m_output(std::move(output)) {}

    int32_t GetBlockHeight() const { return m_blockHeight; }
    const mmr::LeafIndex& GetLeafIndex() const { return m_leafIdx; }
    const Output& GetOutput() const { return m_output; }
    const mw::Hash& GetOutputID() const { return m_output.GetOutputID(); }
    const Commitment& GetCommitment() const { return m_output.GetCommitment(); }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteLE32(s, static_cast<uint32_t>(m_blockHeight));
        m_leafIdx.WriteToStream(s);
        m_output.WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_blockHeight = static_cast<int32_t>(mw::ser::ReadLE32(s));
        m_leafIdx.ReadFromStream(s);
        m_output.ReadFromStream(s);
    }

private:
    int32_t m_blockHeight = 0;
    mmr::LeafIndex m_leafIdx;
    Output m_output;
};

#endif  // TARNVALE_MW_MODELS_CHAIN_UTXO_H
