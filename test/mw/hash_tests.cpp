// BLAKE3 hashing: published digests, the tagged-hash framing, and the wipe
// of a state that absorbed a secret.
#include <gtest/gtest.h>
#include <mw/crypto/Hasher.h>

#include <algorithm>
#include <new>

#include "lib/hex.h"
#include "mw/mw_test_util.h"

using testlib::FromHex;

TEST(MwHash, PublishedDigests) {
    struct Case {
        std::string input_hex;
        std::string digest;
    };
    const Case cases[] = {
        {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {"616263", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Blake3OfBytes(FromHex(c.input_hex)).Format(), c.digest) << c.input_hex;
        Blake3Hasher streamed;
        const auto bytes = FromHex(c.input_hex);
        for (uint8_t b : bytes) streamed.write(&b, 1);
        streamed.write(nullptr, 0);
        EXPECT_EQ(streamed.Hash().Format(), c.digest) << c.input_hex;
    }
}

TEST(MwHash, SerializedAndTaggedInputs) {
    const mw::Hash value = mwtest::Id(0x3c);
    EXPECT_EQ(HashSerialized(value), Blake3OfBytes(value.ToVector()));

    const SecretKey key(mwtest::Filled<32>(0x5a));
    const mw::Hash tagged = HashTagged(EHashTag::OUT_KEY, key).GetBigInt();
    EXPECT_NE(tagged, Blake3OfBytes(key.GetBigInt().ToVector()));
    EXPECT_EQ(tagged, Blake3OfBytes(mwtest::Concat({{'O'}, mwtest::Repeat(0x5a, 32)})));

    const PublicKey point = mwtest::Key(0x02);
    EXPECT_EQ(HashTaggedPublicKey(EHashTag::DERIVE, point),
              Blake3OfBytes(mwtest::Concat({{'D'}, mwtest::Repeat(0x02, 33)})));

    // A hasher used as a stream writes integers little-endian.
    Blake3Hasher address(EHashTag::ADDRESS);
    address << uint32_t{1} << key;
    EXPECT_EQ(address.Hash(),
              Blake3OfBytes(mwtest::Concat({{'A', 1, 0, 0, 0}, mwtest::Repeat(0x5a, 32)})));
}

TEST(MwHash, CleanseLeavesNothingOfTheState) {
    // From a leftover state the digest, and what was derived from it, could
    // be recomputed. Storage outlives the hasher so that it can be read.
    alignas(Blake3Hasher) unsigned char storage[sizeof(Blake3Hasher)];
    auto all_zero = [&] {
        return std::all_of(storage, storage + sizeof(storage),
                           [](unsigned char b) { return b == 0; });
    };
    Blake3Hasher* hasher = new (storage) Blake3Hasher(EHashTag::SEND_KEY);
    const SecretKey secret(mwtest::Filled<32>(0x77));
    *hasher << secret;
    const mw::Hash digest = hasher->Hash();
    ASSERT_FALSE(all_zero());
    hasher->Cleanse();
    EXPECT_TRUE(all_zero());
    hasher->~Blake3Hasher();
    EXPECT_EQ(digest, Blake3OfBytes(mwtest::Concat({{'S'}, mwtest::Repeat(0x77, 32)})));
    // The tagged hashes of secrets and shared points give what they always did.
    EXPECT_EQ(HashTagged(EHashTag::BLIND, secret).GetBigInt(),
              Blake3OfBytes(mwtest::Concat({{'B'}, mwtest::Repeat(0x77, 32)})));
}
