// BigInt<N>: exactly N bytes, held and serialized in stored order (no
// endianness conversion ever). The value type under every hash, id, key,
// commitment, signature and blinding factor of the extension block.
//
// Ownership: each value owns its buffer; copies duplicate the bytes. Every
// buffer is overwritten with zeros before it is released, whatever it holds,
// so secrets built on BigInt leave nothing behind.
//
// Errors: a size other than N is a programming error and stops the program
// through assert(). Nothing here throws on bad input; untrusted bytes arrive
// through the stream readers, which read exactly N bytes.
//
// Thread safety: plain data; concurrent reads are fine.

#ifndef TARNVALE_MW_MODELS_CRYPTO_BIGINTEGER_H
#define TARNVALE_MW_MODELS_CRYPTO_BIGINTEGER_H

#include <lockedpool.h>
#include <mw/common/Serialize.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>
#include <util/strencodings.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mw {

// Heap storage from Base whose bytes are wiped before they go back to it.
// Base must be stateless.
template <typename T, typename Base = std::allocator<T>>
struct ZeroingAllocator {
    using value_type = T;
    template <typename U>
    struct rebind {
        using other =
            ZeroingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    ZeroingAllocator() noexcept = default;
    template <typename U, typename B>
    ZeroingAllocator(const ZeroingAllocator<U, B>&) noexcept {}

    T* allocate(size_t n) { return Base().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        if (p == nullptr) return;
        CleanseMemory(p, n * sizeof(T));
        Base().deallocate(p, n);
    }

    template <typename U, typename B>
    bool operator==(const ZeroingAllocator<U, B>&) const noexcept {
        return true;
    }
};

}  // namespace mw

template <size_t NUM_BYTES, class ALLOC = mw::ZeroingAllocator<uint8_t>>
class BigInt : public Traits::IPrintable, public Traits::ISerializable {
public:
    using Bytes = std::vector<uint8_t, ALLOC>;

    BigInt() : m_bytes(NUM_BYTES, 0) {}
    explicit BigInt(const std::vector<uint8_t>& bytes) : m_bytes(bytes.begin(), bytes.end()) {
        assert(m_bytes.size() == NUM_BYTES);
    }
    explicit BigInt(Bytes&& bytes) : m_bytes(std::move(bytes)) {
        assert(m_bytes.size() == NUM_BYTES);
    }
    explicit BigInt(const uint8_t (&bytes)[NUM_BYTES]) : m_bytes(bytes, bytes + NUM_BYTES) {}
    BigInt(const BigInt&) = default;
    BigInt(BigInt&&) noexcept = default;
    BigInt& operator=(const BigInt&) = default;
    BigInt& operator=(BigInt&&) noexcept = default;
    ~BigInt() override = default;

    // Text of exactly 2 * NUM_BYTES hex digits, as Format produces.
    static BigInt FromHex(const std::string& hex) {
        assert(hex.length() == NUM_BYTES * 2);
        std::vector<uint8_t> bytes = HexToBytesFromString(hex);
        assert(bytes.size() == NUM_BYTES);
        return BigInt(bytes);
    }

    static constexpr size_t size() { return NUM_BYTES; }
    const uint8_t* data() const { return m_bytes.data(); }
    uint8_t* data() { return m_bytes.data(); }
    const Bytes& vec() const { return m_bytes; }
    std::vector<uint8_t> ToVector() const { return {m_bytes.begin(), m_bytes.end()}; }
    std::span<const uint8_t> span() const { return {m_bytes.data(), m_bytes.size()}; }
    auto begin() const { return m_bytes.begin(); }
    auto end() const { return m_bytes.end(); }
    uint8_t operator[](size_t i) const { return m_bytes[i]; }

    // IsZero and equality look at every byte whatever they hold: secrets are
    // BigInts too (keys, blinding factors, derived tweaks), and an early exit
    // would tell how many leading bytes match.
    bool IsZero() const {
        assert(m_bytes.size() == NUM_BYTES);
        uint8_t acc = 0;
        for (size_t i = 0; i < NUM_BYTES; ++i) acc |= m_bytes[i];
        return Settled(acc) == 0;
    }

    bool operator<(const BigInt& rhs) const {
        assert(m_bytes.size() == NUM_BYTES && rhs.m_bytes.size() == NUM_BYTES);
        for (size_t i = 0; i < NUM_BYTES; ++i) {
            if (m_bytes[i] != rhs.m_bytes[i]) return m_bytes[i] < rhs.m_bytes[i];
        }
        return false;
    }
    bool operator>(const BigInt& rhs) const { return rhs < *this; }
    bool operator<=(const BigInt& rhs) const { return !(rhs < *this); }
    bool operator>=(const BigInt& rhs) const { return !(*this < rhs); }
    bool operator==(const BigInt& rhs) const {
        assert(m_bytes.size() == NUM_BYTES && rhs.m_bytes.size() == NUM_BYTES);
        uint8_t acc = 0;
        for (size_t i = 0; i < NUM_BYTES; ++i) acc |= m_bytes[i] ^ rhs.m_bytes[i];
        return Settled(acc) == 0;
    }
    bool operator!=(const BigInt& rhs) const { return !(*this == rhs); }

    std::string Format() const override { return BytesToHex(span()); }
    std::vector<uint8_t> Serialized() const override { return ToVector(); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteRaw(s, m_bytes.data(), NUM_BYTES);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        m_bytes.assign(NUM_BYTES, 0);
        mw::ser::ReadRaw(s, m_bytes.data(), NUM_BYTES);
    }

private:
    // The value, hidden from the optimiser so that it cannot stop the loop
    // that built it once the answer is known.
    static uint8_t Settled(uint8_t acc) {
        __asm__("" : "+r"(acc));
        return acc;
    }

    Bytes m_bytes;
};

namespace mw {
using Hash = BigInt<32>;
}  // namespace mw

// Lets ids key unordered containers; the bytes are already uniform.
template <size_t N, class A>
struct std::hash<BigInt<N, A>> {
    size_t operator()(const BigInt<N, A>& v) const noexcept {
        size_t h = 0;
        for (size_t i = 0; i < sizeof(size_t) && i < N; ++i) h = (h << 8) | v[i];
        return h;
    }
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_BIGINTEGER_H
