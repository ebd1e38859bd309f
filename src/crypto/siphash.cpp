/*
 * Computes SipHash-2-4 by folding a message, eight little-endian bytes at a time, into four 64-bit
 * words seeded from the key. SipHasher24 works incrementally, with m_tmp and m_count carrying the
 * unfinished group between calls, while the free functions run the same steps on 32 bytes and a
 * prepared last word. Both paths share Compress and Finalize, so their results stay equal for
 * equal messages.
 */
#include <crypto/common.h>
#include <crypto/siphash.h>

#include <bit>
#include <cassert>

namespace {

constexpr uint64_t kInit0 = 0x736f6d6570736575ull;
constexpr uint64_t kInit1 = 0x646f72616e646f6dull;
constexpr uint64_t kInit2 = 0x6c7967656e657261ull;
constexpr uint64_t kInit3 = 0x7465646279746573ull;

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

inline void Compress(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t m) {
    // The same word goes into v3 before the two rounds and into v0 after them.
    v3 ^= m;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= m;
}

// The words come by value, so Finish can run this without disturbing the hasher.
inline uint64_t Finalize(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3) {
    v2 ^= 0xFF;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

inline uint64_t HashValue(uint64_t k0, uint64_t k1, const unsigned char* value32, uint64_t last) {
    uint64_t v0 = k0 ^ kInit0, v1 = k1 ^ kInit1, v2 = k0 ^ kInit2, v3 = k1 ^ kInit3;
    Compress(v0, v1, v2, v3, ReadLE64(value32));
    Compress(v0, v1, v2, v3, ReadLE64(value32 + 8));
    Compress(v0, v1, v2, v3, ReadLE64(value32 + 16));
    Compress(v0, v1, v2, v3, ReadLE64(value32 + 24));
    Compress(v0, v1, v2, v3, last);
    return Finalize(v0, v1, v2, v3);
}

}  // namespace

SipHasher24::SipHasher24(uint64_t k0, uint64_t k1)
    : m_v{k0 ^ kInit0, k1 ^ kInit1, k0 ^ kInit2, k1 ^ kInit3}, m_tmp{0}, m_count{0} {}

SipHasher24& SipHasher24::AddWord(uint64_t x) {
    uint8_t count = m_count;
    assert(count % 8 == 0);
    Compress(m_v[0], m_v[1], m_v[2], m_v[3], x);
    // The count wraps at 256, a multiple of 8, so count % 8 stays right: 248 + 8 becomes 0.
    m_count = count + 8;
    return *this;
}

SipHasher24& SipHasher24::AddBytes(const unsigned char* data, size_t size) {
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    uint64_t t = m_tmp;
    uint8_t count = m_count;
    // An open group is filled first: with 5 bytes held, the next goes in at shift 40, and the
    // third completes the group.
    while (size && count % 8) {
        t |= uint64_t{*data++} << (8 * (count % 8));
        ++count;
        --size;
        if (count % 8 == 0) {
            Compress(v0, v1, v2, v3, t);
            t = 0;
        }
    }
    // On a group boundary whole groups need no byte shuffling.
    while (size >= 8) {
        Compress(v0, v1, v2, v3, ReadLE64(data));
        count += 8;
        data += 8;
        size -= 8;
    }
    // If bytes remain, the count is on a group boundary and t is 0; at most 7 are left.
    for (int shift = 0; size; shift += 8, --size) {
        t |= uint64_t{*data++} << shift;
        ++count;
    }
    m_v[0] = v0;
    m_v[1] = v1;
    m_v[2] = v2;
    m_v[3] = v3;
    m_tmp = t;
    m_count = count;
    return *this;
}

uint64_t SipHasher24::Finish() const {
    uint64_t v0 = m_v[0], v1 = m_v[1], v2 = m_v[2], v3 = m_v[3];
    // m_tmp holds at most 7 bytes, which leaves the top byte free for the length.
    Compress(v0, v1, v2, v3, m_tmp | (uint64_t{m_count} << 56));
    return Finalize(v0, v1, v2, v3);
}

uint64_t SipHashOfUint256(uint64_t k0, uint64_t k1, const unsigned char* value32) {
    return HashValue(k0, k1, value32, uint64_t{32} << 56);
}

uint64_t SipHashOfUint256WithExtra(uint64_t k0, uint64_t k1, const unsigned char* value32,
                                   uint32_t extra) {
    // This is the word Finish would build after 32 + 4 bytes: extra in the low half, length 36 on
    // top.
    return HashValue(k0, k1, value32, (uint64_t{36} << 56) | extra);
}
