// Joining and concatenating lists, decimal text of integers, and the
// double SHA-256 of a byte string.
//
// Thread safety: all functions are re-entrant. None throws except on
// allocation failure.
#ifndef TARNVALE_UTIL_STRING_H
#define TARNVALE_UTIL_STRING_H

#include <uint256.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The text of each element, op(element), in list order with separator
// between neighbours; empty for an empty list. The result has the type of
// the separator (a NUL-terminated separator gives a std::string).
template <typename T, typename Sep, typename Op>
auto JoinStrings(const std::vector<T>& list, const Sep& separator, Op op) {
    using Text =
        std::conditional_t<std::is_convertible_v<const Sep&, const char*>, std::string, Sep>;
    Text out;
    bool first = true;
    for (const T& item : list) {
        if (!first) out += separator;
        out += op(item);
        first = false;
    }
    return out;
}

inline std::string JoinStrings(const std::vector<std::string>& list, const std::string& separator) {
    return JoinStrings(list, separator,
                       [](const std::string& s) -> const std::string& { return s; });
}

// Lists of named records (log categories, fee modes) join their names.
template <typename T>
requires requires(const T& t) { t.name; }
std::string JoinStrings(const std::vector<T>& list, const std::string& separator) {
    return JoinStrings(list, separator, [](const T& t) -> const std::string& { return t.name; });
}

// The first list with copies of the second's elements appended.
template <typename T>
std::vector<T> ConcatVectors(std::vector<T> first, const std::vector<T>& second) {
    first.reserve(first.size() + second.size());
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Decimal digits, never grouped whatever the locale.
std::string UInt32ToText(uint32_t value);
std::string UInt64ToText(uint64_t value);

// The value with its eight bytes in reverse order.
constexpr uint64_t ByteSwap64(uint64_t value) { return __builtin_bswap64(value); }

// SHA-256 of the bytes, then SHA-256 of that digest (HASH256), in the
// digest's byte order: the check hash of wallet key records and of Base58
// texts.
uint256 Sha256dOfBytes(std::span<const unsigned char> bytes);

#endif  // TARNVALE_UTIL_STRING_H
