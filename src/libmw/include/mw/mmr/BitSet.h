// BitSet: a growable set of bits numbered from 0, with its bit count.
//
// Serialized as the byte count ceil(bits / 8) (CompactSize), then the
// bytes; bit i is under mask 0x80 >> (i % 8) of byte i / 8, so the first
// bit is the most significant bit of the first byte and the unused low bits
// of the last byte are 0. The bit count itself is not written.
//
// Plain value. Testing or setting a bit at or beyond the count is a
// programming error (assert "pos < m_num_bits").

#ifndef TARNVALE_MW_MMR_BITSET_H
#define TARNVALE_MW_MMR_BITSET_H

#include <mw/common/Serialize.h>
#include <mw/traits/Serializable.h>

#include <cassert>
#include <cstdint>
#include <vector>

class BitSet : public Traits::ISerializable {
public:
    BitSet() = default;
    // `num_bits` bits, all clear.
    explicit BitSet(uint64_t num_bits) : m_blocks((num_bits + 31) / 32, 0), m_num_bits(num_bits) {}

    uint64_t size() const { return m_num_bits; }
    // Number of set bits.
    uint64_t count() const;

    bool test(uint64_t pos) const {
        assert(pos < m_num_bits);
        return (m_blocks[pos / 32] >> (pos % 32)) & 1;
    }
    void set(uint64_t pos, bool value = true) {
        assert(pos < m_num_bits);
        const uint32_t mask = uint32_t{1} << (pos % 32);
        if (value) {
            m_blocks[pos / 32] |= mask;
        } else {
            m_blocks[pos / 32] &= ~mask;
        }
    }
    void push_back(bool value) {
        if (m_num_bits % 32 == 0) m_blocks.push_back(0);
        ++m_num_bits;
        set(m_num_bits - 1, value);
    }

    bool operator==(const BitSet& rhs) const {
        return m_num_bits == rhs.m_num_bits && m_blocks == rhs.m_blocks;
    }

    // The bits packed into bytes as the layout above describes, unprefixed.
    std::vector<uint8_t> Bytes() const;

    template <typename Stream>
    void ToBytes(Stream& s) const {
        mw::ser::WriteBytes(s, Bytes());
    }
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        ToBytes(s);
    }
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

private:
    std::vector<uint32_t> m_blocks;
    uint64_t m_num_bits = 0;
};

#endif  // TARNVALE_MW_MMR_BITSET_H
