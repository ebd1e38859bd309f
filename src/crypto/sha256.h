// SHA-256 (FIPS 180-4): the incremental hasher, the start-up choice of the
// processor-specific routines and the double hash of many 64-byte inputs.
//
// All hashing runs through process-wide routine slots. They hold portable
// routines from the start of the process, so hashing is valid at any time,
// static initialisation included; Sha256SelectImplementation may replace
// them once at start-up with faster routines that give the same results.
#ifndef TARNVALE_CRYPTO_SHA256_H
#define TARNVALE_CRYPTO_SHA256_H

#include <crypto/md_buffer.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

// Incremental SHA-256. A plain value type without heap memory: a copy
// continues independently from the same point. No locking: use one hasher
// from one thread at a time (copying a hasher that nobody writes is fine).
// Nothing here fails; the byte count wraps modulo 2^64.
class Sha256Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = 32;
    static constexpr size_t BLOCK_SIZE = 64;

    // Initial hash value, nothing written.
    Sha256Hasher();

    // Appends len bytes at data (len 0 allowed, data then unused). Whole blocks
    // are compressed straight from the caller's memory.
    Sha256Hasher& Update(const unsigned char* data, size_t len);

    // Writes the digest of everything appended since construction or Reset.
    // The padding goes in through Update, so the hasher is spent afterwards:
    // call Reset before hashing again.
    void Finish(unsigned char hash[OUTPUT_SIZE]);

    // Back to the state of a new hasher.
    Sha256Hasher& Reset();

    // Zeros the state and the waiting input, for a hasher that absorbed a
    // secret (after Finish the state is the digest itself). Reset before
    // hashing again. Kept out of the destructor: public data is hashed far
    // more often and needs no wipe.
    void Cleanse();

private:
    uint32_t m_state[8];
    MdBuffer<BLOCK_SIZE, 8, std::endian::big> m_input;
};

// Chooses the SHA-256 routines for this processor, installs them and checks
// them against known answers; a failed check aborts the process (assertion
// "SelfTest()"). Returns the text that names the choice: "standard",
// "shani(1way,2way)", "sse4(1way),sse41(4way)" or
// "sse4(1way),sse41(4way),avx2(8way)".
// Call once, at start-up, before any other thread hashes.
std::string Sha256SelectImplementation();

// For each i < blocks: out[32i..32i+31] := SHA-256(SHA-256(in[64i..64i+63])).
// out may equal in (a Merkle level is hashed in place); other overlaps are
// not allowed. Thread-safe.
void Sha256dOf64ByteBlocks(unsigned char* out, const unsigned char* in, size_t blocks);

#endif  // TARNVALE_CRYPTO_SHA256_H
