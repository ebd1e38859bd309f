// SHA-512 (FIPS 180-4), incremental.
//
// A Sha512Hasher is a plain value: no heap memory, copies continue
// independently from the same point. It has no lock; use one object from one
// thread at a time. Nothing here fails.
#ifndef TARNVALE_CRYPTO_SHA512_H
#define TARNVALE_CRYPTO_SHA512_H

#include <crypto/md_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>

class Sha512Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = 64;
    static constexpr size_t BLOCK_SIZE = 128;

    Sha512Hasher();

    // Appends len bytes at data (len may be 0). Whole blocks are compressed
    // straight from the caller's memory.
    Sha512Hasher& Update(const unsigned char* data, size_t len);

    // Writes the digest of everything written so far. The padding goes in
    // through Update, so the hasher is spent afterwards: Reset before reuse.
    void Finish(unsigned char hash[OUTPUT_SIZE]);

    // Back to the initial state with nothing written.
    Sha512Hasher& Reset();

    // Zeros the state and the waiting input, for a hasher that absorbed a
    // secret. Reset before hashing again.
    void Cleanse();

    // Bytes written since construction or the last Reset.
    uint64_t Size() const { return m_input.Size(); }

private:
    uint64_t m_state[8];
    MdBuffer<BLOCK_SIZE, 16, std::endian::big> m_input;
};

#endif  // TARNVALE_CRYPTO_SHA512_H
