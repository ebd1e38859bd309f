/*
 * Sponge hashing: input is XORed into the first 17 of 25 64-bit lanes, and the permutation mixes
 * all 25 whenever those 17 are full. Update gathers little-endian words, keeping up to seven
 * leftover bytes in m_buffer, while m_pos names the lane for the next word. Finish pads, permutes
 * once more and writes out the first four lanes; Reset must come before the next message.
 */
#include <crypto/common.h>
#include <crypto/sha3.h>

#include <bit>
#include <cassert>
#include <cstring>

namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// Rotation of lane x + 5y in the rho step.
constexpr int kRho[25] = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

// Where the pi step moves lane x + 5y: to y + 5 * ((2x + 3y) mod 5).
constexpr int PiTarget(int i) {
    int x = i % 5, y = i / 5;
    return y + 5 * ((2 * x + 3 * y) % 5);
}

// 136 / 8 = 17 lanes take input; the other eight change only through the permutation.
constexpr size_t kRateLanes = Sha3_256Hasher::BLOCK_SIZE / 8;

}  // namespace

void KeccakPermutation(uint64_t (&a)[25]) {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], b[25];
        // All five column parities are taken before any lane changes, because each column is then
        // XORed with values from two neighbours.
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
        }
        // The moved lanes go into b, since writing in place would overwrite lanes not yet read.
        // Lane 1 (x = 1, y = 0) is rotated by 1 and lands at 0 + 5 * 2 = 10.
        for (int i = 0; i < 25; ++i) b[PiTarget(i)] = std::rotl(a[i], kRho[i]);
        for (int y = 0; y < 25; y += 5) {
            for (int x = 0; x < 5; ++x) {
                a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
            }
        }
        a[0] ^= kRoundConstants[round];
    }
}

Sha3_256Hasher& Sha3_256Hasher::Update(std::span<const unsigned char> input) {
    auto absorb_word = [this](uint64_t word) {
        m_state[m_pos++] ^= word;
        if (m_pos == kRateLanes) {
            KeccakPermutation(m_state);
            m_pos = 0;
        }
    };
    // Completing the held word first keeps bytes in order: with 3 held, 5 new ones finish it,
    // while fewer fall through to the last copy.
    if (m_bufsize && m_bufsize + input.size() >= sizeof(m_buffer)) {
        size_t take = sizeof(m_buffer) - m_bufsize;
        std::memcpy(m_buffer + m_bufsize, input.data(), take);
        input = input.subspan(take);
        absorb_word(ReadLE64(m_buffer));
        m_bufsize = 0;
    }
    while (input.size() >= 8) {
        absorb_word(ReadLE64(input.data()));
        input = input.subspan(8);
    }
    if (!input.empty()) {
        std::memcpy(m_buffer + m_bufsize, input.data(), input.size());
        m_bufsize += input.size();
    }
    return *this;
}

Sha3_256Hasher& Sha3_256Hasher::Finish(std::span<unsigned char> output) {
    assert(output.size() == OUTPUT_SIZE);
    std::memset(m_buffer + m_bufsize, 0, sizeof(m_buffer) - m_bufsize);
    // Domain bits 01 and the first pad bit; the last pad bit is the top of the block.
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // Both pad marks can share a byte: after 135 bytes m_pos is 16 and m_bufsize 7, so the block's
    // last byte gets 0x06 and 0x80, together 0x86.
    m_state[kRateLanes - 1] ^= uint64_t{1} << 63;
    KeccakPermutation(m_state);
    for (size_t i = 0; i < OUTPUT_SIZE / 8; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}

Sha3_256Hasher& Sha3_256Hasher::Reset() {
    std::memset(m_state, 0, sizeof(m_state));
    m_bufsize = 0;
    m_pos = 0;
    return *this;
}
