// The ChaCha20 stream cipher in its original form: 20 rounds, a 64-bit nonce
// and a 64-bit block counter (not the 96-bit-nonce form of RFC 8439).
//
// Thread safety: none; a cipher belongs to one user.
#ifndef TARNVALE_CRYPTO_CHACHA20_H
#define TARNVALE_CRYPTO_CHACHA20_H

#include <cstddef>
#include <cstdint>

class ChaCha20Cipher {
public:
    // All sixteen input words zero; SetKey must be called before use.
    ChaCha20Cipher();
    ChaCha20Cipher(const unsigned char* key, size_t keylen);

    // keylen 32 uses the 32-byte layout; 16 (or any other length of at least
    // 16) uses the 16-byte layout and reads the first 16 bytes. A keylen below
    // 16 is a programming error (assertion). Resets counter and nonce to 0.
    void SetKey(const unsigned char* key, size_t keylen);
    void SetNonce(uint64_t nonce);
    // Sets the block counter; the next output is block `position`.
    void Seek(uint64_t position);

    // Write length keystream bytes to out. Every call starts on a block
    // boundary: the unused rest of a partial last block is discarded.
    void Keystream(unsigned char* out, size_t length);
    // out = in XOR keystream, length bytes; in and out may be the same buffer.
    void Crypt(const unsigned char* in, unsigned char* out, size_t length);

private:
    void Run(const unsigned char* in, unsigned char* out, size_t length);

    uint32_t m_input[16];
};

#endif  // TARNVALE_CRYPTO_CHACHA20_H
