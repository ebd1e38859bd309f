// A 64-byte Schnorr signature, and the 64-byte compact form of an ECDSA
// signature (made only by converting a library signature).

#ifndef TARNVALE_MW_MODELS_CRYPTO_SIGNATURE_H
#define TARNVALE_MW_MODELS_CRYPTO_SIGNATURE_H

#include <mw/models/crypto/BigInteger.h>

class Signature : public Traits::IPrintable, public Traits::ISerializable {
public:
    static constexpr size_t SIZE = 64;

    Signature() = default;
    explicit Signature(BigInt<SIZE> value) : m_value(std::move(value)) {}
    explicit Signature(const std::vector<uint8_t>& bytes) : m_value(bytes) {}
    static Signature FromHex(const std::string& hex) {
        return Signature(BigInt<SIZE>::FromHex(hex));
    }

    const BigInt<SIZE>& GetBigInt() const { return m_value; }
    const uint8_t* data() const { return m_value.data(); }
    static constexpr size_t size() { return SIZE; }
    std::vector<uint8_t> ToVector() const { return m_value.ToVector(); }

    bool operator<(const Signature& rhs) const { return m_value < rhs.m_value; }
    bool operator==(const Signature& rhs) const { return m_value == rhs.m_value; }
    bool operator!=(const Signature& rhs) const { return m_value != rhs.m_value; }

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

class CompactSignature : public Signature {
public:
    CompactSignature() = default;
    explicit CompactSignature(BigInt<SIZE> value) : Signature(std::move(value)) {}
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_SIGNATURE_H
