// Scrypt's mixing for four blocks at once, one per 32-bit lane of the
// 128-bit registers. SSE2 is part of x86-64, so this unit needs no flags.
#include <crypto/scrypt_lanes.h>
#include <crypto/scrypt_routines.h>
#include <immintrin.h>

namespace scrypt {
namespace {

using Lanes = uint32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline void Transpose(Lanes* rows) {
    const __m128i r0 = __m128i(rows[0]), r1 = __m128i(rows[1]);
    const __m128i r2 = __m128i(rows[2]), r3 = __m128i(rows[3]);
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    rows[0] = Lanes(_mm_unpacklo_epi64(t0, t2));
    rows[1] = Lanes(_mm_unpackhi_epi64(t0, t2));
    rows[2] = Lanes(_mm_unpacklo_epi64(t1, t3));
    rows[3] = Lanes(_mm_unpackhi_epi64(t1, t3));
}

}  // namespace

void MixSse2(uint32_t* blocks, uint32_t* scratchpad) {
    LaneMixer<Lanes, Transpose>::Mix(blocks, scratchpad);
}

}  // namespace scrypt
