// The block header's proof-of-work hash: scrypt (RFC 7914) with N = 1024,
// r = 1, p = 1 and a 32-byte output, the 80-byte header serving as both
// password and salt; and the PBKDF2-HMAC-SHA256 it is built on, over
// OpenSSL's SHA-256.
//
// Two forms give the same hash for every input: ScryptPowHash for one
// header, on the caller's stack, and ScryptBatchHasher for many headers at
// once, on vector units that run 4, 8 or 16 headers side by side.
//
// Thread safety: the free functions share no state; any number of threads
// may hash at once. A ScryptBatchHasher is used by one thread at a time.
// Nothing here fails, except that constructing a ScryptBatchHasher may throw
// std::bad_alloc.
#ifndef TARNVALE_CRYPTO_SCRYPT_H
#define TARNVALE_CRYPTO_SCRYPT_H

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <memory>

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
// output. Needs about 131 KB of the calling thread's stack for the scratchpad;
// allocates nothing.
void ScryptPowHash(const unsigned char* input, unsigned char* output);

// The same with a caller-supplied scratchpad of at least
// SCRYPT_SCRATCHPAD_SIZE bytes, any alignment; its contents are overwritten.
void ScryptWithScratchpad(const unsigned char* input, unsigned char* output,
                          unsigned char* scratchpad);

namespace scrypt {
struct Backend;
class Scratchpad;
}  // namespace scrypt

// Proof-of-work hashes of many headers at once, for header acceptance (a
// headers message carries up to 2000 headers). Each output equals
// ScryptPowHash of its input; on a processor with vector units the hashes
// cost several times less core time each.
//
// Back end: the widest one this processor and its operating system support
// (AVX-512 16 headers side by side, AVX2 8, SSE2 4), chosen on first use in
// the process after it reproduces known hashes; a back end that fails that
// check is passed over for the next narrower one, down to the single hash.
// The choice holds for the life of the process.
//
// Ownership: the hasher owns its scratchpad, 128 KiB per lane of the chosen
// back end (2 MiB for 16 lanes), allocated once by the constructor and reused
// by every call. Keep one hasher per thread that hashes batches, and reuse it.
//
// Thread safety: one hasher is used by one thread at a time; distinct hashers
// may be used by different threads concurrently.
//
// Errors: the constructor throws std::bad_alloc when the scratchpad cannot be
// allocated; Hash cannot fail.
class ScryptBatchHasher {
public:
    ScryptBatchHasher();
    ~ScryptBatchHasher();
    ScryptBatchHasher(const ScryptBatchHasher&) = delete;
    ScryptBatchHasher& operator=(const ScryptBatchHasher&) = delete;

    // For each i < count: the proof-of-work hash of the 80 bytes at
    // inputs + 80 i is written to the 32 bytes at outputs + 32 i; count 0
    // writes nothing. Inputs and outputs must not overlap. A caller holding
    // headers serializes them one after the other into the input buffer and
    // reads each output as that header's uint256 proof-of-work hash, byte for
    // byte, as BlockHeader::ComputePowHash does.
    void Hash(const unsigned char* inputs, size_t count, unsigned char* outputs);

    // The back end in use, for the log: "avx512(16way)", "avx2(8way)",
    // "sse2(4way)" or "portable(1way)".
    const char* Implementation() const;

private:
    const scrypt::Backend& m_backend;
    const std::unique_ptr<scrypt::Scratchpad> m_scratchpad;
};

#endif  // TARNVALE_CRYPTO_SCRYPT_H
