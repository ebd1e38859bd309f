// An extension-block output: a commitment to its value, the sender and
// receiver keys, the receiver's message, a range proof and the sender's
// signature. Known everywhere by its output id: BLAKE3 of commitment, both
// keys, the message hash, the proof hash and the signature (227 bytes).
//
// Ownership: a value; the range proof is shared between copies and never
// changed. The id is computed by the full constructor and by readers and
// travels with copies.
//
// Errors: serializing or identifying an output without a range proof is a
// programming error (assert). Reading fails with the stream's
// std::ios_base::failure on short or malformed data.

#ifndef TARNVALE_MW_MODELS_TX_OUTPUT_H
#define TARNVALE_MW_MODELS_TX_OUTPUT_H

#include <mw/common/Serialize.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/RangeProof.h>
#include <mw/models/crypto/Signature.h>
#include <mw/models/tx/OutputMessage.h>
#include <mw/traits/Committed.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cassert>

class Output : public Traits::ICommitted,
               public Traits::ISerializable,
               public Traits::IHashable,
               public Traits::IPrintable {
public:
    Output() = default;
    Output(Commitment commit, PublicKey sender_pubkey, PublicKey receiver_pubkey,
           OutputMessage message, RangeProof::CPtr range_proof, Signature signature);
    Output(const Output&) = default;
    Output(Output&&) noexcept = default;
    Output& operator=(const Output&) = default;
    Output& operator=(Output&&) noexcept = default;

    const PublicKey& GetSenderPubKey() const { return m_senderPubKey; }
    const PublicKey& GetReceiverPubKey() const { return m_receiverPubKey; }
    const OutputMessage& GetOutputMessage() const { return m_message; }
    uint8_t GetFeatures() const { return m_message.GetFeatures(); }
    const RangeProof::CPtr& GetRangeProof() const { return m_rangeProof; }
    const Signature& GetSignature() const { return m_signature; }
    const mw::Hash& GetOutputID() const { return m_outputID; }

    bool operator<(const Output& rhs) const { return m_outputID < rhs.m_outputID; }
    bool operator==(const Output& rhs) const { return m_outputID == rhs.m_outputID; }

    const Commitment& GetCommitment() const override { return m_commit; }
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    // "Output(ID=<output id>)".
    std::string Format() const override { return "Output(ID=" + m_outputID.Format() + ")"; }
    const mw::Hash& GetHash() const override { return m_outputID; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        assert(m_rangeProof);
        m_commit.WriteToStream(s);
        m_senderPubKey.WriteToStream(s);
        m_receiverPubKey.WriteToStream(s);
        m_message.WriteToStream(s);
        m_rangeProof->WriteToStream(s);
        m_signature.WriteToStream(s);
    }

    // Fills this output field by field and sets its id.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_commit.ReadFromStream(s);
        m_senderPubKey.ReadFromStream(s);
        m_receiverPubKey.ReadFromStream(s);
        m_message.ReadFromStream(s);
        m_rangeProof = RangeProof::Read(s);
        m_signature.ReadFromStream(s);
        m_outputID = CalcOutputID();
    }

private:
    mw::Hash CalcOutputID() const;

    Commitment m_commit;
    PublicKey m_senderPubKey;
    PublicKey m_receiverPubKey;
    OutputMessage m_message;
    RangeProof::CPtr m_rangeProof;
    Signature m_signature;
    mw::Hash m_outputID;
};

#endif  // TARNVALE_MW_MODELS_TX_OUTPUT_H
