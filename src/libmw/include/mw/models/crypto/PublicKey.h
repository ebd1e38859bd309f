// A 33-byte compressed secp256k1 public key, taken as given: nothing
// here checks that the bytes name a point on the curve.

#ifndef TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H
#define TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/SecretKey.h>

class PublicKey : public Traits::IPrintable, public Traits::ISerializable {
public:
    static constexpr size_t SIZE = 33;

    PublicKey() = default;
    explicit PublicKey(BigInt<SIZE> value) : m_value(std::move(value)) {}
    explicit PublicKey(const std::vector<uint8_t>& bytes) : m_value(bytes) {}
    static PublicKey FromHex(const std::string& hex) {
        return PublicKey(BigInt<SIZE>::FromHex(hex));
    }
    // This key times `scalar`. Errors: CryptoException
    // "secp256k1_ec_pubkey_tweak_mul failed" ("MultiplyKey") for a zero
    // scalar or one not below the group order, and the parse failure of a
    // key that is no point.
    PublicKey MulScalar(const secret_key_t<32>& scalar) const;

    const BigInt<SIZE>& GetBigInt() const { return m_value; }
    const uint8_t* data() const { return m_value.data(); }
    static constexpr size_t size() { return SIZE; }
    std::vector<uint8_t> ToVector() const { return m_value.ToVector(); }
    bool IsZero() const { return m_value.IsZero(); }

    bool operator<(const PublicKey& rhs) const { return m_value < rhs.m_value; }
    bool operator==(const PublicKey& rhs) const { return m_value == rhs.m_value; }
    bool operator!=(const PublicKey& rhs) const { return m_value != rhs.m_value; }

    std::string Format() const override { return m_value.Format(); }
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

#endif  // TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H
