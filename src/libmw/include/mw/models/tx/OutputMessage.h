// The part of an output meant for its receiver's wallet: the key exchange
// key, the view tag, the masked value and nonce, and free extra data. This
// library only carries, serializes and hashes these fields.
//
// The cached hash is BLAKE3 of the serialization; readers and the full
// constructor compute it.

#ifndef TARNVALE_MW_MODELS_TX_OUTPUTMESSAGE_H
#define TARNVALE_MW_MODELS_TX_OUTPUTMESSAGE_H

#include <mw/common/Serialize.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/tx/Features.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Serializable.h>

#include <vector>

class OutputMessage : public Traits::ISerializable, public Traits::IHashable {
public:
    OutputMessage() = default;
    OutputMessage(uint8_t features, PublicKey key_exchange_pubkey, uint8_t view_tag,
                  uint64_t masked_value, BigInt<16> masked_nonce, std::vector<uint8_t> extra_data);

    uint8_t GetFeatures() const { return m_features; }
    bool HasFeature(uint8_t feature) const { return (m_features & feature) == feature; }
    const PublicKey& GetKeyExchangePubKey() const { return m_keyExchangePubKey; }
    uint8_t GetViewTag() const { return m_viewTag; }
    uint64_t GetMaskedValue() const { return m_maskedValue; }
    const BigInt<16>& GetMaskedNonce() const { return m_maskedNonce; }
    const std::vector<uint8_t>& GetExtraData() const { return m_extraData; }

    bool operator==(const OutputMessage& rhs) const { return m_hash == rhs.m_hash; }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }
    const mw::Hash& GetHash() const override { return m_hash; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteU8(s, m_features);
        if (HasFeature(MessageFeature::StandardFields)) {
            m_keyExchangePubKey.WriteToStream(s);
            mw::ser::WriteU8(s, m_viewTag);
            mw::ser::WriteLE64(s, m_maskedValue);
            m_maskedNonce.WriteToStream(s);
        }
        if (HasFeature(MessageFeature::ExtraData)) mw::ser::WriteBytes(s, m_extraData);
    }

    // Fills this message field by field and sets its hash.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        *this = OutputMessage();
        m_features = mw::ser::ReadU8(s);
        if (HasFeature(MessageFeature::StandardFields)) {
            m_keyExchangePubKey.ReadFromStream(s);
            m_viewTag = mw::ser::ReadU8(s);
            m_maskedValue = mw::ser::ReadLE64(s);
            m_maskedNonce.ReadFromStream(s);
        }
        if (HasFeature(MessageFeature::ExtraData)) m_extraData = mw::ser::ReadBytes(s);
        m_hash = HashSerialized(*this);
    }

private:
    uint8_t m_features = 0;
    PublicKey m_keyExchangePubKey;
    uint8_t m_viewTag = 0;
    uint64_t m_maskedValue = 0;
    BigInt<16> m_maskedNonce;
    std::vector<uint8_t> m_extraData;
    mw::Hash m_hash;
};

#endif  // TARNVALE_MW_MODELS_TX_OUTPUTMESSAGE_H
