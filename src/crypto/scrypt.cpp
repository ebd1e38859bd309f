// OpenSSL 3 deprecates its low-level SHA-256 calls, but their context lives on
// the stack, which keeps the hash free of heap allocation.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <crypto/common.h>
#include <crypto/scrypt.h>

#include <cstring>

namespace {

// The block is kept in the diagonal order of the Salsa20 matrix: each
// 16-word half as four 4-lane rows (x0 x5 x10 x15), (x4 x9 x14 x3),
// (x8 x13 x2 x7), (x12 x1 x6 x11). Then the column round works lane-wise on
// whole rows, and the row round is the same after rotating the rows' lanes.
// The compiler's generic vectors map this to the target's SIMD registers
// (SSE2 on x86-64) without any processor-specific code.
typedef uint32_t Lanes __attribute__((vector_size(16), may_alias));

// Position p of a diagonal-order half holds word DIAGONAL[p].
constexpr int DIAGONAL[16] = {0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12, 1, 6, 11};

inline Lanes Rotl(Lanes v, int c) { return (v << c) | (v >> (32 - c)); }

// The Salsa20/8 core applied to B XOR Bx, result in B (both four rows).
inline void Salsa20Core8Xor(Lanes B[4], const Lanes Bx[4]) {
    Lanes a = (B[0] ^= Bx[0]), b = (B[1] ^= Bx[1]), c = (B[2] ^= Bx[2]), d = (B[3] ^= Bx[3]);
    for (int i = 0; i < 8; i += 2) {
        // Columns.
        b ^= Rotl(a + d, 7);
        c ^= Rotl(b + a, 9);
        d ^= Rotl(c + b, 13);
        a ^= Rotl(d + c, 18);
        // Rows: the lane rotations line up (x3 x4 x9 x14), (x2 x7 x8 x13) and
        // (x1 x6 x11 x12) under (x0 x5 x10 x15).
        b = __builtin_shufflevector(b, b, 3, 0, 1, 2);
        c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
        d = __builtin_shufflevector(d, d, 1, 2, 3, 0);
        d ^= Rotl(a + b, 7);
        c ^= Rotl(d + a, 9);
        b ^= Rotl(c + d, 13);
        a ^= Rotl(b + c, 18);
        b = __builtin_shufflevector(b, b, 1, 2, 3, 0);
        c = __builtin_shufflevector(c, c, 2, 3, 0, 1);
        d = __builtin_shufflevector(d, d, 3, 0, 1, 2);
    }
    B[0] += a;
    B[1] += b;
    B[2] += c;
    B[3] += d;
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
    uint32_t words[32];
    Lanes X[8];
    Lanes* V = reinterpret_cast<Lanes*>((reinterpret_cast<uintptr_t>(scratchpad) + 63) &
                                        ~static_cast<uintptr_t>(63));

    Pbkdf2HmacSha256(input, 80, input, 80, 1, B, 128);
    for (int h = 0; h < 2; ++h) {
        for (int p = 0; p < 16; ++p) words[16 * h + p] = ReadLE32(B + 4 * (16 * h + DIAGONAL[p]));
    }
    std::memcpy(X, words, sizeof(X));

    // BlockMix with r = 1 is the core on each half, chained.
    for (int i = 0; i < 1024; ++i) {
        for (int k = 0; k < 8; ++k) V[8 * i + k] = X[k];
        Salsa20Core8Xor(&X[0], &X[4]);
        Salsa20Core8Xor(&X[4], &X[0]);
    }
    for (int i = 0; i < 1024; ++i) {
        // Word 16 (the first of the second half) is lane 0 of its first row.
        const uint32_t j = 8 * (X[4][0] & 1023);
        for (int k = 0; k < 8; ++k) X[k] ^= V[j + k];
        Salsa20Core8Xor(&X[0], &X[4]);
        Salsa20Core8Xor(&X[4], &X[0]);
    }

    std::memcpy(words, X, sizeof(X));
    for (int h = 0; h < 2; ++h) {
        for (int p = 0; p < 16; ++p) WriteLE32(B + 4 * (16 * h + DIAGONAL[p]), words[16 * h + p]);
    }
    Pbkdf2HmacSha256(input, 80, B, 128, 1, output, 32);
}

void ScryptPowHash(const unsigned char* input, unsigned char* output) {
    unsigned char scratchpad[SCRYPT_SCRATCHPAD_SIZE];
    ScryptWithScratchpad(input, output, scratchpad);
}
