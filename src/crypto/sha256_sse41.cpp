// Double SHA-256 of four 64-byte inputs at once, one input per 32-bit lane
// of the 128-bit registers.
#include <crypto/sha256_lanes.h>
#include <crypto/sha256_routines.h>
#include <immintrin.h>

namespace sha256 {
namespace {

using Lanes = uint32_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline __m128i ByteSwapWords(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// Rows of four words in, columns out (and back: the transpose is its own
// inverse).
[[gnu::always_inline]] inline void Transpose(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
}

}  // namespace

void Sha256dTransform64x4(unsigned char* out, const unsigned char* in) {
    // Every input is read here, before anything is written: out may equal in.
    Lanes words[16];
    for (int q = 0; q < 4; ++q) {
        __m128i r[4];
        for (int i = 0; i < 4; ++i) {
            r[i] = ByteSwapWords(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * i + 16 * q)));
        }
        Transpose(r[0], r[1], r[2], r[3]);
        for (int j = 0; j < 4; ++j) words[4 * q + j] = reinterpret_cast<Lanes>(r[j]);
    }

    Lanes digest[8];
    DoubleSha256Lanes(digest, words);

    for (int half = 0; half < 2; ++half) {
        __m128i r[4];
        for (int j = 0; j < 4; ++j) r[j] = reinterpret_cast<__m128i>(digest[4 * half + j]);
        Transpose(r[0], r[1], r[2], r[3]);
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16 * half),
                             ByteSwapWords(r[i]));
        }
    }
}

}  // namespace sha256
