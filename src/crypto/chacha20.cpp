/*
 * Generates ChaCha20 output from sixteen input words: 0 to 3 hold a constant, 4 to 11 the key, 12
 * and 13 the block counter, 14 and 15 the nonce. Crypt and Keystream both go through Run, which
 * makes one 64-byte block at a time and moves the counter on after each. SetKey zeroes counter and
 * nonce, so SetNonce and Seek must follow it.
 */
#include <crypto/chacha20.h>
#include <crypto/common.h>

#include <cassert>
#include <cstring>

namespace {

constexpr unsigned char SIGMA[] = "expand 32-byte k";
constexpr unsigned char TAU[] = "expand 16-byte k";

// c must lie in 1 to 31: at 0 the right shift would be by 32, which is undefined.
inline uint32_t Rotl32(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

#define QUARTERROUND(a, b, c, d) \
    a += b;                      \
    d = Rotl32(d ^ a, 16);       \
    c += d;                      \
    b = Rotl32(b ^ c, 12);       \
    a += b;                      \
    d = Rotl32(d ^ a, 8);        \
    c += d;                      \
    b = Rotl32(b ^ c, 7);

void ChaCha20Block(const uint32_t input[16], unsigned char out[64]) {
    uint32_t x[16];
    std::memcpy(x, input, sizeof(x));
    for (int i = 0; i < 10; ++i) {
        QUARTERROUND(x[0], x[4], x[8], x[12]);
        QUARTERROUND(x[1], x[5], x[9], x[13]);
        QUARTERROUND(x[2], x[6], x[10], x[14]);
        QUARTERROUND(x[3], x[7], x[11], x[15]);
        QUARTERROUND(x[0], x[5], x[10], x[15]);
        QUARTERROUND(x[1], x[6], x[11], x[12]);
        QUARTERROUND(x[2], x[7], x[8], x[13]);
        QUARTERROUND(x[3], x[4], x[9], x[14]);
    }
    // Adding the input back keeps the rounds from being run backwards to the key.
    for (int i = 0; i < 16; ++i) WriteLE32(out + 4 * i, x[i] + input[i]);
}

#undef QUARTERROUND

}  // namespace

ChaCha20Cipher::ChaCha20Cipher() { std::memset(m_input, 0, sizeof(m_input)); }

ChaCha20Cipher::ChaCha20Cipher(const unsigned char* key, size_t keylen) { SetKey(key, keylen); }

void ChaCha20Cipher::SetKey(const unsigned char* key, size_t keylen) {
    // The 16-byte layout reads 16 bytes; a shorter key would be over-read.
    assert(keylen >= 16);
    const unsigned char* constants = TAU;
    // A 16-byte key fills both key halves, words 4 to 7 and 8 to 11, with the same bytes.
    const unsigned char* second_half = key;
    if (keylen == 32) {
        constants = SIGMA;
        second_half = key + 16;
    }
    for (int i = 0; i < 4; ++i) {
        m_input[i] = ReadLE32(constants + 4 * i);
        m_input[4 + i] = ReadLE32(key + 4 * i);
        m_input[8 + i] = ReadLE32(second_half + 4 * i);
    }
    m_input[12] = m_input[13] = m_input[14] = m_input[15] = 0;
}

void ChaCha20Cipher::SetNonce(uint64_t nonce) {
    m_input[14] = static_cast<uint32_t>(nonce);
    m_input[15] = static_cast<uint32_t>(nonce >> 32);
}

void ChaCha20Cipher::Seek(uint64_t position) {
    m_input[12] = static_cast<uint32_t>(position);
    m_input[13] = static_cast<uint32_t>(position >> 32);
}

void ChaCha20Cipher::Run(const unsigned char* in, unsigned char* out, size_t length) {
    unsigned char block[64];
    while (length > 0) {
        ChaCha20Block(m_input, block);
        // The carry joins two words into one 64-bit counter: after 0xFFFFFFFF, word 12 becomes 0
        // and word 13 goes up by one.
        if (++m_input[12] == 0) ++m_input[13];
        // A 100-byte call takes 64 bytes, then 36, and leaves the counter two blocks on.
        const size_t n = length < 64 ? length : 64;
        if (in) {
            for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ block[i];
            in += n;
        } else {
            std::memcpy(out, block, n);
        }
        out += n;
        length -= n;
    }
}

void ChaCha20Cipher::Keystream(unsigned char* out, size_t length) { Run(nullptr, out, length); }

void ChaCha20Cipher::Crypt(const unsigned char* in, unsigned char* out, size_t length) {
    assert(in || length == 0);
    Run(in, out, length);
}
