// SHA-256 with the SHA extensions: the one-block compression, and the double
// hash of two 64-byte inputs with their instruction streams interleaved (the
// two-step instruction has a long latency, and the second input fills it).
//
// The extensions keep the state in two registers, one holding the words
// A, B, E, F and the other C, D, G, H (A and C in the top lane).
#include <crypto/sha256_lanes.h>
#include <crypto/sha256_routines.h>
#include <immintrin.h>

namespace sha256 {
namespace {

[[gnu::always_inline]] inline __m128i ByteSwapWords(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

[[gnu::always_inline]] inline __m128i Load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

[[gnu::always_inline]] inline __m128i RoundConstants(int t) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(ROUND_CONSTANTS + t));
}

// State words a..h (a in the low lane) to and from the two-register form.
[[gnu::always_inline]] inline void ToStateRegisters(__m128i abcd, __m128i efgh, __m128i& abef,
                                                    __m128i& cdgh) {
    const __m128i badc = _mm_shuffle_epi32(abcd, 0xb1);
    const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1b);
    abef = _mm_alignr_epi8(badc, hgfe, 8);
    cdgh = _mm_blend_epi16(hgfe, badc, 0xf0);
}
[[gnu::always_inline]] inline void FromStateRegisters(__m128i abef, __m128i cdgh, __m128i& abcd,
                                                      __m128i& efgh) {
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    abcd = _mm_blend_epi16(feba, dchg, 0xf0);
    efgh = _mm_alignr_epi8(dchg, feba, 8);
}

// Four steps; wk holds W_t + K_t for t..t+3. The two registers swap roles
// after every two steps, so after four they are back in place.
[[gnu::always_inline]] inline void QuadRound(__m128i& abef, __m128i& cdgh, __m128i wk) {
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// W[t..t+3] from m0 = W[t-16..t-13], ..., m3 = W[t-4..t-1].
[[gnu::always_inline]] inline __m128i NextWords(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
    return _mm_sha256msg2_epu32(
        _mm_add_epi32(_mm_sha256msg1_epu32(m0, m1), _mm_alignr_epi8(m3, m2, 4)), m3);
}

// Steps t..t+15, computing their message words from the previous sixteen.
[[gnu::always_inline]] inline void ScheduledRounds(__m128i& abef, __m128i& cdgh, __m128i& m0,
                                                   __m128i& m1, __m128i& m2, __m128i& m3, int t) {
    m0 = NextWords(m0, m1, m2, m3);
    QuadRound(abef, cdgh, _mm_add_epi32(m0, RoundConstants(t)));
    m1 = NextWords(m1, m2, m3, m0);
    QuadRound(abef, cdgh, _mm_add_epi32(m1, RoundConstants(t + 4)));
    m2 = NextWords(m2, m3, m0, m1);
    QuadRound(abef, cdgh, _mm_add_epi32(m2, RoundConstants(t + 8)));
    m3 = NextWords(m3, m0, m1, m2);
    QuadRound(abef, cdgh, _mm_add_epi32(m3, RoundConstants(t + 12)));
}

// The 64 steps over message words m0..m3 (consumed), without the final
// addition of the previous state.
[[gnu::always_inline]] inline void Rounds(__m128i& abef, __m128i& cdgh, __m128i m0, __m128i m1,
                                          __m128i m2, __m128i m3) {
    QuadRound(abef, cdgh, _mm_add_epi32(m0, RoundConstants(0)));
    QuadRound(abef, cdgh, _mm_add_epi32(m1, RoundConstants(4)));
    QuadRound(abef, cdgh, _mm_add_epi32(m2, RoundConstants(8)));
    QuadRound(abef, cdgh, _mm_add_epi32(m3, RoundConstants(12)));
    ScheduledRounds(abef, cdgh, m0, m1, m2, m3, 16);
    ScheduledRounds(abef, cdgh, m0, m1, m2, m3, 32);
    ScheduledRounds(abef, cdgh, m0, m1, m2, m3, 48);
}

// One input of the two-way double hash.
struct Stream {
    __m128i abef, cdgh;
    __m128i m0, m1, m2, m3;
};

[[gnu::always_inline]] inline void QuadRound2(Stream& x, Stream& y, __m128i wkx, __m128i wky) {
    x.cdgh = _mm_sha256rnds2_epu32(x.cdgh, x.abef, wkx);
    y.cdgh = _mm_sha256rnds2_epu32(y.cdgh, y.abef, wky);
    x.abef = _mm_sha256rnds2_epu32(x.abef, x.cdgh, _mm_shuffle_epi32(wkx, 0x0e));
    y.abef = _mm_sha256rnds2_epu32(y.abef, y.cdgh, _mm_shuffle_epi32(wky, 0x0e));
}

[[gnu::always_inline]] inline void ScheduledRounds2(Stream& x, Stream& y, int t) {
    x.m0 = NextWords(x.m0, x.m1, x.m2, x.m3);
    y.m0 = NextWords(y.m0, y.m1, y.m2, y.m3);
    QuadRound2(x, y, _mm_add_epi32(x.m0, RoundConstants(t)),
               _mm_add_epi32(y.m0, RoundConstants(t)));
    x.m1 = NextWords(x.m1, x.m2, x.m3, x.m0);
    y.m1 = NextWords(y.m1, y.m2, y.m3, y.m0);
    QuadRound2(x, y, _mm_add_epi32(x.m1, RoundConstants(t + 4)),
               _mm_add_epi32(y.m1, RoundConstants(t + 4)));
    x.m2 = NextWords(x.m2, x.m3, x.m0, x.m1);
    y.m2 = NextWords(y.m2, y.m3, y.m0, y.m1);
    QuadRound2(x, y, _mm_add_epi32(x.m2, RoundConstants(t + 8)),
               _mm_add_epi32(y.m2, RoundConstants(t + 8)));
    x.m3 = NextWords(x.m3, x.m0, x.m1, x.m2);
    y.m3 = NextWords(y.m3, y.m0, y.m1, y.m2);
    QuadRound2(x, y, _mm_add_epi32(x.m3, RoundConstants(t + 12)),
               _mm_add_epi32(y.m3, RoundConstants(t + 12)));
}

// The 64 steps over both streams' message words, interleaved.
[[gnu::always_inline]] inline void Rounds2(Stream& x, Stream& y) {
    QuadRound2(x, y, _mm_add_epi32(x.m0, RoundConstants(0)),
               _mm_add_epi32(y.m0, RoundConstants(0)));
    QuadRound2(x, y, _mm_add_epi32(x.m1, RoundConstants(4)),
               _mm_add_epi32(y.m1, RoundConstants(4)));
    QuadRound2(x, y, _mm_add_epi32(x.m2, RoundConstants(8)),
               _mm_add_epi32(y.m2, RoundConstants(8)));
    QuadRound2(x, y, _mm_add_epi32(x.m3, RoundConstants(12)),
               _mm_add_epi32(y.m3, RoundConstants(12)));
    ScheduledRounds2(x, y, 16);
    ScheduledRounds2(x, y, 32);
    ScheduledRounds2(x, y, 48);
}

// Steps t..t+3 of the padding block of a 64-byte message.
[[gnu::always_inline]] inline void PaddingRounds2(Stream& x, Stream& y, int t) {
    const __m128i wk = _mm_load_si128(reinterpret_cast<const __m128i*>(PADDING_64_SCHEDULE + t));
    QuadRound2(x, y, wk, wk);
}

}  // namespace

void Sha256TransformShaNi(uint32_t* state, const unsigned char* blocks, size_t count) {
    if (count == 0) return;
    __m128i abef, cdgh;
    ToStateRegisters(Load(state), Load(state + 4), abef, cdgh);
    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        Rounds(abef, cdgh, ByteSwapWords(Load(blocks)), ByteSwapWords(Load(blocks + 16)),
               ByteSwapWords(Load(blocks + 32)), ByteSwapWords(Load(blocks + 48)));
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    __m128i abcd, efgh;
    FromStateRegisters(abef, cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

void Sha256dTransform64x2ShaNi(unsigned char* out, const unsigned char* in) {
    __m128i initial_abef, initial_cdgh;
    ToStateRegisters(Load(INITIAL_STATE), Load(INITIAL_STATE + 4), initial_abef, initial_cdgh);

    // First compression, of the inputs. Both are read in full here, before
    // anything is written: out may equal in.
    Stream x{initial_abef,
             initial_cdgh,
             ByteSwapWords(Load(in)),
             ByteSwapWords(Load(in + 16)),
             ByteSwapWords(Load(in + 32)),
             ByteSwapWords(Load(in + 48))};
    Stream y{initial_abef,
             initial_cdgh,
             ByteSwapWords(Load(in + 64)),
             ByteSwapWords(Load(in + 80)),
             ByteSwapWords(Load(in + 96)),
             ByteSwapWords(Load(in + 112))};
    Rounds2(x, y);
    x.abef = _mm_add_epi32(x.abef, initial_abef);
    x.cdgh = _mm_add_epi32(x.cdgh, initial_cdgh);
    y.abef = _mm_add_epi32(y.abef, initial_abef);
    y.cdgh = _mm_add_epi32(y.cdgh, initial_cdgh);

    // Second compression, of the fixed padding block, with its schedule
    // precomputed.
    const __m128i x_abef = x.abef, x_cdgh = x.cdgh, y_abef = y.abef, y_cdgh = y.cdgh;
    PaddingRounds2(x, y, 0);
    PaddingRounds2(x, y, 4);
    PaddingRounds2(x, y, 8);
    PaddingRounds2(x, y, 12);
    PaddingRounds2(x, y, 16);
    PaddingRounds2(x, y, 20);
    PaddingRounds2(x, y, 24);
    PaddingRounds2(x, y, 28);
    PaddingRounds2(x, y, 32);
    PaddingRounds2(x, y, 36);
    PaddingRounds2(x, y, 40);
    PaddingRounds2(x, y, 44);
    PaddingRounds2(x, y, 48);
    PaddingRounds2(x, y, 52);
    PaddingRounds2(x, y, 56);
    PaddingRounds2(x, y, 60);
    x.abef = _mm_add_epi32(x.abef, x_abef);
    x.cdgh = _mm_add_epi32(x.cdgh, x_cdgh);
    y.abef = _mm_add_epi32(y.abef, y_abef);
    y.cdgh = _mm_add_epi32(y.cdgh, y_cdgh);

    // Third compression: the first digest (its state words need no byte
    // swap), 0x80 and the bit length 256.
    const __m128i padding_32_lo = _mm_setr_epi32(static_cast<int>(0x80000000u), 0, 0, 0);
    const __m128i padding_32_hi = _mm_setr_epi32(0, 0, 0, 256);
    FromStateRegisters(x.abef, x.cdgh, x.m0, x.m1);
    FromStateRegisters(y.abef, y.cdgh, y.m0, y.m1);
    x.m2 = y.m2 = padding_32_lo;
    x.m3 = y.m3 = padding_32_hi;
    x.abef = y.abef = initial_abef;
    x.cdgh = y.cdgh = initial_cdgh;
    Rounds2(x, y);
    x.abef = _mm_add_epi32(x.abef, initial_abef);
    x.cdgh = _mm_add_epi32(x.cdgh, initial_cdgh);
    y.abef = _mm_add_epi32(y.abef, initial_abef);
    y.cdgh = _mm_add_epi32(y.cdgh, initial_cdgh);

    __m128i abcd, efgh;
    FromStateRegisters(x.abef, x.cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), ByteSwapWords(abcd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), ByteSwapWords(efgh));
    FromStateRegisters(y.abef, y.cdgh, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), ByteSwapWords(abcd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), ByteSwapWords(efgh));
}

}  // namespace sha256
