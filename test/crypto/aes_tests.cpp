/*
 * Checks AES block encryption for three key sizes, and AES-256 in CBC mode, against published
 * vectors and against OpenSSL as a second implementation. The block tests set up a key schedule,
 * encrypt, compare, then decrypt back to the plaintext. The CBC tests treat the return value as
 * the number of bytes written, with 0 for refused or empty input, and probe sizes, padding and
 * chaining. Tests share just the constant KEY and IV; random inputs come from generators with
 * fixed seeds, so a failure repeats on the next run.
 */
#include <crypto/aes.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// With IV below, this is the key of the SP 800-38A AES-256 CBC vectors, so Sp80038aVectors depends
// on the exact bytes. The other tests that use the pair need no more than a 32-byte key and a
// 16-byte IV.
const std::vector<unsigned char> KEY =
    FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const std::vector<unsigned char> IV = FromHex("000102030405060708090a0b0c0d0e0f");

// Keeps the low byte of one generator draw per output byte. Adding, removing or reordering calls
// therefore changes all later data taken from the same generator.
std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// Reference from OpenSSL's EVP interface.
std::vector<unsigned char> OpensslCrypt(const EVP_CIPHER* cipher, bool encrypt, bool pad,
                                        const std::vector<unsigned char>& key,
                                        const unsigned char* iv,
                                        const std::vector<unsigned char>& in) {
    // The cipher fixes how many bytes are read from key and iv, so the caller must pass a key of
    // matching length. ECB uses no IV, which is why the block tests can pass nullptr.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one block, so 16 spare bytes are enough; the resize at the end trims to
    // what was written.
    std::vector<unsigned char> out(in.size() + 16);
    int len1 = 0, len2 = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    // OpenSSL pads by default. Left on, 256 bytes of ECB input would give 272 bytes and never
    // equal the output of the block functions.
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len1, in.data(), static_cast<int>(in.size())), 1);
    // Writes the last padded block right after the first len1 bytes. With padding off it adds
    // nothing, and it fails if the input was not a multiple of 16.
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len1, &len2), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(len1 + len2);
    return out;
}

}  // namespace

// FIPS 197 appendix C.
TEST(AesTest, Fips197Vectors) {
    struct Case {
        std::string key, plain, cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto key = FromHex(c.key);
        const auto plain = FromHex(c.plain);
        unsigned char enc[16], dec[16];
        // The key length selects the variant: 32 hex digits are 16 bytes and mean AES-128, 48 mean
        // AES-192, and the remaining 64-digit row takes the last branch.
        if (key.size() == 16) {
            Aes128Schedule s;
            Aes128SetupKey(&s, key.data());
            Aes128EncryptBlocks(&s, 1, enc, plain.data());
            Aes128DecryptBlocks(&s, 1, dec, enc);
        } else if (key.size() == 24) {
            Aes192Schedule s;
            Aes192SetupKey(&s, key.data());
            Aes192EncryptBlocks(&s, 1, enc, plain.data());
            Aes192DecryptBlocks(&s, 1, dec, enc);
        } else {
            // The 256-bit row goes through the encryptor and decryptor objects, while the
            // random-key test below uses the schedule functions, so both interfaces are exercised.
            Aes256Encryptor e(key.data());
            Aes256Decryptor d(key.data());
            e.Encrypt(enc, plain.data());
            d.Decrypt(dec, enc);
        }
        EXPECT_EQ(ToHex(enc, 16), c.cipher);
        EXPECT_EQ(ToHex(dec, 16), c.plain);
    }
}

// Many keys and blocks at once catch key-schedule and S-box faults that a
// single vector may miss.
TEST(AesTest, BlocksMatchOpensslForRandomKeys) {
    std::mt19937 rng(197);
    for (int round = 0; round < 8; ++round) {
        // Sixteen blocks of 16 bytes, passed in one call, so handling of several blocks is tested
        // too.
        const auto plain = RandomBytes(rng, 16 * 16);
        const auto k128 = RandomBytes(rng, 16), k192 = RandomBytes(rng, 24),
                   k256 = RandomBytes(rng, 32);
        std::vector<unsigned char> enc(plain.size()), dec(plain.size());

        Aes128Schedule s128;
        Aes128SetupKey(&s128, k128.data());
        Aes128EncryptBlocks(&s128, 16, enc.data(), plain.data());
        // ECB encrypts each block on its own, which is what the block functions do with a run of
        // blocks.
        EXPECT_EQ(enc, OpensslCrypt(EVP_aes_128_ecb(), true, false, k128, nullptr, plain));
        Aes128DecryptBlocks(&s128, 16, dec.data(), enc.data());
        EXPECT_EQ(dec, plain);

        Aes192Schedule s192;
        Aes192SetupKey(&s192, k192.data());
        Aes192EncryptBlocks(&s192, 16, enc.data(), plain.data());
        EXPECT_EQ(enc, OpensslCrypt(EVP_aes_192_ecb(), true, false, k192, nullptr, plain));
        Aes192DecryptBlocks(&s192, 16, dec.data(), enc.data());
        EXPECT_EQ(dec, plain);

        Aes256Schedule s256;
        Aes256SetupKey(&s256, k256.data());
        Aes256EncryptBlocks(&s256, 16, enc.data(), plain.data());
        // Must come before the decryption below, which overwrites enc with the plaintext.
        EXPECT_EQ(enc, OpensslCrypt(EVP_aes_256_ecb(), true, false, k256, nullptr, plain));
        // In place.
        Aes256DecryptBlocks(&s256, 16, enc.data(), enc.data());
        EXPECT_EQ(enc, plain);
    }
}

// NIST SP 800-38A F.2.5 and F.2.6.
TEST(AesCbcTest, Sp80038aVectors) {
    const auto plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    // Padding is off because the vectors are four whole blocks; with it on, 64 bytes would encrypt
    // to 80.
    Aes256CbcEncryptor enc(KEY.data(), IV.data(), false);
    Aes256CbcDecryptor dec(KEY.data(), IV.data(), false);
    std::vector<unsigned char> out(64), back(64);
    ASSERT_EQ(enc.Encrypt(plain.data(), 64, out.data()), 64);
    EXPECT_EQ(ToHex(out), cipher);
    ASSERT_EQ(dec.Decrypt(out.data(), 64, back.data()), 64);
    EXPECT_EQ(back, plain);
}

TEST(AesCbcTest, EncryptSizes) {
    struct Case {
        int size;
        bool pad;
        int written;
    };
    // Padding fills up to the next multiple of 16 and adds a full block when the size already is
    // one: 20 gives 32, 32 gives 48. Empty input writes nothing even when padded, and an unpadded
    // partial block such as 20 is refused.
    const Case cases[] = {
        {16, true, 32}, {16, false, 16}, {0, true, 0},   {0, false, 0},
        {20, false, 0}, {20, true, 32},  {31, true, 32}, {32, true, 48},
    };
    std::vector<unsigned char> data(64, 0x5a), out(96);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << (c.pad ? " padded" : ""));
        Aes256CbcEncryptor enc(KEY.data(), IV.data(), c.pad);
        EXPECT_EQ(enc.Encrypt(data.data(), c.size, out.data()), c.written);
    }
    Aes256CbcEncryptor enc(KEY.data(), IV.data(), true);
    EXPECT_EQ(enc.Encrypt(nullptr, 16, out.data()), 0);
    EXPECT_EQ(enc.Encrypt(data.data(), 16, nullptr), 0);
    EXPECT_EQ(enc.Encrypt(data.data(), -1, out.data()), 0);
}

// The padding bytes as seen by an unpadded decryption.
TEST(AesCbcTest, PaddingContents) {
    std::mt19937 rng(5652);
    struct Case {
        int size;
        int padvalue;
    };
    // Each pad byte holds the pad length: 20 bytes need 12 more to reach 32, so twelve bytes of
    // value 12 follow the data.
    const Case cases[] = {{20, 12}, {16, 16}, {31, 1}, {1, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto data = RandomBytes(rng, c.size);
        std::vector<unsigned char> out(48), plain(48);
        Aes256CbcEncryptor enc(KEY.data(), IV.data(), true);
        const int written = enc.Encrypt(data.data(), c.size, out.data());
        ASSERT_EQ(written, c.size + c.padvalue);
        Aes256CbcDecryptor raw(KEY.data(), IV.data(), false);
        ASSERT_EQ(raw.Decrypt(out.data(), written, plain.data()), written);
        plain.resize(written);
        auto expected = data;
        expected.insert(expected.end(), c.padvalue, static_cast<unsigned char>(c.padvalue));
        EXPECT_EQ(plain, expected);
    }
}

// Each call starts again from the constructor's IV, so equal plaintexts give equal ciphertexts. If
// the chain carried over, b would depend on the last block of a.
TEST(AesCbcTest, IvIsNotCarriedBetweenCalls) {
    const std::vector<unsigned char> data(40, 7);
    std::vector<unsigned char> a(48), b(48);
    Aes256CbcEncryptor enc(KEY.data(), IV.data(), true);
    ASSERT_EQ(enc.Encrypt(data.data(), 40, a.data()), 48);
    ASSERT_EQ(enc.Encrypt(data.data(), 40, b.data()), 48);
    EXPECT_EQ(a, b);
}

// Plaintexts with chosen endings, encrypted without padding and checked by
// the padded decryptor.
TEST(AesCbcTest, DecryptPaddingCheck) {
    struct Case {
        std::string tail;  // the last bytes of a 32-byte plaintext
        int expected;
    };
    // A valid last byte n is 1 to 16 and the last n bytes all equal n; the result is then 32 - n,
    // so 0202 gives 30. No valid padding gives less than 16 here, so 0 always means rejection. 11
    // is 17, over the limit, and 030403 has a wrong byte inside the pad.
    const Case cases[] = {
        {"10101010101010101010101010101010", 16},
        {"0202", 30},
        {"01", 31},
        {"ff01", 31},
        {"00", 0},
        {"11", 0},
        {"ff", 0},
        {"030403", 0},
        {"040303", 0},
        {"0303", 0},
        {"030303", 29},
        {"0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 17},
        {"100f0f0f0f0f0f0f0f0f0f0f0f0f0f0f", 17},
        {"0f101010101010101010101010101010", 0},
        {"10101010101010ff1010101010101010", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        std::vector<unsigned char> plain(32, 0xab);
        const auto tail = FromHex(c.tail);
        // Bytes before the tail stay 0xab, so 0303 is really ab 03 03 and fails for want of a
        // third 03.
        std::copy(tail.begin(), tail.end(), plain.end() - tail.size());
        std::vector<unsigned char> cipher(32), out(32);
        Aes256CbcEncryptor raw(KEY.data(), IV.data(), false);
        ASSERT_EQ(raw.Encrypt(plain.data(), 32, cipher.data()), 32);
        Aes256CbcDecryptor dec(KEY.data(), IV.data(), true);
        EXPECT_EQ(dec.Decrypt(cipher.data(), 32, out.data()), c.expected);
        EXPECT_EQ(out, plain);  // the raw decryption stays in out either way
    }
}

TEST(AesCbcTest, DecryptRejectsBadSizes) {
    std::vector<unsigned char> data(48, 1), out(48);
    for (bool pad : {false, true}) {
        Aes256CbcDecryptor dec(KEY.data(), IV.data(), pad);
        // -16 is a multiple of 16, so a remainder check alone would let it through.
        for (int size : {0, 17, 15, 1, -16}) {
            EXPECT_EQ(dec.Decrypt(data.data(), size, out.data()), 0) << size;
        }
        EXPECT_EQ(dec.Decrypt(nullptr, 16, out.data()), 0);
        EXPECT_EQ(dec.Decrypt(data.data(), 16, nullptr), 0);
    }
}

TEST(AesCbcTest, MatchesOpensslAndRoundTrips) {
    std::mt19937 rng(3602);
    for (bool pad : {false, true}) {
        // Starts at 1 because empty padded input differs by design: OpenSSL emits a whole padding
        // block, this encryptor returns 0.
        for (int size = 1; size <= 100; ++size) {
            if (!pad && size % 16 != 0) continue;
            SCOPED_TRACE(testing::Message() << size << (pad ? " padded" : ""));
            const auto key = RandomBytes(rng, 32), iv = RandomBytes(rng, 16),
                       data = RandomBytes(rng, size);
            const auto expected = OpensslCrypt(EVP_aes_256_cbc(), true, pad, key, iv.data(), data);

            Aes256CbcEncryptor enc(key.data(), iv.data(), pad);
            std::vector<unsigned char> buf(size + 16);
            const int written = enc.Encrypt(data.data(), size, buf.data());
            // Stops the test on a length mismatch, before written is used to resize and decrypt.
            ASSERT_EQ(written, static_cast<int>(expected.size()));
            buf.resize(written);
            EXPECT_EQ(buf, expected);

            // In place, as the wallet may do.
            Aes256CbcDecryptor dec(key.data(), iv.data(), pad);
            EXPECT_EQ(dec.Decrypt(buf.data(), written, buf.data()), size);
            buf.resize(size);
            EXPECT_EQ(buf, data);
        }
    }
}
