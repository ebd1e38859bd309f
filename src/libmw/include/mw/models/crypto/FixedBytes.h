// FixedBytes<Derived, N>: the part every fixed-size value over BigInt<N>
// shares (keys, commitments, signatures, blinding factors): construction
// from bytes, byte access, equality and the raw N-byte wire form.
// PrintableBytes adds what only public values have: the hex text form,
// reading it back, and an order. Secrets stay on FixedBytes, so they get no
// text form that could reach a log.
//
// Derived is the value type itself, so values compare only with values of
// the same type. Ownership, wiping, errors and thread safety are BigInt's.

#ifndef TARNVALE_MW_MODELS_CRYPTO_FIXEDBYTES_H
#define TARNVALE_MW_MODELS_CRYPTO_FIXEDBYTES_H

#include <mw/models/crypto/BigInteger.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

template <typename Derived, size_t NUM_BYTES>
class FixedBytes : public Traits::ISerializable {
public:
    static constexpr size_t SIZE = NUM_BYTES;

    FixedBytes() = default;
    explicit FixedBytes(BigInt<NUM_BYTES> value) : m_value(std::move(value)) {}
    explicit FixedBytes(const std::vector<uint8_t>& bytes) : m_value(bytes) {}

    const BigInt<NUM_BYTES>& GetBigInt() const { return m_value; }
    const uint8_t* data() const { return m_value.data(); }
    static constexpr size_t size() { return NUM_BYTES; }
    std::vector<uint8_t> ToVector() const { return m_value.ToVector(); }
    bool IsZero() const { return m_value.IsZero(); }

    // Hidden friends: a conversion from another type never reaches them.
    friend bool operator==(const Derived& lhs, const Derived& rhs) {
        return lhs.GetBigInt() == rhs.GetBigInt();
    }
    friend bool operator!=(const Derived& lhs, const Derived& rhs) {
        return lhs.GetBigInt() != rhs.GetBigInt();
    }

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

template <typename Derived, size_t NUM_BYTES>
class PrintableBytes : public FixedBytes<Derived, NUM_BYTES>, public Traits::IPrintable {
public:
    using FixedBytes<Derived, NUM_BYTES>::FixedBytes;

    // Text of exactly 2 * NUM_BYTES hex digits, as Format produces.
    static Derived FromHex(const std::string& hex) {
        return Derived(BigInt<NUM_BYTES>::FromHex(hex));
    }

    friend bool operator<(const Derived& lhs, const Derived& rhs) {
        return lhs.GetBigInt() < rhs.GetBigInt();
    }

    std::string Format() const override { return this->GetBigInt().Format(); }
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_FIXEDBYTES_H
