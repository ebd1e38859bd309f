// Hex helpers for tests, independent of the code under test.
#ifndef TARNVALE_TEST_LIB_HEX_H
#define TARNVALE_TEST_LIB_HEX_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testlib {

// Turns hex text into bytes and back: FromHex takes either case and skips spaces and newlines,
// while ToHex writes lower case without gaps, so a round trip normalises the text.
inline std::vector<unsigned char> FromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<unsigned char> out;
    std::string clean;
    for (char c : hex) {
        if (c != ' ' && c != '\n') clean.push_back(c);
    }
    // Counted after blanks are dropped, so "a b" passes as the single byte 0xab.
    if (clean.size() % 2) throw std::invalid_argument("odd hex length");
    for (size_t i = 0; i < clean.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(nibble(clean[i]) * 16 + nibble(clean[i + 1])));
    }
    return out;
}

inline std::string ToHex(const unsigned char* data, size_t len) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, the order FromHex reads: 0x4f gives '4', then 'f'.
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

// size() is passed on as a byte count, so elements must be one byte wide and contiguous.
template <typename C>
std::string ToHex(const C& c) {
    return ToHex(reinterpret_cast<const unsigned char*>(c.data()), c.size());
}

// Copies the characters undecoded: "4f" gives two bytes, 0x34 and 0x66.
inline std::vector<unsigned char> Bytes(std::string_view s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HEX_H
