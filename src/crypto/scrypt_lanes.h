// The memory-hard mixing of scrypt (ROMix with N = 1024, r = 1) for several
// blocks at once, one block per 32-bit lane of a vector register: word k of
// every block sits in vector X[k], so the Salsa20/8 core runs on whole
// vectors and no value ever crosses lanes.
//
// Each back-end unit includes this with its own vector type and instruction
// set, so everything here has internal linkage: no unit may end up calling
// another unit's copy. Only builtins are used, never an inline function with
// external linkage from another header, for the same reason.
//
// Scratchpad layout: block i of lane l is the 32 words at (i * W + l) * 32.
// Each lane's block lies in two whole cache lines, so the data-dependent
// reads of the second loop touch 2 W lines per step, however the lanes'
// indices fall. Vectors move between that layout and the lane-per-element
// registers through W x W transposes, which the back end supplies.
#ifndef TARNVALE_CRYPTO_SCRYPT_LANES_H
#define TARNVALE_CRYPTO_SCRYPT_LANES_H

#include <cstddef>
#include <cstdint>

namespace scrypt {
namespace {

// V is a GCC vector of W uint32_t, or uint32_t itself for the single hash's
// one lane. Transpose(rows) transposes the W x W matrix whose row r is
// rows[r] (it is its own inverse).
template <typename V, void (*Transpose)(V*)>
struct LaneMixer {
    static constexpr int W = sizeof(V) / sizeof(uint32_t);
    static_assert(W == 1 || W == 4 || W == 8 || W == 16);
    static constexpr int GROUPS = 32 / W;

    [[gnu::always_inline]] static inline V Load(const uint32_t* p) {
        V v;
        __builtin_memcpy(&v, p, sizeof(V));
        return v;
    }
    [[gnu::always_inline]] static inline void Store(uint32_t* p, V v) {
        __builtin_memcpy(p, &v, sizeof(V));
    }

    template <int C>
    [[gnu::always_inline]] static inline V Rotl(V x) {
        return (x << C) | (x >> (32 - C));
    }

    // B := B ^ Bx, then B += Salsa20/8(B).
    [[gnu::always_inline]] static inline void Salsa20Core8Xor(V* B, const V* Bx) {
        V x0 = B[0] ^= Bx[0], x1 = B[1] ^= Bx[1], x2 = B[2] ^= Bx[2], x3 = B[3] ^= Bx[3];
        V x4 = B[4] ^= Bx[4], x5 = B[5] ^= Bx[5], x6 = B[6] ^= Bx[6], x7 = B[7] ^= Bx[7];
        V x8 = B[8] ^= Bx[8], x9 = B[9] ^= Bx[9], x10 = B[10] ^= Bx[10], x11 = B[11] ^= Bx[11];
        V x12 = B[12] ^= Bx[12], x13 = B[13] ^= Bx[13], x14 = B[14] ^= Bx[14];
        V x15 = B[15] ^= Bx[15];
#pragma GCC unroll 4
        for (int i = 0; i < 8; i += 2) {
            // Columns; the four quarter-rounds are independent, so they go
            // step by step side by side.
            x4 ^= Rotl<7>(x0 + x12);
            x9 ^= Rotl<7>(x5 + x1);
            x14 ^= Rotl<7>(x10 + x6);
            x3 ^= Rotl<7>(x15 + x11);
            x8 ^= Rotl<9>(x4 + x0);
            x13 ^= Rotl<9>(x9 + x5);
            x2 ^= Rotl<9>(x14 + x10);
            x7 ^= Rotl<9>(x3 + x15);
            x12 ^= Rotl<13>(x8 + x4);
            x1 ^= Rotl<13>(x13 + x9);
            x6 ^= Rotl<13>(x2 + x14);
            x11 ^= Rotl<13>(x7 + x3);
            x0 ^= Rotl<18>(x12 + x8);
            x5 ^= Rotl<18>(x1 + x13);
            x10 ^= Rotl<18>(x6 + x2);
            x15 ^= Rotl<18>(x11 + x7);
            // Rows.
            x1 ^= Rotl<7>(x0 + x3);
            x6 ^= Rotl<7>(x5 + x4);
            x11 ^= Rotl<7>(x10 + x9);
            x12 ^= Rotl<7>(x15 + x14);
            x2 ^= Rotl<9>(x1 + x0);
            x7 ^= Rotl<9>(x6 + x5);
            x8 ^= Rotl<9>(x11 + x10);
            x13 ^= Rotl<9>(x12 + x15);
            x3 ^= Rotl<13>(x2 + x1);
            x4 ^= Rotl<13>(x7 + x6);
            x9 ^= Rotl<13>(x8 + x11);
            x14 ^= Rotl<13>(x13 + x12);
            x0 ^= Rotl<18>(x3 + x2);
            x5 ^= Rotl<18>(x4 + x7);
            x10 ^= Rotl<18>(x9 + x8);
            x15 ^= Rotl<18>(x14 + x13);
        }
        B[0] += x0;
        B[1] += x1;
        B[2] += x2;
        B[3] += x3;
        B[4] += x4;
        B[5] += x5;
        B[6] += x6;
        B[7] += x7;
        B[8] += x8;
        B[9] += x9;
        B[10] += x10;
        B[11] += x11;
        B[12] += x12;
        B[13] += x13;
        B[14] += x14;
        B[15] += x15;
    }

    // BlockMix with r = 1.
    [[gnu::always_inline]] static inline void BlockMix(V* X) {
        Salsa20Core8Xor(X, X + 16);
        Salsa20Core8Xor(X + 16, X);
    }

    // X[k] lane l := word k of the block at base + l * stride (words).
    [[gnu::always_inline]] static inline void Gather(V* X, const uint32_t* base, size_t stride) {
        for (int g = 0; g < GROUPS; ++g) {
            V rows[W];
            for (int l = 0; l < W; ++l) rows[l] = Load(base + l * stride + g * W);
            Transpose(rows);
            for (int k = 0; k < W; ++k) X[g * W + k] = rows[k];
        }
    }
    // The inverse of Gather.
    [[gnu::always_inline]] static inline void Scatter(uint32_t* base, size_t stride, const V* X) {
        for (int g = 0; g < GROUPS; ++g) {
            V rows[W];
            for (int k = 0; k < W; ++k) rows[k] = X[g * W + k];
            Transpose(rows);
            for (int l = 0; l < W; ++l) Store(base + l * stride + g * W, rows[l]);
        }
    }

    // blocks: W consecutive blocks of 32 host-order words, mixed in place.
    // scratchpad: 1024 * W blocks, 64-byte aligned.
    static void Mix(uint32_t* blocks, uint32_t* scratchpad) {
        V X[32];
        Gather(X, blocks, 32);
        for (int i = 0; i < 1024; ++i) {
            Scatter(scratchpad + i * W * 32, 32, X);
            BlockMix(X);
        }
        for (int i = 0; i < 1024; ++i) {
            // Word 16 of each lane picks the block that lane reads.
            alignas(sizeof(V)) uint32_t j[W];
            Store(j, X[16] & 1023);
            for (int g = 0; g < GROUPS; ++g) {
                V rows[W];
                for (int l = 0; l < W; ++l) {
                    rows[l] = Load(scratchpad + (j[l] * W + l) * 32 + g * W);
                }
                Transpose(rows);
                for (int k = 0; k < W; ++k) X[g * W + k] ^= rows[k];
            }
            BlockMix(X);
        }
        Scatter(blocks, 32, X);
    }
};

}  // namespace
}  // namespace scrypt

#endif  // TARNVALE_CRYPTO_SCRYPT_LANES_H
