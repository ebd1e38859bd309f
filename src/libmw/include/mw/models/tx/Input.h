// An extension-block input: spends the output `output_id` by repeating its
// commitment and receiver key, and signs for it.
//
// Ownership: a plain value; the cached hash (BLAKE3 of the serialization)
// travels with copies. Readers and the full constructor compute it.
//
// Errors: writing an input whose InputPubKey bit is set without an input
// key is a programming error (assert). Reading fails with the stream's
// std::ios_base::failure on short or malformed data.

#ifndef TARNVALE_MW_MODELS_TX_INPUT_H
#define TARNVALE_MW_MODELS_TX_INPUT_H

#include <mw/common/Serialize.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/Signature.h>
#include <mw/models/tx/Features.h>
#include <mw/traits/Committed.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cassert>
#include <optional>
#include <vector>

class Input : public Traits::ICommitted,
              public Traits::IHashable,
              public Traits::IPrintable,
              public Traits::ISerializable {
public:
    Input() = default;
    Input(uint8_t features, mw::Hash output_id, Commitment commit,
          std::optional<PublicKey> input_pubkey, PublicKey output_pubkey,
          std::vector<uint8_t> extra_data, Signature signature);
    Input(const Input&) = default;
    Input(Input&&) noexcept = default;
    Input& operator=(const Input&) = default;
    Input& operator=(Input&&) noexcept = default;

    uint8_t GetFeatures() const { return m_features; }
    bool HasFeature(uint8_t feature) const { return (m_features & feature) == feature; }
    const mw::Hash& GetOutputID() const { return m_outputID; }
    const std::optional<PublicKey>& GetInputPubKey() const { return m_inputPubKey; }
    const PublicKey& GetOutputPubKey() const { return m_outputPubKey; }
    const std::vector<uint8_t>& GetExtraData() const { return m_extraData; }
    const Signature& GetSignature() const { return m_signature; }

    // Ordered and compared by the spent output id alone.
    bool operator<(const Input& rhs) const { return m_outputID < rhs.m_outputID; }
    bool operator==(const Input& rhs) const { return m_hash == rhs.m_hash; }

    const Commitment& GetCommitment() const override { return m_commit; }
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    // "Input(ID=<spent output id>)".
    std::string Format() const override { return "Input(ID=" + m_outputID.Format() + ")"; }
    const mw::Hash& GetHash() const override { return m_hash; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteU8(s, m_features);
        m_outputID.WriteToStream(s);
        m_commit.WriteToStream(s);
        m_outputPubKey.WriteToStream(s);
        if (HasFeature(InputFeature::InputPubKey)) {
            assert(m_inputPubKey.has_value());
            m_inputPubKey->WriteToStream(s);
        }
        if (HasFeature(InputFeature::ExtraData)) mw::ser::WriteBytes(s, m_extraData);
        m_signature.WriteToStream(s);
    }

    // Fills this input field by field and sets its hash.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_features = mw::ser::ReadU8(s);
        m_outputID.ReadFromStream(s);
        m_commit.ReadFromStream(s);
        m_outputPubKey.ReadFromStream(s);
        m_inputPubKey.reset();
        m_extraData.clear();
        if (HasFeature(InputFeature::InputPubKey)) {
            PublicKey key;
            key.ReadFromStream(s);
            m_inputPubKey = std::move(key);
        }
        if (HasFeature(InputFeature::ExtraData)) m_extraData = mw::ser::ReadBytes(s);
        m_signature.ReadFromStream(s);
        m_hash = HashSerialized(*this);
    }

private:
    uint8_t m_features = 0;
    mw::Hash m_outputID;
    Commitment m_commit;
    std::optional<PublicKey> m_inputPubKey;
    PublicKey m_outputPubKey;
    std::vector<uint8_t> m_extraData;
    Signature m_signature;
    mw::Hash m_hash;
};

#endif  // TARNVALE_MW_MODELS_TX_INPUT_H
