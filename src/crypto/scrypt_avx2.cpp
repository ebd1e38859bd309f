// Scrypt's mixing for eight blocks at once, one per 32-bit lane of the
// 256-bit registers.
#include <crypto/scrypt_lanes.h>
#include <crypto/scrypt_routines.h>
#include <immintrin.h>

namespace scrypt {
namespace {

using Lanes = uint32_t __attribute__((vector_size(32)));

// A 4 x 4 transpose inside each 128-bit half of rows q to q + 3, then the
// 2 x 2 transpose of the halves.
[[gnu::always_inline]] inline void Transpose(Lanes* rows) {
    __m256i u[8];
    for (int q = 0; q < 8; q += 4) {
        const __m256i r0 = __m256i(rows[q]), r1 = __m256i(rows[q + 1]);
        const __m256i r2 = __m256i(rows[q + 2]), r3 = __m256i(rows[q + 3]);
        const __m256i t0 = _mm256_unpacklo_epi32(r0, r1), t1 = _mm256_unpackhi_epi32(r0, r1);
        const __m256i t2 = _mm256_unpacklo_epi32(r2, r3), t3 = _mm256_unpackhi_epi32(r2, r3);
        u[q] = _mm256_unpacklo_epi64(t0, t2);
        u[q + 1] = _mm256_unpackhi_epi64(t0, t2);
        u[q + 2] = _mm256_unpacklo_epi64(t1, t3);
        u[q + 3] = _mm256_unpackhi_epi64(t1, t3);
    }
    for (int k = 0; k < 4; ++k) {
        rows[k] = Lanes(_mm256_permute2x128_si256(u[k], u[4 + k], 0x20));
        rows[4 + k] = Lanes(_mm256_permute2x128_si256(u[k], u[4 + k], 0x31));
    }
}

}  // namespace

void MixAvx2(uint32_t* blocks, uint32_t* scratchpad) {
    LaneMixer<Lanes, Transpose>::Mix(blocks, scratchpad);
}

}  // namespace scrypt
