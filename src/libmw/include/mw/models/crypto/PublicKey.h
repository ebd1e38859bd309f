// A 33-byte compressed secp256k1 public key, taken as given: nothing
// here checks that the bytes name a point on the curve.
//
// The point operations below return a new key and leave their inputs
// unchanged. Errors: CryptoException from the key arithmetic
// (PublicKeyOps): "Failed to verify secret key" for an invalid secret,
// "secp256k1_ec_pubkey_tweak_mul failed", "secp256k1_ec_privkey_tweak_inv
// failed", "Failed to combine public keys." for a sum at infinity (such as
// a key minus itself), and the parse failure of a key that is no point.
// Thread safety: any thread.

#ifndef TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H
#define TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H

#include <mw/models/crypto/FixedBytes.h>
#include <mw/models/crypto/SecretKey.h>

class Commitment;

class PublicKey : public PrintableBytes<PublicKey, 33> {
public:
    using PrintableBytes::PrintableBytes;

    // This key times `scalar`, in constant time (PublicKeyOps::MultiplySecret).
    // Errors: CryptoException "secp256k1_ec_pubkey_tweak_mul failed"
    // ("MultiplyKey") for a zero scalar or one not below the group order,
    // and the parse failure of a key that is no point.
    PublicKey MulScalar(const secret_key_t<32>& scalar) const;

    // secret * G.
    static PublicKey FromSecretKey(const secret_key_t<32>& secret);
    // The commitment's point; "Failed to convert commitment ({}) to pubkey"
    // when it is no point.
    static PublicKey FromCommitment(const Commitment& commitment);
    // The key of a fresh secret from the strong random source.
    static PublicKey Random();

    // This key times the inverse of `scalar`.
    PublicKey DivScalar(const secret_key_t<32>& scalar) const;
    PublicKey AddKey(const PublicKey& key) const;
    // This key plus secret * G.
    PublicKey AddSecret(const secret_key_t<32>& secret) const;
    PublicKey SubKey(const PublicKey& key) const;
    // This key minus secret * G.
    PublicKey SubSecret(const secret_key_t<32>& secret) const;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H
