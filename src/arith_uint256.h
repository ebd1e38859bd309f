// arith_uint256: the unsigned 256-bit integer of the proof-of-work rules
// (targets, chain work, retargeting), with the 32-bit compact form of
// targets and conversions to and from the opaque uint256.
//
// Eight 32-bit limbs, least significant first. All arithmetic is modulo
// 2^256: nothing reports overflow except the compact decoder's flag.
// Division by zero throws uint_error("Division by zero").
//
// A plain value with no heap storage; no locking.
#ifndef TARNVALE_ARITH_UINT256_H
#define TARNVALE_ARITH_UINT256_H

#include <uint256.h>

#include <cstdint>
#include <stdexcept>
#include <string>

class uint_error : public std::runtime_error {
public:
    explicit uint_error(const std::string& text) : std::runtime_error(text) {}
    ~uint_error() override = default;
};

class arith_uint256 {
public:
    static constexpr int WIDTH = 8;

    constexpr arith_uint256() : m_limbs{} {}
    constexpr arith_uint256(uint64_t v)
        : m_limbs{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), 0, 0, 0, 0, 0, 0} {}

    arith_uint256 operator~() const;
    arith_uint256 operator-() const;

    arith_uint256& operator+=(const arith_uint256& b);
    arith_uint256& operator-=(const arith_uint256& b) { return *this += -b; }
    arith_uint256& operator++();
    arith_uint256& operator--();
    arith_uint256 operator++(int) {
        arith_uint256 r = *this;
        ++*this;
        return r;
    }
    arith_uint256 operator--(int) {
        arith_uint256 r = *this;
        --*this;
        return r;
    }

    // Logical shifts; bits shifted past either end are lost, n >= 256 gives 0.
    arith_uint256& operator<<=(unsigned int n);
    arith_uint256& operator>>=(unsigned int n);

    arith_uint256& operator*=(uint32_t w);
    arith_uint256& operator*=(const arith_uint256& b);
    // Quotient rounded down; throws uint_error "Division by zero".
    arith_uint256& operator/=(const arith_uint256& b);

    friend arith_uint256 operator+(arith_uint256 a, const arith_uint256& b) { return a += b; }
    friend arith_uint256 operator-(arith_uint256 a, const arith_uint256& b) { return a -= b; }
    friend arith_uint256 operator*(arith_uint256 a, const arith_uint256& b) { return a *= b; }
    friend arith_uint256 operator*(arith_uint256 a, uint32_t w) { return a *= w; }
    friend arith_uint256 operator/(arith_uint256 a, const arith_uint256& b) { return a /= b; }
    friend arith_uint256 operator<<(arith_uint256 a, unsigned int n) { return a <<= n; }
    friend arith_uint256 operator>>(arith_uint256 a, unsigned int n) { return a >>= n; }

    // Negative, zero or positive, from the most significant limb down.
    // Inline: chain-work comparisons run a few times per entry when a
    // million-entry block index loads.
    int CompareArith256(const arith_uint256& b) const {
        for (int i = WIDTH - 1; i >= 0; --i) {
            if (m_limbs[i] != b.m_limbs[i]) return m_limbs[i] < b.m_limbs[i] ? -1 : 1;
        }
        return 0;
    }
    friend bool operator==(const arith_uint256& a, const arith_uint256& b) {
        return a.CompareArith256(b) == 0;
    }
    friend bool operator!=(const arith_uint256& a, const arith_uint256& b) { return !(a == b); }
    friend bool operator<(const arith_uint256& a, const arith_uint256& b) {
        return a.CompareArith256(b) < 0;
    }
    friend bool operator<=(const arith_uint256& a, const arith_uint256& b) {
        return a.CompareArith256(b) <= 0;
    }
    friend bool operator>(const arith_uint256& a, const arith_uint256& b) {
        return a.CompareArith256(b) > 0;
    }
    friend bool operator>=(const arith_uint256& a, const arith_uint256& b) {
        return a.CompareArith256(b) >= 0;
    }
    bool Arith256EqualsWord(uint64_t v) const;
    friend bool operator==(const arith_uint256& a, uint64_t v) { return a.Arith256EqualsWord(v); }

    // Position of the highest set bit plus one; 0 for zero.
    unsigned int Arith256BitLength() const;
    uint64_t GetLow64() const { return m_limbs[0] | uint64_t{m_limbs[1]} << 32; }
    uint32_t GetLimb(int i) const { return m_limbs[i]; }
    double Arith256ToDouble() const;
    // 64 lower-case hex digits, most significant first.
    std::string ArithToHex() const;

    // The compact form: exponent byte (size in bytes), sign bit 0x00800000
    // and a 23-bit mantissa. negative sets the sign bit when the mantissa is
    // not zero.
    uint32_t ToCompactBits(bool negative = false) const;

    static constexpr unsigned int size() { return 32; }

private:
    uint32_t m_limbs[WIDTH];

    friend arith_uint256 HashToArith256(const uint256& h);
    friend uint256 ArithToHash256(const arith_uint256& a);
};

// Decodes a compact target. *negative (when given) is set for a non-zero
// mantissa with the sign bit; *overflow (when given) for a value that does
// not fit in 256 bits. Never fails.
arith_uint256 Uint256FromCompact(uint32_t compact, bool* negative = nullptr,
                                 bool* overflow = nullptr);

// Limb i is bytes 4i..4i+3 of the blob, little-endian: byte 0 of a hash is
// the least significant byte of the number.
arith_uint256 HashToArith256(const uint256& h);
uint256 ArithToHash256(const arith_uint256& a);

// The number of a display-form hex text (uint256::AssignHex rules).
arith_uint256 ArithFromHex(const std::string& text);

#endif  // TARNVALE_ARITH_UINT256_H
