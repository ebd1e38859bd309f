/*
 * Computes SHA-1 digests from input that arrives in pieces. Update and Finish hand the five-word
 * state and the block function to the buffer object, which has TransformBlocks compress the
 * blocks, padding included. Each block runs through 80 steps over five working variables, whose
 * results are then added into the state. The state is the only link from one block to the next, so
 * blocks must go through in message order, and the digest can be read only after the padding.
 */
#include <crypto/common.h>
#include <crypto/sha1.h>

#include <bit>

namespace {

// One constant for each group of 20 steps: k1 for steps 0 to 19, k2 up to 39, k3 up to 59, k4 up
// to 79. The standard fixes them, so any change gives a different hash.
constexpr uint32_t k1 = 0x5A827999ul;
constexpr uint32_t k2 = 0x6ED9EBA1ul;
constexpr uint32_t k3 = 0x8F1BBCDCul;
constexpr uint32_t k4 = 0xCA62C1D6ul;

// Bitwise choice without a branch: where b has a 1 the result takes the bit of c, elsewhere that
// of d. With b=1100, c=1010, d=0110, c^d is 1100, the AND keeps 1100, and the XOR with d gives
// 1010.
inline uint32_t F1(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t F2(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// Bitwise majority: a result bit is 1 when at least two of the three inputs have it set. For bits
// 1, 0, 1 the first term is 0 and the second is 1 & 1, so the result is 1.
inline uint32_t F3(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// One step, with the variables renamed by the caller instead of shifted.
inline void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e, uint32_t f,
                  uint32_t k, uint32_t w) {
    // The caller has computed f from the old b before this body runs, so the rotation of b below
    // cannot affect it. The sums wrap modulo 2^32, as the algorithm requires.
    e += std::rotl(a, 5) + f + k + w;
    b = std::rotl(b, 30);
}

// Compresses one 64-byte block into s. Sixteen variables serve as a ring for the 80 schedule
// words, because each new word depends on none older than 16 steps.
void Transform(uint32_t* s, const unsigned char* chunk) {
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
    uint32_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
    Round(a, b, c, d, e, F1(b, c, d), k1, w0 = ReadBE32(chunk + 0));
    // The names move one place per step: e, just updated, now plays the part of a. After five
    // steps they are back where they began, and 80 is a multiple of 5, so a to e end in their own
    // places.
    Round(e, a, b, c, d, F1(a, b, c), k1, w1 = ReadBE32(chunk + 4));
    Round(d, e, a, b, c, F1(e, a, b), k1, w2 = ReadBE32(chunk + 8));
    Round(c, d, e, a, b, F1(d, e, a), k1, w3 = ReadBE32(chunk + 12));
    Round(b, c, d, e, a, F1(c, d, e), k1, w4 = ReadBE32(chunk + 16));
    Round(a, b, c, d, e, F1(b, c, d), k1, w5 = ReadBE32(chunk + 20));
    Round(e, a, b, c, d, F1(a, b, c), k1, w6 = ReadBE32(chunk + 24));
    Round(d, e, a, b, c, F1(e, a, b), k1, w7 = ReadBE32(chunk + 28));
    Round(c, d, e, a, b, F1(d, e, a), k1, w8 = ReadBE32(chunk + 32));
    Round(b, c, d, e, a, F1(c, d, e), k1, w9 = ReadBE32(chunk + 36));
    Round(a, b, c, d, e, F1(b, c, d), k1, w10 = ReadBE32(chunk + 40));
    Round(e, a, b, c, d, F1(a, b, c), k1, w11 = ReadBE32(chunk + 44));
    Round(d, e, a, b, c, F1(e, a, b), k1, w12 = ReadBE32(chunk + 48));
    Round(c, d, e, a, b, F1(d, e, a), k1, w13 = ReadBE32(chunk + 52));
    Round(b, c, d, e, a, F1(c, d, e), k1, w14 = ReadBE32(chunk + 56));
    Round(a, b, c, d, e, F1(b, c, d), k1, w15 = ReadBE32(chunk + 60));
    // From step 16 on, a word is made from those 3, 8, 14 and 16 steps back and replaces the
    // oldest. Here those are w13, w8, w2 and w0, and the result goes into w0.
    Round(e, a, b, c, d, F1(a, b, c), k1, w0 = std::rotl(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(d, e, a, b, c, F1(e, a, b), k1, w1 = std::rotl(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(c, d, e, a, b, F1(d, e, a), k1, w2 = std::rotl(w15 ^ w10 ^ w4 ^ w2, 1));
    // Step 19 already needs the w0 renewed in step 16, so these lines cannot be reordered.
    Round(b, c, d, e, a, F1(c, d, e), k1, w3 = std::rotl(w0 ^ w11 ^ w5 ^ w3, 1));
    // Step 20: the function and constant change, while the schedule and the renaming run on
    // unbroken.
    Round(a, b, c, d, e, F2(b, c, d), k2, w4 = std::rotl(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(e, a, b, c, d, F2(a, b, c), k2, w5 = std::rotl(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(d, e, a, b, c, F2(e, a, b), k2, w6 = std::rotl(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(c, d, e, a, b, F2(d, e, a), k2, w7 = std::rotl(w4 ^ w15 ^ w9 ^ w7, 1));
    Round(b, c, d, e, a, F2(c, d, e), k2, w8 = std::rotl(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(a, b, c, d, e, F2(b, c, d), k2, w9 = std::rotl(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(e, a, b, c, d, F2(a, b, c), k2, w10 = std::rotl(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(d, e, a, b, c, F2(e, a, b), k2, w11 = std::rotl(w8 ^ w3 ^ w13 ^ w11, 1));
    Round(c, d, e, a, b, F2(d, e, a), k2, w12 = std::rotl(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(b, c, d, e, a, F2(c, d, e), k2, w13 = std::rotl(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(a, b, c, d, e, F2(b, c, d), k2, w14 = std::rotl(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(e, a, b, c, d, F2(a, b, c), k2, w15 = std::rotl(w12 ^ w7 ^ w1 ^ w15, 1));
    Round(d, e, a, b, c, F2(e, a, b), k2, w0 = std::rotl(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(c, d, e, a, b, F2(d, e, a), k2, w1 = std::rotl(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(b, c, d, e, a, F2(c, d, e), k2, w2 = std::rotl(w15 ^ w10 ^ w4 ^ w2, 1));
    Round(a, b, c, d, e, F2(b, c, d), k2, w3 = std::rotl(w0 ^ w11 ^ w5 ^ w3, 1));
    Round(e, a, b, c, d, F2(a, b, c), k2, w4 = std::rotl(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(d, e, a, b, c, F2(e, a, b), k2, w5 = std::rotl(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(c, d, e, a, b, F2(d, e, a), k2, w6 = std::rotl(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(b, c, d, e, a, F2(c, d, e), k2, w7 = std::rotl(w4 ^ w15 ^ w9 ^ w7, 1));
    // Step 40 starts the majority group.
    Round(a, b, c, d, e, F3(b, c, d), k3, w8 = std::rotl(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(e, a, b, c, d, F3(a, b, c), k3, w9 = std::rotl(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(d, e, a, b, c, F3(e, a, b), k3, w10 = std::rotl(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(c, d, e, a, b, F3(d, e, a), k3, w11 = std::rotl(w8 ^ w3 ^ w13 ^ w11, 1));
    Round(b, c, d, e, a, F3(c, d, e), k3, w12 = std::rotl(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(a, b, c, d, e, F3(b, c, d), k3, w13 = std::rotl(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(e, a, b, c, d, F3(a, b, c), k3, w14 = std::rotl(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(d, e, a, b, c, F3(e, a, b), k3, w15 = std::rotl(w12 ^ w7 ^ w1 ^ w15, 1));
    Round(c, d, e, a, b, F3(d, e, a), k3, w0 = std::rotl(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(b, c, d, e, a, F3(c, d, e), k3, w1 = std::rotl(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(a, b, c, d, e, F3(b, c, d), k3, w2 = std::rotl(w15 ^ w10 ^ w4 ^ w2, 1));
    Round(e, a, b, c, d, F3(a, b, c), k3, w3 = std::rotl(w0 ^ w11 ^ w5 ^ w3, 1));
    Round(d, e, a, b, c, F3(e, a, b), k3, w4 = std::rotl(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(c, d, e, a, b, F3(d, e, a), k3, w5 = std::rotl(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(b, c, d, e, a, F3(c, d, e), k3, w6 = std::rotl(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(a, b, c, d, e, F3(b, c, d), k3, w7 = std::rotl(w4 ^ w15 ^ w9 ^ w7, 1));
    Round(e, a, b, c, d, F3(a, b, c), k3, w8 = std::rotl(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(d, e, a, b, c, F3(e, a, b), k3, w9 = std::rotl(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(c, d, e, a, b, F3(d, e, a), k3, w10 = std::rotl(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(b, c, d, e, a, F3(c, d, e), k3, w11 = std::rotl(w8 ^ w3 ^ w13 ^ w11, 1));
    // Step 60 returns to F2, but with k4, so this group still differs from steps 20 to 39.
    Round(a, b, c, d, e, F2(b, c, d), k4, w12 = std::rotl(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(e, a, b, c, d, F2(a, b, c), k4, w13 = std::rotl(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(d, e, a, b, c, F2(e, a, b), k4, w14 = std::rotl(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(c, d, e, a, b, F2(d, e, a), k4, w15 = std::rotl(w12 ^ w7 ^ w1 ^ w15, 1));
    Round(b, c, d, e, a, F2(c, d, e), k4, w0 = std::rotl(w13 ^ w8 ^ w2 ^ w0, 1));
    Round(a, b, c, d, e, F2(b, c, d), k4, w1 = std::rotl(w14 ^ w9 ^ w3 ^ w1, 1));
    Round(e, a, b, c, d, F2(a, b, c), k4, w2 = std::rotl(w15 ^ w10 ^ w4 ^ w2, 1));
    Round(d, e, a, b, c, F2(e, a, b), k4, w3 = std::rotl(w0 ^ w11 ^ w5 ^ w3, 1));
    Round(c, d, e, a, b, F2(d, e, a), k4, w4 = std::rotl(w1 ^ w12 ^ w6 ^ w4, 1));
    Round(b, c, d, e, a, F2(c, d, e), k4, w5 = std::rotl(w2 ^ w13 ^ w7 ^ w5, 1));
    Round(a, b, c, d, e, F2(b, c, d), k4, w6 = std::rotl(w3 ^ w14 ^ w8 ^ w6, 1));
    Round(e, a, b, c, d, F2(a, b, c), k4, w7 = std::rotl(w4 ^ w15 ^ w9 ^ w7, 1));
    Round(d, e, a, b, c, F2(e, a, b), k4, w8 = std::rotl(w5 ^ w0 ^ w10 ^ w8, 1));
    Round(c, d, e, a, b, F2(d, e, a), k4, w9 = std::rotl(w6 ^ w1 ^ w11 ^ w9, 1));
    Round(b, c, d, e, a, F2(c, d, e), k4, w10 = std::rotl(w7 ^ w2 ^ w12 ^ w10, 1));
    Round(a, b, c, d, e, F2(b, c, d), k4, w11 = std::rotl(w8 ^ w3 ^ w13 ^ w11, 1));
    Round(e, a, b, c, d, F2(a, b, c), k4, w12 = std::rotl(w9 ^ w4 ^ w14 ^ w12, 1));
    Round(d, e, a, b, c, F2(e, a, b), k4, w13 = std::rotl(w10 ^ w5 ^ w15 ^ w13, 1));
    Round(c, d, e, a, b, F2(d, e, a), k4, w14 = std::rotl(w11 ^ w6 ^ w0 ^ w14, 1));
    Round(b, c, d, e, a, F2(c, d, e), k4, w15 = std::rotl(w12 ^ w7 ^ w1 ^ w15, 1));
    // Adding to the old state, not replacing it, keeps the compression from being simply undone by
    // running the steps backwards.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
}

// Has the shape the buffer expects of a block function. A count of 0 leaves the state alone.
void TransformBlocks(uint32_t* s, const unsigned char* blocks, size_t count) {
    for (; count > 0; --count, blocks += Sha1Hasher::BLOCK_SIZE) Transform(s, blocks);
}

}  // namespace

Sha1Hasher::Sha1Hasher() { Reset(); }

Sha1Hasher& Sha1Hasher::Reset() {
    m_state[0] = 0x67452301ul;
    m_state[1] = 0xEFCDAB89ul;
    m_state[2] = 0x98BADCFEul;
    m_state[3] = 0x10325476ul;
    m_state[4] = 0xC3D2E1F0ul;
    // State and buffer must restart together, or input from the earlier message would still count
    // towards the new one.
    m_input.Clear();
    return *this;
}

Sha1Hasher& Sha1Hasher::Update(const unsigned char* data, size_t len) {
    m_input.Write<TransformBlocks>(m_state, data, len);
    return *this;
}

void Sha1Hasher::Finish(unsigned char hash[OUTPUT_SIZE]) {
    // Padding may compress further blocks, so it has to come before the state is read.
    m_input.Pad<TransformBlocks>(m_state);
    // Big-endian output: a state word 0x67452301 becomes the bytes 67 45 23 01. Five words fill
    // the 20 bytes.
    for (int i = 0; i < 5; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}
