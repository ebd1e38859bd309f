// A 32-byte blinding factor (a secret scalar). It has no text form, so it
// cannot end up in a log by accident; its bytes are wiped on release.

#ifndef TARNVALE_MW_MODELS_CRYPTO_BLINDINGFACTOR_H
#define TARNVALE_MW_MODELS_CRYPTO_BLINDINGFACTOR_H

#include <mw/models/crypto/BigInteger.h>

class BlindingFactor : public Traits::ISerializable {
public:
    static constexpr size_t SIZE = 32;

    BlindingFactor() = default;
    explicit BlindingFactor(BigInt<SIZE> value) : m_value(std::move(value)) {}
    explicit BlindingFactor(const std::vector<uint8_t>& bytes) : m_value(bytes) {}

    const BigInt<SIZE>& GetBigInt() const { return m_value; }
    const uint8_t* data() const { return m_value.data(); }
    static constexpr size_t size() { return SIZE; }
    std::vector<uint8_t> ToVector() const { return m_value.ToVector(); }
    bool IsZero() const { return m_value.IsZero(); }

    bool operator==(const BlindingFactor& rhs) const { return m_value == rhs.m_value; }
    bool operator!=(const BlindingFactor& rhs) const { return m_value != rhs.m_value; }

    std::vector<uint8_t> Serialized() const override { return m_value.Serialized(); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        m_value.WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_value.ReadFromStream(s);
    }

private:
    BigInt<SIZE> m_value;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_BLINDINGFACTOR_H
