/*
 * Converts fixed-width byte values to and from hex text that shows the last byte first, with the
 * template bodies compiled here for the two widths instantiated at the end.
 */
#include <uint256.h>
#include <util/strencodings.h>

#include <cassert>

template <unsigned int WIDTH>
std::string FixedBlob<WIDTH>::ToHex() const {
    unsigned char reversed[WIDTH];
    for (unsigned int i = 0; i < WIDTH; ++i) reversed[i] = m_data[WIDTH - 1 - i];
    return BytesToHex(std::span<const unsigned char>(reversed, WIDTH));
}

template <unsigned int WIDTH>
void FixedBlob<WIDTH>::AssignHex(const char* text) {
    // Cleared first because the fill below stops when the digits run out and leaves the higher
    // bytes untouched.
    std::memset(m_data, 0, sizeof(m_data));
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    const char* digits = p;
    while (HexDigitValue(*p) != -1) ++p;
    // p is one past the last digit; fill from byte 0 with the least
    // significant digits.
    unsigned int i = 0;
    // Walks back from the last digit, low nibble before high, so "abc" gives byte 0 = 0xbc and
    // byte 1 = 0x0a.
    while (p > digits && i < WIDTH) {
        --p;
        unsigned char byte = static_cast<unsigned char>(HexDigitValue(*p));
        if (p > digits) {
            --p;
            byte |= static_cast<unsigned char>(HexDigitValue(*p) << 4);
        }
        m_data[i++] = byte;
    }
}

template <unsigned int WIDTH>
void FixedBlob<WIDTH>::CopyFrom(const std::vector<unsigned char>& vch) {
    assert(vch.size() == sizeof(m_data));
    std::memcpy(m_data, vch.data(), sizeof(m_data));
}

template class FixedBlob<20>;
template class FixedBlob<32>;

uint256 uint256S(const char* text) {
    uint256 r;
    r.AssignHex(text);
    return r;
}
