// RIPEMD-160 (ISO/IEC 10118-3), incremental.
//
// A Ripemd160Hasher is a plain value: no heap memory, copies continue
// independently from the same point. It has no lock; use one object from one
// thread at a time. Nothing here fails.
#ifndef TARNVALE_CRYPTO_RIPEMD160_H
#define TARNVALE_CRYPTO_RIPEMD160_H

#include <crypto/md_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>

class Ripemd160Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = 20;
    static constexpr size_t BLOCK_SIZE = 64;

    Ripemd160Hasher();

    // Appends len bytes at data (len may be 0). Whole blocks are compressed
    // straight from the caller's memory.
    Ripemd160Hasher& Update(const unsigned char* data, size_t len);

    // Writes the digest of everything written so far. The padding goes in
    // through Update, so the hasher is spent afterwards: Reset before reuse.
    void Finish(unsigned char hash[OUTPUT_SIZE]);

    // Back to the initial state with nothing written.
    Ripemd160Hasher& Reset();

private:
    uint32_t m_state[5];
    MdBuffer<BLOCK_SIZE, 8, std::endian::little> m_input;
};

// The compression function: folds one 64-byte block (any alignment) into the
// five state words.
void Ripemd160Transform(uint32_t state[5], const unsigned char block[64]);

#endif  // TARNVALE_CRYPTO_RIPEMD160_H
