// SHA-1 (FIPS 180-4), incremental.
//
// Kept only for the script operation that needs it; SHA-1 is not collision
// resistant and must not be chosen for anything new.
//
// A Sha1Hasher is a plain value: no heap memory, copies continue independently
// from the same point. It has no lock; use one object from one thread at a time.
// Nothing here fails.
#ifndef TARNVALE_CRYPTO_SHA1_H
#define TARNVALE_CRYPTO_SHA1_H

#include <crypto/md_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>

class Sha1Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = 20;
    static constexpr size_t BLOCK_SIZE = 64;

    Sha1Hasher();

    // Appends len bytes at data (len may be 0). Whole blocks are compressed
    // straight from the caller's memory.
    Sha1Hasher& Update(const unsigned char* data, size_t len);

    // Writes the digest of everything written so far. The padding goes in
    // through Update, so the hasher is spent afterwards: Reset before reuse.
    void Finish(unsigned char hash[OUTPUT_SIZE]);

    // Back to the initial state with nothing written.
    Sha1Hasher& Reset();

private:
    uint32_t m_state[5];
    MdBuffer<BLOCK_SIZE, 8, std::endian::big> m_input;
};

#endif  // TARNVALE_CRYPTO_SHA1_H
