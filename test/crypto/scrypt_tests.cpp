// The low-level SHA-256 calls are the documented way to feed a
// ScryptHmacContext.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <crypto/scrypt.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <random>
#include <string>
#include <vector>

using testlib::Bytes;
using testlib::FromHex;
using testlib::ToHex;

namespace {

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

std::string OurHmac(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg) {
    ScryptHmacContext ctx;
    ScryptHmacInit(&ctx, key.data(), key.size());
    SHA256_Update(&ctx.inner, msg.data(), msg.size());
    unsigned char out[32];
    ScryptHmacFinish(out, &ctx);
    return ToHex(out, 32);
}

std::string OpensslHmac(const std::vector<unsigned char>& key,
                        const std::vector<unsigned char>& msg) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
    return ToHex(out, len);
}

std::string OpensslScrypt(const unsigned char* header) {
    unsigned char out[32];
    EXPECT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(header), 80, header, 80, 1024, 1, 1, 0,
                             out, 32),
              1);
    return ToHex(out, 32);
}

}  // namespace

TEST(ScryptHmacTest, KeyLengths) {
    std::mt19937 rng(2104);
    const auto msg = RandomBytes(rng, 100);
    for (size_t keylen : {0, 1, 32, 63, 64, 65, 80, 131, 200}) {
        SCOPED_TRACE(keylen);
        const auto key = RandomBytes(rng, keylen);
        EXPECT_EQ(OurHmac(key, msg), OpensslHmac(key, msg));
    }

    // RFC 4231 test case 6: a 131-byte key is hashed first.
    EXPECT_EQ(OurHmac(std::vector<unsigned char>(131, 0xaa),
                      Bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    // A 65-byte key becomes its digest; a 64-byte key is used as it is; an
    // empty key leaves the pads alone, as 64 zero bytes would.
    const auto key65 = RandomBytes(rng, 65);
    std::vector<unsigned char> digest(32);
    SHA256(key65.data(), key65.size(), digest.data());
    EXPECT_EQ(OurHmac(key65, msg), OurHmac(digest, msg));
    const auto key64 = RandomBytes(rng, 64);
    SHA256(key64.data(), key64.size(), digest.data());
    EXPECT_NE(OurHmac(key64, msg), OurHmac(digest, msg));
    EXPECT_EQ(OurHmac({}, msg), OurHmac(std::vector<unsigned char>(64, 0), msg));
}

// RFC 7914 section 11.
TEST(Pbkdf2Test, Rfc7914Vectors) {
    struct Case {
        std::string password, salt;
        uint64_t iterations;
        std::string derived;
    };
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        std::vector<unsigned char> out(64);
        const auto pass = Bytes(c.password), salt = Bytes(c.salt);
        Pbkdf2HmacSha256(pass.data(), pass.size(), salt.data(), salt.size(), c.iterations,
                         out.data(), out.size());
        EXPECT_EQ(ToHex(out), c.derived);
    }
}

TEST(Pbkdf2Test, OutputLengthsMatchOpenssl) {
    std::mt19937 rng(2898);
    struct Case {
        size_t passwordlen, saltlen;
        uint64_t iterations;
        size_t outlen;
    };
    const Case cases[] = {
        {80, 80, 1, 128}, {80, 128, 1, 32}, {80, 80, 1, 33}, {0, 0, 1, 32},     {64, 16, 3, 1},
        {65, 16, 2, 31},  {10, 0, 5, 65},   {100, 7, 1, 96}, {20, 300, 4, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.passwordlen << "/" << c.saltlen << "/" << c.iterations
                                        << "/" << c.outlen);
        const auto pass = RandomBytes(rng, c.passwordlen), salt = RandomBytes(rng, c.saltlen);
        // A guard byte after the output must stay untouched.
        std::vector<unsigned char> ours(c.outlen + 1, 0xee), theirs(c.outlen);
        Pbkdf2HmacSha256(pass.data(), pass.size(), salt.data(), salt.size(), c.iterations,
                         ours.data(), c.outlen);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()),
                                    static_cast<int>(pass.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.iterations),
                                    EVP_sha256(), static_cast<int>(c.outlen), theirs.data()),
                  1);
        EXPECT_EQ(ours.back(), 0xee);
        ours.pop_back();
        EXPECT_EQ(ours, theirs);
    }
}

TEST(ScryptTest, KnownHeaders) {
    std::array<unsigned char, 80> zero{}, seq{};
    for (int i = 0; i < 80; ++i) seq[i] = static_cast<unsigned char>(i);
    unsigned char out[32];
    ScryptPowHash(zero.data(), out);
    EXPECT_EQ(ToHex(out, 32), "161d0876f3b93b1048cda1bdeaa7332ee210f7131b42013cb43913a6553a4b69");
    ScryptPowHash(seq.data(), out);
    EXPECT_EQ(ToHex(out, 32), "bc540a1a801df96e493005c71e010e2d387607fbf0fec416fd3c2645aa1ba9d2");
}

TEST(ScryptTest, MatchesOpensslOnRandomHeaders) {
    std::mt19937 rng(7914);
    for (int i = 0; i < 200; ++i) {
        const auto header = RandomBytes(rng, 80);
        unsigned char out[32];
        ScryptPowHash(header.data(), out);
        ASSERT_EQ(ToHex(out, 32), OpensslScrypt(header.data())) << ToHex(header);
    }
}

// Any alignment of the caller's buffer gives the same hash, and nothing is
// written outside it.
TEST(ScryptTest, ScratchpadAlignmentAndBounds) {
    std::mt19937 rng(64);
    const auto header = RandomBytes(rng, 80);
    const std::string expected = OpensslScrypt(header.data());
    std::vector<unsigned char> buffer(SCRYPT_SCRATCHPAD_SIZE + 64 + 32);
    for (size_t offset : {0, 1, 7, 31, 32, 63, 64}) {
        SCOPED_TRACE(offset);
        std::fill(buffer.begin(), buffer.end(), 0xc5);
        unsigned char out[32];
        ScryptWithScratchpad(header.data(), out, buffer.data() + offset);
        EXPECT_EQ(ToHex(out, 32), expected);
        for (size_t i = 0; i < offset; ++i) ASSERT_EQ(buffer[i], 0xc5) << i;
        for (size_t i = offset + SCRYPT_SCRATCHPAD_SIZE; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xc5) << i;
        }
    }
}
