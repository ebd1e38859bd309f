// Shared by the key, commitment, signature and range-proof tests: the group
// order, small scalars, the check of a thrown CryptoException, and empty
// verification caches for the length of a test.
#ifndef TARNVALE_TEST_MW_CRYPTO_TEST_UTIL_H
#define TARNVALE_TEST_MW_CRYPTO_TEST_UTIL_H

#include <gtest/gtest.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Schnorr.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/crypto/BigInteger.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mwtest {

// The order of the secp256k1 group.
inline constexpr const char* N_HEX =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// The scalar v, big-endian.
inline BigInt<32> SmallScalar(uint8_t v) {
    std::vector<uint8_t> b(32, 0);
    b[31] = v;
    return BigInt<32>(b);
}

// f throws a CryptoException from `function` with `message`.
inline void ExpectCrypto(const std::function<void()>& f, const std::string& function,
                         const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetFunction(), function);
        EXPECT_EQ(e.GetMessage(), message);
    }
}

// Empties the process-wide verified-signature and range-proof caches when
// made and again when it goes: a test that looks into them, or counts the
// curve work a hit saves, finds nothing of another test's (nor of its own
// earlier run under --gtest_repeat) and leaves nothing behind.
class EmptyVerificationCaches {
public:
    EmptyVerificationCaches() { Clear(); }
    ~EmptyVerificationCaches() { Clear(); }
    EmptyVerificationCaches(const EmptyVerificationCaches&) = delete;
    EmptyVerificationCaches& operator=(const EmptyVerificationCaches&) = delete;

private:
    static void Clear() {
        {
            Writer cache(SchnorrSignatureCache());
            cache->Clear();
        }
        Writer cache(BulletproofCache());
        cache->Clear();
    }
};

}  // namespace mwtest

#endif  // TARNVALE_TEST_MW_CRYPTO_TEST_UTIL_H
