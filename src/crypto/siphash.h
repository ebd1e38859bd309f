// SipHash-2-4: the keyed 64-bit hash for hash tables and stable per-peer values.
//
// SipHasher24 is a plain value with no lock: confine one object to one thread
// or work on a copy. The two free functions are pure and safe on any thread.
#ifndef TARNVALE_CRYPTO_SIPHASH_H
#define TARNVALE_CRYPTO_SIPHASH_H

#include <cstddef>
#include <cstdint>

class SipHasher24 {
public:
    // k0 and k1 are the key's bytes 0-7 and 8-15, each read little-endian.
    SipHasher24(uint64_t k0, uint64_t k1);

    // Adds the 8 little-endian bytes of x. Only allowed on a whole number of
    // 8-byte groups; after bytes that leave a group unfinished it fails an
    // assertion.
    SipHasher24& AddWord(uint64_t x);

    // Adds size bytes at data (size may be 0).
    SipHasher24& AddBytes(const unsigned char* data, size_t size);

    // The hash of everything added so far. Leaves the hasher unchanged, so it
    // may be called again and more data may follow.
    uint64_t Finish() const;

private:
    uint64_t m_v[4];
    uint64_t m_tmp;   // bytes of the unfinished group, little-endian, higher bytes zero
    uint8_t m_count;  // bytes added, modulo 256 as the final word needs it
};

// SipHash-2-4 under (k0, k1) of the 32 bytes at value32, in straight-line
// code: the same result as SipHasher24 fed those bytes, without the object.
// value32 must point at 32 readable bytes (a 256-bit hash in its stored order).
uint64_t SipHashOfUint256(uint64_t k0, uint64_t k1, const unsigned char* value32);

// As SipHashOfUint256, of the 36-byte message value32 || extra (little-endian).
uint64_t SipHashOfUint256WithExtra(uint64_t k0, uint64_t k1, const unsigned char* value32,
                                   uint32_t extra);

#endif  // TARNVALE_CRYPTO_SIPHASH_H
