// One-block SHA-256 compression for processors with SSE4.1: the message
// schedule is computed four words at a time in 128-bit registers while the
// steps run in general-purpose registers, so the two units work in parallel.
#include <crypto/sha256_lanes.h>
#include <crypto/sha256_routines.h>
#include <immintrin.h>

#include <cstring>

namespace sha256 {
namespace {

[[gnu::always_inline]] inline __m128i LoadBigEndianWords(const unsigned char* p) {
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

template <int N>
[[gnu::always_inline]] inline __m128i RorWords(__m128i x) {
    return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
}

// sigma1 of words 0 and 2 of x, where word 1 repeats word 0 and word 3 repeats
// word 2: a 64-bit shift of such a pair leaves the 32-bit rotate in its low
// half. The results sit in words 0 and 2; the others are garbage.
[[gnu::always_inline]] inline __m128i SmallSigma1Pairs(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(_mm_srli_epi64(x, 17), _mm_srli_epi64(x, 19)),
                         _mm_srli_epi32(x, 10));
}

// W[t..t+3] from x0 = W[t-16..t-13], ..., x3 = W[t-4..t-1].
[[gnu::always_inline]] inline __m128i NextScheduleWords(__m128i x0, __m128i x1, __m128i x2,
                                                        __m128i x3) {
    const __m128i w15 = _mm_alignr_epi8(x1, x0, 4);  // W[t-15..t-12]
    const __m128i w7 = _mm_alignr_epi8(x3, x2, 4);   // W[t-7..t-4]
    const __m128i s0 =
        _mm_xor_si128(_mm_xor_si128(RorWords<7>(w15), RorWords<18>(w15)), _mm_srli_epi32(w15, 3));
    __m128i w = _mm_add_epi32(_mm_add_epi32(x0, w7), s0);

    // sigma1 needs W[t-2] and W[t-1] for the low pair, then the new low pair
    // itself for the high pair.
    const __m128i low_pair =
        _mm_setr_epi8(0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i high_pair =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11);
    w = _mm_add_epi32(w, _mm_shuffle_epi8(SmallSigma1Pairs(_mm_shuffle_epi32(x3, 0xfa)), low_pair));
    w = _mm_add_epi32(w, _mm_shuffle_epi8(SmallSigma1Pairs(_mm_shuffle_epi32(w, 0x50)), high_pair));
    return w;
}

[[gnu::always_inline]] inline void FourRounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                              uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h,
                                              __m128i words, int t) {
    alignas(16) uint32_t wk[4];
    _mm_store_si128(
        reinterpret_cast<__m128i*>(wk),
        _mm_add_epi32(words,
                      _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + t))));
    Round(a, b, c, d, e, f, g, h, wk[0]);
    Round(h, a, b, c, d, e, f, g, wk[1]);
    Round(g, h, a, b, c, d, e, f, wk[2]);
    Round(f, g, h, a, b, c, d, e, wk[3]);
}

}  // namespace

void Sha256TransformSse4(uint32_t* state, const unsigned char* blocks, size_t count) {
    if (count == 0) return;
    // Through a copy: the state need not be aligned.
    uint32_t s[8];
    std::memcpy(s, state, sizeof(s));
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (; count > 0; --count, blocks += 64) {
        __m128i x0 = LoadBigEndianWords(blocks);
        __m128i x1 = LoadBigEndianWords(blocks + 16);
        __m128i x2 = LoadBigEndianWords(blocks + 32);
        __m128i x3 = LoadBigEndianWords(blocks + 48);
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e, f0 = f, g0 = g, h0 = h;

        // Steps 0 to 47, each group of four computing the schedule words of
        // the group sixteen steps later.
        for (int t = 0; t < 48; t += 16) {
            FourRounds(a, b, c, d, e, f, g, h, x0, t);
            x0 = NextScheduleWords(x0, x1, x2, x3);
            FourRounds(e, f, g, h, a, b, c, d, x1, t + 4);
            x1 = NextScheduleWords(x1, x2, x3, x0);
            FourRounds(a, b, c, d, e, f, g, h, x2, t + 8);
            x2 = NextScheduleWords(x2, x3, x0, x1);
            FourRounds(e, f, g, h, a, b, c, d, x3, t + 12);
            x3 = NextScheduleWords(x3, x0, x1, x2);
        }
        // Steps 48 to 63 use words already computed.
        FourRounds(a, b, c, d, e, f, g, h, x0, 48);
        FourRounds(e, f, g, h, a, b, c, d, x1, 52);
        FourRounds(a, b, c, d, e, f, g, h, x2, 56);
        FourRounds(e, f, g, h, a, b, c, d, x3, 60);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
        f += f0;
        g += g0;
        h += h0;
    }
    s[0] = a;
    s[1] = b;
    s[2] = c;
    s[3] = d;
    s[4] = e;
    s[5] = f;
    s[6] = g;
    s[7] = h;
    std::memcpy(state, s, sizeof(s));
}

}  // namespace sha256
