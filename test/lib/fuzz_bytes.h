// A fuzz input read as little-endian numbers of a few bytes each; once the
// bytes run out every number is 0.
#ifndef TARNVALE_TEST_LIB_FUZZ_BYTES_H
#define TARNVALE_TEST_LIB_FUZZ_BYTES_H

#include <cstddef>
#include <cstdint>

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
    bool Exhausted() const { return m_pos >= m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_BYTES_H
