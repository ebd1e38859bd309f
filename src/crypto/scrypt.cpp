// OpenSSL 3 deprecates its low-level SHA-256 calls, but their context lives on
// the stack, which keeps the hash free of heap allocation.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <crypto/common.h>
#include <crypto/scrypt.h>

#include <cstring>

namespace {

inline uint32_t Rotl32(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// The Salsa20/8 core applied to B XOR Bx, result in B.
inline void Salsa20Core8Xor(uint32_t B[16], const uint32_t Bx[16]) {
    uint32_t x00 = (B[0] ^= Bx[0]), x01 = (B[1] ^= Bx[1]), x02 = (B[2] ^= Bx[2]),
             x03 = (B[3] ^= Bx[3]), x04 = (B[4] ^= Bx[4]), x05 = (B[5] ^= Bx[5]),
             x06 = (B[6] ^= Bx[6]), x07 = (B[7] ^= Bx[7]), x08 = (B[8] ^= Bx[8]),
             x09 = (B[9] ^= Bx[9]), x10 = (B[10] ^= Bx[10]), x11 = (B[11] ^= Bx[11]),
             x12 = (B[12] ^= Bx[12]), x13 = (B[13] ^= Bx[13]), x14 = (B[14] ^= Bx[14]),
             x15 = (B[15] ^= Bx[15]);
    for (int i = 0; i < 8; i += 2) {
        // Columns.
        x04 ^= Rotl32(x00 + x12, 7);
        x09 ^= Rotl32(x05 + x01, 7);
        x14 ^= Rotl32(x10 + x06, 7);
        x03 ^= Rotl32(x15 + x11, 7);
        x08 ^= Rotl32(x04 + x00, 9);
        x13 ^= Rotl32(x09 + x05, 9);
        x02 ^= Rotl32(x14 + x10, 9);
        x07 ^= Rotl32(x03 + x15, 9);
        x12 ^= Rotl32(x08 + x04, 13);
        x01 ^= Rotl32(x13 + x09, 13);
        x06 ^= Rotl32(x02 + x14, 13);
        x11 ^= Rotl32(x07 + x03, 13);
        x00 ^= Rotl32(x12 + x08, 18);
        x05 ^= Rotl32(x01 + x13, 18);
        x10 ^= Rotl32(x06 + x02, 18);
        x15 ^= Rotl32(x11 + x07, 18);
        // Rows.
        x01 ^= Rotl32(x00 + x03, 7);
        x06 ^= Rotl32(x05 + x04, 7);
        x11 ^= Rotl32(x10 + x09, 7);
        x12 ^= Rotl32(x15 + x14, 7);
        x02 ^= Rotl32(x01 + x00, 9);
        x07 ^= Rotl32(x06 + x05, 9);
        x08 ^= Rotl32(x11 + x10, 9);
        x13 ^= Rotl32(x12 + x15, 9);
        x03 ^= Rotl32(x02 + x01, 13);
        x04 ^= Rotl32(x07 + x06, 13);
        x09 ^= Rotl32(x08 + x11, 13);
        x14 ^= Rotl32(x13 + x12, 13);
        x00 ^= Rotl32(x03 + x02, 18);
        x05 ^= Rotl32(x04 + x07, 18);
        x10 ^= Rotl32(x09 + x08, 18);
        x15 ^= Rotl32(x14 + x13, 18);
    }
    B[0] += x00;
    B[1] += x01;
    B[2] += x02;
    B[3] += x03;
    B[4] += x04;
    B[5] += x05;
    B[6] += x06;
    B[7] += x07;
    B[8] += x08;
    B[9] += x09;
    B[10] += x10;
    B[11] += x11;
    B[12] += x12;
    B[13] += x13;
    B[14] += x14;
    B[15] += x15;
}

}  // namespace

void ScryptHmacInit(ScryptHmacContext* context, const unsigned char* key, size_t keylen) {
    unsigned char keyhash[32];
    unsigned char pad[64];

    SHA256_Init(&context->inner);
    if (keylen > 64) {
        SHA256_Update(&context->inner, key, keylen);
        SHA256_Final(keyhash, &context->inner);
        SHA256_Init(&context->inner);
        key = keyhash;
        keylen = 32;
    }

    std::memset(pad, 0x36, 64);
    for (size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    SHA256_Update(&context->inner, pad, 64);

    SHA256_Init(&context->outer);
    std::memset(pad, 0x5c, 64);
    for (size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    SHA256_Update(&context->outer, pad, 64);
}

void ScryptHmacFinish(unsigned char out[32], ScryptHmacContext* context) {
    unsigned char inner[32];
    SHA256_Final(inner, &context->inner);
    SHA256_Update(&context->outer, inner, 32);
    SHA256_Final(out, &context->outer);
}

void Pbkdf2HmacSha256(const unsigned char* password, size_t passwordlen, const unsigned char* salt,
                      size_t saltlen, uint64_t iterations, unsigned char* out, size_t outlen) {
    // Keying is done once; a copy of the keyed context is the same as keying
    // again for every iteration.
    ScryptHmacContext keyed, base, ctx;
    ScryptHmacInit(&keyed, password, passwordlen);
    base = keyed;
    SHA256_Update(&base.inner, salt, saltlen);

    unsigned char counter[4], U[32], T[32];
    for (size_t i = 0; i * 32 < outlen; ++i) {
        WriteBE32(counter, static_cast<uint32_t>(i + 1));
        ctx = base;
        SHA256_Update(&ctx.inner, counter, 4);
        ScryptHmacFinish(U, &ctx);
        std::memcpy(T, U, 32);
        for (uint64_t j = 1; j < iterations; ++j) {
            ctx = keyed;
            SHA256_Update(&ctx.inner, U, 32);
            ScryptHmacFinish(U, &ctx);
            for (int k = 0; k < 32; ++k) T[k] ^= U[k];
        }
        const size_t clen = outlen - i * 32 < 32 ? outlen - i * 32 : 32;
        std::memcpy(out + i * 32, T, clen);
    }
}

void ScryptWithScratchpad(const unsigned char* input, unsigned char* output,
                          unsigned char* scratchpad) {
    unsigned char B[128];
    uint32_t X[32];
    uint32_t* V = reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(scratchpad) + 63) &
                                              ~static_cast<uintptr_t>(63));

    Pbkdf2HmacSha256(input, 80, input, 80, 1, B, 128);
    for (int k = 0; k < 32; ++k) X[k] = ReadLE32(B + 4 * k);

    for (int i = 0; i < 1024; ++i) {
        std::memcpy(&V[i * 32], X, 128);
        Salsa20Core8Xor(&X[0], &X[16]);
        Salsa20Core8Xor(&X[16], &X[0]);
    }
    for (int i = 0; i < 1024; ++i) {
        const uint32_t j = 32 * (X[16] & 1023);
        for (int k = 0; k < 32; ++k) X[k] ^= V[j + k];
        Salsa20Core8Xor(&X[0], &X[16]);
        Salsa20Core8Xor(&X[16], &X[0]);
    }

    for (int k = 0; k < 32; ++k) WriteLE32(B + 4 * k, X[k]);
    Pbkdf2HmacSha256(input, 80, B, 128, 1, output, 32);
}

void ScryptPowHash(const unsigned char* input, unsigned char* output) {
    unsigned char scratchpad[SCRYPT_SCRATCHPAD_SIZE];
    ScryptWithScratchpad(input, output, scratchpad);
}
