// mw::Transaction: the extension-block part of a canonical transaction. A
// body with the kernel offset and stealth offset that balance its sums.
// Built whole, then shared read-only (CPtr); nothing changes it afterwards.
//
// Layout: kernel offset (32) || stealth offset (32) || body. The hash is
// BLAKE3 of that, computed when the transaction is built or read; a default
// transaction has a zero hash instead.
//
// Errors: Read fails with the stream's std::ios_base::failure on bad bytes
// and with "Transaction requires at least one kernel" for a kernel-less
// body.

#ifndef TARNVALE_MW_MODELS_TX_TRANSACTION_H
#define TARNVALE_MW_MODELS_TX_TRANSACTION_H

#include <mw/common/Serialize.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/tx/TxBody.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <ios>
#include <memory>
#include <string>
#include <vector>

namespace mw {

class Transaction : public Traits::IPrintable,
                    public Traits::ISerializable,
                    public Traits::IHashable {
public:
    using CPtr = std::shared_ptr<const Transaction>;

    Transaction() = default;
    Transaction(BlindingFactor kernel_offset, BlindingFactor stealth_offset, TxBody body);

    const BlindingFactor& GetKernelOffset() const { return m_kernelOffset; }
    const BlindingFactor& GetStealthOffset() const { return m_stealthOffset; }
    const TxBody& GetBody() const { return m_body; }
    const std::vector<Input>& GetInputs() const { return m_body.GetInputs(); }
    const std::vector<Output>& GetOutputs() const { return m_body.GetOutputs(); }
    const std::vector<Kernel>& GetKernels() const { return m_body.GetKernels(); }

    bool operator==(const Transaction& rhs) const { return m_hash == rhs.m_hash; }

    // "Tx(<hash hex>)".
    std::string Format() const override;
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    const mw::Hash& GetHash() const override { return m_hash; }

    // "tx(hash:{}, offset:{}, kernels:[{}], inputs:{}, outputs:{})": the
    // line the canonical transaction's debug text shows for this part.
    std::string ToDebugText() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        m_kernelOffset.WriteToStream(s);
        m_stealthOffset.WriteToStream(s);
        m_body.WriteToStream(s);
    }

    // Reads a transaction and sets its hash.
    template <typename Stream>
    Transaction(FromStreamTag, Stream& s) {
        m_kernelOffset.ReadFromStream(s);
        m_stealthOffset.ReadFromStream(s);
        m_body.ReadFromStream(s);
        m_hash = HashSerialized(*this);
        if (GetKernels().empty()) throw StreamFailure("Transaction requires at least one kernel");
    }

    // Reads one transaction into a new shared object.
    template <typename Stream>
    static CPtr Read(Stream& s) {
        return std::make_shared<const Transaction>(FROM_STREAM, s);
    }

private:
    BlindingFactor m_kernelOffset;
    BlindingFactor m_stealthOffset;
    TxBody m_body;
    mw::Hash m_hash;
};

}  // namespace mw

// Takes the three lists over, sorts them into canonical order and builds
// the transaction with its hash. Neither removes duplicates nor validates.
mw::Transaction::CPtr MakeMwebTransaction(BlindingFactor kernel_offset,
                                          BlindingFactor stealth_offset, std::vector<Input> inputs,
                                          std::vector<Output> outputs, std::vector<Kernel> kernels);

// One transaction holding every input, output and kernel of `txs` in
// canonical order, its offsets the sums of theirs. An empty list gives a
// default transaction; a list of one gives that same object. Does not
// validate. Errors: CryptoException when an offset is no valid scalar.
mw::Transaction::CPtr AggregateTransactions(const std::vector<mw::Transaction::CPtr>& txs);

// The consensus check of one transaction: TxBody::Validate, then the
// commitment sum with the kernel offset and the stealth sum with the
// stealth offset (mw/consensus/Sums.h). Throws the ValidationException of
// the first failing step (BLOCK_WEIGHT, NOT_SORTED, DUPLICATES, BLOCK_SUMS,
// INVALID_SIG, BULLETPROOF, STEALTH_SUMS); input that does not parse is one
// of these too, so nothing else escapes.
void ValidateMwebTransaction(const mw::Transaction& tx);

// Relay policy: false when an input has features above 0x01, a kernel above
// 0x1f, or an output message features other than exactly 0x01.
bool MwebBodyIsStandard(const mw::Transaction& tx);

#endif  // TARNVALE_MW_MODELS_TX_TRANSACTION_H
