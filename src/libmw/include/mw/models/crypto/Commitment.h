// A 33-byte Pedersen commitment, kept as the bytes the curve library
// serializes; nothing here checks that they name a point.

#ifndef TARNVALE_MW_MODELS_CRYPTO_COMMITMENT_H
#define TARNVALE_MW_MODELS_CRYPTO_COMMITMENT_H

#include <mw/models/crypto/BigInteger.h>

class Commitment : public Traits::IPrintable, public Traits::ISerializable {
public:
    static constexpr size_t SIZE = 33;

    Commitment() = default;
    explicit Commitment(BigInt<SIZE> value) : m_value(std::move(value)) {}
    explicit Commitment(const std::vector<uint8_t>& bytes) : m_value(bytes) {}
    static Commitment FromHex(const std::string& hex) {
        return Commitment(BigInt<SIZE>::FromHex(hex));
    }
    // A commitment to a random value below 8.4e15 with a fresh strong random
    // blinding factor. Errors: CryptoException from the commitment.
    static Commitment Random();

    const BigInt<SIZE>& GetBigInt() const { return m_value; }
    const uint8_t* data() const { return m_value.data(); }
    static constexpr size_t size() { return SIZE; }
    std::vector<uint8_t> ToVector() const { return m_value.ToVector(); }
    bool IsZero() const { return m_value.IsZero(); }

    bool operator<(const Commitment& rhs) const { return m_value < rhs.m_value; }
    bool operator==(const Commitment& rhs) const { return m_value == rhs.m_value; }
    bool operator!=(const Commitment& rhs) const { return m_value != rhs.m_value; }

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

#endif  // TARNVALE_MW_MODELS_CRYPTO_COMMITMENT_H
