// Double SHA-256 of eight 64-byte inputs at once, one input per 32-bit lane
// of the 256-bit registers.
#include <crypto/sha256_lanes.h>
#include <crypto/sha256_routines.h>
#include <immintrin.h>

namespace sha256 {
namespace {

using Lanes = uint32_t __attribute__((vector_size(32)));

[[gnu::always_inline]] inline __m256i ByteSwapWords(__m256i x) {
    const __m256i swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                          3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm256_shuffle_epi8(x, swap);
}

// A 4x4 transpose of 32-bit words inside each 128-bit half, the two halves
// independently; it is its own inverse.
[[gnu::always_inline]] inline void Transpose(__m256i& r0, __m256i& r1, __m256i& r2, __m256i& r3) {
    const __m256i t0 = _mm256_unpacklo_epi32(r0, r1);
    const __m256i t1 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i t2 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i t3 = _mm256_unpackhi_epi32(r2, r3);
    r0 = _mm256_unpacklo_epi64(t0, t1);
    r1 = _mm256_unpackhi_epi64(t0, t1);
    r2 = _mm256_unpacklo_epi64(t2, t3);
    r3 = _mm256_unpackhi_epi64(t2, t3);
}

// Words 16q..16q+15 of inputs i (low half) and i + 4 (high half).
[[gnu::always_inline]] inline __m256i LoadPair(const unsigned char* in, int i, int q) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * i + 16 * q));
    const __m128i hi =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * (i + 4) + 16 * q));
    return _mm256_set_m128i(hi, lo);
}

}  // namespace

void Sha256dTransform64x8(unsigned char* out, const unsigned char* in) {
    // Lane k holds input k: low halves inputs 0 to 3, high halves 4 to 7.
    // Every input is read here, before anything is written: out may equal in.
    Lanes words[16];
    for (int q = 0; q < 4; ++q) {
        __m256i r[4];
        for (int i = 0; i < 4; ++i) r[i] = ByteSwapWords(LoadPair(in, i, q));
        Transpose(r[0], r[1], r[2], r[3]);
        for (int j = 0; j < 4; ++j) words[4 * q + j] = reinterpret_cast<Lanes>(r[j]);
    }

    Lanes digest[8];
    DoubleSha256Lanes(digest, words);

    // After the transposes, r[i] holds words 0-3 and s[i] words 4-7 of input
    // i (low halves) and of input i + 4 (high halves).
    __m256i r[4], s[4];
    for (int j = 0; j < 4; ++j) {
        r[j] = ByteSwapWords(reinterpret_cast<__m256i>(digest[j]));
        s[j] = ByteSwapWords(reinterpret_cast<__m256i>(digest[4 + j]));
    }
    Transpose(r[0], r[1], r[2], r[3]);
    Transpose(s[0], s[1], s[2], s[3]);
    for (int i = 0; i < 4; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i),
                            _mm256_permute2x128_si256(r[i], s[i], 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (i + 4)),
                            _mm256_permute2x128_si256(r[i], s[i], 0x31));
    }
}

}  // namespace sha256
