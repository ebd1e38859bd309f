// SHA-1, SHA-512 and RIPEMD-160: known answers, and agreement with OpenSSL
// under every way of splitting the input.
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha512.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using testlib::ToHex;

namespace {

// 56 bytes, one more than the 55 that fit in a 64-byte block with the padding, so SHA-1 and
// RIPEMD-160 need a second block for it.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, one more than the 111 that fit in a 128-byte block with the padding, which does the
// same for SHA-512.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopq"
    "rsmnopqrstnopqrstu";
// For the 64-byte hashes this is exactly 15625 blocks, so the padding fills a block of its own.
// SHA-512 gets 7812 blocks and a half.
const std::string kMillionA(1000000, 'a');

std::string Repeat(const std::string& s, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += s;
    return out;
}

struct Vector {
    std::string message;
    std::string digest;
};

// Takes the hasher by reference and finishes it, so the caller has to call Reset before using it
// for another message.
template <typename H>
std::string Digest(H& h) {
    unsigned char out[H::OUTPUT_SIZE];
    h.Finish(out);
    return ToHex(out, sizeof(out));
}

template <typename H>
std::string OneShot(const std::vector<unsigned char>& msg) {
    H h;
    h.Update(msg.data(), msg.size());
    return Digest(h);
}

// The typed tests reach an algorithm through three members: the hasher, its OpenSSL name and its
// known answers. A further algorithm needs a struct with the same three and an entry in
// MdHashTypes.
struct Sha1Traits {
    using Hasher = Sha1Hasher;
    static constexpr const char* kEvpName = "SHA1";
    // The list is built when a test asks for it, by which time the message strings above have been
    // initialised.
    static std::vector<Vector> Vectors() {
        return {
            {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
            {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
            {k896, "a49b2446a02c645bf419f995b67091253a04a259"},
            {kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        };
    }
};

struct Sha512Traits {
    using Hasher = Sha512Hasher;
    static constexpr const char* kEvpName = "SHA512";
    static std::vector<Vector> Vectors() {
        return {
            {"",
             "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff831"
             "8d2"
             "877eec2f63b931bd47417a81a538327af927da3e"},
            {"abc",
             "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3"
             "c2"
             "3a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
            {k448,
             "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3"
             "be"
             "a57789ca031ad85c7a71dd70354ec631238ca3445"},
            {k896,
             "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b9"
             "9d"
             "ec4b5433ac7d329eeb6dd26545e96e55b874be909"},
            {kMillionA,
             "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb04"
             "32"
             "ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        };
    }
};

struct Ripemd160Traits {
    using Hasher = Ripemd160Hasher;
    static constexpr const char* kEvpName = "RIPEMD160";
    static std::vector<Vector> Vectors() {
        return {
            {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
            {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
            {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
            {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
            {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
            {k448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
            {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
             "b0e20b6e3116640286ed3a87a5713079b21f5189"},
            {Repeat("1234567890", 8), "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
            {kMillionA, "52783243c1697bdbe16d37f97f68f08325dc1528"},
        };
    }
};

// Reference digest from OpenSSL; empty when this OpenSSL lacks the algorithm.
std::string EvpDigest(const char* name, const std::vector<unsigned char>& msg) {
    // The fetch hands back a reference that this function owns, so it is released on the way out,
    // whether or not the digest succeeded. RIPEMD160 in particular depends on the providers that
    // OpenSSL has loaded.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr) == 1;
    EVP_MD_free(md);
    return ok ? ToHex(out, len) : std::string{};
}

// Each byte uses up one draw, so the contents depend on how much the generator gave out earlier.
// Adding a draw before a call changes all later test data.
std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

template <typename T>
class MdHashTest : public ::testing::Test {};

using MdHashTypes = ::testing::Types<Sha1Traits, Sha512Traits, Ripemd160Traits>;
TYPED_TEST_SUITE(MdHashTest, MdHashTypes);

TYPED_TEST(MdHashTest, PublishedVectors) {
    using H = typename TypeParam::Hasher;
    for (const auto& v : TypeParam::Vectors()) {
        // The cut to 20 characters keeps the million-byte message out of the failure output.
        SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
        EXPECT_EQ(OneShot<H>(testlib::Bytes(v.message)), v.digest);

        // The same message in chunks that straddle block boundaries, with empty
        // updates in between.
        H h;
        const auto* p = reinterpret_cast<const unsigned char*>(v.message.data());
        // Chunks grow as 1, 4, 13, 40, 121 and so on, ending at offsets 1, 5, 18, 58 and 179. The
        // fifth one therefore starts inside the first 64-byte block and ends inside the third. The
        // fast growth keeps the million bytes down to 13 chunks.
        size_t left = v.message.size(), step = 1;
        while (left) {
            size_t n = std::min(left, step);
            h.Update(p, n).Update(p, 0);
            p += n;
            left -= n;
            step = step * 3 + 1;
        }
        EXPECT_EQ(Digest(h), v.digest);
    }
}

// Lengths around every padding edge: one block holds up to BLOCK_SIZE - 9
// (SHA-1, RIPEMD-160) or BLOCK_SIZE - 17 (SHA-512) message bytes.
TYPED_TEST(MdHashTest, MatchesOpenSslAtPaddingEdges) {
    using H = typename TypeParam::Hasher;
    std::mt19937 rng(7);
    const size_t b = H::BLOCK_SIZE;
    // Every hasher runs every length, also those that are edges for another one. With 64-byte
    // blocks b - 9 = 55 still fits in one block and b - 8 = 56 does not; with 128 the same step
    // lies between b - 17 = 111 and b - 16 = 112.
    for (size_t len : {b - 18, b - 17, b - 16, b - 10, b - 9, b - 8, b - 1, b, b + 1, 2 * b - 17,
                       2 * b - 16, 2 * b - 9, 2 * b - 8, 2 * b, 3 * b + 5}) {
        SCOPED_TRACE(len);
        auto msg = RandomBytes(rng, len);
        std::string expected = EvpDigest(TypeParam::kEvpName, msg);
        // An empty string is no digest, so it can mark the missing algorithm. GTEST_SKIP returns
        // from the whole test, not just from this length.
        if (expected.empty()) GTEST_SKIP() << TypeParam::kEvpName << " missing from OpenSSL";
        EXPECT_EQ(OneShot<H>(msg), expected);
    }
}

TYPED_TEST(MdHashTest, RandomSplitsMatchOpenSsl) {
    using H = typename TypeParam::Hasher;
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        auto msg = RandomBytes(rng, rng() % (5 * H::BLOCK_SIZE));
        std::string expected = EvpDigest(TypeParam::kEvpName, msg);
        if (expected.empty()) GTEST_SKIP() << TypeParam::kEvpName << " missing from OpenSSL";
        H h;
        size_t pos = 0;
        while (pos < msg.size()) {
            // A piece can be anything from empty to exactly two blocks, so an update may top up a
            // partly filled buffer, pass whole blocks and leave a remainder, all in one call.
            size_t n = std::min<size_t>(msg.size() - pos, rng() % (2 * H::BLOCK_SIZE + 1));
            h.Update(msg.data() + pos, n);
            pos += n;
        }
        ASSERT_EQ(Digest(h), expected) << "length " << msg.size();
    }
}

TYPED_TEST(MdHashTest, ResetAndCopy) {
    using H = typename TypeParam::Hasher;
    const auto abc = testlib::Bytes("abc");
    const std::string abc_digest = OneShot<H>(abc);

    // Finish leaves the padded message behind; Reset starts over.
    H h;
    h.Update(abc.data(), abc.size());
    // The digest is dropped; the call is here to bring the hasher into its finished state before
    // Reset.
    Digest(h);
    h.Reset().Update(abc.data(), abc.size());
    EXPECT_EQ(Digest(h), abc_digest);

    // A copy taken mid-message continues on its own.
    H a;
    a.Update(abc.data(), 2);
    H b = a;
    // The copy takes the last byte first. Were the buffer shared, the original would then hold
    // "abcc" and not "abc".
    b.Update(abc.data() + 2, 1);
    a.Update(abc.data() + 2, 1);
    EXPECT_EQ(Digest(b), abc_digest);
    EXPECT_EQ(Digest(a), abc_digest);
}

TEST(Ripemd160Transform, OneBlockFromInitialState) {
    // The padded empty message is one block: 0x80 then zeros (bit length 0).
    unsigned char block[64] = {0x80};
    // The transform works on the chaining state alone, so the caller has to supply the starting
    // words and the padding that the hasher would otherwise provide.
    uint32_t state[5] = {0x67452301ul, 0xEFCDAB89ul, 0x98BADCFEul, 0x10325476ul, 0xC3D2E1F0ul};
    Ripemd160Transform(state, block);
    unsigned char out[20];
    for (int i = 0; i < 5; ++i) {
        // Writes each word with its low byte first. The digest begins 9c 11 85 a5, so state[0] is
        // 0xa585119c after the transform.
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(state[i] >> (8 * j));
    }
    EXPECT_EQ(ToHex(out, 20), "9c1185a5c5e9fc54612808977ee8f548b2258d31");
}

}  // namespace
