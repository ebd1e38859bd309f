// Block validation checks canonical scripts and extension-block signatures
// in one unit, so both signature caches must be usable side by side. The
// extension-block header comes before the script one on purpose: that order
// did not compile while its cache accessor shared the script cache's class
// name.
#include <gtest/gtest.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <script/sigcache.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

bool InSchnorrCache(const SignedMessage& message) {
    Reader cache(SchnorrSignatureCache());
    return cache->Contains(message);
}

TEST(BothSignatureCaches, EachKeepsItsOwnEntries) {
    GetSignatureCache().Resize(1024);

    const BigInt<32> secret(std::vector<uint8_t>(32, 0x35));
    const PublicKey key = PublicKeyOps::Calculate(secret);
    const mw::Hash message(std::vector<uint8_t>(32, 0x5a));
    const Signature signature = SchnorrOps::Sign(secret, message);
    const SignedMessage signed_message(message, key, signature);

    ASSERT_TRUE(SchnorrOps::Verify(signature, key, message));
    EXPECT_TRUE(InSchnorrCache(signed_message));

    // The script cache's entry for the same bytes is a salted hash of its
    // own and was never stored by the extension-block verification.
    SignatureCache& scripts = GetSignatureCache();
    uint256 digest;
    std::copy(message.data(), message.data() + 32, digest.begin());
    const XOnlyKey xonly(std::span<const unsigned char>(key.data() + 1, 32));
    const uint256 entry = scripts.ComputeSchnorrEntry(
        digest, xonly, std::span<const unsigned char>(signature.data(), 64));
    EXPECT_FALSE(scripts.Lookup(entry, false));
    scripts.Store(entry);
    EXPECT_TRUE(scripts.Lookup(entry, false));
    EXPECT_TRUE(InSchnorrCache(signed_message));
}
