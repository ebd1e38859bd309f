// SHA3-256 (FIPS 202), incremental, and the Keccak-f[1600] permutation under it.
//
// A Sha3_256Hasher is a plain value: no heap memory, copies continue
// independently from the same point. It has no lock; use one object from one
// thread at a time.
#ifndef TARNVALE_CRYPTO_SHA3_H
#define TARNVALE_CRYPTO_SHA3_H

#include <cstddef>
#include <cstdint>
#include <span>

// Keccak-f[1600] on 25 lanes in place; lane i holds sponge bytes 8i..8i+7,
// little-endian.
void KeccakPermutation(uint64_t (&lanes)[25]);

class Sha3_256Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = 32;
    // The rate: bytes absorbed per permutation.
    static constexpr size_t BLOCK_SIZE = 136;

    Sha3_256Hasher() = default;

    // Absorbs the bytes (the span may be empty). Whole 8-byte words go straight
    // into the lanes; only the bytes of an unfinished word are buffered.
    Sha3_256Hasher& Update(std::span<const unsigned char> input);

    // Writes the 32-byte digest of everything absorbed. The output must be
    // exactly OUTPUT_SIZE bytes: any other size is a programming error and
    // fails an assertion. The state is spent afterwards: Reset before reuse.
    Sha3_256Hasher& Finish(std::span<unsigned char> output);

    // Back to the empty sponge.
    Sha3_256Hasher& Reset();

private:
    uint64_t m_state[25] = {};
    unsigned char m_buffer[8];  // only the first m_bufsize bytes are meaningful
    uint32_t m_bufsize = 0;     // 0..7
    uint32_t m_pos = 0;         // lane of the current block for the next whole word, 0..16
};

#endif  // TARNVALE_CRYPTO_SHA3_H
