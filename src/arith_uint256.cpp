#include <arith_uint256.h>
#include <crypto/common.h>

#include <cassert>

arith_uint256 arith_uint256::operator~() const {
    arith_uint256 r;
    for (int i = 0; i < WIDTH; ++i) r.m_limbs[i] = ~m_limbs[i];
    return r;
}

arith_uint256 arith_uint256::operator-() const {
    arith_uint256 r = ~*this;
    ++r;
    return r;
}

arith_uint256& arith_uint256::operator+=(const arith_uint256& b) {
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = carry + m_limbs[i] + b.m_limbs[i];
        m_limbs[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

arith_uint256& arith_uint256::operator++() {
    for (int i = 0; i < WIDTH && ++m_limbs[i] == 0; ++i) {
    }
    return *this;
}

arith_uint256& arith_uint256::operator--() {
    for (int i = 0; i < WIDTH && m_limbs[i]-- == 0; ++i) {
    }
    return *this;
}

arith_uint256& arith_uint256::operator<<=(unsigned int n) {
    arith_uint256 a = *this;
    for (int i = 0; i < WIDTH; ++i) m_limbs[i] = 0;
    if (n >= 256) return *this;
    const int k = n / 32;
    const unsigned int shift = n % 32;
    for (int i = 0; i < WIDTH; ++i) {
        if (i + k + 1 < WIDTH && shift != 0) m_limbs[i + k + 1] |= a.m_limbs[i] >> (32 - shift);
        if (i + k < WIDTH) m_limbs[i + k] |= a.m_limbs[i] << shift;
    }
    return *this;
}

arith_uint256& arith_uint256::operator>>=(unsigned int n) {
    arith_uint256 a = *this;
    for (int i = 0; i < WIDTH; ++i) m_limbs[i] = 0;
    if (n >= 256) return *this;
    const int k = n / 32;
    const unsigned int shift = n % 32;
    for (int i = 0; i < WIDTH; ++i) {
        if (i - k - 1 >= 0 && shift != 0) m_limbs[i - k - 1] |= a.m_limbs[i] << (32 - shift);
        if (i - k >= 0) m_limbs[i - k] |= a.m_limbs[i] >> shift;
    }
    return *this;
}

arith_uint256& arith_uint256::operator*=(uint32_t w) {
    uint64_t carry = 0;
    for (int i = 0; i < WIDTH; ++i) {
        const uint64_t n = carry + uint64_t{w} * m_limbs[i];
        m_limbs[i] = static_cast<uint32_t>(n);
        carry = n >> 32;
    }
    return *this;
}

arith_uint256& arith_uint256::operator*=(const arith_uint256& b) {
    arith_uint256 a;
    for (int j = 0; j < WIDTH; ++j) {
        uint64_t carry = 0;
        for (int i = 0; i + j < WIDTH; ++i) {
            const uint64_t n = carry + a.m_limbs[i + j] + uint64_t{m_limbs[j]} * b.m_limbs[i];
            a.m_limbs[i + j] = static_cast<uint32_t>(n);
            carry = n >> 32;
        }
    }
    *this = a;
    return *this;
}

arith_uint256& arith_uint256::operator/=(const arith_uint256& b) {
    arith_uint256 div = b;
    arith_uint256 num = *this;
    *this = 0;
    const int num_bits = num.Arith256BitLength();
    const int div_bits = div.Arith256BitLength();
    if (div_bits == 0) throw uint_error("Division by zero");
    if (div_bits > num_bits) return *this;
    int shift = num_bits - div_bits;
    div <<= shift;
    while (shift >= 0) {
        if (num >= div) {
            num -= div;
            m_limbs[shift / 32] |= uint32_t{1} << (shift % 32);
        }
        div >>= 1;
        --shift;
    }
    return *this;
}

bool arith_uint256::Arith256EqualsWord(uint64_t v) const {
    for (int i = WIDTH - 1; i >= 2; --i) {
        if (m_limbs[i]) return false;
    }
    return m_limbs[1] == static_cast<uint32_t>(v >> 32) && m_limbs[0] == static_cast<uint32_t>(v);
}

unsigned int arith_uint256::Arith256BitLength() const {
    for (int pos = WIDTH - 1; pos >= 0; --pos) {
        if (m_limbs[pos]) {
            for (int nbits = 31; nbits > 0; --nbits) {
                if (m_limbs[pos] & (uint32_t{1} << nbits)) return 32 * pos + nbits + 1;
            }
            return 32 * pos + 1;
        }
    }
    return 0;
}

double arith_uint256::Arith256ToDouble() const {
    double ret = 0.0;
    double fact = 1.0;
    for (int i = 0; i < WIDTH; ++i) {
        ret += fact * m_limbs[i];
        fact *= 4294967296.0;
    }
    return ret;
}

std::string arith_uint256::ArithToHex() const { return ArithToHash256(*this).ToHex(); }

uint32_t arith_uint256::ToCompactBits(bool negative) const {
    int nSize = (Arith256BitLength() + 7) / 8;
    uint32_t nCompact = 0;
    if (nSize <= 3) {
        nCompact = static_cast<uint32_t>(GetLow64() << 8 * (3 - nSize));
    } else {
        const arith_uint256 bn = *this >> 8 * (nSize - 3);
        nCompact = static_cast<uint32_t>(bn.GetLow64());
    }
    // The sign bit must not be mistaken for part of the mantissa.
    if (nCompact & 0x00800000) {
        nCompact >>= 8;
        nSize++;
    }
    assert((nCompact & ~0x007fffff) == 0);
    assert(nSize < 256);
    nCompact |= static_cast<uint32_t>(nSize) << 24;
    if (negative && (nCompact & 0x007fffff)) nCompact |= 0x00800000;
    return nCompact;
}

arith_uint256 Uint256FromCompact(uint32_t compact, bool* negative, bool* overflow) {
    const unsigned int size = compact >> 24;
    uint32_t word = compact & 0x007fffff;
    arith_uint256 r;
    if (size <= 3) {
        word >>= 8 * (3 - size);
        r = word;
    } else {
        r = word;
        r <<= 8 * (size - 3);
    }
    if (negative) *negative = word != 0 && (compact & 0x00800000) != 0;
    if (overflow) {
        *overflow =
            word != 0 && (size > 34 || (word > 0xff && size > 33) || (word > 0xffff && size > 32));
    }
    return r;
}

arith_uint256 HashToArith256(const uint256& h) {
    arith_uint256 r;
    for (int i = 0; i < arith_uint256::WIDTH; ++i) r.m_limbs[i] = ReadLE32(h.data() + 4 * i);
    return r;
}

uint256 ArithToHash256(const arith_uint256& a) {
    uint256 h;
    for (int i = 0; i < arith_uint256::WIDTH; ++i) WriteLE32(h.data() + 4 * i, a.m_limbs[i]);
    return h;
}

arith_uint256 ArithFromHex(const std::string& text) { return HashToArith256(uint256S(text)); }
