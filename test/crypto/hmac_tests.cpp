// HMAC-SHA256 and HMAC-SHA512: the RFC 4231 cases, key-length edges checked
// against OpenSSL, split messages, and the wiping of the states that held a
// key.
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <new>
#include <random>
#include <string>
#include <vector>

using testlib::Bytes;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Builds a new M for each call, so no state passes from one MAC to the next. The temporary lives
// until the end of the full expression, which covers the whole chain up to Finish.
template <typename M>
std::string Mac(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg) {
    unsigned char out[M::OUTPUT_SIZE];
    M(key.data(), key.size()).Update(msg.data(), msg.size()).Finish(out);
    return ToHex(out, sizeof(out));
}

std::string OpenSslMac(const EVP_MD* md, const std::vector<unsigned char>& key,
                       const std::vector<unsigned char>& msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC returns null when it fails. The empty string returned then cannot equal the hex text
    // from Mac, so a failure in OpenSSL shows up as a mismatch and does not pass unnoticed.
    if (!HMAC(md, key.data(), key.size(), msg.data(), msg.size(), out, &len)) return {};
    return ToHex(out, len);
}

TEST(Hmac, Rfc4231) {
    // 131 bytes exceed both block sizes, 64 and 128, so this key is hashed first in both MACs.
    const std::vector<unsigned char> big_key(131, 0xaa);
    struct Case {
        std::vector<unsigned char> key;
        std::vector<unsigned char> message;
        std::string sha256;
        std::string sha512;
    };
    const Case cases[] = {
        {std::vector<unsigned char>(20, 0x0b), Bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
         "aea3f4e4be9d914eeb61f1702e696c203a126854"},
        {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
         "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {std::vector<unsigned char>(20, 0xaa), std::vector<unsigned char>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a4"
         "7e67c807b946a337bee8942674278859e13292fb"},
        {FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
         std::vector<unsigned char>(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275c"
         "c5788063a5f19741120c4f2de2adebeb10a298dd"},
        // Case 5 publishes only the first 128 bits.
        {std::vector<unsigned char>(20, 0x0c), Bytes("Test With Truncation"),
         "a3b6167473100ee06e0c796c2955552b", "415fad6271580a531d4179bc891d87a6"},
        {big_key, Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
         "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {big_key,
         Bytes("This is a test using a larger than block-size key and a larger than block-size "
               "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55"
         "c3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("RFC 4231 test case " + std::to_string(++number));
        // The computed MAC is cut to the length of the expected text. That is 32 hex digits in
        // case 5 and the full length elsewhere, so the other cases still compare every digit.
        EXPECT_EQ(Mac<HmacSha256>(c.key, c.message).substr(0, c.sha256.size()), c.sha256);
        EXPECT_EQ(Mac<HmacSha512>(c.key, c.message).substr(0, c.sha512.size()), c.sha512);
    }
}

// Keys of every length around the block size: up to B bytes are used as they
// are, longer ones are replaced by their digest.
TEST(Hmac, KeyLengthsMatchOpenSsl) {
    // The fixed seed makes each run use the same message and keys, so a failing key length can be
    // reproduced.
    std::mt19937 rng(1);
    std::vector<unsigned char> msg(100);
    for (auto& b : msg) b = static_cast<unsigned char>(rng());
    // The range takes in both borders, 64 to 65 bytes for SHA-256 and 128 to 129 for SHA-512, and
    // runs on past two SHA-512 blocks (256 bytes). Length 0 tests a key without any bytes.
    for (size_t keylen = 0; keylen <= 260; ++keylen) {
        SCOPED_TRACE(keylen);
        std::vector<unsigned char> key(keylen);
        for (auto& b : key) b = static_cast<unsigned char>(rng());
        EXPECT_EQ(Mac<HmacSha256>(key, msg), OpenSslMac(EVP_sha256(), key, msg));
        EXPECT_EQ(Mac<HmacSha512>(key, msg), OpenSslMac(EVP_sha512(), key, msg));
    }
}

TEST(Hmac, LongKeyEqualsItsDigest) {
    const std::vector<unsigned char> msg = Bytes("message");
    // One byte more than the block, 64 + 1 and 128 + 1: the shortest keys that are replaced by
    // their digest.
    std::vector<unsigned char> key256(65, 0x42), key512(129, 0x42);
    std::vector<unsigned char> d256(32), d512(64);
    Sha256Hasher().Update(key256.data(), key256.size()).Finish(d256.data());
    Sha512Hasher().Update(key512.data(), key512.size()).Finish(d512.data());
    EXPECT_EQ(Mac<HmacSha256>(key256, msg), Mac<HmacSha256>(d256, msg));
    EXPECT_EQ(Mac<HmacSha512>(key512, msg), Mac<HmacSha512>(d512, msg));

    // Zero padding is implied: a short key and the same key padded with zeros
    // up to the block size give the same MAC.
    std::vector<unsigned char> padded = d256;
    // Grows the 32-byte digest to 64 bytes with zeros, which is what the MAC does with a short key
    // internally.
    padded.resize(HmacSha256::BLOCK_SIZE, 0);
    EXPECT_EQ(Mac<HmacSha256>(padded, msg), Mac<HmacSha256>(d256, msg));
}

// HMAC(empty key, m) = H((0x5c * B) || H((0x36 * B) || m)).
template <typename M, typename H>
void ExpectEmptyKeyIsPadsAlone() {
    const std::vector<unsigned char> msg = Bytes("abc");
    // An empty key is padded to B zero bytes, and zero XORed with a pad byte leaves the pad byte,
    // so the two pads can be written down directly.
    std::vector<unsigned char> ipad(M::BLOCK_SIZE, 0x36), opad(M::BLOCK_SIZE, 0x5c);
    unsigned char inner[H::OUTPUT_SIZE], expected[H::OUTPUT_SIZE];
    H().Update(ipad.data(), ipad.size()).Update(msg.data(), msg.size()).Finish(inner);
    // The outer hash takes the inner digest, not the message, so it must run after the inner
    // Finish.
    H().Update(opad.data(), opad.size()).Update(inner, sizeof(inner)).Finish(expected);
    EXPECT_EQ(Mac<M>({}, msg), ToHex(expected, sizeof(expected)));
}

TEST(Hmac, EmptyKeyIsPadsAlone) {
    ExpectEmptyKeyIsPadsAlone<HmacSha256, Sha256Hasher>();
    ExpectEmptyKeyIsPadsAlone<HmacSha512, Sha512Hasher>();
}

TEST(Hmac, SplitMessagesAndCopies) {
    std::mt19937 rng(2);
    const std::vector<unsigned char> key = Bytes("key");
    for (int round = 0; round < 50; ++round) {
        // Lengths run from 0 to 399. With an empty message the loop below makes no Update call at
        // all, and Finish must still give the right MAC.
        std::vector<unsigned char> msg(rng() % 400);
        for (auto& b : msg) b = static_cast<unsigned char>(rng());
        HmacSha256 h256(key.data(), key.size());
        HmacSha512 h512(key.data(), key.size());
        size_t pos = 0;
        while (pos < msg.size()) {
            // A piece can be empty, which must not disturb the state, or up to 149 bytes, which
            // spans more than one block. The minimum keeps the last piece inside the message.
            size_t n = std::min<size_t>(msg.size() - pos, rng() % 150);
            h256.Update(msg.data() + pos, n);
            h512.Update(msg.data() + pos, n);
            pos += n;
        }
        // A copy made before Finish gives the same MAC as the original.
        HmacSha256 copy = h256;
        unsigned char out256[32], copy256[32], out512[64];
        // The original is finished before the copy. If the two shared any state, this call would
        // spoil the result of the copy.
        h256.Finish(out256);
        copy.Finish(copy256);
        h512.Finish(out512);
        ASSERT_EQ(ToHex(out256, 32), Mac<HmacSha256>(key, msg));
        ASSERT_EQ(ToHex(copy256, 32), Mac<HmacSha256>(key, msg));
        ASSERT_EQ(ToHex(out512, 64), Mac<HmacSha512>(key, msg));
    }
}

// Storage for one T whose bytes the test can read once the T is gone.
template <typename T>
struct Storage {
    // Raw bytes with the alignment of T. The array outlives the object built in it, so its
    // contents may still be inspected after the destructor has run.
    alignas(T) unsigned char bytes[sizeof(T)];
    bool AllZero() const {
        return std::all_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b == 0; });
    }
};

template <typename H>
void ExpectCleanseZerosTheHasher() {
    // One full block and 7 bytes more: the block goes into the chaining state while the 7 bytes
    // wait in the buffer, so both places hold something to wipe.
    const std::vector<unsigned char> secret(H::BLOCK_SIZE + 7, 0xa5);
    Storage<H> storage;
    H* hasher = new (storage.bytes) H();
    hasher->Update(secret.data(), secret.size());
    // Without this check the test could pass on storage that held nothing in the first place.
    ASSERT_FALSE(storage.AllZero());
    hasher->Cleanse();
    EXPECT_TRUE(storage.AllZero());
    // Reset makes it a new hasher again.
    unsigned char out[H::OUTPUT_SIZE], fresh[H::OUTPUT_SIZE];
    // Reset has to come before the next Update, because a wiped chaining state is all zero and not
    // the starting value of the hash.
    hasher->Reset().Update(secret.data(), secret.size()).Finish(out);
    H().Update(secret.data(), secret.size()).Finish(fresh);
    EXPECT_EQ(ToHex(out, sizeof(out)), ToHex(fresh, sizeof(fresh)));
    // An object made by placement new is not destroyed by the compiler, so the destructor is
    // called by hand; the storage itself needs no release.
    hasher->~H();
}

// Once an HMAC object is gone nothing of its two keyed states is left: from
// them every MAC under the key, and whatever was derived from those, could
// be recomputed.
template <typename M>
void ExpectHmacLeavesNothing() {
    // Each key byte is 0x5c ^ 0x36 = 0x6a. XORed with the inner pad 0x36 it gives 0x5c, and with
    // the outer pad 0x5c it gives 0x36, so the two pads trade values over the first 40 bytes.
    const std::vector<unsigned char> key(40, 0x5c ^ 0x36), msg = Bytes("nonce input");
    Storage<M> storage;
    M* mac = new (storage.bytes) M(key.data(), key.size());
    mac->Update(msg.data(), msg.size());
    unsigned char out[M::OUTPUT_SIZE];
    mac->Finish(out);
    ASSERT_FALSE(storage.AllZero());
    // Ends the life of the object but not of the bytes below it. From here on the pointer must not
    // be used, and the test looks at the storage alone.
    mac->~M();
    EXPECT_TRUE(storage.AllZero());
    // The MAC was written to a separate buffer and so survives the wipe. Its being right shows
    // that the object had really worked with the key.
    EXPECT_EQ(ToHex(out, sizeof(out)), Mac<M>(key, msg));
}

TEST(Hmac, SecretStatesAreWiped) {
    ExpectCleanseZerosTheHasher<Sha256Hasher>();
    ExpectCleanseZerosTheHasher<Sha512Hasher>();
    ExpectHmacLeavesNothing<HmacSha256>();
    ExpectHmacLeavesNothing<HmacSha512>();
}

}  // namespace
