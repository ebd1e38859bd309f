// mw::BlockUndo: what disconnecting an extension block needs: the header
// that was current before it (may be null), the outputs it spent in the
// order its inputs were applied, and the ids of the outputs it added.
//
// Layout: flag byte (1 = previous header follows), the header; CompactSize
// and UTXO records; CompactSize and 32-byte ids. A reader takes any flag
// other than 1 as "no previous header".

#ifndef TARNVALE_MW_MODELS_BLOCK_BLOCKUNDO_H
#define TARNVALE_MW_MODELS_BLOCK_BLOCKUNDO_H

#include <mw/common/Serialize.h>
#include <mw/models/block/Header.h>
#include <mw/models/chain/UTXO.h>
#include <mw/traits/Serializable.h>

#include <memory>
#include <vector>

namespace mw {

class BlockUndo : public Traits::ISerializable {
public:
    using CPtr = std::shared_ptr<const BlockUndo>;

    BlockUndo() = default;
    BlockUndo(Header::CPtr previous_header, std::vector<UTXO> spent_utxos,
              std::vector<mw::Hash> new_output_ids)
        : m_previousHeader(std::move(previous_header)),
          m_spentUTXOs(std::move(spent_utxos)),
          m_newOutputIDs(std::move(new_output_ids)) {}

    const Header::CPtr& GetPreviousHeader() const { return m_previousHeader; }
    const std::vector<UTXO>& GetSpentUTXOs() const { return m_spentUTXOs; }
    const std::vector<mw::Hash>& GetNewOutputIDs() const { return m_newOutputIDs; }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteU8(s, m_previousHeader ? 1 : 0);
        if (m_previousHeader) m_previousHeader->WriteToStream(s);
        mw::ser::WriteList(s, m_spentUTXOs);
        mw::ser::WriteList(s, m_newOutputIDs);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_previousHeader.reset();
        if (mw::ser::ReadU8(s) == 1) m_previousHeader = Header::Read(s);
        mw::ser::ReadList(s, m_spentUTXOs);
        mw::ser::ReadList(s, m_newOutputIDs);
    }

private:
    Header::CPtr m_previousHeader;
    std::vector<UTXO> m_spentUTXOs;
    std::vector<mw::Hash> m_newOutputIDs;
};

}  // namespace mw

#endif  // TARNVALE_MW_MODELS_BLOCK_BLOCKUNDO_H
