/*
 * Checks the hashing helpers against digests computed by OpenSSL, against fixed known answers and,
 * for the SipHash shortcuts, against the general byte-wise hasher. Digest, Sha256 and Concat build
 * the reference side, and most results are compared as hex of the stored bytes, which is not the
 * reversed display form. Getting a digest spends a hasher or writer, so the shared tagged writers
 * are copied before use and a plain hasher is Reset before it is fed again.
 */
#include <crypto/siphash.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <lib/hex.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <streams.h>

#include <string>
#include <vector>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// Independent references from OpenSSL.
std::vector<unsigned char> Digest(const char* name, const std::vector<unsigned char>& data) {
    // Room for the largest digest OpenSSL has; the vector is cut to the real length afterwards, 20
    // bytes for RIPEMD160.
    std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // If OpenSSL cannot supply the digest, the failure is recorded but execution goes on with len
    // still 0, so callers get an empty vector.
    EXPECT_EQ(
        EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr),
        1);
    out.resize(len);
    return out;
}
std::vector<unsigned char> Sha256(const std::vector<unsigned char>& d) {
    return Digest("SHA256", d);
}

// Taking a by value keeps the caller's vector intact and makes Concat(t, t) valid, since the
// insert never reads from the vector it is growing.
std::vector<unsigned char> Concat(std::vector<unsigned char> a,
                                  const std::vector<unsigned char>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Hash256, IsSha256OfSha256) {
    // The lengths cover no input, less than one 64-byte SHA-256 block, and many blocks.
    for (const std::string& text : {std::string(), std::string("abc"), std::string(1000, 'q')}) {
        const std::vector<unsigned char> data = testlib::Bytes(text);
        uint256 out;
        Hash256Hasher h;
        // Feeding two halves shows that the split does not affect the digest: "abc" goes in as 1
        // and 2 bytes, and the empty text as two empty writes.
        h.Write(std::span(data).first(data.size() / 2))
            .Write(std::span(data).subspan(data.size() / 2));
        h.Finish(std::span<unsigned char>(out.data(), out.size()));
        EXPECT_EQ(ToHex(out), ToHex(Sha256(Sha256(data)))) << text.size();

        // The type and version given to the writer steer serialization and must not enter the
        // digest of raw bytes.
        HashingWriter w(SERIALIZE_TYPE_HASHING, 70017);
        w.write(data.data(), data.size());
        EXPECT_EQ(w.GetHash(), out);

        // Reset must clear everything left by Finish, and one whole write must match the two
        // halves above.
        h.Reset().Write(data).Finish(std::span<unsigned char>(out.data(), out.size()));
        EXPECT_EQ(ToHex(out), ToHex(Sha256(Sha256(data))));
    }
    uint256 empty;
    Hash256Hasher().Finish(std::span<unsigned char>(empty.data(), empty.size()));
    EXPECT_EQ(ToHex(empty), "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");
}

TEST(Hash160, IsRipemd160OfSha256) {
    uint160 empty;
    Hash160Hasher().Finish(std::span<unsigned char>(empty.data(), empty.size()));
    EXPECT_EQ(ToHex(empty), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    for (const std::string& text : {std::string("abc"), std::string(150, 'z')}) {
        const std::vector<unsigned char> data = testlib::Bytes(text);
        // SHA-256 runs first and RIPEMD-160 is applied to its 32-byte result.
        EXPECT_EQ(ToHex(Hash160OfBytes(data)), ToHex(Digest("RIPEMD160", Sha256(data))));
    }
}

TEST(HashDeathTest, FinishIntoAWrongSizedSpanStops) {
    // One byte more than the 32-byte digest, while the 19-byte span below is one short of 20, so
    // sizes off in either direction must stop the process. The pattern is matched against the
    // assertion's message, so rewording that assertion fails the test.
    unsigned char out[33];
    EXPECT_DEATH(Hash256Hasher().Finish(out), "output.size\\(\\) == OUTPUT_SIZE");
    EXPECT_DEATH(Hash160Hasher().Finish(std::span<unsigned char>(out, 19)),
                 "output.size\\(\\) == OUTPUT_SIZE");
}

TEST(Sha256Of32, HashesTheStoredBytesOnce) {
    const uint256 h = uint256S("0102");
    // The reference hashes the 32 stored bytes, not the hex text, and only once, unlike
    // Hash256Hasher.
    const std::vector<unsigned char> stored(h.begin(), h.end());
    EXPECT_EQ(ToHex(Sha256Of32(h)), ToHex(Sha256(stored)));
}

TEST(TaggedHash, WritersStartFromTheDoubledTagDigest) {
    const struct {
        // A reference, so the loop works on the shared writer itself and can notice if it gets
        // changed.
        const HashingWriter& writer;
        const char* tag;
    } cases[] = {
        {TapSighashWriter, "TapSighash"},
        {TapLeafWriter, "TapLeaf"},
        {TapBranchWriter, "TapBranch"},
        {TapTweakWriter, "TapTweak"},
    };
    for (const auto& c : cases) {
        // A tagged hash starts with SHA256(tag) written twice, 64 bytes in all. With no message
        // added, a single SHA-256 over that prefix is the expected result.
        const std::vector<unsigned char> t = Sha256(testlib::Bytes(c.tag));
        const std::string expected = ToHex(Sha256(Concat(t, t)));
        // GetSingleHash finishes the writer's state, so it is called on a copy. It applies SHA-256
        // once, where GetHash applies it twice.
        HashingWriter copy = c.writer;
        EXPECT_EQ(ToHex(copy.GetSingleHash()), expected) << c.tag;
        HashingWriter again = c.writer;  // the shared writer was not spent
        EXPECT_EQ(ToHex(again.GetSingleHash()), expected) << c.tag;
        HashingWriter made = TaggedHashWriter(c.tag);
        EXPECT_EQ(made.GetType(), SERIALIZE_TYPE_HASHING);
        EXPECT_EQ(made.GetVersion(), 0);
        EXPECT_EQ(ToHex(made.GetSingleHash()), expected) << c.tag;
        HashingWriter alias = MakeTaggedHashWriter(c.tag);
        EXPECT_EQ(ToHex(alias.GetSingleHash()), expected) << c.tag;
    }
}

// Published taproot intermediary values: leaf hashes, the branch of two
// leaves and the output key tweak.
TEST(TaggedHash, TaprootCommitmentKnownAnswers) {
    // The vectors list digests in output order, not in display form.
    auto internal = [](const uint256& h) { return ToHex(h); };

    HashingWriter a = TapLeafWriter;
    // A leaf commits to one version byte, then the script with its length in front; uint8_t keeps
    // the version to a single byte.
    a << uint8_t{0xc0}
      << FromHex("20387671353e273264c495656e27e39ba899ea8fee3bb69fb2a680e22093447d48ac");
    const uint256 leaf_a = a.GetSingleHash();
    EXPECT_EQ(internal(leaf_a), "8ad69ec7cf41c2a4001fd1f738bf1e505ce2277acdcaa63fe4765192497f47a7");
    HashingWriter b = TapLeafWriter;
    // This leaf has another version, 0xfa, which must change the hash input in the same way as the
    // script does.
    b << uint8_t{0xfa} << FromHex("06424950333431");
    const uint256 leaf_b = b.GetSingleHash();
    EXPECT_EQ(internal(leaf_b), "f224a923cd0021ab202ab139cc56802ddb92dcfc172b9212261a539df79a112a");

    HashingWriter branch = TapBranchWriter;
    // The smaller child is written first, so the root does not depend on which leaf is left or
    // right. The order is by stored bytes from the first one: 0x8a is below 0xf2, so leaf_a leads.
    branch << (leaf_a < leaf_b ? leaf_a : leaf_b) << (leaf_a < leaf_b ? leaf_b : leaf_a);
    const uint256 root = branch.GetSingleHash();
    EXPECT_EQ(internal(root), "6c2dc106ab816b73f9d07e3cd1ef2c8c1256f519748e0813e4edd2405d277bef");

    HashingWriter tweak = TapTweakWriter;
    // The tweak covers the 32-byte internal key followed by the root, both without a length
    // prefix. FromBytes takes the bytes in the order given.
    tweak << uint256::FromBytes(
                 FromHex("ee4fe085983462a184015d1f782d6a5f8b9c2b60130aff050ce221ecf3786592"))
          << root;
    EXPECT_EQ(internal(tweak.GetSingleHash()),
              "9e0517edc8259bb3359255400b23ca9507f2a91cd1e4250ba068b4eafceba4a9");

    HashingWriter key_only = TapTweakWriter;
    // Without a script tree the key is hashed alone; the root is left out, not replaced by zeros.
    key_only << uint256::FromBytes(
        FromHex("d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d"));
    EXPECT_EQ(internal(key_only.GetSingleHash()),
              "b86e7be8f39bab32a6f2c0443abbc210f0edac0e2c53d501b36b64437d9c6c70");
}

TEST(MurmurHash3, KnownAnswers) {
    const struct {
        uint32_t seed;
        // Inputs run from 0 to 9 bytes, so each possible tail after the 4-byte blocks occurs: 9
        // bytes are two blocks and a tail of one. The "ff" row also catches a tail byte that gets
        // sign-extended.
        const char* hex;
        uint32_t hash;
    } cases[] = {
        {0x00000000, "", 0x00000000},
        {0x00000001, "", 0x514e28b7},
        {0xFBA4C795, "", 0x6a396f08},
        {0xFFFFFFFF, "", 0x81f16f39},
        {0x00000000, "616263", 0xb3dd93fa},
        {0x00000000, "00", 0x514e28b7},
        {0xFBA4C795, "00", 0xea3f0b17},
        {0x00000000, "ff", 0xfd6cf10d},
        {0x00000000, "0011", 0x16c6b7ab},
        {0x00000000, "001122", 0x8eb51c3d},
        {0x00000000, "00112233", 0xb4471bf8},
        {0x00000000, "0011223344", 0xe2301fa8},
        {0x00000000, "001122334455", 0xfc2e4a15},
        {0x00000000, "00112233445566", 0xb074502c},
        {0x00000000, "0011223344556677", 0x8034d2a0},
        {0x00000000, "001122334455667788", 0xb4698def},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MurmurHash3(c.seed, FromHex(c.hex)), c.hash) << c.seed << " " << c.hex;
    }
}

TEST(Bip32ChildHash, IsHmacSha512OfHeaderDataAndBigEndianIndex) {
    const std::vector<unsigned char> chain =
        FromHex("873dff81c02f525623fd1fe5167eac3a55a049de3d314bb42ee227ffed37d508");
    std::vector<unsigned char> data(32);
    for (int i = 0; i < 32; ++i) data[i] = static_cast<unsigned char>(0x40 + i);
    // The first index has the top bit set, which marks hardened derivation in BIP32. 0x01020304
    // has four different bytes, so a wrong byte order cannot go unnoticed as it would with 0.
    for (const uint32_t index : {0x80000001u, 0u, 0x01020304u}) {
        unsigned char out[64];
        Bip32ChildHash(chain.data(), index, 0x02, data.data(), out);
        std::vector<unsigned char> message = Concat({0x02}, data);
        // The index goes last with its highest byte first, 01 02 03 04 for 0x01020304, which makes
        // the message 1 + 32 + 4 = 37 bytes.
        message = Concat(
            message,
            {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
             static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)});
        unsigned char expected[64];
        unsigned int len = 0;
        HMAC(EVP_sha512(), chain.data(), 32, message.data(), message.size(), expected, &len);
        // Stops here on a wrong length, because the comparison below reads 64 bytes of expected.
        ASSERT_EQ(len, 64u);
        EXPECT_EQ(ToHex(out, 64), ToHex(expected, 64)) << index;
    }
}

TEST(SipHash, Uint256FormsHashTheStoredBytes) {
    const uint256 h = uint256S("00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10");
    const uint64_t k0 = 0x0706050403020100ULL;
    const uint64_t k1 = 0x0F0E0D0C0B0A0908ULL;
    // The fixed-size form is a shortcut and must agree with the general hasher fed the same 32
    // bytes.
    EXPECT_EQ(SipHashOfUint256(k0, k1, h), SipHasher24(k0, k1).AddBytes(h.data(), 32).Finish());
    // The extra integer is hashed lowest byte first, so 0x12345678 becomes 78 56 34 12.
    unsigned char extra[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(SipHashOfUint256WithExtra(k0, k1, h, 0x12345678),
              SipHasher24(k0, k1).AddBytes(h.data(), 32).AddBytes(extra, 4).Finish());
}

}  // namespace
