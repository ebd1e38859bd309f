/*
 * Implements AES with 128, 192 and 256-bit keys in bit-sliced form, plus CBC mode for 256-bit
 * keys. A block is spread over eight 16-bit words, word b holding bit b of all sixteen bytes, so
 * one logic operation acts on the whole block. A key is first expanded into a schedule of round
 * keys in the same form, and both directions read that one schedule, encryption forwards and
 * decryption backwards. The classes at the end expand the key on construction and wipe the
 * schedule on destruction. The CBC methods leave the stored IV unchanged, so each call is a
 * complete message and cannot continue an earlier one.
 */
#include <crypto/aes.h>
#include <string.h>  // explicit_bzero

#include <cassert>
#include <cstring>

// Every step below is a fixed sequence of XOR, AND, NOT, shift and rotate
// operations on the eight 16-bit words, so timing and memory accesses never
// depend on keys or data.

namespace {

// The shifts happen in int after promotion, and the cast drops what moved above bit 15: 0x1234
// rotated by 4 is 0x4123.
inline uint16_t Rotr16(uint16_t x, unsigned n) {
    return static_cast<uint16_t>((x >> n) | (x << (16 - n)));
}

// Input bytes run down the columns, while a word stores its bits row by row. Byte 6 is in row 2 of
// column 1, so its bits go to position 4 * 2 + 1 = 9 of the eight words. The state is cleared
// first because bits are ORed in.
void AesLoadBytes(AesState* s, const unsigned char* in) {
    std::memset(s, 0, sizeof(*s));
    for (int k = 0; k < 16; ++k) {
        const unsigned pos = 4 * (k % 4) + k / 4;
        for (int b = 0; b < 8; ++b) {
            s->slice[b] |= static_cast<uint16_t>(((in[k] >> b) & 1) << pos);
        }
    }
}

// The exact inverse of AesLoadBytes, using the same position formula; a change to one needs the
// same change in the other.
void AesSaveBytes(unsigned char* out, const AesState* s) {
    for (int k = 0; k < 16; ++k) {
        const unsigned pos = 4 * (k % 4) + k / 4;
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((s->slice[b] >> pos) & 1u) << b;
        out[k] = static_cast<unsigned char>(v);
    }
}

// The forward S-box as one circuit of 128 gates (32 AND, the rest XOR and
// XNOR) in the depth-16 form of Boyar and Peralta: a linear layer, a shared
// non-linear middle computing the GF(2^8) inverse, a linear layer out.
// Plane 7 is the most significant bit (U0 and S0 of that form).
void SboxCircuit(uint16_t v[8]) {
    // All eight planes are copied out before any is written, so the circuit can work in place.
    const uint16_t U0 = v[7];
    const uint16_t U1 = v[6];
    const uint16_t U2 = v[5];
    const uint16_t U3 = v[4];
    const uint16_t U4 = v[3];
    const uint16_t U5 = v[2];
    const uint16_t U6 = v[1];
    const uint16_t U7 = v[0];
    // The input layer: these sums of input bits are the factors for both rounds of multiplication
    // below, which is why they are kept under their own names.
    const uint16_t T1 = U0 ^ U3;
    const uint16_t T2 = U0 ^ U5;
    const uint16_t T3 = U0 ^ U6;
    const uint16_t T4 = U3 ^ U5;
    const uint16_t T5 = U4 ^ U6;
    const uint16_t T6 = T1 ^ T5;
    const uint16_t T7 = U1 ^ U2;
    const uint16_t T8 = U7 ^ T6;
    const uint16_t T9 = U7 ^ T7;
    const uint16_t T10 = T6 ^ T7;
    const uint16_t T11 = U1 ^ U5;
    const uint16_t T12 = U2 ^ U5;
    const uint16_t T13 = T3 ^ T4;
    const uint16_t T14 = T6 ^ T11;
    const uint16_t T15 = T5 ^ T11;
    const uint16_t T16 = T5 ^ T12;
    const uint16_t T17 = T9 ^ T16;
    const uint16_t T18 = U3 ^ U7;
    const uint16_t T19 = T7 ^ T18;
    const uint16_t T20 = T1 ^ T19;
    const uint16_t T21 = U6 ^ U7;
    const uint16_t T22 = T7 ^ T21;
    const uint16_t T23 = T2 ^ T22;
    const uint16_t T24 = T2 ^ T10;
    const uint16_t T25 = T20 ^ T17;
    const uint16_t T26 = T3 ^ T16;
    const uint16_t T27 = T1 ^ T12;
    // Products of input sums reduce each byte to a four-bit value in M20 to M23.
    const uint16_t M1 = T13 & T6;
    const uint16_t M2 = T23 & T8;
    const uint16_t M3 = T14 ^ M1;
    const uint16_t M4 = T19 & U7;
    const uint16_t M5 = M4 ^ M1;
    const uint16_t M6 = T3 & T16;
    const uint16_t M7 = T22 & T9;
    const uint16_t M8 = T26 ^ M6;
    const uint16_t M9 = T20 & T17;
    const uint16_t M10 = M9 ^ M6;
    const uint16_t M11 = T1 & T15;
    const uint16_t M12 = T4 & T27;
    const uint16_t M13 = M12 ^ M11;
    const uint16_t M14 = T2 & T10;
    const uint16_t M15 = M14 ^ M11;
    const uint16_t M16 = M3 ^ M2;
    const uint16_t M17 = M5 ^ T24;
    const uint16_t M18 = M8 ^ M7;
    const uint16_t M19 = M10 ^ M15;
    const uint16_t M20 = M16 ^ M13;
    const uint16_t M21 = M17 ^ M15;
    const uint16_t M22 = M18 ^ M13;
    const uint16_t M23 = M19 ^ T25;
    // From here to M40 that four-bit value is inverted, with the result in M37 to M40. M41 to M45
    // are sums of those bits that the multiplications need.
    const uint16_t M24 = M22 ^ M23;
    const uint16_t M25 = M22 & M20;
    const uint16_t M26 = M21 ^ M25;
    const uint16_t M27 = M20 ^ M21;
    const uint16_t M28 = M23 ^ M25;
    const uint16_t M29 = M28 & M27;
    const uint16_t M30 = M26 & M24;
    const uint16_t M31 = M20 & M23;
    const uint16_t M32 = M27 & M31;
    const uint16_t M33 = M27 ^ M25;
    const uint16_t M34 = M21 & M22;
    const uint16_t M35 = M24 & M34;
    const uint16_t M36 = M24 ^ M25;
    const uint16_t M37 = M21 ^ M29;
    const uint16_t M38 = M32 ^ M33;
    const uint16_t M39 = M23 ^ M30;
    const uint16_t M40 = M35 ^ M36;
    const uint16_t M41 = M38 ^ M40;
    const uint16_t M42 = M37 ^ M39;
    const uint16_t M43 = M37 ^ M38;
    const uint16_t M44 = M39 ^ M40;
    const uint16_t M45 = M42 ^ M41;
    // Eighteen products expand the small inverse back to eight bits. The nine factors from M37 to
    // M45 are used twice, first with one set of input sums and then, from M55 on, with the other.
    const uint16_t M46 = M44 & T6;
    const uint16_t M47 = M40 & T8;
    const uint16_t M48 = M39 & U7;
    const uint16_t M49 = M43 & T16;
    const uint16_t M50 = M38 & T9;
    const uint16_t M51 = M37 & T17;
    const uint16_t M52 = M42 & T15;
    const uint16_t M53 = M45 & T27;
    const uint16_t M54 = M41 & T10;
    const uint16_t M55 = M44 & T13;
    const uint16_t M56 = M40 & T23;
    const uint16_t M57 = M39 & T19;
    const uint16_t M58 = M43 & T3;
    const uint16_t M59 = M38 & T22;
    const uint16_t M60 = M37 & T20;
    const uint16_t M61 = M42 & T1;
    const uint16_t M62 = M45 & T4;
    const uint16_t M63 = M41 & T2;
    // The output layer combines the products and applies the linear part of the affine map at the
    // same time.
    const uint16_t L0 = M61 ^ M62;
    const uint16_t L1 = M50 ^ M56;
    const uint16_t L2 = M46 ^ M48;
    const uint16_t L3 = M47 ^ M55;
    const uint16_t L4 = M54 ^ M58;
    const uint16_t L5 = M49 ^ M61;
    const uint16_t L6 = M62 ^ L5;
    const uint16_t L7 = M46 ^ L3;
    const uint16_t L8 = M51 ^ M59;
    const uint16_t L9 = M52 ^ M53;
    const uint16_t L10 = M53 ^ L4;
    const uint16_t L11 = M60 ^ L2;
    const uint16_t L12 = M48 ^ M51;
    const uint16_t L13 = M50 ^ L0;
    const uint16_t L14 = M52 ^ M61;
    const uint16_t L15 = M55 ^ L1;
    const uint16_t L16 = M56 ^ L0;
    const uint16_t L17 = M57 ^ L1;
    const uint16_t L18 = M58 ^ L8;
    const uint16_t L19 = M63 ^ L4;
    const uint16_t L20 = L0 ^ L1;
    const uint16_t L21 = L1 ^ L7;
    const uint16_t L22 = L3 ^ L12;
    const uint16_t L23 = L18 ^ L2;
    const uint16_t L24 = L15 ^ L9;
    const uint16_t L25 = L6 ^ L10;
    const uint16_t L26 = L7 ^ L9;
    const uint16_t L27 = L8 ^ L10;
    const uint16_t L28 = L11 ^ L14;
    const uint16_t L29 = L11 ^ L17;
    // The complemented planes 0, 1, 5 and 6 add the constant 0x63. A zero byte shows this: every
    // product and sum is then 0, and the complements alone give 0x63, the S-box value of 0.
    v[7] = static_cast<uint16_t>(L6 ^ L24);
    v[6] = static_cast<uint16_t>(~(L16 ^ L26));
    v[5] = static_cast<uint16_t>(~(L19 ^ L28));
    v[4] = static_cast<uint16_t>(L6 ^ L21);
    v[3] = static_cast<uint16_t>(L20 ^ L22);
    v[2] = static_cast<uint16_t>(L25 ^ L29);
    v[1] = static_cast<uint16_t>(~(L13 ^ L27));
    v[0] = static_cast<uint16_t>(~(L6 ^ L23));
}

// z -> A^-1 (z + 0x63), the inverse of the S-box's affine map.
void InverseAffine(uint16_t v[8]) {
    // A separate buffer is needed because each result plane reads three original planes.
    // Complementing planes 0 and 2 accounts for the constant: the input 0x63 comes out as 0.
    uint16_t u[8];
    for (int i = 0; i < 8; ++i) u[i] = v[(i + 2) % 8] ^ v[(i + 5) % 8] ^ v[(i + 7) % 8];
    u[0] = static_cast<uint16_t>(~u[0]);
    u[2] = static_cast<uint16_t>(~u[2]);
    std::memcpy(v, u, sizeof(u));
}

// With S(x) = A(x^-1) + 0x63, the inverse S-box is InverseAffine, S,
// InverseAffine: both directions share the whole forward circuit and differ
// only in the linear layers around it.
void AesSubBytes(AesState* s, bool inverse) {
    // For inversion, this first map strips the affine step and leaves the field inverse of the
    // wanted byte. The circuit inverts that back but adds a new affine step, which the second map
    // removes.
    if (inverse) InverseAffine(s->slice);
    SboxCircuit(s->slice);
    if (inverse) InverseAffine(s->slice);
}

// Row r occupies bits 4r to 4r + 3; bit 4r + c takes bit 4r + (c + r) mod 4.
void AesShiftRows(AesState* s) {
    for (uint16_t& w : s->slice) {
        // The masks split each row into the bits that move down and those that wrap. In row 1,
        // bits 5 to 7 move down one place and bit 4 goes to bit 7; row 0 stays as it is.
        w = static_cast<uint16_t>((w & 0x000F) | ((w & 0x00E0) >> 1) | ((w & 0x0010) << 3) |
                                  ((w & 0x0C00) >> 2) | ((w & 0x0300) << 2) | ((w & 0x8000) >> 3) |
                                  ((w & 0x7000) << 1));
    }
}

void AesInvShiftRows(AesState* s) {
    for (uint16_t& w : s->slice) {
        // Rows 1 and 3 rotate the opposite way from AesShiftRows. Row 2 has the same terms in
        // both, since rotating four columns by two undoes itself.
        w = static_cast<uint16_t>((w & 0x000F) | ((w & 0x0070) << 1) | ((w & 0x0080) >> 3) |
                                  ((w & 0x0C00) >> 2) | ((w & 0x0300) << 2) | ((w & 0x1000) << 3) |
                                  ((w & 0xE000) >> 1));
    }
}

// Multiplication by x of all 16 bytes at once.
inline void GfDouble(uint16_t out[8], const uint16_t in[8]) {
    // Each plane moves up by one, and the overflow from plane 7 is folded back into planes 0, 1, 3
    // and 4, which is 0x1b: 0x80 doubles to 0x1b. out and in must be different arrays, because
    // out[0] is written before in[0] is read.
    out[0] = in[7];
    out[1] = in[0] ^ in[7];
    out[2] = in[1];
    out[3] = in[2] ^ in[7];
    out[4] = in[3] ^ in[7];
    out[5] = in[4];
    out[6] = in[5];
    out[7] = in[6];
}

// A rotation by 4 bits moves row r + 1 of every column into row r.
// InvMixColumns is MixColumns after multiplying each column by
// 5 + 4y^2, the circulant (05 00 04 00).
void AesMixColumns(AesState* s, bool inverse) {
    uint16_t* v = s->slice;
    if (inverse) {
        uint16_t t[8], d[8];
        // t holds the sum of rows r and r + 2. Doubled twice and added to v, it gives 5 times row
        // r plus 4 times row r + 2. The two arrays swap roles because GfDouble cannot work in
        // place.
        for (int b = 0; b < 8; ++b) t[b] = v[b] ^ Rotr16(v[b], 8);
        GfDouble(d, t);
        GfDouble(t, d);
        for (int b = 0; b < 8; ++b) v[b] ^= t[b];
    }
    uint16_t t[8], d[8];
    // Row r becomes 2 times itself, 3 times row r + 1, and rows r + 2 and r + 3 once. Doubling the
    // sum of the first two rows supplies both factors, as 3 is 2 + 1. A column 01 00 00 00 turns
    // into 02 01 01 03.
    for (int b = 0; b < 8; ++b) t[b] = v[b] ^ Rotr16(v[b], 4);
    GfDouble(d, t);
    for (int b = 0; b < 8; ++b) {
        // Overwriting plane by plane works because mixing between planes is already finished in d;
        // the rest reads plane b alone.
        v[b] = d[b] ^ Rotr16(v[b], 4) ^ Rotr16(v[b], 8) ^ Rotr16(v[b], 12);
    }
}

inline void AesAddRoundKey(AesState* s, const AesState& key) {
    for (int b = 0; b < 8; ++b) s->slice[b] ^= key.slice[b];
}

// Key words are handled in column 0 form (bits 0, 4, 8 and 12 of each word
// hold rows 0 to 3) and placed into their column at the end.
void AesKeySchedule(AesState* schedule, const unsigned char* key, int nkeywords, int rounds) {
    // Expands the key into rounds + 1 round keys; schedule must have room for that many. Each
    // round key takes four words, so 10, 12 and 14 rounds need 44, 52 and 60 words, the last
    // filling the array exactly.
    assert(nkeywords == 4 || nkeywords == 6 || nkeywords == 8);
    constexpr uint16_t COL0 = 0x1111;
    const int total = 4 * (rounds + 1);
    AesState words[60];
    assert(total <= 60);
    std::memset(schedule, 0, sizeof(AesState) * (rounds + 1));
    std::memset(words, 0, sizeof(words));

    // Word j takes key bytes 4j to 4j + 3, one per row.
    for (int j = 0; j < nkeywords; ++j) {
        for (int r = 0; r < 4; ++r) {
            for (int b = 0; b < 8; ++b) {
                words[j].slice[b] |= static_cast<uint16_t>(((key[4 * j + r] >> b) & 1) << (4 * r));
            }
        }
    }
    unsigned rcon = 1;
    for (int j = nkeywords; j < total; ++j) {
        AesState temp = words[j - 1];
        if (j % nkeywords == 0) {
            // The rotation by 4 bits moves each byte up one row, the word rotation of the key
            // schedule.
            for (uint16_t& w : temp.slice) w = Rotr16(w, 4) & COL0;
            AesSubBytes(&temp, false);
            // The circuit also substitutes the twelve unused lanes, turning their zeros into 0x63,
            // so the mask must clear them again. The round constant enters at bit 0 of each plane,
            // that is, in row 0 only.
            for (int b = 0; b < 8; ++b) {
                temp.slice[b] = static_cast<uint16_t>((temp.slice[b] & COL0) ^ ((rcon >> b) & 1));
            }
            // Doubles the constant in the field without a branch: the mask is all ones when bit 7
            // is set, so 0x80 goes to 0x1b.
            rcon = ((rcon << 1) ^ (0x1b & (0u - (rcon >> 7)))) & 0xff;
        } else if (nkeywords > 6 && j % nkeywords == 4) {
            // Reached for eight-word keys only: the word halfway between two rotations is
            // substituted, with no rotation and no constant.
            AesSubBytes(&temp, false);
            for (uint16_t& w : temp.slice) w &= COL0;
        }
        for (int b = 0; b < 8; ++b)
            words[j].slice[b] = words[j - nkeywords].slice[b] ^ temp.slice[b];
    }
    for (int j = 0; j < total; ++j) {
        for (int b = 0; b < 8; ++b) {
            // Set bits sit at 0, 4, 8 and 12, so a shift of at most 3 stays inside its row and the
            // four words fill separate columns. Word 6 goes to column 2 of round key 1.
            schedule[j / 4].slice[b] |= static_cast<uint16_t>(words[j].slice[b] << (j % 4));
        }
    }
    // The array holds the whole expanded key. A plain memset on a local that is about to go out of
    // scope may be optimized away.
    explicit_bzero(words, sizeof(words));
}

// Uses round keys 0 to rounds. The input is loaded completely before out is written, so both may
// point to the same block.
void AesEncryptBlock(const AesState* schedule, int rounds, unsigned char* out,
                     const unsigned char* in) {
    AesState s;
    AesLoadBytes(&s, in);
    AesAddRoundKey(&s, schedule[0]);
    for (int round = 1; round < rounds; ++round) {
        AesSubBytes(&s, false);
        AesShiftRows(&s);
        AesMixColumns(&s, false);
        AesAddRoundKey(&s, schedule[round]);
    }
    // The final round has no column mixing, which is why it stands outside the loop.
    AesSubBytes(&s, false);
    AesShiftRows(&s);
    AesAddRoundKey(&s, schedule[rounds]);
    AesSaveBytes(out, &s);
    explicit_bzero(&s, sizeof(s));
}

// Undoes the encryption steps from the last to the first. Adding the round key before the inverse
// column mixing lets decryption use the encryption schedule as it is; with those two steps
// swapped, the round keys would need mixing too.
void AesDecryptBlock(const AesState* schedule, int rounds, unsigned char* out,
                     const unsigned char* in) {
    AesState s;
    AesLoadBytes(&s, in);
    AesAddRoundKey(&s, schedule[rounds]);
    for (int round = rounds - 1; round > 0; --round) {
        AesInvShiftRows(&s);
        AesSubBytes(&s, true);
        AesAddRoundKey(&s, schedule[round]);
        AesMixColumns(&s, true);
    }
    AesInvShiftRows(&s);
    AesSubBytes(&s, true);
    AesAddRoundKey(&s, schedule[0]);
    AesSaveBytes(out, &s);
    explicit_bzero(&s, sizeof(s));
}

// Each block is processed on its own, with no chaining; that is left to the CBC classes. Working
// in place is possible with out equal to in, and zero blocks do nothing.
template <typename Schedule>
void EncryptBlocks(const Schedule* schedule, int rounds, size_t blocks, unsigned char* out,
                   const unsigned char* in) {
    for (size_t i = 0; i < blocks; ++i) {
        AesEncryptBlock(schedule->round_keys, rounds, out + 16 * i, in + 16 * i);
    }
}

template <typename Schedule>
void DecryptBlocks(const Schedule* schedule, int rounds, size_t blocks, unsigned char* out,
                   const unsigned char* in) {
    for (size_t i = 0; i < blocks; ++i) {
        AesDecryptBlock(schedule->round_keys, rounds, out + 16 * i, in + 16 * i);
    }
}

// Branch-free helpers for values below 2^31.
inline uint32_t CtIsNonzero(uint32_t x) { return (x | (0u - x)) >> 31; }
// Reads the top bit of a wrapped difference: 16u - 17u is 0xffffffff and yields 1, while 16u - 16u
// yields 0.
inline uint32_t CtIsNegative(uint32_t x) { return x >> 31; }

}  // namespace

// Key words and rounds belong together: 4 with 10, 6 with 12 and 8 with 14. The block functions
// below pass the same round count, which must match the one used here or they would read the wrong
// round keys.
void Aes128SetupKey(Aes128Schedule* schedule, const unsigned char* key) {
    AesKeySchedule(schedule->round_keys, key, 4, 10);
}
void Aes192SetupKey(Aes192Schedule* schedule, const unsigned char* key) {
    AesKeySchedule(schedule->round_keys, key, 6, 12);
}
void Aes256SetupKey(Aes256Schedule* schedule, const unsigned char* key) {
    AesKeySchedule(schedule->round_keys, key, 8, 14);
}

void Aes128EncryptBlocks(const Aes128Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in) {
    EncryptBlocks(schedule, 10, blocks, out, in);
}
void Aes128DecryptBlocks(const Aes128Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in) {
    DecryptBlocks(schedule, 10, blocks, out, in);
}
void Aes192EncryptBlocks(const Aes192Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in) {
    EncryptBlocks(schedule, 12, blocks, out, in);
}
void Aes192DecryptBlocks(const Aes192Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in) {
    DecryptBlocks(schedule, 12, blocks, out, in);
}
void Aes256EncryptBlocks(const Aes256Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in) {
    EncryptBlocks(schedule, 14, blocks, out, in);
}
void Aes256DecryptBlocks(const Aes256Schedule* schedule, size_t blocks, unsigned char* out,
                         const unsigned char* in) {
    DecryptBlocks(schedule, 14, blocks, out, in);
}

Aes256Encryptor::Aes256Encryptor(const unsigned char key[AES256_KEYSIZE]) {
    Aes256SetupKey(&m_schedule, key);
}
Aes256Encryptor::~Aes256Encryptor() { explicit_bzero(&m_schedule, sizeof(m_schedule)); }
void Aes256Encryptor::Encrypt(unsigned char out[AES_BLOCKSIZE],
                              const unsigned char in[AES_BLOCKSIZE]) const {
    Aes256EncryptBlocks(&m_schedule, 1, out, in);
}

// Needs no separate decryption schedule, so the setup is the same as for encryption.
Aes256Decryptor::Aes256Decryptor(const unsigned char key[AES256_KEYSIZE]) {
    Aes256SetupKey(&m_schedule, key);
}
Aes256Decryptor::~Aes256Decryptor() { explicit_bzero(&m_schedule, sizeof(m_schedule)); }
void Aes256Decryptor::Decrypt(unsigned char out[AES_BLOCKSIZE],
                              const unsigned char in[AES_BLOCKSIZE]) const {
    Aes256DecryptBlocks(&m_schedule, 1, out, in);
}

// The IV is copied and the key expanded, so neither caller buffer has to outlive the constructor.
Aes256CbcEncryptor::Aes256CbcEncryptor(const unsigned char key[AES256_KEYSIZE],
                                       const unsigned char iv[AES_BLOCKSIZE], bool pad)
    : m_pad(pad) {
    Aes256SetupKey(&m_schedule, key);
    std::memcpy(m_iv, iv, AES_BLOCKSIZE);
}

Aes256CbcEncryptor::~Aes256CbcEncryptor() {
    explicit_bzero(&m_schedule, sizeof(m_schedule));
    explicit_bzero(m_iv, sizeof(m_iv));
}

// Returns the number of bytes written, or 0 if the call is refused, which includes empty input
// and, without padding, a size that is not a multiple of 16. With padding the output is longer
// than the input by 1 to 16 bytes, so out needs that room: 20 bytes become 32, and so do 16.
int Aes256CbcEncryptor::Encrypt(const unsigned char* data, int size, unsigned char* out) const {
    // A negative size would make the padding arithmetic write past out.
    if (!data || !out || size <= 0) return 0;
    const int padsize = size % AES_BLOCKSIZE;
    if (!m_pad && padsize != 0) return 0;

    unsigned char mixed[AES_BLOCKSIZE];
    // mixed holds the chaining value, at first the IV and then the latest ciphertext block, with
    // the next plaintext XORed in.
    std::memcpy(mixed, m_iv, AES_BLOCKSIZE);
    int written = 0;
    while (size - written >= static_cast<int>(AES_BLOCKSIZE)) {
        for (size_t i = 0; i < AES_BLOCKSIZE; ++i) mixed[i] ^= data[written + i];
        Aes256EncryptBlocks(&m_schedule, 1, out + written, mixed);
        std::memcpy(mixed, out + written, AES_BLOCKSIZE);
        written += AES_BLOCKSIZE;
    }
    if (m_pad) {
        for (int i = 0; i < padsize; ++i) mixed[i] ^= data[written + i];
        // Each padding byte holds the padding length: with 4 bytes left over, twelve bytes of 12
        // follow. A message that fills its last block gets a whole extra block of 16s, so the end
        // can be found without doubt.
        for (int i = padsize; i < static_cast<int>(AES_BLOCKSIZE); ++i) {
            mixed[i] ^= static_cast<unsigned char>(AES_BLOCKSIZE - padsize);
        }
        Aes256EncryptBlocks(&m_schedule, 1, out + written, mixed);
        written += AES_BLOCKSIZE;
    }
    // After a padded call this still holds the last plaintext block XORed with the chaining value.
    explicit_bzero(mixed, sizeof(mixed));
    return written;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(const unsigned char key[AES256_KEYSIZE],
                                       const unsigned char iv[AES_BLOCKSIZE], bool pad)
    : m_pad(pad) {
    Aes256SetupKey(&m_schedule, key);
    std::memcpy(m_iv, iv, AES_BLOCKSIZE);
}

Aes256CbcDecryptor::~Aes256CbcDecryptor() {
    explicit_bzero(&m_schedule, sizeof(m_schedule));
    explicit_bzero(m_iv, sizeof(m_iv));
}

// Returns the plaintext length. out needs room for size bytes, since the padding is decrypted
// there as well and stays in place. With padding on, 0 can mean refused arguments, invalid padding
// or a message made of padding alone, and out has been written in the last two cases.
int Aes256CbcDecryptor::Decrypt(const unsigned char* data, int size, unsigned char* out) const {
    if (!data || !out || size <= 0 || size % AES_BLOCKSIZE != 0) return 0;

    // The ciphertext block is copied first so that out may overwrite data.
    unsigned char prev[AES_BLOCKSIZE], cur[AES_BLOCKSIZE];
    std::memcpy(prev, m_iv, AES_BLOCKSIZE);
    for (int off = 0; off < size; off += AES_BLOCKSIZE) {
        std::memcpy(cur, data + off, AES_BLOCKSIZE);
        Aes256DecryptBlocks(&m_schedule, 1, out + off, cur);
        for (size_t i = 0; i < AES_BLOCKSIZE; ++i) out[off + i] ^= prev[i];
        // Taken from cur, not from data, because an in-place call has already replaced that
        // ciphertext with plaintext.
        std::memcpy(prev, cur, AES_BLOCKSIZE);
    }
    if (!m_pad) return size;

    // Reads all of the last block whatever its contents, with no branch on
    // them, so timing does not tell how much of the padding was valid.
    const unsigned char* tail = out + size - AES_BLOCKSIZE;
    uint32_t pad = tail[AES_BLOCKSIZE - 1];
    // fail becomes 1 for a length of 0 or above 16 and stays 0 otherwise; 16 - pad wraps and sets
    // the top bit from 17 on.
    uint32_t fail = (1u ^ CtIsNonzero(pad)) | CtIsNegative(16u - pad);
    // fail - 1 is all ones when fail is 0 and zero when it is 1, so an invalid length turns into 0
    // and a valid one is kept.
    pad &= fail - 1u;
    for (uint32_t k = 1; k <= AES_BLOCKSIZE; ++k) {
        const uint32_t byte = tail[AES_BLOCKSIZE - k];
        // A mismatch counts only where k <= pad. With a length of 3, the last three bytes must
        // equal 3, and from k = 4 on the difference wraps and masks the comparison out.
        fail |= (1u ^ CtIsNegative(pad - k)) & CtIsNonzero(byte ^ pad);
    }
    // The same mask selects the result: 32 bytes with a padding of 12 give 20, and any failure
    // gives 0.
    return static_cast<int>((static_cast<uint32_t>(size) - pad) & (fail - 1u));
}
