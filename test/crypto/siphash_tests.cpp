/*
 * Checks SipHasher24, and the one-call functions for 32-byte values, against a table of reference
 * results, against OpenSSL and against each other. Messages count up from 00, so entry n of the
 * table answers for the first n bytes, and a test can stop at a chosen length and look up the
 * result. The same message is fed as bytes, as little-endian words or as a mix, and the results
 * must agree. Words may be added only while the byte count is a multiple of 8.
 */
#include <crypto/siphash.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <optional>
#include <random>
#include <vector>

namespace {

// Key bytes 00..0f, read as two little-endian words.
constexpr uint64_t kK0 = 0x0706050403020100ull;
constexpr uint64_t kK1 = 0x0F0E0D0C0B0A0908ull;

// SipHash-2-4 under that key of the messages 00, 00 01, 00 01 02, ... of
// lengths 0 to 63, as published with the algorithm.
constexpr uint64_t kReference[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

std::vector<unsigned char> Counting(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

// Goes from the last byte down, so p[0] ends lowest whatever the host's byte order: bytes 00 to 07
// give 0x0706050403020100, which is kK0. Reads exactly 8 bytes.
uint64_t Le64(const unsigned char* p) {
    uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}

// OpenSSL's SipHash-2-4 with an 8-byte tag; nullopt when unavailable.
std::optional<uint64_t> OpenSslSipHash(uint64_t k0, uint64_t k1,
                                       const std::vector<unsigned char>& msg) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) return std::nullopt;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char key[16];
    // Lays the key out low byte first with k0 in front, the inverse of Le64, so kK0 and kK1 become
    // the bytes 00 to 0f.
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<unsigned char>(k0 >> (8 * i));
        key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
    }
    // The parameter array holds pointers to these variables, so they must stay alive until
    // EVP_MAC_init has read them.
    unsigned int size = 8, c_rounds = 2, d_rounds = 4;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8];
    size_t outlen = 0;
    // The chain stops at the first call that fails, and the context and the MAC are freed
    // afterwards either way. A failure here gives nullopt just as a missing algorithm does.
    bool ok = EVP_MAC_init(ctx, key, sizeof(key), params) == 1 &&
              EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
              EVP_MAC_final(ctx, out, &outlen, sizeof(out)) == 1 && outlen == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) return std::nullopt;
    return Le64(out);
}

TEST(SipHasher24, ReferenceVectors) {
    for (size_t len = 0; len < 64; ++len) {
        SCOPED_TRACE(len);
        auto msg = Counting(len);
        EXPECT_EQ(SipHasher24(kK0, kK1).AddBytes(msg.data(), msg.size()).Finish(), kReference[len]);

        // Whole groups as words, the tail as bytes.
        SipHasher24 h(kK0, kK1);
        size_t i = 0;
        // For length 13 this adds one word and stops at i = 8, leaving 5 bytes for AddBytes. At
        // multiples of 8 the tail is empty, and adding zero bytes must not alter the result.
        for (; i + 8 <= len; i += 8) h.AddWord(Le64(msg.data() + i));
        h.AddBytes(msg.data() + i, len - i);
        EXPECT_EQ(h.Finish(), kReference[len]);
    }
}

TEST(SipHasher24, WordsAfterByteGroups) {
    // 8 bytes one at a time, 8 bytes as 3 + 5, then a word, then bytes: the
    // same as the whole message as bytes.
    auto msg = Counting(31);
    SipHasher24 h(kK0, kK1);
    for (int i = 0; i < 8; ++i) h.AddBytes(&msg[i], 1);
    // The count goes from 8 to 11 to 16, and the empty add keeps it there, so the group is
    // complete and AddWord is allowed next.
    h.AddBytes(&msg[8], 3).AddBytes(&msg[11], 5).AddBytes(&msg[16], 0);
    h.AddWord(Le64(&msg[16]));
    h.AddBytes(&msg[24], 7);
    EXPECT_EQ(h.Finish(), kReference[31]);
}

TEST(SipHasher24, FinishLeavesHasherUsable) {
    auto msg = Counting(20);
    SipHasher24 h(kK0, kK1);
    // 13 bytes leave 5 in an unfinished group. Finish must neither consume them nor mix its
    // closing rounds into the running state, or the second call and the continuation to 20 bytes
    // would differ from the table.
    h.AddBytes(msg.data(), 13);
    EXPECT_EQ(h.Finish(), kReference[13]);
    EXPECT_EQ(h.Finish(), kReference[13]);
    h.AddBytes(msg.data() + 13, 7);
    EXPECT_EQ(h.Finish(), kReference[20]);

    // Copies continue on their own.
    SipHasher24 copy = h;
    // One more byte in the copy must leave the original at its 20-byte result.
    copy.AddBytes(msg.data(), 1);
    EXPECT_EQ(h.Finish(), kReference[20]);
}

// Lengths past 256 wrap the byte count; the final word carries the length
// modulo 256, which OpenSSL computes independently.
TEST(SipHasher24, RandomSplitsMatchOpenSsl) {
    std::mt19937_64 rng(5);
    for (int round = 0; round < 150; ++round) {
        uint64_t k0 = rng(), k1 = rng();
        // The first 20 rounds take lengths 250 to 269 in turn, so the wrap at 256 is crossed on
        // each run; length 260, for one, carries 4 as its length byte. Later rounds draw lengths
        // from 0 to 599.
        size_t len = round < 20 ? 250 + round : rng() % 600;
        std::vector<unsigned char> msg(len);
        for (auto& b : msg) b = static_cast<unsigned char>(rng());
        auto expected = OpenSslSipHash(k0, k1, msg);
        if (!expected) GTEST_SKIP() << "SIPHASH missing from OpenSSL";

        SipHasher24 h(k0, k1);
        size_t pos = 0;
        while (pos < len) {
            // Pieces of 0 to 39 bytes start and end anywhere within a group; an empty piece leaves
            // pos unchanged and the loop draws again.
            size_t n = std::min<size_t>(len - pos, rng() % 40);
            h.AddBytes(msg.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(h.Finish(), *expected) << "length " << len;
    }
}

TEST(SipHashOfUint256, EqualsIncremental) {
    // The reference key and bytes 00..1f (and 00..23 for the extra form).
    auto msg = Counting(36);
    EXPECT_EQ(SipHashOfUint256(kK0, kK1, msg.data()), kReference[32]);
    // The extra value counts as four bytes, low byte first: 0x23222120 adds 20, 21, 22, 23, which
    // continue the message from index 32 to its full 36 bytes.
    EXPECT_EQ(SipHashOfUint256WithExtra(kK0, kK1, msg.data(), 0x23222120u), kReference[36]);

    std::mt19937_64 rng(9);
    for (int round = 0; round < 50; ++round) {
        uint64_t k0 = rng(), k1 = rng();
        uint32_t extra = static_cast<uint32_t>(rng());
        unsigned char value[32];
        for (auto& b : value) b = static_cast<unsigned char>(rng());

        uint64_t by_bytes = SipHasher24(k0, k1).AddBytes(value, 32).Finish();
        SipHasher24 words(k0, k1);
        // Four words cover the 32 bytes, so the byte path, the word path and the one-call form
        // must all agree for random keys and values too.
        for (int i = 0; i < 4; ++i) words.AddWord(Le64(value + 8 * i));
        EXPECT_EQ(SipHashOfUint256(k0, k1, value), by_bytes);
        EXPECT_EQ(words.Finish(), by_bytes);

        unsigned char extra_le[4];
        // Spelled out with shifts, the byte order does not depend on the host.
        for (int i = 0; i < 4; ++i) extra_le[i] = static_cast<unsigned char>(extra >> (8 * i));
        uint64_t with_extra =
            SipHasher24(k0, k1).AddBytes(value, 32).AddBytes(extra_le, 4).Finish();
        EXPECT_EQ(SipHashOfUint256WithExtra(k0, k1, value, extra), with_extra);
    }
}

TEST(SipHasher24DeathTest, WordAfterUnfinishedGroup) {
    unsigned char three[3] = {1, 2, 3};
    // Three bytes leave the count at 3, so AddWord must abort. The pattern is matched against the
    // assertion's message, so rewording that condition means changing this text as well.
    EXPECT_DEATH(SipHasher24(kK0, kK1).AddBytes(three, 3).AddWord(0), "count % 8 == 0");
}

}  // namespace
