// Scrypt's mixing for sixteen blocks at once, one per 32-bit lane of the
// 512-bit registers. AVX-512F alone: its rotate instruction takes the place
// of the shift pair the narrower units use.
#include <crypto/scrypt_lanes.h>
#include <crypto/scrypt_routines.h>

namespace scrypt {
namespace {

using Lanes = uint32_t __attribute__((vector_size(64)));

// The permutations as generic shuffles: GCC 12's AVX-512 intrinsics for them
// trip its own uninitialised-value warning, and the compiler picks the same
// instructions (vpunpck*, vshufi32x4) for these patterns.
[[gnu::always_inline]] inline Lanes UnpackLo32(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29);
}
[[gnu::always_inline]] inline Lanes UnpackHi32(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15,
                                   31);
}
[[gnu::always_inline]] inline Lanes UnpackLo64(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29);
}
[[gnu::always_inline]] inline Lanes UnpackHi64(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30,
                                   31);
}
// Quarters (0, 1) of a then (0, 1) of b; quarters (2, 3) of each; quarters
// (0, 2) of each; quarters (1, 3) of each.
[[gnu::always_inline]] inline Lanes QuartersLow(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
}
[[gnu::always_inline]] inline Lanes QuartersHigh(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30,
                                   31);
}
[[gnu::always_inline]] inline Lanes QuartersEven(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27);
}
[[gnu::always_inline]] inline Lanes QuartersOdd(Lanes a, Lanes b) {
    return __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30,
                                   31);
}

// A 4 x 4 transpose inside each 128-bit quarter of rows q to q + 3, then the
// 4 x 4 transpose of the quarters: quarter c of row 4 q + k goes to quarter
// q of row 4 c + k.
[[gnu::always_inline]] inline void Transpose(Lanes* rows) {
    Lanes u[16];
    for (int q = 0; q < 16; q += 4) {
        const Lanes t0 = UnpackLo32(rows[q], rows[q + 1]), t1 = UnpackHi32(rows[q], rows[q + 1]);
        const Lanes t2 = UnpackLo32(rows[q + 2], rows[q + 3]);
        const Lanes t3 = UnpackHi32(rows[q + 2], rows[q + 3]);
        u[q] = UnpackLo64(t0, t2);
        u[q + 1] = UnpackHi64(t0, t2);
        u[q + 2] = UnpackLo64(t1, t3);
        u[q + 3] = UnpackHi64(t1, t3);
    }
    for (int k = 0; k < 4; ++k) {
        const Lanes s0 = QuartersLow(u[k], u[4 + k]), s1 = QuartersHigh(u[k], u[4 + k]);
        const Lanes s2 = QuartersLow(u[8 + k], u[12 + k]), s3 = QuartersHigh(u[8 + k], u[12 + k]);
        rows[k] = QuartersEven(s0, s2);
        rows[4 + k] = QuartersOdd(s0, s2);
        rows[8 + k] = QuartersEven(s1, s3);
        rows[12 + k] = QuartersOdd(s1, s3);
    }
}

}  // namespace

void MixAvx512(uint32_t* blocks, uint32_t* scratchpad) {
    LaneMixer<Lanes, Transpose>::Mix(blocks, scratchpad);
}

}  // namespace scrypt
