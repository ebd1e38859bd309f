// Schnorr signatures over 32-byte message hashes (scheme and encoding in
// libmw/src/crypto/curve/curve.h), with the process-wide verified-signature
// cache: 3000 signed messages, least recently used dropped first. Only
// successful verifications are cached, so a message verified on entry to the
// transaction pool is not verified again with its block.
//
// Errors: signing throws CryptoException "Context randomization failed."
// ("Randomized") or "Failed to sign message." ("Sign"). Verification returns
// false for a wrong signature and throws only for input that does not parse:
// "Failed to parse pubkey: <hex>" / "Failed to parse signature: <hex>"
// ("ToSecp256k1"); a batch then stops before any curve work and caches
// nothing.
// Thread safety: any thread. Verification takes the Schnorr context's shared
// lock, signing its exclusive lock; the cache's lock is never held together
// with the context's.

#ifndef TARNVALE_MW_CRYPTO_SCHNORR_H
#define TARNVALE_MW_CRYPTO_SCHNORR_H

#include <mw/caches/Cache.h>
#include <mw/caches/LRUCachePolicy.h>
#include <mw/crypto/Locked.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/crypto/Signature.h>
#include <mw/models/crypto/SignedMessage.h>

#include <vector>

class SchnorrOps {
public:
    static Signature Sign(const uint8_t* secret_key32, const mw::Hash& message);
    static Signature Sign(const secret_key_t<32>& secret_key, const mw::Hash& message) {
        return Sign(secret_key.data(), message);
    }
    static Signature Sign(const BigInt<32>& secret_key, const mw::Hash& message) {
        return Sign(secret_key.data(), message);
    }
    static SignedMessage SignMessage(const secret_key_t<32>& secret_key, const mw::Hash& message);

    static bool Verify(const Signature& signature, const PublicKey& public_key,
                       const mw::Hash& message);
    // True when every signature of the list is valid; the empty list is.
    static bool BatchVerify(const std::vector<SignedMessage>& signatures);
};

using VerifiedSignatureCache =
    caches::fixed_sized_cache<SignedMessage, bool, caches::LRUCachePolicy<SignedMessage>>;
// The process-wide verified-signature cache (3000 entries). Always taken
// with Write(), lookups included. Named apart from the script engine's
// SignatureCache class, which block validation includes beside this header.
Locked<VerifiedSignatureCache>& SchnorrSignatureCache();

#endif  // TARNVALE_MW_CRYPTO_SCHNORR_H
