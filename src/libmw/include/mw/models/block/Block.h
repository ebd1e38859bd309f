// mw::Block: an extension block, a shared header and a body held by value.
// It has no hash of its own: GetHash is the header's. Shared read-only.
//
// Layout: the header, then the body.
//
// Errors: Read fails with the stream's std::ios_base::failure on bad bytes.
// Building a block from a null header is a programming error (assert).

#ifndef TARNVALE_MW_MODELS_BLOCK_BLOCK_H
#define TARNVALE_MW_MODELS_BLOCK_BLOCK_H

#include <mw/common/Serialize.h>
#include <mw/models/block/Header.h>
#include <mw/models/tx/TxBody.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cassert>
#include <memory>

namespace mw {

class Block : public Traits::IPrintable, public Traits::ISerializable, public Traits::IHashable {
public:
    using CPtr = std::shared_ptr<const Block>;

    Block(Header::CPtr header, TxBody body) : m_header(std::move(header)), m_body(std::move(body)) {
        assert(m_header);
    }

    const Header::CPtr& GetHeader() const { return m_header; }
    const TxBody& GetTxBody() const { return m_body; }
    int32_t GetHeight() const { return m_header->GetHeight(); }
    const std::vector<Input>& GetInputs() const { return m_body.GetInputs(); }
    const std::vector<Output>& GetOutputs() const { return m_body.GetOutputs(); }
    const std::vector<Kernel>& GetKernels() const { return m_body.GetKernels(); }
    std::vector<PegInCoin> GetPegIns() const { return m_body.CollectPegIns(); }
    std::vector<PegOutCoin> GetPegOuts() const { return m_body.CollectPegOuts(); }
    int64_t GetTotalFee() const { return m_body.SumFees(); }

    // Context-free validation: the header's kernel count (MMR_MISMATCH),
    // the body (TxBody::Validate), the stealth sum against the header's
    // stealth offset (STEALTH_SUMS), and the root of an MMR of the body's
    // kernels against the header's kernel root (MMR_MISMATCH). Throws
    // ValidationException (function "Validate") at the first failure. The
    // output root, leaf root and output count are the coin view's to check.
    void Validate() const;
    // Whether the body's kernels are the ones the header commits to: their
    // count and the root of an MMR of them. Hashing only, no signature or
    // proof: what a block read back from disk is checked by.
    bool KernelsMatchHeader() const;

    // "Block(<header hash hex>)".
    std::string Format() const override { return "Block(" + m_header->GetHash().Format() + ")"; }
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    const mw::Hash& GetHash() const override { return m_header->GetHash(); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        m_header->WriteToStream(s);
        m_body.WriteToStream(s);
    }

    // Reads the header (and its hash), then the body.
    template <typename Stream>
    Block(FromStreamTag, Stream& s) : m_header(Header::Read(s)) {
        m_body.ReadFromStream(s);
    }

    // Reads one block into a new shared object.
    template <typename Stream>
    static CPtr Read(Stream& s) {
        return std::make_shared<const Block>(FROM_STREAM, s);
    }

private:
    Header::CPtr m_header;
    TxBody m_body;
};

}  // namespace mw

#endif  // TARNVALE_MW_MODELS_BLOCK_BLOCK_H
