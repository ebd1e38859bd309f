/*
 * Compresses a message in 128-byte blocks into eight 64-bit state words, which become the 64-byte
 * digest. Update hands the caller's bytes to m_input, which runs TransformBlocks on m_state for
 * whole blocks; Finish has m_input add the padding through the same function and then writes the
 * state out big-endian. m_state and m_input describe one message together, so Reset restarts both
 * and Cleanse wipes both. After Finish or Cleanse, Reset must come before the next message.
 */
#include <crypto/common.h>
#include <crypto/sha512.h>

#include <bit>

namespace {

// Bitwise choice: where a bit of x is 1 the result takes y's bit, otherwise z's. For x = 1 it is z
// ^ y ^ z = y, and for x = 0 it is z, so no branch is needed.
inline uint64_t Ch(uint64_t x, uint64_t y, uint64_t z) { return z ^ (x & (y ^ z)); }
// Bitwise majority: a result bit is 1 when at least two inputs have it set. Where x and y differ,
// x | y is 1 and z decides; where they agree, z has no influence.
inline uint64_t Maj(uint64_t x, uint64_t y, uint64_t z) { return (x & y) | (z & (x | y)); }
// The upper-case pair mixes the working variables in Round. All three terms are rotations.
inline uint64_t Sigma0(uint64_t x) {
    return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39);
}
inline uint64_t Sigma1(uint64_t x) {
    return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41);
}
// The lower-case pair expands the message schedule. Its last term is a shift, not a rotation, so
// the low bits drop out there; using rotr instead would give wrong digests.
inline uint64_t sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
inline uint64_t sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

// One step, with the variables renamed by the caller instead of shifted.
inline void Round(uint64_t a, uint64_t b, uint64_t c, uint64_t& d, uint64_t e, uint64_t f,
                  uint64_t g, uint64_t& h, uint64_t k, uint64_t w) {
    // t1 has to be formed before h is overwritten, since h is one of its inputs. On return h holds
    // the new a and d the new e, while the other six variables are only read. The sums wrap modulo
    // 2^64, as the algorithm requires.
    uint64_t t1 = h + Sigma1(e) + Ch(e, f, g) + k + w;
    uint64_t t2 = Sigma0(a) + Maj(a, b, c);
    d += t1;
    h = t1 + t2;
}

// Runs 80 rounds over one 128-byte chunk and adds the result to s. Sixteen schedule words are
// enough, because each later word replaces the one from 16 rounds before, the oldest the
// recurrence still needs.
void Transform(uint64_t* s, const unsigned char* chunk) {
    uint64_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    uint64_t w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14, w15;
    Round(a, b, c, d, e, f, g, h, 0x428a2f98d728ae22ULL, w0 = ReadBE64(chunk + 0));
    // The arguments move by one place per round so that the eight values need not. The first round
    // left the new a in h and the new e in d, so h is now passed first and d fifth.
    Round(h, a, b, c, d, e, f, g, 0x7137449123ef65cdULL, w1 = ReadBE64(chunk + 8));
    Round(g, h, a, b, c, d, e, f, 0xb5c0fbcfec4d3b2fULL, w2 = ReadBE64(chunk + 16));
    Round(f, g, h, a, b, c, d, e, 0xe9b5dba58189dbbcULL, w3 = ReadBE64(chunk + 24));
    Round(e, f, g, h, a, b, c, d, 0x3956c25bf348b538ULL, w4 = ReadBE64(chunk + 32));
    Round(d, e, f, g, h, a, b, c, 0x59f111f1b605d019ULL, w5 = ReadBE64(chunk + 40));
    Round(c, d, e, f, g, h, a, b, 0x923f82a4af194f9bULL, w6 = ReadBE64(chunk + 48));
    Round(b, c, d, e, f, g, h, a, 0xab1c5ed5da6d8118ULL, w7 = ReadBE64(chunk + 56));
    // Eight rounds bring the names back to their starting places, so the argument pattern repeats
    // from here.
    Round(a, b, c, d, e, f, g, h, 0xd807aa98a3030242ULL, w8 = ReadBE64(chunk + 64));
    Round(h, a, b, c, d, e, f, g, 0x12835b0145706fbeULL, w9 = ReadBE64(chunk + 72));
    Round(g, h, a, b, c, d, e, f, 0x243185be4ee4b28cULL, w10 = ReadBE64(chunk + 80));
    Round(f, g, h, a, b, c, d, e, 0x550c7dc3d5ffb4e2ULL, w11 = ReadBE64(chunk + 88));
    Round(e, f, g, h, a, b, c, d, 0x72be5d74f27b896fULL, w12 = ReadBE64(chunk + 96));
    Round(d, e, f, g, h, a, b, c, 0x80deb1fe3b1696b1ULL, w13 = ReadBE64(chunk + 104));
    Round(c, d, e, f, g, h, a, b, 0x9bdc06a725c71235ULL, w14 = ReadBE64(chunk + 112));
    Round(b, c, d, e, f, g, h, a, 0xc19bf174cf692694ULL, w15 = ReadBE64(chunk + 120));
    // From round 16 on, W[t] = sigma1(W[t-2]) + W[t-7] + sigma0(W[t-15]) + W[t-16]. For t = 16
    // these are w14, w9, w1 and the old w0, which += supplies. The sum is stored for later rounds
    // and passed to this one.
    Round(a, b, c, d, e, f, g, h, 0xe49b69c19ef14ad2ULL, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0xefbe4786384f25e3ULL, w1 += sigma1(w15) + w10 + sigma0(w2));
    // This needs the w0 computed two rounds earlier, not the one read from the chunk, so the
    // schedule updates can't be reordered.
    Round(g, h, a, b, c, d, e, f, 0x0fc19dc68b8cd5b5ULL, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0x240ca1cc77ac9c65ULL, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x2de92c6f592b0275ULL, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x4a7484aa6ea6e483ULL, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x5cb0a9dcbd41fbd4ULL, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x76f988da831153b5ULL, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0x983e5152ee66dfabULL, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0xa831c66d2db43210ULL, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0xb00327c898fb213fULL, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0xbf597fc7beef0ee4ULL, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0xc6e00bf33da88fc2ULL, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0xd5a79147930aa725ULL, w13 += sigma1(w11) + w6 + sigma0(w14));
    Round(c, d, e, f, g, h, a, b, 0x06ca6351e003826fULL, w14 += sigma1(w12) + w7 + sigma0(w15));
    // Indices wrap modulo 16: here t = 31, and t - 15 = 16 is the new w0.
    Round(b, c, d, e, f, g, h, a, 0x142929670a0e6e70ULL, w15 += sigma1(w13) + w8 + sigma0(w0));
    // Rounds 32 to 47 repeat the same sixteen schedule updates with their own constants, as do the
    // two groups of sixteen that follow.
    Round(a, b, c, d, e, f, g, h, 0x27b70a8546d22ffcULL, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0x2e1b21385c26c926ULL, w1 += sigma1(w15) + w10 + sigma0(w2));
    Round(g, h, a, b, c, d, e, f, 0x4d2c6dfc5ac42aedULL, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0x53380d139d95b3dfULL, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x650a73548baf63deULL, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x766a0abb3c77b2a8ULL, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x81c2c92e47edaee6ULL, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x92722c851482353bULL, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0xa2bfe8a14cf10364ULL, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0xa81a664bbc423001ULL, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0xc24b8b70d0f89791ULL, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0xc76c51a30654be30ULL, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0xd192e819d6ef5218ULL, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0xd69906245565a910ULL, w13 += sigma1(w11) + w6 + sigma0(w14));
    Round(c, d, e, f, g, h, a, b, 0xf40e35855771202aULL, w14 += sigma1(w12) + w7 + sigma0(w15));
    Round(b, c, d, e, f, g, h, a, 0x106aa07032bbd1b8ULL, w15 += sigma1(w13) + w8 + sigma0(w0));
    Round(a, b, c, d, e, f, g, h, 0x19a4c116b8d2d0c8ULL, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0x1e376c085141ab53ULL, w1 += sigma1(w15) + w10 + sigma0(w2));
    Round(g, h, a, b, c, d, e, f, 0x2748774cdf8eeb99ULL, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0x34b0bcb5e19b48a8ULL, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x391c0cb3c5c95a63ULL, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x4ed8aa4ae3418acbULL, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x5b9cca4f7763e373ULL, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x682e6ff3d6b2b8a3ULL, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0x748f82ee5defb2fcULL, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0x78a5636f43172f60ULL, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0x84c87814a1f0ab72ULL, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0x8cc702081a6439ecULL, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0x90befffa23631e28ULL, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0xa4506cebde82bde9ULL, w13 += sigma1(w11) + w6 + sigma0(w14));
    Round(c, d, e, f, g, h, a, b, 0xbef9a3f7b2c67915ULL, w14 += sigma1(w12) + w7 + sigma0(w15));
    Round(b, c, d, e, f, g, h, a, 0xc67178f2e372532bULL, w15 += sigma1(w13) + w8 + sigma0(w0));
    Round(a, b, c, d, e, f, g, h, 0xca273eceea26619cULL, w0 += sigma1(w14) + w9 + sigma0(w1));
    Round(h, a, b, c, d, e, f, g, 0xd186b8c721c0c207ULL, w1 += sigma1(w15) + w10 + sigma0(w2));
    Round(g, h, a, b, c, d, e, f, 0xeada7dd6cde0eb1eULL, w2 += sigma1(w0) + w11 + sigma0(w3));
    Round(f, g, h, a, b, c, d, e, 0xf57d4f7fee6ed178ULL, w3 += sigma1(w1) + w12 + sigma0(w4));
    Round(e, f, g, h, a, b, c, d, 0x06f067aa72176fbaULL, w4 += sigma1(w2) + w13 + sigma0(w5));
    Round(d, e, f, g, h, a, b, c, 0x0a637dc5a2c898a6ULL, w5 += sigma1(w3) + w14 + sigma0(w6));
    Round(c, d, e, f, g, h, a, b, 0x113f9804bef90daeULL, w6 += sigma1(w4) + w15 + sigma0(w7));
    Round(b, c, d, e, f, g, h, a, 0x1b710b35131c471bULL, w7 += sigma1(w5) + w0 + sigma0(w8));
    Round(a, b, c, d, e, f, g, h, 0x28db77f523047d84ULL, w8 += sigma1(w6) + w1 + sigma0(w9));
    Round(h, a, b, c, d, e, f, g, 0x32caab7b40c72493ULL, w9 += sigma1(w7) + w2 + sigma0(w10));
    Round(g, h, a, b, c, d, e, f, 0x3c9ebe0a15c9bebcULL, w10 += sigma1(w8) + w3 + sigma0(w11));
    Round(f, g, h, a, b, c, d, e, 0x431d67c49c100d4cULL, w11 += sigma1(w9) + w4 + sigma0(w12));
    Round(e, f, g, h, a, b, c, d, 0x4cc5d4becb3e42b6ULL, w12 += sigma1(w10) + w5 + sigma0(w13));
    Round(d, e, f, g, h, a, b, c, 0x597f299cfc657e2aULL, w13 += sigma1(w11) + w6 + sigma0(w14));
    Round(c, d, e, f, g, h, a, b, 0x5fcb6fab3ad6faecULL, w14 += sigma1(w12) + w7 + sigma0(w15));
    Round(b, c, d, e, f, g, h, a, 0x6c44198c4a475817ULL, w15 += sigma1(w13) + w8 + sigma0(w0));
    // 80 is a multiple of 8, so the variables are back under their own names and a belongs to s[0]
    // again. Adding to the old state, instead of replacing it, keeps the compression from being
    // simply run backwards.
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

// Handles count adjacent blocks in message order, since each block starts from the state the
// previous one left. A count of 0 leaves s as it was.
void TransformBlocks(uint64_t* s, const unsigned char* blocks, size_t count) {
    for (; count > 0; --count, blocks += Sha512Hasher::BLOCK_SIZE) Transform(s, blocks);
}

}  // namespace

// m_state has no initialiser of its own, so construction goes through Reset and a new object
// starts just like a reset one.
Sha512Hasher::Sha512Hasher() { Reset(); }

Sha512Hasher& Sha512Hasher::Reset() {
    m_state[0] = 0x6a09e667f3bcc908ull;
    m_state[1] = 0xbb67ae8584caa73bull;
    m_state[2] = 0x3c6ef372fe94f82bull;
    m_state[3] = 0xa54ff53a5f1d36f1ull;
    m_state[4] = 0x510e527fade682d1ull;
    m_state[5] = 0x9b05688c2b3e6c1full;
    m_state[6] = 0x1f83d9abfb41bd6bull;
    m_state[7] = 0x5be0cd19137e2179ull;
    // Waiting bytes and the length belong to the old message; if they stayed, they would run into
    // the next digest.
    m_input.Clear();
    return *this;
}

Sha512Hasher& Sha512Hasher::Update(const unsigned char* data, size_t len) {
    // Bytes that don't fill a block wait in m_input, so a message may be split anywhere: 100 bytes
    // and then 28 give the same digest as 128 at once.
    m_input.Write<TransformBlocks>(m_state, data, len);
    return *this;
}

void Sha512Hasher::Finish(unsigned char hash[OUTPUT_SIZE]) {
    // The padding is a 0x80 byte, zeros and a 16-byte length, so it can take one block or two: 111
    // waiting bytes still fit (111 + 1 + 16 = 128), while 112 need a second block.
    m_input.Pad<TransformBlocks>(m_state);
    for (int i = 0; i < 8; ++i) WriteBE64(hash + 8 * i, m_state[i]);
}

void Sha512Hasher::Cleanse() {
    // explicit_bzero is used because an optimiser may drop a plain memset of memory that isn't
    // read again. Zeros aren't the starting values, hence the need for Reset before more hashing.
    explicit_bzero(m_state, sizeof(m_state));
    m_input.Cleanse();
}
