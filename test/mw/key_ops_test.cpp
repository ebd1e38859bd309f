// Public- and secret-key arithmetic against independent expectations, and
// the constant-time product against libsecp256k1's variable-time one.

#include <gtest/gtest.h>
#include <lib/hex.h>
#include <libmw/src/crypto/curve/curve.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/SecretKeys.h>
#include <mw/exceptions/TARNVException.h>
#include <openssl/bn.h>
#include <secp256k1.h>

#include <functional>
#include <random>

#include "mw/crypto_test_util.h"

namespace {

using mwtest::ExpectCrypto;
using mwtest::N_HEX;

// Known multiples of the generator pin down the basic operations, and random scalars from fixed
// seeds then check that these agree with each other, with libsecp256k1 and with OpenSSL's big
// numbers. Points travel as 33-byte compressed keys and scalars as 32 big-endian bytes, so the
// libraries can read the same buffers. The ExpectCrypto cases also give the method name and text a
// failure must carry, which shows the step that refused the input.
const char* G_HEX = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// 2G and 3G.
const char* G2_HEX = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const char* G3_HEX = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

BigInt<32> Num(uint8_t v) { return mwtest::SmallScalar(v); }
secret_key_t<32> Key(uint8_t v) { return secret_key_t<32>(Num(v)); }

// Gives a valid scalar without a retry loop: clearing the top bit keeps it below 2^255, which is
// under the group order, and setting the lowest bit keeps it from being zero.
BigInt<32> RandomScalar(std::mt19937_64& rng) {
    std::vector<uint8_t> b(32);
    for (auto& x : b) x = (uint8_t)rng();
    b[0] &= 0x7f;
    b[31] |= 1;
    return BigInt<32>(b);
}

}  // namespace

TEST(PublicKeyOps, Arithmetic) {
    PublicKey g = PublicKey::FromHex(G_HEX);
    EXPECT_EQ(PublicKeyOps::Calculate(Num(1)), g);
    EXPECT_EQ(PublicKeyOps::Calculate(Num(3)).Format(), G3_HEX);
    EXPECT_EQ(PublicKeyOps::MultiplyKey(g, Key(2)).Format(), G2_HEX);
    EXPECT_EQ(PublicKeyOps::Add({g, PublicKey::FromHex(G2_HEX)}).Format(), G3_HEX);
    // The second list is subtracted: 3G - G = 2G.
    EXPECT_EQ(PublicKeyOps::Add({PublicKey::FromHex(G3_HEX)}, {g}).Format(), G2_HEX);
    EXPECT_EQ(PublicKeyOps::Add({g}), g);
    // Division multiplies by the inverse modulo the order, so 2G over 2 is G again.
    EXPECT_EQ(PublicKeyOps::DivideKey(PublicKey::FromHex(G2_HEX), Key(2)), g);

    std::mt19937_64 rng(21);
    for (int i = 0; i < 5; ++i) {
        PublicKey p = PublicKeyOps::Calculate(RandomScalar(rng));
        secret_key_t<32> s(RandomScalar(rng));
        EXPECT_EQ(PublicKeyOps::DivideKey(PublicKeyOps::MultiplyKey(p, s), s), p);
    }
}

TEST(PublicKeyOps, SecretProductIsTheVariableTimeProduct) {
    std::string nm1_hex = N_HEX;
    nm1_hex.back() = '0';  // n - 1: n ends in ...41
    // Edges of the valid range: the identity, one doubling, a value with only its low 64 bits set
    // (24 zero bytes, then 8 bytes of ff), and n - 1, whose product is the point's negation.
    std::vector<BigInt<32>> scalars = {
        Num(1), Num(2), BigInt<32>::FromHex(std::string(48, '0') + std::string(16, 'f')),
        BigInt<32>::FromHex(nm1_hex)};
    std::mt19937_64 rng(23);
    for (int i = 0; i < 4; ++i) scalars.push_back(RandomScalar(rng));
    const std::vector<PublicKey> points = {PublicKey::FromHex(G_HEX),
                                           PublicKeyOps::Calculate(RandomScalar(rng))};
    const secp256k1_context* ctx = secp256k1_context_static;
    for (const PublicKey& point : points) {
        for (const BigInt<32>& scalar : scalars) {
            SCOPED_TRACE(scalar.Format());
            secp256k1_pubkey tweaked, ladder;
            ASSERT_TRUE(secp256k1_ec_pubkey_parse(ctx, &tweaked, point.data(), 33));
            // tweak_mul works in place, so both copies must start from the same parsed point.
            ladder = tweaked;
            ASSERT_TRUE(secp256k1_ec_pubkey_tweak_mul(ctx, &tweaked, scalar.data()));
            ASSERT_TRUE(mw::curve::PubkeyMulSecret(ctx, &ladder, scalar.data()));
            // The struct's bytes are opaque, so equality goes through the library's comparison and
            // not through memcmp.
            EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &tweaked, &ladder), 0);
            const PublicKey product = PublicKeyOps::MultiplySecret(point, secret_key_t<32>(scalar));
            EXPECT_EQ(product, PublicKeyOps::MultiplyKey(point, scalar));
            EXPECT_EQ(point.MulScalar(secret_key_t<32>(scalar)), product);
        }
    }

    // Zero and anything not below the order are refused, the key untouched.
    const PublicKey g = PublicKey::FromHex(G_HEX);
    for (const BigInt<32>& refused :
         {Num(0), BigInt<32>::FromHex(N_HEX), BigInt<32>(std::vector<uint8_t>(32, 0xff))}) {
        SCOPED_TRACE(refused.Format());
        secp256k1_pubkey key, before;
        ASSERT_TRUE(secp256k1_ec_pubkey_parse(ctx, &key, g.data(), 33));
        before = key;
        // The raw function reports a refusal by returning 0; the wrapper below turns it into an
        // exception that carries MultiplyKey's name and text.
        EXPECT_EQ(mw::curve::PubkeyMulSecret(ctx, &key, refused.data()), 0);
        EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &key, &before), 0);
        ExpectCrypto([&] { PublicKeyOps::MultiplySecret(g, secret_key_t<32>(refused)); },
                     "MultiplyKey", "secp256k1_ec_pubkey_tweak_mul failed");
    }
}

TEST(PublicKeyOps, Failures) {
    PublicKey g = PublicKey::FromHex(G_HEX);
    secret_key_t<32> ff(BigInt<32>(std::vector<uint8_t>(32, 0xff)));
    // g - g is the point at infinity, which has no public-key encoding, so the combination fails
    // just as it does for empty lists.
    ExpectCrypto([&] { PublicKeyOps::Add({g}, {g}); }, "Add", "Failed to combine public keys.");
    ExpectCrypto([&] { PublicKeyOps::Add({}, {}); }, "Add", "Failed to combine public keys.");
    ExpectCrypto([] { PublicKeyOps::Calculate(Num(0)); }, "Calculate",
                 "Failed to verify secret key");
    ExpectCrypto([] { PublicKeyOps::Calculate(BigInt<32>::FromHex(N_HEX)); }, "Calculate",
                 "Failed to verify secret key");
    // Not below the order: refused by the inversion, before the key is parsed.
    ExpectCrypto([&] { PublicKeyOps::DivideKey(PublicKey(), ff); }, "DivideKey",
                 "secp256k1_ec_privkey_tweak_inv failed");
    // Zero passes the inversion, unlike ff above, and is refused only when the point is
    // multiplied.
    ExpectCrypto([&] { PublicKeyOps::DivideKey(g, Key(0)); }, "DivideKey",
                 "secp256k1_ec_pubkey_tweak_mul failed");
    ExpectCrypto([&] { PublicKeyOps::MultiplyKey(g, Key(0)); }, "MultiplyKey",
                 "secp256k1_ec_pubkey_tweak_mul failed");
    // Header 04 announces a 65-byte uncompressed key, but this one has 33 bytes. FromHex takes it
    // as it is; the error comes when Add converts it for the library.
    const std::string bad = "04" + std::string(64, 'a');
    ExpectCrypto(
        [&] {
            PublicKeyOps::Add({g, PublicKey::FromHex(bad)});
        },
        "ToSecp256k1", "Failed to parse pubkey: " + bad);
}

TEST(SecretKeyOps, ChainsModuloTheOrder) {
    BN_CTX* bctx = BN_CTX_new();
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, N_HEX);
    std::mt19937_64 rng(22);
    for (int i = 0; i < 10; ++i) {
        BigInt<32> a = RandomScalar(rng), b = RandomScalar(rng), c = RandomScalar(rng);
        const secret_key_t<32> total = SecretKeyOps::From(a).Mul(b).Add(c).Total();
        BIGNUM *ba = BN_bin2bn(a.data(), 32, nullptr), *bb = BN_bin2bn(b.data(), 32, nullptr),
               *bc = BN_bin2bn(c.data(), 32, nullptr), *r = BN_new();
        BN_mod_mul(r, ba, bb, n, bctx);
        BN_mod_add(r, r, bc, n, bctx);
        std::vector<uint8_t> expect(32);
        // Padding to 32 bytes keeps leading zeros, so a result below 2^248 still compares equal to
        // the key's fixed-size vector.
        BN_bn2binpad(r, expect.data(), 32);
        EXPECT_EQ(total.GetBigInt().ToVector(), expect);
        BN_free(ba);
        BN_free(bb);
        BN_free(bc);
        BN_free(r);
    }
    // n - 1 + 1 wraps to zero, which is not a key.
    std::vector<uint8_t> nm1 = testlib::FromHex(N_HEX);
    // The last byte of n is 0x41, so taking 1 off gives 0x40 and needs no borrow.
    nm1[31] -= 1;
    ExpectCrypto([&] { SecretKeyOps::From(BigInt<32>(nm1)).Add(Num(1)); }, "Add",
                 "secp256k1_ec_privkey_tweak_add failed");
    EXPECT_EQ(SecretKeyOps::From(BigInt<32>(nm1)).Add(Num(2)).Total().GetBigInt(), Num(1));
    // n - 1 is -1 modulo n, so its square is 1; in the line above, n - 1 + 2 = n + 1 leaves 1 as
    // well.
    EXPECT_EQ(SecretKeyOps::From(BigInt<32>(nm1)).Mul(BigInt<32>(nm1)).Total().GetBigInt(), Num(1));
    ExpectCrypto([] { SecretKeyOps::From(Num(0)); }, "From", "secp256k1_ec_seckey_verify failed");
    ExpectCrypto([] { SecretKeyOps::From(Num(3)).Mul(Num(0)); }, "Mul",
                 "secp256k1_ec_privkey_tweak_mul failed");
    BN_free(n);
    BN_CTX_free(bctx);
}
