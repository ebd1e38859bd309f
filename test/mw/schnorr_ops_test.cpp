// Schnorr signatures: pinned vectors of our scheme (computed independently
// in Python), single and batch verification, and the verified-signature
// cache, whose hits must do no curve work (counted by the multi-scalar
// multiplication counter).

#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <libmw/src/crypto/curve/curve.h>
#include <libmw/src/crypto/ec/msm.h>
#include <libmw/src/crypto/ec/scalar.h>
#include <mw/crypto/Context.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/exceptions/TARNVException.h>

#include <random>

#include "mw/crypto_test_util.h"

namespace {

secret_key_t<32> Secret(const std::string& hex) { return secret_key_t<32>(testlib::FromHex(hex)); }

// count signed messages under distinct random keys and messages.
std::vector<SignedMessage> MakeSigned(size_t count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<SignedMessage> out;
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> k(32), m(32);
        for (auto& b : k) b = (uint8_t)rng();
        for (auto& b : m) b = (uint8_t)rng();
        k[0] &= 0x7f;
        out.push_back(SchnorrOps::SignMessage(secret_key_t<32>(k), mw::Hash(m)));
    }
    return out;
}

SignedMessage WithSignature(const SignedMessage& m, const Signature& s) {
    return SignedMessage(m.GetMsgHash(), m.GetPublicKey(), s);
}

Signature Tampered(const Signature& s, size_t byte) {
    std::vector<uint8_t> b = s.ToVector();
    b[byte] ^= 0x01;
    return Signature(b);
}

}  // namespace

TEST(SchnorrOps, KnownSignatures) {
    struct Case {
        const char* key;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "0000000000000000000000000000000000000000000000000000000000000001",
         "a5ceecedab9a589283fff5cd5e93ad069d4a81e0aec4ab403ddc5c4d4b01c80e"
         "7217f6d7a595c94fb4edbb8a4acf39feb287fb5a8dba360fabbbf0adb00a90fa"},
        {"c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9",
         "243f6a8885a308d313198a2e03707344a4093822299f31d0082efa98ec4e6c89",
         "c9b21bec8dbae9ddc7e37f17ff3a30f90974a3c77049de162c22145638f44ec5"
         "33db5986aacdd785a7d299d17abd5fb0e293c1f3d15b796494adc6e1e6df6454"},
    };
    for (const Case& c : cases) {
        secret_key_t<32> key = Secret(c.key);
        mw::Hash msg = mw::Hash::FromHex(c.message);
        Signature sig = SchnorrOps::Sign(key, msg);
        EXPECT_EQ(sig.Format(), c.signature);
        // Deterministic: signing again, after a new randomisation, agrees.
        EXPECT_EQ(SchnorrOps::Sign(key, msg), sig);
        EXPECT_TRUE(SchnorrOps::Verify(sig, PublicKeyOps::Calculate(key.GetBigInt()), msg));
    }
}

TEST(SchnorrOps, MessagesThatDifferByTheOrderGetTheirOwnNonces) {
    // m and m + n hash to different challenges. Were they to share a nonce,
    // (s1 - s2) / (e1 - e2) would be the key: the attack, run here, must
    // fail.
    const secret_key_t<32> key =
        Secret("3b1c0e7f6a5d4c3b2a19080706050403020100ffeeddccbbaa99887766554433");
    const PublicKey pub = PublicKeyOps::Calculate(key.GetBigInt());
    const char* const small_messages[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000001",
        "000000000000000000000000000000014551231950b75fc4402da1732fc9bebe",  // 2^256 - 1 - n
    };
    auto challenge = [&](const Signature& sig, const mw::Hash& msg) {
        uint8_t digest[32];
        Sha256Hasher()
            .Update(sig.data(), 32)
            .Update(pub.data(), 33)
            .Update(msg.data(), 32)
            .Finish(digest);
        mw::ec::Sc e;
        (void)mw::ec::ScSetBytes(e, digest);
        return e;
    };
    for (const char* hex : small_messages) {
        SCOPED_TRACE(hex);
        const mw::Hash m = mw::Hash::FromHex(hex);
        // m + n as 32 bytes: add the order byte by byte.
        std::vector<uint8_t> sum(32), order = testlib::FromHex(mwtest::N_HEX);
        unsigned carry = 0;
        for (int i = 31; i >= 0; --i) {
            carry += m.data()[i] + order[i];
            sum[i] = (uint8_t)carry;
            carry >>= 8;
        }
        ASSERT_EQ(carry, 0u);
        const mw::Hash m_plus_n(sum);

        const Signature s1 = SchnorrOps::Sign(key, m), s2 = SchnorrOps::Sign(key, m_plus_n);
        EXPECT_TRUE(SchnorrOps::Verify(s1, pub, m));
        EXPECT_TRUE(SchnorrOps::Verify(s2, pub, m_plus_n));
        EXPECT_NE(std::vector<uint8_t>(s1.data(), s1.data() + 32),
                  std::vector<uint8_t>(s2.data(), s2.data() + 32));

        mw::ec::Sc a, b, de, x;
        (void)mw::ec::ScSetBytes(a, s1.data() + 32);
        (void)mw::ec::ScSetBytes(b, s2.data() + 32);
        mw::ec::ScNeg(b, b);
        mw::ec::ScAdd(a, a, b);
        de = challenge(s2, m_plus_n);
        mw::ec::ScNeg(de, de);
        mw::ec::ScAdd(de, challenge(s1, m), de);
        mw::ec::ScInv(de, de);
        mw::ec::ScMul(x, a, de);
        uint8_t guess[32];
        mw::ec::ScGetBytes(guess, x);
        EXPECT_NE(BigInt<32>(guess), key.GetBigInt());
    }
}

TEST(SchnorrOps, VerifyRejectsWhatIsWrong) {
    std::vector<SignedMessage> m = MakeSigned(2, 31);
    const SignedMessage& a = m[0];
    EXPECT_TRUE(SchnorrOps::Verify(a.GetSignature(), a.GetPublicKey(), a.GetMsgHash()));
    // Another message, another key, a flipped bit in R.x or in s.
    EXPECT_FALSE(SchnorrOps::Verify(a.GetSignature(), a.GetPublicKey(), m[1].GetMsgHash()));
    EXPECT_FALSE(SchnorrOps::Verify(a.GetSignature(), m[1].GetPublicKey(), a.GetMsgHash()));
    EXPECT_FALSE(
        SchnorrOps::Verify(Tampered(a.GetSignature(), 5), a.GetPublicKey(), a.GetMsgHash()));
    EXPECT_FALSE(
        SchnorrOps::Verify(Tampered(a.GetSignature(), 40), a.GetPublicKey(), a.GetMsgHash()));
    // Out-of-range halves are a wrong signature for Verify, not an error.
    std::vector<uint8_t> big(64, 0xff);
    EXPECT_FALSE(SchnorrOps::Verify(Signature(big), a.GetPublicKey(), a.GetMsgHash()));
    // The two messages of one key use different nonces.
    secret_key_t<32> k = Secret("00000000000000000000000000000000000000000000000000000000000000aa");
    Signature s1 = SchnorrOps::Sign(k, a.GetMsgHash()), s2 = SchnorrOps::Sign(k, m[1].GetMsgHash());
    EXPECT_NE(std::vector<uint8_t>(s1.data(), s1.data() + 32),
              std::vector<uint8_t>(s2.data(), s2.data() + 32));

    const std::string bad_key = "07" + std::string(64, '0');
    try {
        SchnorrOps::Verify(a.GetSignature(), PublicKey::FromHex(bad_key), a.GetMsgHash());
        ADD_FAILURE();
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetFunction(), "ToSecp256k1");
        EXPECT_EQ(e.GetMessage(), "Failed to parse pubkey: " + bad_key);
    }
    EXPECT_THROW(SchnorrOps::Sign(Secret(std::string(64, '0')), a.GetMsgHash()), CryptoException);
}

TEST(SchnorrOps, BatchAndCache) {
    const mwtest::EmptyVerificationCaches empty_caches;
    std::vector<SignedMessage> good = MakeSigned(12, 32);
    EXPECT_TRUE(SchnorrOps::BatchVerify({}));

    // One bad signature fails the batch and caches nothing.
    std::vector<SignedMessage> mixed = good;
    mixed[7] = WithSignature(mixed[7], Tampered(mixed[7].GetSignature(), 63));
    EXPECT_FALSE(SchnorrOps::BatchVerify(mixed));
    uint64_t before = mw::ec::MsmCallCount();
    EXPECT_TRUE(SchnorrOps::BatchVerify(good));
    EXPECT_GT(mw::ec::MsmCallCount(), before);

    // Now all cached: no curve work at all.
    before = mw::ec::MsmCallCount();
    EXPECT_TRUE(SchnorrOps::BatchVerify(good));
    EXPECT_TRUE(
        SchnorrOps::Verify(good[3].GetSignature(), good[3].GetPublicKey(), good[3].GetMsgHash()));
    EXPECT_EQ(mw::ec::MsmCallCount(), before);

    // A single verification fills the cache for a later batch.
    std::vector<SignedMessage> fresh = MakeSigned(1, 33);
    EXPECT_TRUE(SchnorrOps::Verify(fresh[0].GetSignature(), fresh[0].GetPublicKey(),
                                   fresh[0].GetMsgHash()));
    before = mw::ec::MsmCallCount();
    EXPECT_TRUE(SchnorrOps::BatchVerify(fresh));
    EXPECT_EQ(mw::ec::MsmCallCount(), before);

    // A key that does not parse throws, before any curve work.
    std::vector<SignedMessage> broken = MakeSigned(3, 34);
    broken[1] = SignedMessage(broken[1].GetMsgHash(), PublicKey(), broken[1].GetSignature());
    before = mw::ec::MsmCallCount();
    try {
        SchnorrOps::BatchVerify(broken);
        ADD_FAILURE();
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetFunction(), "ToSecp256k1");
    }
    EXPECT_EQ(mw::ec::MsmCallCount(), before);
    // Nothing of that list was cached: its valid part is verified afresh.
    EXPECT_TRUE(SchnorrOps::BatchVerify({broken[0], broken[2]}));
    EXPECT_GT(mw::ec::MsmCallCount(), before);
}

TEST(SchnorrOps, BatchAgreesWithSingleInEveryPosition) {
    // The library call directly, with a scratch space so small that the batch
    // goes through in several chunks.
    std::vector<SignedMessage> good = MakeSigned(9, 35);
    Reader ctx(SchnorrContext());
    std::vector<mw::curve::SchnorrSignature> sigs;
    std::vector<secp256k1_pubkey> keys;
    for (const SignedMessage& m : good) {
        sigs.push_back(ConvertOps::ToSecp256k1(m.GetSignature()));
        keys.push_back(ConvertOps::ToSecp256k1(m.GetPublicKey()));
    }
    for (size_t scratch_size : {size_t(8192), size_t(268435456)}) {
        mw::curve::ScratchSpace* scratch = mw::curve::ScratchSpaceCreate(ctx->Get(), scratch_size);
        ASSERT_NE(scratch, nullptr);
        for (int bad = -1; bad < (int)good.size(); ++bad) {
            std::vector<mw::curve::SchnorrSignature> s = sigs;
            if (bad >= 0) s[bad].data[40] ^= 1;
            std::vector<const mw::curve::SchnorrSignature*> sp;
            std::vector<const uint8_t*> mp;
            std::vector<const secp256k1_pubkey*> kp;
            for (size_t i = 0; i < good.size(); ++i) {
                sp.push_back(&s[i]);
                mp.push_back(good[i].GetMsgHash().data());
                kp.push_back(&keys[i]);
            }
            EXPECT_EQ(mw::curve::SchnorrVerifyBatch(ctx->Get(), scratch, sp.data(), mp.data(),
                                                    kp.data(), good.size()),
                      bad < 0 ? 1 : 0)
                << bad;
        }
        mw::curve::ScratchSpaceDestroy(scratch);
    }
    EXPECT_EQ(mw::curve::ScratchSpaceCreate(ctx->Get(), 100), nullptr);
}

TEST(SchnorrOps, CacheDropsTheLeastRecentlyStored) {
    const mwtest::EmptyVerificationCaches empty_caches;
    // The process-wide cache holds 3000 entries; fill it with distinct
    // (unverified) entries and watch the first one leave.
    auto entry = [](uint32_t i) {
        std::vector<uint8_t> m(32, 0);
        m[0] = (uint8_t)i;
        m[1] = (uint8_t)(i >> 8);
        m[2] = 0xee;
        return SignedMessage(mw::Hash(m), PublicKey(), Signature());
    };
    Writer cache(SchnorrSignatureCache());
    for (uint32_t i = 0; i < 3000; ++i) cache->Put(entry(i), true);
    EXPECT_TRUE(cache->Contains(entry(0)));
    (void)cache->Contains(entry(0));  // a lookup does not refresh
    cache->Put(entry(3000), true);
    EXPECT_FALSE(cache->Contains(entry(0)));
    EXPECT_TRUE(cache->Contains(entry(1)));
    EXPECT_TRUE(cache->Contains(entry(3000)));
}
