// Endian-explicit loads and stores used by the hash functions and ciphers.
// They take unaligned byte addresses; the compiler turns them into single
// moves (plus a byte swap for big-endian forms) on x86-64.
#ifndef TARNVALE_CRYPTO_COMMON_H
#define TARNVALE_CRYPTO_COMMON_H

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "only little-endian hosts are supported");

inline uint16_t ReadLE16(const unsigned char* ptr) {
    uint16_t x;
    std::memcpy(&x, ptr, 2);
    return x;
}
inline uint32_t ReadLE32(const unsigned char* ptr) {
    uint32_t x;
    std::memcpy(&x, ptr, 4);
    return x;
}
inline uint64_t ReadLE64(const unsigned char* ptr) {
    uint64_t x;
    std::memcpy(&x, ptr, 8);
    return x;
}
inline void WriteLE16(unsigned char* ptr, uint16_t x) { std::memcpy(ptr, &x, 2); }
inline void WriteLE32(unsigned char* ptr, uint32_t x) { std::memcpy(ptr, &x, 4); }
inline void WriteLE64(unsigned char* ptr, uint64_t x) { std::memcpy(ptr, &x, 8); }

inline uint16_t ReadBE16(const unsigned char* ptr) { return __builtin_bswap16(ReadLE16(ptr)); }
inline uint32_t ReadBE32(const unsigned char* ptr) { return __builtin_bswap32(ReadLE32(ptr)); }
inline uint64_t ReadBE64(const unsigned char* ptr) { return __builtin_bswap64(ReadLE64(ptr)); }
inline void WriteBE16(unsigned char* ptr, uint16_t x) { WriteLE16(ptr, __builtin_bswap16(x)); }
inline void WriteBE32(unsigned char* ptr, uint32_t x) { WriteLE32(ptr, __builtin_bswap32(x)); }
inline void WriteBE64(unsigned char* ptr, uint64_t x) { WriteLE64(ptr, __builtin_bswap64(x)); }

#endif  // TARNVALE_CRYPTO_COMMON_H
