// The block header's proof-of-work hash: scrypt (RFC 7914) with N = 1024,
// r = 1, p = 1 and a 32-byte output, the 80-byte header serving as both
// password and salt; and the PBKDF2-HMAC-SHA256 it is built on, over
// OpenSSL's SHA-256.
//
// Thread safety: no shared state; any number of threads may hash at once.
// Nothing here allocates or fails.
#ifndef TARNVALE_CRYPTO_SCRYPT_H
#define TARNVALE_CRYPTO_SCRYPT_H

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

// 1024 blocks of 128 bytes, plus room to align the start to 64 bytes.
static constexpr size_t SCRYPT_SCRATCHPAD_SIZE = 131072 + 63;

// HMAC-SHA256 in progress. Message bytes go to `inner` with SHA256_Update.
struct ScryptHmacContext {
    SHA256_CTX inner;
    SHA256_CTX outer;
};

// Start an HMAC-SHA256 under key (any length, including 0; keys longer than
// 64 bytes are replaced by their SHA-256).
void ScryptHmacInit(ScryptHmacContext* context, const unsigned char* key, size_t keylen);
// Write the 32-byte MAC to out. The context is used up.
void ScryptHmacFinish(unsigned char out[32], ScryptHmacContext* context);

// PBKDF2 (RFC 2898) with HMAC-SHA256: outlen bytes derived from password and
// salt with `iterations` rounds (at least 1) to out.
void Pbkdf2HmacSha256(const unsigned char* password, size_t passwordlen, const unsigned char* salt,
                      size_t saltlen, uint64_t iterations, unsigned char* out, size_t outlen);

// The proof-of-work hash of the 80 bytes at input, written as 32 bytes to
// output. Needs about 131 KB of the calling thread's stack for the scratchpad.
void ScryptPowHash(const unsigned char* input, unsigned char* output);

// The same with a caller-supplied scratchpad of at least
// SCRYPT_SCRATCHPAD_SIZE bytes, any alignment; its contents are overwritten.
void ScryptWithScratchpad(const unsigned char* input, unsigned char* output,
                          unsigned char* scratchpad);

#endif  // TARNVALE_CRYPTO_SCRYPT_H
