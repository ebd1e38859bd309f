/*
 * Exercises secp256k1 secrets and public keys: their valid range, arithmetic modulo the group
 * order, ECDSA signing, public key recovery and DER import and export. Expected results come from
 * tables of fixed values, from doing the same sum on the secrets, or from OpenSSL as a second
 * implementation. Many cases also check what a refused call leaves behind, since callers may go on
 * using the object. The tests rely on signing and verification contexts that are already set up
 * when they start, so the context tests at the end have to leave both in place.
 */
#include <gtest/gtest.h>
#include <key.h>
#include <lib/hex.h>
#include <pubkey.h>
#include <random.h>

// The EC_KEY calls are deprecated but remain the plainest independent check.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using testlib::FromHex;
using testlib::ToHex;

// The order n of the secp256k1 group. Valid secrets are 1 to n - 1.
const std::string ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Meant for secrets that are valid; a refused one is reported as a failure, but the key is still
// returned, so the calling test goes on.
CKey KeyFromHex(const std::string& hex, bool compressed) {
    CKey key;
    key.Set(FromHex(hex), compressed);
    EXPECT_TRUE(key.IsValid()) << hex;
    return key;
}

uint256 HashFromHex(const std::string& hex) { return uint256::FromBytes(FromHex(hex)); }

TEST(CKey, SetAcceptsOnlyValidSecrets) {
    struct Case {
        std::string hex;
        bool valid;
    };
    // The rows sit on both edges of the range: 0 and n are refused, 1 and n - 1 are accepted. The
    // rest try values above n and lengths of 31, 33 and 0 bytes.
    const Case cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {ORDER_HEX, false},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", false},
        {std::string(64, 'f'), false},
        {std::string(62, '0') + "01", true},
        {std::string(62, '0'), false},  // 31 bytes
        {std::string(66, '1'), false},  // 33 bytes
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        CKey key;
        // A new key is empty: its size is 0 and begin() equals end(), so a loop over it does
        // nothing.
        EXPECT_FALSE(key.IsValid());
        EXPECT_EQ(key.size(), 0u);
        EXPECT_EQ(key.begin(), key.end());
        key.Set(FromHex(c.hex), true);
        EXPECT_EQ(key.IsValid(), c.valid);
        EXPECT_EQ(key.size(), c.valid ? 32u : 0u);
        if (c.valid) {
            EXPECT_TRUE(key.IsCompressed());
            EXPECT_EQ(ToHex(key.begin(), key.size()), c.hex);
        }
    }

    // A rejected secret leaves a valid key invalid with its bytes as they were.
    CKey key = KeyFromHex(std::string(63, '0') + "7", false);
    key.Set(FromHex(ORDER_HEX), true);
    EXPECT_FALSE(key.IsValid());
    // The length is written out because an invalid key reports a size of 0, which would leave
    // nothing to compare.
    EXPECT_EQ(ToHex(key.data(), 32), std::string(63, '0') + "7");
}

TEST(CKey, GeneratedKeysAreValidAndDistinct) {
    CKey a, b;
    a.GenerateRandom(true);
    b.GenerateRandom(false);
    EXPECT_TRUE(a.IsValid());
    EXPECT_TRUE(a.IsCompressed());
    EXPECT_TRUE(b.IsValid());
    EXPECT_FALSE(b.IsCompressed());
    // Two random 256-bit secrets coincide with negligible probability, so a match means the
    // generator is broken.
    EXPECT_NE(ToHex(a.data(), 32), ToHex(b.data(), 32));
    EXPECT_TRUE(a.VerifyPubKey(a.DerivePubKey()));
    EXPECT_TRUE(b.VerifyPubKey(b.DerivePubKey()));
    EXPECT_TRUE(EccSelfCheck());

    // A moved-from key keeps its storage and can be used again.
    CKey moved = std::move(a);
    EXPECT_TRUE(moved.IsValid());
    // The assignment of a new secret has to work on a moved-from object without constructing it
    // again.
    a.GenerateRandom(true);
    EXPECT_TRUE(a.IsValid());
    EXPECT_FALSE(a == moved);
}

// The public key of secret 1 is the generator itself. Its Y coordinate is even, which gives the
// header 02 in compressed form; the uncompressed form is 04, X and Y.
TEST(CKey, PublicKeyOfOneIsTheGenerator) {
    const std::string one = std::string(63, '0') + "1";
    EXPECT_EQ(ToHex(KeyFromHex(one, true).DerivePubKey()),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    EXPECT_EQ(ToHex(KeyFromHex(one, false).DerivePubKey()),
              "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
              "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
}

// Negation replaces the secret k by n - k, so 1 becomes n - 1. The point keeps its X and takes the
// opposite Y, which turns the header from 02 to 03, and a second negation brings back 02.
TEST(CKey, NegateFlipsTheParity) {
    CKey key = KeyFromHex(std::string(63, '0') + "1", true);
    ASSERT_TRUE(key.Negate());
    EXPECT_EQ(ToHex(key.data(), 32),
              "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
    const CPubKey negated = key.DerivePubKey();
    EXPECT_EQ(negated[0], 0x03);
    EXPECT_EQ(ToHex(negated).substr(2),
              "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    ASSERT_TRUE(key.Negate());
    EXPECT_EQ(key.DerivePubKey()[0], 0x02);
}

TEST(CKey, AddSecretAddsModuloTheOrder) {
    const std::string one = std::string(63, '0') + "1";
    const std::string two = std::string(63, '0') + "2";
    const std::string order_less_one =
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    struct Case {
        std::string a, b;
        std::string sum;  // empty: refused, `a` unchanged
    };
    // Modulo the order, (n - 1) + 2 = n + 1 gives 1, while (n - 1) + 1 = n gives 0, which is no
    // valid secret and is refused.
    const Case cases[] = {
        {one, two, std::string(63, '0') + "3"},
        {order_less_one, two, one},
        {order_less_one, one, ""},  // zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " + " + c.b);
        CKey key = KeyFromHex(c.a, true);
        EXPECT_EQ(key.AddSecret(KeyFromHex(c.b, true)), !c.sum.empty());
        EXPECT_EQ(ToHex(key.data(), 32), c.sum.empty() ? c.a : c.sum);
        // Unlike Set, a refused addition leaves the key valid, with its old secret.
        EXPECT_TRUE(key.IsValid());
    }
    CKey key = KeyFromHex(one, true);
    // An invalid operand is refused on either side, and a valid left side keeps its bytes.
    EXPECT_FALSE(key.AddSecret(CKey()));
    EXPECT_FALSE(CKey().AddSecret(key));
    EXPECT_EQ(ToHex(key.data(), 32), one);
}

// The sum of public keys is the key of the sum of their secrets.
TEST(SumOfPubKeys, AddsPointsAndRefusesWhatIsNoSum) {
    // Writes n as two hex digits behind 62 zeros, so n has to lie between 1 and 255: 7 gives "07"
    // at the end of a 32-byte secret.
    const auto key_of = [](unsigned int n, bool compressed) {
        std::string hex = std::string(62, '0');
        const char digits[] = "0123456789abcdef";
        hex += digits[n / 16];
        hex += digits[n % 16];
        return KeyFromHex(hex, compressed);
    };
    const CPubKey g = key_of(1, true).DerivePubKey();
    CKey minus_one = key_of(1, true);
    ASSERT_TRUE(minus_one.Negate());
    CPubKey off_curve;
    // The encoding has a proper header and length, but no curve point has X = 5, so the key fails
    // only once it is parsed as a point.
    off_curve.AssignBytes(FromHex("02" + std::string(63, '0') + "5"));
    ASSERT_FALSE(off_curve.ParsesOnCurve());

    struct Case {
        const char* name;
        std::vector<CPubKey> keys;
        std::optional<CPubKey> sum;
    };
    // Sums of generator multiples can be read off the secrets: 1 + 2 + 4 = 7. G - G is the point
    // at infinity, which has no public key encoding, so it is refused like an empty list.
    const Case cases[] = {
        {"one key", {g}, g},
        {"1G + 2G + 4G",
         {g, key_of(2, true).DerivePubKey(), key_of(4, true).DerivePubKey()},
         key_of(7, true).DerivePubKey()},
        {"an uncompressed key, a compressed sum",
         {key_of(2, false).DerivePubKey(), g},
         key_of(3, true).DerivePubKey()},
        {"G - G", {g, minus_one.DerivePubKey()}, std::nullopt},
        {"no keys", {}, std::nullopt},
        {"a key off the curve", {g, off_curve}, std::nullopt},
        {"an invalid key", {g, CPubKey()}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a key that none of the sums can equal, so the comparison below also proves
        // that a refused call does not touch its output.
        CPubKey sum = off_curve;
        EXPECT_EQ(SumOfPubKeys(c.keys, sum), c.sum.has_value());
        EXPECT_EQ(sum, c.sum.value_or(off_curve));
    }
}

// Multiplying a secret by a factor is multiplication modulo the order; a
// zero factor, one not below the order, or an invalid key is refused.
TEST(CKey, MultiplySecretMultipliesModuloTheOrder) {
    // Copies the bytes into a fixed array, so the hex must not be longer than 64 digits; the rows
    // give exactly that.
    const auto factor_of = [](const std::string& hex) {
        std::array<unsigned char, 32> factor{};
        const std::vector<unsigned char> bytes = FromHex(hex);
        std::copy(bytes.begin(), bytes.end(), factor.begin());
        return factor;
    };
    const std::string two = std::string(63, '0') + "2";
    const std::string three = std::string(63, '0') + "3";
    const std::string order_less_one =
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    struct Case {
        std::string key, factor;
        std::string product;  // empty: refused, the key unchanged
    };
    // 2 * 3 = 6 needs no reduction. (n - 1) * 2 = 2n - 2 reduces to n - 2, whose last byte is 3f
    // where that of n is 41.
    const Case cases[] = {
        {two, three, std::string(63, '0') + "6"},
        {order_less_one, two, "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd036413f"},
        {two, std::string(64, '0'), ""},
        {two, ORDER_HEX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " * " + c.factor);
        CKey key = KeyFromHex(c.key, true);
        EXPECT_EQ(key.MultiplySecret(factor_of(c.factor)), !c.product.empty());
        EXPECT_EQ(ToHex(key.data(), 32), c.product.empty() ? c.key : c.product);
    }
    EXPECT_FALSE(CKey().MultiplySecret(factor_of(three)));
}

// The weighted sum of public keys is the key of the weighted sum of their
// secrets, for key counts that take every bucket width from 1 up, and for
// the extreme weights; what is no sum is refused.
TEST(WeightedSumOfPubKeys, IsTheKeyOfTheWeightedSumOfSecrets) {
    // Builds a 128-bit big-endian weight: the high half fills bytes 0 to 7 and the low half bytes
    // 8 to 15. weight_of(0, 1) is therefore fifteen zero bytes and a final 1.
    const auto weight_of = [](uint64_t high, uint64_t low) {
        KeyWeight weight;
        for (int i = 0; i < 8; ++i) {
            weight[7 - i] = static_cast<unsigned char>(high >> (8 * i));
            weight[15 - i] = static_cast<unsigned char>(low >> (8 * i));
        }
        return weight;
    };
    // The secret k + 1 for k = 0, 1, ...; weights from a fixed sequence.
    const auto secret_of = [](size_t k) {
        std::array<unsigned char, 32> bytes{};
        for (int i = 0; i < 8; ++i) bytes[31 - i] = static_cast<unsigned char>((k + 1) >> (8 * i));
        // Runs from 0x10 to 0x6f and then repeats, so the secrets are large numbers while their
        // first byte stays far below the ff of the order.
        bytes[0] = static_cast<unsigned char>(0x10 + (k % 0x60));  // well below the order
        CKey key;
        key.Set(bytes, true);
        return key;
    };
    FastRng rng(true);
    const auto next = [&rng] { return rng.NextU64(); };
    for (const size_t count : {size_t{1}, size_t{2}, size_t{7}, size_t{40}, size_t{300}}) {
        for (const bool extremes : {false, true}) {
            SCOPED_TRACE(std::to_string(count) +
                         (extremes ? " keys, weights 1 and 2^128-1" : " keys, random weights"));
            std::vector<CPubKey> keys;
            std::vector<KeyWeight> weights;
            // Starts invalid and takes the first term as it is, because AddSecret refuses to add
            // to an invalid key.
            CKey expected;
            for (size_t k = 0; k < count; ++k) {
                const CKey secret = secret_of(k);
                keys.push_back(secret.DerivePubKey());
                // The extreme rows alternate, with 1 for even k and 2^128 - 1 for odd k. In the
                // random rows the language does not fix which of the two next() calls runs first,
                // but the stored weight is used for both sides of the comparison.
                weights.push_back(!extremes    ? weight_of(next(), next())
                                  : k % 2 == 0 ? weight_of(0, 1)
                                               : weight_of(~uint64_t{0}, ~uint64_t{0}));
                std::array<unsigned char, 32> factor{};
                // The weight goes into the low 16 bytes of the 32-byte big-endian factor. The
                // upper half stays zero, so the value is unchanged and always below the order.
                std::copy(weights.back().begin(), weights.back().end(), factor.begin() + 16);
                CKey term = secret;
                ASSERT_TRUE(term.MultiplySecret(factor));
                if (expected.IsValid()) {
                    ASSERT_TRUE(expected.AddSecret(term));
                } else {
                    expected = term;
                }
            }
            CPubKey sum;
            ASSERT_TRUE(WeightedSumOfPubKeys(keys, weights, sum));
            // The expected key was built from secrets alone, one product at a time, so it does not
            // share the summing of points that is under test.
            EXPECT_EQ(sum, expected.DerivePubKey());
        }
    }

    // Despite its name this is not the generator, since secret_of(0) has 0x10 in its first byte.
    // The cases below need just some valid key and its negation.
    const CPubKey g = secret_of(0).DerivePubKey();
    CKey negated = secret_of(0);
    ASSERT_TRUE(negated.Negate());
    CPubKey off_curve;
    off_curve.AssignBytes(FromHex("02" + std::string(63, '0') + "5"));
    const KeyWeight one = weight_of(0, 1);
    struct Refused {
        const char* name;
        std::vector<CPubKey> keys;
        std::vector<KeyWeight> weights;
    };
    // The last two rows fail on the result and not on the input: 1 * g + 1 * (-g) and 0 * g are
    // both the point at infinity.
    const Refused refused[] = {
        {"no keys", {}, {}},
        {"fewer weights than keys", {g, g}, {one}},
        {"a key off the curve", {g, off_curve}, {one, one}},
        {"an invalid key", {g, CPubKey()}, {one, one}},
        {"a sum at infinity", {g, negated.DerivePubKey()}, {one, one}},
        {"zero weights only", {g}, {weight_of(0, 0)}},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        // As in the unweighted test, a recognisable value shows that the output is left alone on
        // refusal.
        CPubKey sum = off_curve;
        EXPECT_FALSE(WeightedSumOfPubKeys(c.keys, c.weights, sum));
        EXPECT_EQ(sum, off_curve);
    }
}

// Known answers from an independent textbook implementation of ECDSA with
// RFC 6979 nonces (extra data appended to the key material), low S.
struct SignatureCase {
    const char* key;
    const char* hash;
    const char* ground;       // grinding on, test case 0
    const char* plain;        // grinding off, test case 0
    const char* test_case_1;  // grinding off, test case 1
    const char* compact;      // recoverable, uncompressed key
};

// An R with its top bit set needs a zero byte in front in DER, seen as 022100 in place of 0220.
// Grinding repeats the signing until R has that bit clear. In the second entry the first retry
// succeeds and gives the same signature as test case 1; in the third and fourth, test case 1 has a
// high R as well, so more retries follow.
const SignatureCase SIGNATURES[] = {
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "dca55bdbfaa2f34cc5ffefba36951bd39b2582ce1bf28a9ca4b0b3df0b2b3b71",
     "304402203892c908ff35a5e43c6cc44551338899cb4e8a8bbd1fa3d8d58bdb88e10355f702205bca3a38ce1ea37a"
     "dbd7b02d2bb127e971fb6e6416ca0d31262fec07e1a4753b",  // low R at once
     "304402203892c908ff35a5e43c6cc44551338899cb4e8a8bbd1fa3d8d58bdb88e10355f702205bca3a38ce1ea37a"
     "dbd7b02d2bb127e971fb6e6416ca0d31262fec07e1a4753b",
     "304402200dbc4b21a8aa48d853c69cb16562f705493bfcac5be1f98cce3ad46c168a42b502206c8a71d2f3d56e39"
     "aa6bed099bad8da80abaffadd0b1e465943061353936ae85",
     "1c3892c908ff35a5e43c6cc44551338899cb4e8a8bbd1fa3d8d58bdb88e10355f75bca3a38ce1ea37adbd7b02d2bb"
     "127e971fb6e6416ca0d31262fec07e1a4753b"},
    {"0000000000000000000000000000000000000000000000000000000000000001",
     "bdc759804548dfacd8bc9a4b013a6e615da6177ad07deec62e0d93f51ed7fec8",
     "304402206616ed06b28edfc87fdd8067f80d7e60a4df3adf5e41d8d32d9623956777c44702206ed26361b32b03c6"
     "a1296e453c1b6c56b75afd2fe8f5e20f1e24a9e2ae6f7f87",  // one retry
     "3045022100ebb36913fe1e764c9bc747e7aeaa80838e33664e1c4e7b282a3d5d6e1de494ba02202327a4bb8440aa"
     "92a948385c31d9635807f167b88f5d6ef56017867d494194e9",
     "304402206616ed06b28edfc87fdd8067f80d7e60a4df3adf5e41d8d32d9623956777c44702206ed26361b32b03c6"
     "a1296e453c1b6c56b75afd2fe8f5e20f1e24a9e2ae6f7f87",
     "1bebb36913fe1e764c9bc747e7aeaa80838e33664e1c4e7b282a3d5d6e1de494ba2327a4bb8440aa92a948385c31d"
     "9635807f167b88f5d6ef56017867d494194e9"},
    {"0340034003400340034003400340034003400340034003400340034003400340",
     "6a9b4fb2888a37d1f2fc387bd789ed30d0b5fb204c71f8c292cb763380f9f47e",
     "304402207dbdb051159d1665a5d67de354244322c550523113f20d356fa74734921b105e02200b3f581a8247adfe"
     "ea255dfa9065711238c397ebfb83300d6f88a582804a0966",  // two retries
     "3045022100b441bd5fa8664b11d9487140d870f811574dd9a24ea792bc9d44c65137be24080220700eebba11f03f"
     "308815db0c30d270b2458b812e1c84c637e8f9934124eccb7e",
     "304502210083037ac8d48ba3eb9c3d42cb3f87d26df03d7e61613206924ed52a15ee1a38e0022013465ea7e796c9"
     "142747b108edf4fe2d968b81560469946ad037685c91525ba0",
     "1cb441bd5fa8664b11d9487140d870f811574dd9a24ea792bc9d44c65137be2408700eebba11f03f308815db0c30d"
     "270b2458b812e1c84c637e8f9934124eccb7e"},
    {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
     "be9a1bc8a862f615f3eb239d5cb450d626526398abf5f75ee372b17fb82329bd",
     "3044022072fa578a430c5a49962076e9e7e092d07f52cf2ce848a899a8584f25cf7b1af502207f6045acd2b6a9ce"
     "c2f19dbb91e814b4c89fdd509a51559a8be6dee57a52da52",  // three retries
     "3045022100e2b9959198a03d6bc7a632c953cfdbf7479c8ade8fe74a740e854861fdb873d5022034a09104ec91c1"
     "0b64ac2376630a81b193b5c706e7787c06d573446e43c37996",
     "3045022100eb5f4006bdcf0a0472de1b34ff6522d96ccc44706d2d9889a34f7e9d5ae203a102205ff3fcdbaa8586"
     "8d0e0073909bb0960dd506a12696ac61a80e9d9c86bca5f452",
     "1ce2b9959198a03d6bc7a632c953cfdbf7479c8ade8fe74a740e854861fdb873d534a09104ec91c10b64ac2376630"
     "a81b193b5c706e7787c06d573446e43c37996"},
    {"0340034003400340034003400340034003400340034003400340034003400340",
     "e07bd96f019319434727025327de180ab1f393e5b642fa5fc86683d62964c338",
     "30440220732d5c5d7f5d5e1658493105abe1a6df87159b76fc35819f6820dfee6c9a603902202165aa79aee798e6"
     "e0da6a8af15a66b10091d560d7855854acf17b255aa4071e",
     "30440220732d5c5d7f5d5e1658493105abe1a6df87159b76fc35819f6820dfee6c9a603902202165aa79aee798e6"
     "e0da6a8af15a66b10091d560d7855854acf17b255aa4071e",
     "304402203e766d31234e00c2784465a226239d0ed7fa5027c632f2b05ccb1a93da248f1a02200b05fc9ba4e56f96"
     "9e01d6304e66856d7e9788d25a0e1619910bbb3d2908f781",
     "1b732d5c5d7f5d5e1658493105abe1a6df87159b76fc35819f6820dfee6c9a60392165aa79aee798e6e0da6a8af15"
     "a66b10091d560d7855854acf17b255aa4071e"},
};

TEST(CKey, SignaturesMatchKnownAnswers) {
    for (const auto& c : SIGNATURES) {
        SCOPED_TRACE(c.hash);
        const CKey key = KeyFromHex(c.key, false);
        const uint256 hash = HashFromHex(c.hash);
        std::vector<unsigned char> sig;
        // The default arguments grind for a low R, and the call with grinding switched on
        // explicitly gives the same bytes.
        ASSERT_TRUE(key.SignEcdsa(hash, sig));
        EXPECT_EQ(ToHex(sig), c.ground);
        ASSERT_TRUE(key.SignEcdsa(hash, sig, false, 0));
        EXPECT_EQ(ToHex(sig), c.plain);
        ASSERT_TRUE(key.SignEcdsa(hash, sig, false, 1));
        EXPECT_EQ(ToHex(sig), c.test_case_1);
        // With grinding the test case adds nothing to the first attempt.
        ASSERT_TRUE(key.SignEcdsa(hash, sig, true, 7));
        EXPECT_EQ(ToHex(sig), c.ground);

        // The compact form is not ground: its R and S are those of the plain signature, even where
        // that R is high.
        ASSERT_TRUE(key.SignCompactRecoverable(hash, sig));
        EXPECT_EQ(ToHex(sig), c.compact);
        const CKey compressed = KeyFromHex(c.key, true);
        ASSERT_TRUE(compressed.SignCompactRecoverable(hash, sig));
        // The header of a compressed key's signature is 4 higher and the rest is equal, so 1c
        // becomes 20. Just the first two hex digits are replaced.
        std::string expected = c.compact;
        expected.replace(0, 2,
                         ToHex(std::vector<unsigned char>{
                             static_cast<unsigned char>(FromHex(c.compact)[0] + 4)}));
        EXPECT_EQ(ToHex(sig), expected);
    }
}

// Verifies a DER signature with OpenSSL, an independent implementation.
bool OpenSslVerify(const CPubKey& pubkey, const uint256& hash,
                   const std::vector<unsigned char>& sig) {
    // o2i_ECPublicKey needs a key that already has its group, as the encoded point does not name
    // the curve.
    EC_KEY* eckey = EC_KEY_new_by_curve_name(NID_secp256k1);
    // OpenSSL advances the pointer it is given, so it gets a copy.
    const unsigned char* p = pubkey.data();
    EC_KEY* parsed = o2i_ECPublicKey(&eckey, &p, pubkey.size());
    // ECDSA_verify gives 1 for a good signature, 0 for a bad one and -1 for an error. A key that
    // does not parse is counted as an error, so the final comparison has to be with 1 and not a
    // plain truth test.
    const int ok = parsed ? ECDSA_verify(0, hash.data(), 32, sig.data(), sig.size(), eckey) : -1;
    // After a successful parse, parsed is the same object as eckey, so it is freed once.
    EC_KEY_free(eckey);
    return ok == 1;
}

TEST(CKey, GroundSignaturesAreLowRLowSStrictDer) {
    CKey key;
    key.GenerateRandom(true);
    const CPubKey pubkey = key.DerivePubKey();
    for (int i = 0; i < 64; ++i) {
        SCOPED_TRACE(i);
        uint256 hash;
        // The loop index makes 64 different hashes, giving signing 64 chances to meet an R that
        // needs grinding.
        hash.data()[0] = static_cast<unsigned char>(i);
        hash.data()[31] = 0x5a;
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignEcdsa(hash, sig));
        // Has to stop the test if it fails, because bytes 3 and 4 are read next.
        ASSERT_GE(sig.size(), 8u);
        // A DER signature starts 30, total length, 02, length of R, so byte 3 is that length and
        // byte 4 the first byte of R.
        EXPECT_LE(sig[3], 32) << "R takes at most 32 bytes";
        EXPECT_LT(sig[4], 0x80);
        // With a low S, both numbers fit in 32 bytes, so the size is at most 6 + 32 + 32 = 70 and
        // stays within this limit.
        EXPECT_LE(sig.size(), 71u);
        EXPECT_TRUE(IsLowSSignature(sig));
        std::vector<unsigned char> with_hashtype = sig;
        // The encoding check expects a signature with its hash type byte at the end, while
        // SignEcdsa returns it without one.
        with_hashtype.push_back(0x01);
        EXPECT_TRUE(IsValidDerSignatureEncoding(with_hashtype));
        EXPECT_TRUE(pubkey.VerifyEcdsa(hash, sig));
        EXPECT_TRUE(OpenSslVerify(pubkey, hash, sig));

        std::vector<unsigned char> again;
        ASSERT_TRUE(key.SignEcdsa(hash, again));
        EXPECT_EQ(again, sig) << "signing is deterministic";
    }
}

// A key without a secret refuses to sign and matches no public key, not even a valid one.
TEST(CKey, InvalidKeySignsNothing) {
    const CKey key;
    std::vector<unsigned char> sig{1, 2, 3};
    EXPECT_FALSE(key.SignEcdsa(uint256(), sig));
    EXPECT_FALSE(key.SignCompactRecoverable(uint256(), sig));
    EXPECT_FALSE(key.VerifyPubKey(KeyFromHex(std::string(63, '0') + "1", false).DerivePubKey()));
}

TEST(CKey, VerifyPubKeyNeedsTheSameKeyAndCompression) {
    CKey key;
    key.GenerateRandom(true);
    CKey other;
    other.GenerateRandom(true);
    // The same point in the other encoding. VerifyPubKey has to refuse it, because the key's
    // compression flag is part of what is compared.
    CPubKey uncompressed = key.DerivePubKey();
    ASSERT_TRUE(uncompressed.ToUncompressed());
    EXPECT_TRUE(key.VerifyPubKey(key.DerivePubKey()));
    EXPECT_FALSE(key.VerifyPubKey(uncompressed));
    EXPECT_FALSE(key.VerifyPubKey(other.DerivePubKey()));
    EXPECT_FALSE(key.VerifyPubKey(CPubKey()));
}

TEST(CKey, DerExportLayoutAndRoundTrip) {
    for (const bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        CKey key;
        key.GenerateRandom(compressed);
        const CPubKey pubkey = key.DerivePubKey();
        const SecureBytes der = key.ExportDer();
        const std::vector<unsigned char> bytes(der.begin(), der.end());
        // The sequence length explains the totals: 30 81 d3 is 3 bytes and 0xd3 = 211 more, 214 in
        // all; 30 82 01 13 is 4 bytes and 0x113 = 275 more, 279 in all. Then come version 1 (02 01
        // 01) and the octet string header 04 20.
        if (compressed) {
            ASSERT_EQ(der.size(), 214u);
            EXPECT_EQ(ToHex(bytes).substr(0, 16), "3081d30201010420");
        } else {
            ASSERT_EQ(der.size(), 279u);
            EXPECT_EQ(ToHex(bytes).substr(0, 18), "308201130201010420");
        }
        // The secret follows that header, one byte later in the uncompressed form because its
        // length field is a byte longer. Offsets are doubled below, as a byte is two hex digits.
        const size_t key_at = compressed ? 8 : 9;
        EXPECT_EQ(ToHex(bytes).substr(key_at * 2, 64), ToHex(key.data(), 32));
        // The public key is the last part of the structure, so it is found by counting back from
        // the end.
        EXPECT_EQ(ToHex(bytes).substr((der.size() - pubkey.size()) * 2), ToHex(pubkey));

        // OpenSSL reads the whole structure, domain parameters included.
        const unsigned char* p = der.data();
        EC_KEY* eckey = d2i_ECPrivateKey(nullptr, &p, der.size());
        ASSERT_NE(eckey, nullptr);
        // OpenSSL moves p past what it has read, so this shows that no bytes are left over.
        EXPECT_EQ(p, der.data() + der.size());
        unsigned char priv[32];
        // Pads with leading zeros to 32 bytes; a plain conversion would drop them and shorten some
        // random secrets. The number still belongs to eckey, so it is read before eckey is freed.
        ASSERT_EQ(BN_bn2binpad(EC_KEY_get0_private_key(eckey), priv, 32), 32);
        EXPECT_EQ(ToHex(priv, 32), ToHex(key.data(), 32));
        EC_KEY_free(eckey);

        CKey loaded;
        EXPECT_TRUE(loaded.LoadDer(der, pubkey));
        EXPECT_TRUE(loaded == key);
    }
}

TEST(CKey, LoadDerChecksThePublicKeyUnlessSkipped) {
    CKey key;
    key.GenerateRandom(true);
    CKey other;
    other.GenerateRandom(true);
    const SecureBytes der = key.ExportDer();
    CPubKey uncompressed = key.DerivePubKey();
    ASSERT_TRUE(uncompressed.ToUncompressed());

    // Here result is the return value expected from LoadDer, and compressed the flag the key
    // should have afterwards.
    struct Case {
        CPubKey pubkey;
        bool skip;
        bool result;
        bool compressed;
    };
    // With the check skipped, even another key's public key is accepted and still sets the
    // compression. An invalid public key gives an uncompressed key.
    const Case cases[] = {
        // The compression follows the public key given, so the other form
        // of the same key is as good.
        {key.DerivePubKey(), false, true, true},    {uncompressed, false, true, false},
        {other.DerivePubKey(), false, false, true}, {uncompressed, true, true, false},
        {other.DerivePubKey(), true, true, true},   {CPubKey(), true, true, false},
    };
    for (const auto& c : cases) {
        CKey loaded;
        EXPECT_EQ(loaded.LoadDer(der, c.pubkey, c.skip), c.result);
        // Holds for the refused row too: a mismatch returns false but leaves the key valid and
        // holding the secret. IsValid() therefore cannot replace a look at the return value.
        EXPECT_TRUE(loaded.IsValid());
        EXPECT_EQ(loaded.IsCompressed(), c.compressed);
        EXPECT_EQ(ToHex(loaded.data(), 32), ToHex(key.data(), 32));
    }
}

TEST(ImportDerPrivateKey, OddEncodings) {
    // The rows keep c_str() pointers into this string and the next, so both have to outlive the
    // table and stay unmodified.
    const std::string secret = "0340034003400340034003400340034003400340034003400340034003400340";
    const std::string order_minus_1 =
        "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    // The stated sequence length is an upper limit on what must follow. 0xd3 = 211 needs 3 + 2 +
    // 32 + 174 bytes, so one zero fewer is refused. A length that is too small is accepted: 0x23 =
    // 35 stands before 37 bytes. A secret shorter than 32 bytes is filled up with zeros on the
    // left, so the single byte 07 gives the secret 7.
    struct Case {
        std::string hex;
        const char* expected;  // null: refused
    };
    // Zeros stand for the ignored rest of a real key.
    const Case cases[] = {
        {"3081d30201010420" + secret + std::string(2 * 174, '0'), secret.c_str()},
        {"308201130201010420" + secret + std::string(2 * 238, '0'), secret.c_str()},
        {"3081d30201010420" + secret + std::string(2 * 173, '0'), nullptr},
        {"3081050201010401"
         "07",
         "0000000000000000000000000000000000000000000000000000000000000007"},
        {"3081230201010420" + order_minus_1, order_minus_1.c_str()},
        // A sequence length longer than what follows.
        {"3081ff0201010420" + secret, nullptr},
        {"3082ffff0201010420" + secret, nullptr},
        // Short-form, zero-length-byte and three-byte length forms.
        {"30230201010420" + secret, nullptr},
        {"30800201010420" + secret, nullptr},
        {"308300002302010104"
         "20" +
             secret,
         nullptr},
        {"3081", nullptr},
        {"30", nullptr},
        {"", nullptr},
        {"3181230201010420" + secret, nullptr},
        {"3081230201020420" + secret, nullptr},  // version 2
        {"3081230202010420" + secret, nullptr},
        {"3081230201010320" + secret, nullptr},            // not an octet string
        {"3081240201010421" + secret + "00", nullptr},     // 33-byte octet string
        {"3081230201010420" + secret.substr(2), nullptr},  // truncated secret
        {"3081230201010420" + std::string(64, '0'), nullptr},
        {"3081230201010420fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
         nullptr},
        {"30810302010104", nullptr},
    };
    for (const auto& c : cases) {
        // The start of the encoding is enough to tell most rows apart and keeps the trace short;
        // substr accepts rows that are shorter than that.
        SCOPED_TRACE(c.hex.substr(0, 24));
        const std::vector<unsigned char> der = FromHex(c.hex);
        CKey key;
        // The public key check is skipped, so the result depends on the encoding and the range of
        // the secret alone.
        const bool loaded = key.LoadDer(der, CPubKey(), true);
        EXPECT_EQ(loaded, c.expected != nullptr);
        EXPECT_EQ(key.IsValid(), loaded);
        // A refused import into a new key leaves its 32 bytes at zero, even where the input held a
        // readable secret.
        EXPECT_EQ(ToHex(key.data(), 32), c.expected ? c.expected : std::string(64, '0'));
    }
}

// The header byte is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key. The test
// signs once and then tries all 256 header values on the same R and S.
TEST(CKey, RecoveryOverEveryHeaderByte) {
    for (const bool compressed : {false, true}) {
        CKey key;
        key.GenerateRandom(compressed);
        const CPubKey pubkey = key.DerivePubKey();
        const uint256 hash = HashFromHex(SIGNATURES[2].hash);
        std::vector<unsigned char> sig;
        ASSERT_TRUE(key.SignCompactRecoverable(hash, sig));
        const int own = sig[0];
        EXPECT_GE(own, compressed ? 31 : 27);
        EXPECT_LE(own, compressed ? 34 : 30);

        for (int header = 0; header < 256; ++header) {
            SCOPED_TRACE(header);
            sig[0] = static_cast<unsigned char>(header);
            // A new object in each round, so a refused recovery can be seen to leave it invalid.
            CPubKey recovered;
            const bool ok = recovered.RecoverFromCompactSig(hash, sig);
            if (header < 27 || header > 34) {
                EXPECT_FALSE(ok);
                EXPECT_FALSE(recovered.IsValid());
                continue;
            }
            if (!ok) continue;  // another recovery id may name no point
            // The form of the recovered key follows the header and not the key that signed.
            EXPECT_EQ(recovered.IsCompressed(), header >= 31);
            // The same id in either form names the same point.
            const bool same_id = (header - 27) % 4 == (own - 27) % 4;
            // Both points are compared in uncompressed form, so that a difference in encoding does
            // not hide an equal point.
            CPubKey a = recovered;
            CPubKey b = pubkey;
            ASSERT_TRUE(a.ToUncompressed());
            ASSERT_TRUE(b.ToUncompressed());
            EXPECT_EQ(a == b, same_id);
            if (header == own) {
                // With the original header the key has to match exactly, compression included.
                EXPECT_TRUE(recovered == pubkey);
            }
        }

        CPubKey untouched = pubkey;
        sig[0] = static_cast<unsigned char>(own);
        // Leaves 64 bytes behind a correct header, so the refusal comes from the length. The
        // object held a valid key before and has to keep it.
        sig.pop_back();
        EXPECT_FALSE(untouched.RecoverFromCompactSig(hash, sig));
        EXPECT_TRUE(untouched == pubkey);
    }
}

// The signing context already exists when the tests run, so another start hits the assertion. It
// does so in the child process of the death test, and this process carries on.
TEST(EccContextsDeathTest, StartingTwiceStops) {
    EXPECT_DEATH(StartEccSigning(), "secp256k1_context_sign == nullptr");
}

// The first stop frees the context and the second finds none. The start afterwards is needed
// because other tests in this process sign and derive keys.
TEST(EccContexts, StopWithoutContextDoesNothing) {
    StopEccSigning();
    StopEccSigning();
    StartEccSigning();
    EXPECT_TRUE(EccSelfCheck());
}

// Acquire and Release have to be paired: one Release too many would take away the reference the
// other tests depend on.
TEST(EccContexts, VerificationContextIsCounted) {
    VerifyContextRef::Acquire();
    VerifyContextRef::Release();
    // The environment's reference still holds the context.
    EXPECT_TRUE(KeyFromHex(std::string(63, '0') + "1", true).DerivePubKey().ParsesOnCurve());
}

TEST(EccContextsDeathTest, CheckWithoutVerificationContextStops) {
    // Built outside the death statement, so the call that is expected to abort is the curve check
    // and not the construction.
    const CPubKey generator(
        FromHex("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
    // The Release takes effect in the child process only. The parent keeps its reference, so
    // nothing has to be acquired again.
    EXPECT_DEATH(
        {
            VerifyContextRef::Release();
            (void)generator.ParsesOnCurve();
        },
        "secp256k1_context_verify must be initialized to use CPubKey.");
}

}  // namespace
