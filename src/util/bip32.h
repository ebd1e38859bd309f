// Text form of hierarchical key derivation paths, such as "m/0'/1/2'".
//
// An element's bit 31 (0x80000000) marks it hardened; bits 0-30 are its
// index. Thread safety: all functions are re-entrant. None throws.
#ifndef TARNVALE_UTIL_BIP32_H
#define TARNVALE_UTIL_BIP32_H

#include <cstdint>
#include <string>
#include <vector>

// "/index" per element, with "'" after hardened ones; "" for an empty path.
std::string FormatKeyPath(const std::vector<uint32_t>& path);
// "m" followed by FormatKeyPath.
std::string WriteKeyPath(const std::vector<uint32_t>& path);

// Parses "m/0'/1" (the leading "m" and a trailing '/' are optional) and
// appends its elements to path. "'" is the only hardened mark. An index
// must be below 2147483648: larger numbers would collide with the hardened
// bit and are refused. Returns false at the first bad element; the elements
// before it stay appended.
[[nodiscard]] bool ParseKeyPath(const std::string& text, std::vector<uint32_t>& path);

#endif  // TARNVALE_UTIL_BIP32_H
