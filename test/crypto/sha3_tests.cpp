/*
 * Checks the SHA3-256 hasher and the Keccak permutation beneath it. Digests are compared as hex
 * text with fixed values, with OpenSSL's answers and with the hasher's own result when the same
 * input arrives in pieces, after a reset or through a copy. The one-shot helper supplies the plain
 * result, while the tests of splitting and reuse drive the hasher themselves: Update as often as
 * needed, then Finish into exactly 32 bytes.
 */
#include <crypto/sha3.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

using testlib::ToHex;

namespace {

std::string Sha3(std::span<const unsigned char> msg) {
    unsigned char out[Sha3_256Hasher::OUTPUT_SIZE];
    Sha3_256Hasher().Update(msg).Finish(out);
    return ToHex(out, sizeof(out));
}

// Values wrap at 256, so byte 256 is 0 again and byte 999 of the longest message is 0xe7.
std::vector<unsigned char> Counting(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i);
    return v;
}

TEST(Sha3_256, PublishedVectors) {
    struct Case {
        std::string message;
        std::string digest;
    };
    // Lengths 0, 3, 56 and 112 fit in one 136-byte block; the million bytes fill 7352 blocks and
    // leave 128 bytes for Finish.
    const Case cases[] = {
        {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "m"
         "nopqrsmnopqrstnopqrstu",
         "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"},
        {std::string(1000000, 'a'),
         "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    for (const auto& c : cases) {
        // The trace shows the length, since the last message is far too long to print.
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(Sha3(testlib::Bytes(c.message)), c.digest);
    }
}

// Bytes 0, 1, 2, ... of the given lengths, around the word and the 136-byte
// block edges: 135 bytes end in the single pad byte 0x86, 136 bytes permute
// during Update and leave Finish a block of padding alone.
TEST(Sha3_256, BlockAndWordEdges) {
    // Lengths 7 and 8 sit at the edge of a 64-bit lane; 271 and 272 repeat the block edge one
    // block later.
    const std::pair<size_t, std::string> cases[] = {
        {1, "5d53469f20fef4f8eab52b88044ede69c77a6a68a60728609fc4a65ff531e7d0"},
        {7, "59b1add388b7d625d2797894a4d88c7554a796a5a3d8ae232bf5f86bd72d5756"},
        {8, "eb4d0f2add0f6d0b26f0c65dbe71fe617cc6b43fb403649e82cc8bab41195f4e"},
        {135, "fded8fd9d6551c601eeb3b7c6bc5e5cfd8aad1d015b7e9aaa9c9b9475231d5e2"},
        {136, "cf3ccff92480a29160c2d38317c430e14749bfee1788106957dfe73f8c4930e5"},
        {137, "ce9d7dc90913ee5d92745019479a5352c6d6279bef18ed07dc0a83ee8084daca"},
        {271, "d409bcbb54825556454a757a1f629135ba49c0467dcf6b4e0aa69e9718dd31e6"},
        {272, "0b21ec4a8eff6d179e09ba9fe0ab08515b24e0923fbf419f5c30a38e64577db5"},
        {1000, "14e5de35911194ddad95ac1572e2b6ce054ed2146cd0562280fcab04ccfecbd8"},
    };
    for (const auto& [len, digest] : cases) {
        SCOPED_TRACE(len);
        auto msg = Counting(len);
        EXPECT_EQ(Sha3(msg), digest);

        Sha3_256Hasher bytewise;
        // An empty Update after each byte must change nothing, whether the block is partly filled
        // or has just been completed.
        for (unsigned char b : msg) bytewise.Update(std::span(&b, 1)).Update({});
        unsigned char out[32];
        bytewise.Finish(out);
        EXPECT_EQ(ToHex(out, 32), digest);
    }
}

TEST(Sha3_256, RandomSplitsMatchOpenSsl) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    if (!md) GTEST_SKIP() << "SHA3-256 missing from OpenSSL";
    // The fixed seed gives the same messages and splits on each run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<unsigned char> msg(rng() % 700);
        for (auto& b : msg) b = static_cast<unsigned char>(rng());
        unsigned char expected[32];
        unsigned int len = 0;
        ASSERT_EQ(EVP_Digest(msg.data(), msg.size(), expected, &len, md, nullptr), 1);

        Sha3_256Hasher h;
        std::span<const unsigned char> rest(msg);
        while (!rest.empty()) {
            // A piece has 0 to 299 bytes, so one Update may be empty or span two whole blocks. An
            // empty message skips the loop and goes straight to Finish.
            size_t n = std::min<size_t>(rest.size(), rng() % 300);
            h.Update(rest.first(n));
            rest = rest.subspan(n);
        }
        unsigned char out[32];
        h.Finish(out);
        ASSERT_EQ(ToHex(out, 32), ToHex(expected, 32)) << "length " << msg.size();
    }
    EVP_MD_free(md);
}

TEST(Sha3_256, ResetAndCopy) {
    const auto abc = testlib::Bytes("abc");
    Sha3_256Hasher h;
    unsigned char out[32];
    h.Update(abc).Finish(out);
    h.Reset().Update(abc).Finish(out);
    EXPECT_EQ(ToHex(out, 32), Sha3(abc));

    Sha3_256Hasher a;
    a.Update(std::span(abc).first(2));
    // The copy is taken with "ab" absorbed. Both hashers then add their own "c", and b finishes
    // first, so state shared between them would spoil the digest of a.
    Sha3_256Hasher b = a;
    b.Update(std::span(abc).last(1)).Finish(out);
    EXPECT_EQ(ToHex(out, 32), Sha3(abc));
    a.Update(std::span(abc).last(1)).Finish(out);
    EXPECT_EQ(ToHex(out, 32), Sha3(abc));
}

TEST(Sha3_256DeathTest, FinishNeedsExactOutputSize) {
    // 33 bytes of room keep both wrong-sized spans, one short and one long, inside the array.
    unsigned char out[33];
    EXPECT_DEATH(Sha3_256Hasher().Finish(std::span(out, 31)), "output.size\\(\\) == OUTPUT_SIZE");
    EXPECT_DEATH(Sha3_256Hasher().Finish(std::span(out, 33)), "output.size\\(\\) == OUTPUT_SIZE");
}

TEST(KeccakPermutation, ZeroState) {
    // First lanes of Keccak-f[1600] applied once to the all-zero state.
    uint64_t lanes[25] = {};
    // Permutes the 25 lanes in place; from a zero state the result stems from the round constants
    // alone.
    KeccakPermutation(lanes);
    EXPECT_EQ(lanes[0], 0xF1258F7940E1DDE7ull);
    EXPECT_EQ(lanes[1], 0x84D5CCF933C0478Aull);
    EXPECT_EQ(lanes[2], 0xD598261EA65AA9EEull);
    EXPECT_EQ(lanes[3], 0xBD1547306F80494Dull);
    EXPECT_EQ(lanes[24], 0xEAF1FF7B5CECA249ull);
}

}  // namespace
