/*
 * Checks ChaCha20Cipher against fixed keystreams, against OpenSSL and against its own output read
 * in another way. Most tests key a cipher, set a nonce or a block position where they need one,
 * and draw bytes through one helper that moves the cipher forward. Key, nonce and counter are the
 * state under test, and they live in the cipher, so the order of the calls on one object decides
 * what comes out. Reference streams therefore come from a separate object, or from one that was
 * keyed again first.
 */
#include <crypto/chacha20.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// Thirty-two distinct bytes, 0x00 to 0x1f, so a key word that is read twice, skipped or swapped
// with another changes the stream.
const std::vector<unsigned char> SEQ_KEY =
    FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// The cipher comes in by reference and moves on, so two calls in a row give consecutive parts of
// the stream. A length that is no multiple of 64 uses up the whole of its last block: after 65
// bytes the next call starts at byte 128.
std::vector<unsigned char> Stream(ChaCha20Cipher& c, size_t n) {
    std::vector<unsigned char> v(n);
    c.Keystream(v.data(), n);
    return v;
}

}  // namespace

// The published keystream vectors of the 64-bit-nonce form.
TEST(ChaCha20Test, KeystreamVectors) {
    struct Case {
        std::string key;
        uint64_t nonce;
        std::string stream;
    };
    // The length of the stream text decides how many bytes are drawn. The third case has 60 bytes,
    // so it also covers a block that is cut short; the longest one runs over four blocks.
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", 0,
         "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
         "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
         "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
         "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
        {"0000000000000000000000000000000000000000000000000000000000000001", 0,
         "4540f05a9f1fb296d7736e7b208e3c96eb4fe1834688d2604f450952ed432d41"
         "bbe2a0b6ea7566d2a5d1e7e20d42af2c53d792b1c43fea817e9ad275ae546963"},
        {"0000000000000000000000000000000000000000000000000000000000000000", 0x0100000000000000ULL,
         "de9cba7bf3d69ef5e786dc63973f653a0b49e015adbff7134fcb7df137821031"
         "e85a050278a7084527214f73efc7fa5b5277062eb7a0433e445f41e3"},
        {"0000000000000000000000000000000000000000000000000000000000000000", 1,
         "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32"
         "111e4caf237ee53ca8ad6426194a88545ddc497a0b466e7d6bbdb0041b2f586b"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 0x0706050403020100ULL,
         "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c1"
         "34a4547b733b46413042c9440049176905d3be59ea1c53f15916155c2be8241a"
         "38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd"
         "9a5acb1cc118be563eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c7"
         "9db9d4f7c7a899151b9a475032b63fc385245fe054e3dd5a97a5f576fe064025"
         "d3ce042c566ab2c507b138db853e3d6959660996546cc9c4a6eafdc777c040d7"
         "0eaf46f76dad3979e5c5360c3317166a1c894c94a371876a94df7628fe4eaaf2"
         "ccb27d5aaae0ad7ad0f9d4b6ad3b54098746d4524d38407a6deb3ab78fab78c9"},
        // 16-byte all-zero key: the 16-byte constant, key repeated.
        {"00000000000000000000000000000000", 0,
         "89670952608364fd00b2f90936f031c8e756e15dba04b8493d00429259b20f46"
         "cc04f111246b6c2ce066be3bfb32d9aa0fddfbc12123d4b9e44f34dca05a103f"},
        // A 16-byte key with distinct bytes shows it is repeated in words 8 to 11
        // (value from an independent reference implementation).
        {"000102030405060708090a0b0c0d0e0f", 0x0706050403020100ULL,
         "a631414375e0c4d11d04ceade91f87043af121c2642ad8765ac87c7b67144929"
         "b6f1308713c8dcb6894682583839e590bd6ecd8572d20dab7272a331c3791df9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + std::to_string(c.nonce));
        const auto key = FromHex(c.key);
        const auto expected = FromHex(c.stream);
        ChaCha20Cipher cipher(key.data(), key.size());
        cipher.SetNonce(c.nonce);
        EXPECT_EQ(ToHex(Stream(cipher, expected.size())), c.stream);

        // Crypt is the keystream XORed in, from the same starting point.
        std::vector<unsigned char> data(expected.size(), 0x3c), out(expected.size());
        // Drawing the stream above moved the counter. Keying again takes it back to block 0 but
        // also clears the nonce, which is why SetNonce has to follow.
        cipher.SetKey(key.data(), key.size());
        cipher.SetNonce(c.nonce);
        cipher.Crypt(data.data(), out.data(), data.size());
        // The input is 0x3c rather than zero, so a Crypt that merely copied out the keystream
        // would fail. In the first case byte 0 is 0x76 ^ 0x3c = 0x4a.
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i] ^ 0x3c) << i;
    }
}

TEST(ChaCha20Test, DefaultIsAllZeroUntilKeyed) {
    // With every input word zero each block is all zero, counter included.
    ChaCha20Cipher zero;
    // Adding, XORing and rotating zero words gives zero again, so this also shows that the
    // constant words are not set before there is a key. One block is drawn, while the counter is
    // still zero.
    EXPECT_EQ(Stream(zero, 64), std::vector<unsigned char>(64, 0));

    ChaCha20Cipher keyed;
    keyed.SetKey(SEQ_KEY.data(), 32);
    ChaCha20Cipher direct(SEQ_KEY.data(), 32);
    // Two blocks are compared, so the counter has to advance alike after SetKey and after the
    // keying constructor.
    EXPECT_EQ(Stream(keyed, 128), Stream(direct, 128));
}

TEST(ChaCha20Test, PartialBlockSkipsItsRest) {
    ChaCha20Cipher whole(SEQ_KEY.data(), 32);
    const auto ref = Stream(whole, 192);

    ChaCha20Cipher c(SEQ_KEY.data(), 32);
    // Takes block 0 and one byte of block 1. The other 63 bytes of block 1 are dropped, so the
    // next call begins with block 2, at offset 128 of the reference.
    const auto first = Stream(c, 65);
    const auto second = Stream(c, 64);
    EXPECT_EQ(std::vector<unsigned char>(first.begin(), first.begin() + 64),
              std::vector<unsigned char>(ref.begin(), ref.begin() + 64));
    EXPECT_EQ(first[64], ref[64]);
    EXPECT_EQ(second, std::vector<unsigned char>(ref.begin() + 128, ref.end()));

    // A zero-length call produces nothing and keeps the counter.
    ChaCha20Cipher d(SEQ_KEY.data(), 32);
    d.Keystream(nullptr, 0);
    d.Crypt(nullptr, nullptr, 0);
    EXPECT_EQ(Stream(d, 64), std::vector<unsigned char>(ref.begin(), ref.begin() + 64));
}

TEST(ChaCha20Test, SeekAndCounterCarry) {
    ChaCha20Cipher whole(SEQ_KEY.data(), 32);
    whole.SetNonce(42);
    const auto ref = Stream(whole, 256);
    ChaCha20Cipher c(SEQ_KEY.data(), 32);
    c.SetNonce(42);
    // Seek counts in blocks of 64 bytes and keeps the nonce: block 3 starts at byte 192. The later
    // Seek(1) goes backwards from block 4 to byte 64.
    c.Seek(3);
    EXPECT_EQ(Stream(c, 64), std::vector<unsigned char>(ref.begin() + 192, ref.end()));
    c.Seek(1);
    EXPECT_EQ(Stream(c, 64), std::vector<unsigned char>(ref.begin() + 64, ref.begin() + 128));

    // Block 2^32 follows block 2^32 - 1: the carry reaches word 13.
    ChaCha20Cipher a(SEQ_KEY.data(), 32), b(SEQ_KEY.data(), 32);
    // The low counter word is all ones here, so the second of the two blocks needs the carry.
    // Seek(0x100000000) reaches the same block directly, without an increment.
    a.Seek(0xFFFFFFFFULL);
    const auto two = Stream(a, 128);
    b.Seek(0x100000000ULL);
    const auto high = Stream(b, 64);
    EXPECT_EQ(std::vector<unsigned char>(two.begin() + 64, two.end()), high);
    EXPECT_NE(high, std::vector<unsigned char>(ref.begin(), ref.begin() + 64));

    // OpenSSL's 16-byte IV is the counter's low word followed by three words
    // of nonce; with the 64-bit counter in front it is exactly our layout.
    const uint64_t position = 0x500000003ULL, nonce = 0x0123456789abcdefULL;
    unsigned char iv[16];
    // The copy takes the bytes in memory order. On a little-endian machine 0x500000003 becomes 03
    // 00 00 00 05 00 00 00, low word 3 and high word 5.
    std::memcpy(iv, &position, 8);
    std::memcpy(iv + 8, &nonce, 8);
    std::vector<unsigned char> zeros(128, 0), expected(128);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, SEQ_KEY.data(), iv), 1);
    // Encrypting zeros yields the bare keystream, here the two blocks from the position on.
    ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &len, zeros.data(), 128), 1);
    EVP_CIPHER_CTX_free(ctx);
    ChaCha20Cipher s(SEQ_KEY.data(), 32);
    s.SetNonce(nonce);
    s.Seek(position);
    EXPECT_EQ(Stream(s, 128), expected);
}

TEST(ChaCha20Test, SetKeyRestartsCounterAndNonce) {
    ChaCha20Cipher fresh(SEQ_KEY.data(), 32);
    const auto ref = Stream(fresh, 64);
    ChaCha20Cipher c(SEQ_KEY.data(), 32);
    c.SetNonce(9);
    c.Seek(77);
    (void)Stream(c, 10);
    // The key is the same as before, so a difference could come only from the nonce 9, the
    // position 77 or the half-used block left behind.
    c.SetKey(SEQ_KEY.data(), 32);
    EXPECT_EQ(Stream(c, 64), ref);
}

TEST(ChaCha20Test, SixteenByteKeyLayout) {
    // Only the first 16 bytes of a non-32-byte key are read; they fill both
    // halves, so 16 and 24 bytes with the same prefix agree.
    ChaCha20Cipher k16(SEQ_KEY.data(), 16), k24(SEQ_KEY.data(), 24);
    const auto s16 = Stream(k16, 64);
    EXPECT_EQ(s16, Stream(k24, 64));
    ChaCha20Cipher k32(SEQ_KEY.data(), 32);
    EXPECT_NE(s16, Stream(k32, 64));
}

TEST(ChaCha20DeathTest, ShortKeyIsRejected) {
    ChaCha20Cipher c;
    // 15 is the longest length that is still too short. The death test runs the call in a child
    // process and expects its error output to contain "keylen".
    EXPECT_DEATH(c.SetKey(SEQ_KEY.data(), 15), "keylen");
}
