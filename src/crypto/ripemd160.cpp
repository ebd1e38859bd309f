/*
 * Computes RIPEMD-160. Each 64-byte block runs through two separate lines of 80 steps, which start
 * from the same five state words but differ in word order, rotations and constants, and are then
 * added crosswise into the state. The hasher keeps that state in m_state, while m_input collects
 * bytes and calls TransformBlocks for whole blocks, during Update and again for the padding in
 * Finish. Finish leaves the padded state in place, so Reset must come before another message.
 */
#include <crypto/common.h>
#include <crypto/ripemd160.h>

#include <bit>

namespace {

inline uint32_t f1(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// Bitwise choice: where a bit of x is 1 the result takes y, else z. With x = 0xF0, y = 0xAA, z =
// 0x55 the low byte is 0xA5.
inline uint32_t f2(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t f3(uint32_t x, uint32_t y, uint32_t z) { return (x | ~y) ^ z; }
// The same choice with z as the selector: f4(x, y, z) equals f2(z, x, y).
inline uint32_t f4(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t f5(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y | ~z); }

// One step of either line, with the variables renamed by the caller instead of
// shifted: selection function F, constant K.
template <uint32_t (&F)(uint32_t, uint32_t, uint32_t), uint32_t K>
inline void Step(uint32_t& a, uint32_t b, uint32_t& c, uint32_t d, uint32_t e, uint32_t x, int r) {
    // Sums wrap modulo 2^32, as the algorithm requires. This line must come before the rotation of
    // c, because F reads the old c.
    a = std::rotl(a + F(b, c, d) + x + K, r) + e;
    c = std::rotl(c, 10);
}

// Left line: selection functions f1..f5; right line: f5..f1.
constexpr auto& R1L = Step<f1, 0>;
constexpr auto& R2L = Step<f2, 0x5A827999ul>;
constexpr auto& R3L = Step<f3, 0x6ED9EBA1ul>;
constexpr auto& R4L = Step<f4, 0x8F1BBCDCul>;
constexpr auto& R5L = Step<f5, 0xA953FD4Eul>;
// The digit names the selection function, not the round: the right line runs R5R first and R1R
// last.
constexpr auto& R5R = Step<f5, 0x50A28BE6ul>;
constexpr auto& R4R = Step<f4, 0x5C4DD124ul>;
constexpr auto& R3R = Step<f3, 0x6D703EF3ul>;
constexpr auto& R2R = Step<f2, 0x7A6D76E9ul>;
constexpr auto& R1R = Step<f1, 0>;

// Adapts the one-block transform to the (state, blocks, count) call that MdBuffer makes. The state
// pointer must address five words.
void TransformBlocks(uint32_t* s, const unsigned char* blocks, size_t count) {
    for (; count > 0; --count, blocks += Ripemd160Hasher::BLOCK_SIZE) Ripemd160Transform(s, blocks);
}

}  // namespace

// Updates s in place from one block; padding and length are the caller's concern. chunk needs no
// alignment, since it is read through ReadLE32.
void Ripemd160Transform(uint32_t s[5], const unsigned char chunk[64]) {
    uint32_t a1 = s[0], b1 = s[1], c1 = s[2], d1 = s[3], e1 = s[4];
    uint32_t a2 = a1, b2 = b1, c2 = c1, d2 = d1, e2 = e1;
    // Words are little-endian: bytes 01 02 03 04 load as 0x04030201.
    uint32_t w0 = ReadLE32(chunk + 0), w1 = ReadLE32(chunk + 4), w2 = ReadLE32(chunk + 8),
             w3 = ReadLE32(chunk + 12);
    uint32_t w4 = ReadLE32(chunk + 16), w5 = ReadLE32(chunk + 20), w6 = ReadLE32(chunk + 24),
             w7 = ReadLE32(chunk + 28);
    uint32_t w8 = ReadLE32(chunk + 32), w9 = ReadLE32(chunk + 36), w10 = ReadLE32(chunk + 40),
             w11 = ReadLE32(chunk + 44);
    uint32_t w12 = ReadLE32(chunk + 48), w13 = ReadLE32(chunk + 52), w14 = ReadLE32(chunk + 56),
             w15 = ReadLE32(chunk + 60);

    // Round 1. The left line takes the words in order; the right starts at w5 and goes on by 9
    // modulo 16: 5, 14, 7, 0 and so on. Left and right calls share no variables, so their
    // interleaving is free, but the order within a line is not.
    R1L(a1, b1, c1, d1, e1, w0, 11);
    R5R(a2, b2, c2, d2, e2, w5, 8);
    // The names move one place per step instead of the values: e1 now plays a, and the a1 just
    // computed plays b. After five steps the names are back where they began.
    R1L(e1, a1, b1, c1, d1, w1, 14);
    R5R(e2, a2, b2, c2, d2, w14, 9);
    R1L(d1, e1, a1, b1, c1, w2, 15);
    R5R(d2, e2, a2, b2, c2, w7, 9);
    R1L(c1, d1, e1, a1, b1, w3, 12);
    R5R(c2, d2, e2, a2, b2, w0, 11);
    R1L(b1, c1, d1, e1, a1, w4, 5);
    R5R(b2, c2, d2, e2, a2, w9, 13);
    R1L(a1, b1, c1, d1, e1, w5, 8);
    R5R(a2, b2, c2, d2, e2, w2, 15);
    R1L(e1, a1, b1, c1, d1, w6, 7);
    R5R(e2, a2, b2, c2, d2, w11, 15);
    R1L(d1, e1, a1, b1, c1, w7, 9);
    R5R(d2, e2, a2, b2, c2, w4, 5);
    R1L(c1, d1, e1, a1, b1, w8, 11);
    R5R(c2, d2, e2, a2, b2, w13, 7);
    R1L(b1, c1, d1, e1, a1, w9, 13);
    R5R(b2, c2, d2, e2, a2, w6, 7);
    R1L(a1, b1, c1, d1, e1, w10, 14);
    R5R(a2, b2, c2, d2, e2, w15, 8);
    R1L(e1, a1, b1, c1, d1, w11, 15);
    R5R(e2, a2, b2, c2, d2, w8, 11);
    R1L(d1, e1, a1, b1, c1, w12, 6);
    R5R(d2, e2, a2, b2, c2, w1, 14);
    R1L(c1, d1, e1, a1, b1, w13, 7);
    R5R(c2, d2, e2, a2, b2, w10, 14);
    R1L(b1, c1, d1, e1, a1, w14, 9);
    R5R(b2, c2, d2, e2, a2, w3, 12);
    R1L(a1, b1, c1, d1, e1, w15, 8);
    R5R(a2, b2, c2, d2, e2, w12, 6);

    // Round 2 opens with e1 in the role of a, because 16 steps leave a remainder of 1 modulo 5.
    // Both lines get their word order by sending the previous round's order through one
    // permutation, 0 to 7, 1 to 4, 2 to 13 and so on: the right line's opening w5 becomes w6.
    // Within a round each line uses each of the sixteen words once, a handy check when editing.
    R2L(e1, a1, b1, c1, d1, w7, 7);
    R4R(e2, a2, b2, c2, d2, w6, 9);
    R2L(d1, e1, a1, b1, c1, w4, 6);
    R4R(d2, e2, a2, b2, c2, w11, 13);
    R2L(c1, d1, e1, a1, b1, w13, 8);
    R4R(c2, d2, e2, a2, b2, w3, 15);
    R2L(b1, c1, d1, e1, a1, w1, 13);
    R4R(b2, c2, d2, e2, a2, w7, 7);
    R2L(a1, b1, c1, d1, e1, w10, 11);
    R4R(a2, b2, c2, d2, e2, w0, 12);
    R2L(e1, a1, b1, c1, d1, w6, 9);
    R4R(e2, a2, b2, c2, d2, w13, 8);
    R2L(d1, e1, a1, b1, c1, w15, 7);
    R4R(d2, e2, a2, b2, c2, w5, 9);
    R2L(c1, d1, e1, a1, b1, w3, 15);
    R4R(c2, d2, e2, a2, b2, w10, 11);
    R2L(b1, c1, d1, e1, a1, w12, 7);
    R4R(b2, c2, d2, e2, a2, w14, 7);
    R2L(a1, b1, c1, d1, e1, w0, 12);
    R4R(a2, b2, c2, d2, e2, w15, 7);
    R2L(e1, a1, b1, c1, d1, w9, 15);
    R4R(e2, a2, b2, c2, d2, w8, 12);
    R2L(d1, e1, a1, b1, c1, w5, 9);
    R4R(d2, e2, a2, b2, c2, w12, 7);
    R2L(c1, d1, e1, a1, b1, w2, 11);
    R4R(c2, d2, e2, a2, b2, w4, 6);
    R2L(b1, c1, d1, e1, a1, w14, 7);
    R4R(b2, c2, d2, e2, a2, w9, 15);
    R2L(a1, b1, c1, d1, e1, w11, 13);
    R4R(a2, b2, c2, d2, e2, w1, 13);
    R2L(e1, a1, b1, c1, d1, w8, 12);
    R4R(e2, a2, b2, c2, d2, w2, 11);

    // Round 3 is the one round in which both lines use the same selection function, f3, though
    // with different constants. The permutation is applied again, so the left line's opening w7
    // becomes w3.
    R3L(d1, e1, a1, b1, c1, w3, 11);
    R3R(d2, e2, a2, b2, c2, w15, 9);
    R3L(c1, d1, e1, a1, b1, w10, 13);
    R3R(c2, d2, e2, a2, b2, w5, 7);
    R3L(b1, c1, d1, e1, a1, w14, 6);
    R3R(b2, c2, d2, e2, a2, w1, 15);
    R3L(a1, b1, c1, d1, e1, w4, 7);
    R3R(a2, b2, c2, d2, e2, w3, 11);
    R3L(e1, a1, b1, c1, d1, w9, 14);
    R3R(e2, a2, b2, c2, d2, w7, 8);
    R3L(d1, e1, a1, b1, c1, w15, 9);
    R3R(d2, e2, a2, b2, c2, w14, 6);
    R3L(c1, d1, e1, a1, b1, w8, 13);
    R3R(c2, d2, e2, a2, b2, w6, 6);
    R3L(b1, c1, d1, e1, a1, w1, 15);
    R3R(b2, c2, d2, e2, a2, w9, 14);
    R3L(a1, b1, c1, d1, e1, w2, 14);
    R3R(a2, b2, c2, d2, e2, w11, 12);
    R3L(e1, a1, b1, c1, d1, w7, 8);
    R3R(e2, a2, b2, c2, d2, w8, 13);
    R3L(d1, e1, a1, b1, c1, w0, 13);
    R3R(d2, e2, a2, b2, c2, w12, 5);
    R3L(c1, d1, e1, a1, b1, w6, 6);
    R3R(c2, d2, e2, a2, b2, w2, 14);
    R3L(b1, c1, d1, e1, a1, w13, 5);
    R3R(b2, c2, d2, e2, a2, w10, 13);
    R3L(a1, b1, c1, d1, e1, w11, 12);
    R3R(a2, b2, c2, d2, e2, w0, 13);
    R3L(e1, a1, b1, c1, d1, w5, 7);
    R3R(e2, a2, b2, c2, d2, w4, 7);
    R3L(d1, e1, a1, b1, c1, w12, 5);
    R3R(d2, e2, a2, b2, c2, w13, 5);

    // Round 4 starts with c1 in the role of a, since 48 modulo 5 is 3.
    R4L(c1, d1, e1, a1, b1, w1, 11);
    R2R(c2, d2, e2, a2, b2, w8, 15);
    R4L(b1, c1, d1, e1, a1, w9, 12);
    R2R(b2, c2, d2, e2, a2, w6, 5);
    R4L(a1, b1, c1, d1, e1, w11, 14);
    R2R(a2, b2, c2, d2, e2, w4, 8);
    R4L(e1, a1, b1, c1, d1, w10, 15);
    R2R(e2, a2, b2, c2, d2, w1, 11);
    R4L(d1, e1, a1, b1, c1, w0, 14);
    R2R(d2, e2, a2, b2, c2, w3, 14);
    R4L(c1, d1, e1, a1, b1, w8, 15);
    R2R(c2, d2, e2, a2, b2, w11, 14);
    R4L(b1, c1, d1, e1, a1, w12, 9);
    R2R(b2, c2, d2, e2, a2, w15, 6);
    R4L(a1, b1, c1, d1, e1, w4, 8);
    R2R(a2, b2, c2, d2, e2, w0, 14);
    R4L(e1, a1, b1, c1, d1, w13, 9);
    R2R(e2, a2, b2, c2, d2, w5, 6);
    R4L(d1, e1, a1, b1, c1, w3, 14);
    R2R(d2, e2, a2, b2, c2, w12, 9);
    R4L(c1, d1, e1, a1, b1, w7, 5);
    R2R(c2, d2, e2, a2, b2, w2, 12);
    R4L(b1, c1, d1, e1, a1, w15, 6);
    R2R(b2, c2, d2, e2, a2, w13, 9);
    R4L(a1, b1, c1, d1, e1, w14, 8);
    R2R(a2, b2, c2, d2, e2, w9, 12);
    R4L(e1, a1, b1, c1, d1, w5, 6);
    R2R(e2, a2, b2, c2, d2, w7, 5);
    R4L(d1, e1, a1, b1, c1, w6, 5);
    R2R(d2, e2, a2, b2, c2, w10, 15);
    R4L(c1, d1, e1, a1, b1, w2, 12);
    R2R(c2, d2, e2, a2, b2, w14, 8);

    // Round 5 starts with b1 in the role of a. It ends after 80 steps, a multiple of 5, so each
    // variable is back in the role of its own letter for the sums below.
    R5L(b1, c1, d1, e1, a1, w4, 9);
    R1R(b2, c2, d2, e2, a2, w12, 8);
    R5L(a1, b1, c1, d1, e1, w0, 15);
    R1R(a2, b2, c2, d2, e2, w15, 5);
    R5L(e1, a1, b1, c1, d1, w5, 5);
    R1R(e2, a2, b2, c2, d2, w10, 12);
    R5L(d1, e1, a1, b1, c1, w9, 11);
    R1R(d2, e2, a2, b2, c2, w4, 9);
    R5L(c1, d1, e1, a1, b1, w7, 6);
    R1R(c2, d2, e2, a2, b2, w1, 12);
    R5L(b1, c1, d1, e1, a1, w12, 8);
    R1R(b2, c2, d2, e2, a2, w5, 5);
    R5L(a1, b1, c1, d1, e1, w2, 13);
    R1R(a2, b2, c2, d2, e2, w8, 14);
    R5L(e1, a1, b1, c1, d1, w10, 12);
    R1R(e2, a2, b2, c2, d2, w7, 6);
    R5L(d1, e1, a1, b1, c1, w14, 5);
    R1R(d2, e2, a2, b2, c2, w6, 8);
    R5L(c1, d1, e1, a1, b1, w1, 12);
    R1R(c2, d2, e2, a2, b2, w2, 13);
    R5L(b1, c1, d1, e1, a1, w3, 13);
    R1R(b2, c2, d2, e2, a2, w13, 6);
    R5L(a1, b1, c1, d1, e1, w8, 14);
    R1R(a2, b2, c2, d2, e2, w14, 5);
    R5L(e1, a1, b1, c1, d1, w11, 11);
    R1R(e2, a2, b2, c2, d2, w0, 15);
    R5L(d1, e1, a1, b1, c1, w6, 8);
    R1R(d2, e2, a2, b2, c2, w3, 13);
    R5L(c1, d1, e1, a1, b1, w15, 5);
    R1R(c2, d2, e2, a2, b2, w9, 11);
    R5L(b1, c1, d1, e1, a1, w13, 6);
    R1R(b2, c2, d2, e2, a2, w11, 11);

    // s[0] is overwritten first but still needed for s[4], so it is saved. The other sums each
    // read the next word of s before it is replaced, which fixes their order.
    uint32_t t = s[0];
    s[0] = s[1] + c1 + d2;
    s[1] = s[2] + d1 + e2;
    s[2] = s[3] + e1 + a2;
    s[3] = s[4] + a1 + b2;
    s[4] = t + b1 + c2;
}

Ripemd160Hasher::Ripemd160Hasher() { Reset(); }

// Restores the starting state and sets the byte count to 0; bytes already in the buffer are not
// erased, just no longer counted.
Ripemd160Hasher& Ripemd160Hasher::Reset() {
    m_state[0] = 0x67452301ul;
    m_state[1] = 0xEFCDAB89ul;
    m_state[2] = 0x98BADCFEul;
    m_state[3] = 0x10325476ul;
    m_state[4] = 0xC3D2E1F0ul;
    m_input.Clear();
    return *this;
}

// From an empty buffer, 100 bytes compress one block and leave 36 waiting for the next Update or
// Finish.
Ripemd160Hasher& Ripemd160Hasher::Update(const unsigned char* data, size_t len) {
    m_input.Write<TransformBlocks>(m_state, data, len);
    return *this;
}

void Ripemd160Hasher::Finish(unsigned char hash[OUTPUT_SIZE]) {
    // The 0x80 byte and the 8-byte length must fit behind the waiting bytes: 55 of them still
    // close in one block, 56 take two.
    m_input.Pad<TransformBlocks>(m_state);
    // Five little-endian words give the 20 digest bytes; a word 0x67452301 is written as 01 23 45
    // 67.
    for (int i = 0; i < 5; ++i) WriteLE32(hash + 4 * i, m_state[i]);
}
