// A byte vector of any length, serialized with its CompactSize length. Not
// wiped on release: it never holds secrets.

#ifndef TARNVALE_MW_MODELS_CRYPTO_SERIALIZABLEVEC_H
#define TARNVALE_MW_MODELS_CRYPTO_SERIALIZABLEVEC_H

#include <mw/common/Serialize.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <vector>

class SerializableVec : public Traits::ISerializable {
public:
    SerializableVec() = default;
    explicit SerializableVec(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}

    const std::vector<uint8_t>& Get() const { return m_bytes; }

    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteBytes(s, m_bytes);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_bytes = mw::ser::ReadBytes(s);
    }

private:
    std::vector<uint8_t> m_bytes;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_SERIALIZABLEVEC_H
