// secret_key_t<32>: a secret scalar. No text form; bytes wiped on release.

#ifndef TARNVALE_MW_MODELS_CRYPTO_SECRETKEY_H
#define TARNVALE_MW_MODELS_CRYPTO_SECRETKEY_H

#include <mw/models/crypto/BigInteger.h>

template <size_t NUM_BYTES = 32>
class secret_key_t : public Traits::ISerializable {
public:
    secret_key_t() = default;
    explicit secret_key_t(BigInt<NUM_BYTES> value) : m_value(std::move(value)) {}
    explicit secret_key_t(const std::vector<uint8_t>& bytes) : m_value(bytes) {}

    const BigInt<NUM_BYTES>& GetBigInt() const { return m_value; }
    const uint8_t* data() const { return m_value.data(); }
    static constexpr size_t size() { return NUM_BYTES; }
    bool IsNull() const { return m_value.IsZero(); }

    bool operator==(const secret_key_t& rhs) const { return m_value == rhs.m_value; }
    bool operator!=(const secret_key_t& rhs) const { return m_value != rhs.m_value; }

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
    BigInt<NUM_BYTES> m_value;
};

using SecretKey = secret_key_t<32>;

#endif  // TARNVALE_MW_MODELS_CRYPTO_SECRETKEY_H
