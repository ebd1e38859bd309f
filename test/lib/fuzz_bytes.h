// A fuzz input read as little-endian numbers of a few bytes each, or as runs
// of bytes; once the bytes run out every number is 0 and every run empty.
#ifndef TARNVALE_TEST_LIB_FUZZ_BYTES_H
#define TARNVALE_TEST_LIB_FUZZ_BYTES_H

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

namespace testlib {

class FuzzBytes {
public:
    FuzzBytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // The next `bytes` bytes (at most 8) as a little-endian number.
    uint64_t Take(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes && m_pos < m_size; ++i) {
            v |= uint64_t{m_data[m_pos++]} << (8 * i);
        }
        return v;
    }
    // The next `n` bytes, or as many as are left.
    std::vector<unsigned char> Bytes(size_t n) {
        const size_t take = std::min(n, m_size - m_pos);
        std::vector<unsigned char> out(m_data + m_pos, m_data + m_pos + take);
        m_pos += take;
        return out;
    }
    bool Exhausted() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_BYTES_H
