// Public-key arithmetic on 33-byte compressed keys: products with a scalar,
// quotients by one, sums and differences, and the key of a secret. Scalars
// are 32 bytes big-endian.
//
// Timing: a product comes in two kinds. MultiplyKey with a BigInt<32> is
// libsecp256k1's variable-time tweak, for public scalars only (hashes of
// public keys); its time tells the scalar's size. MultiplySecret, the
// secret_key_t overload of MultiplyKey and DivideKey run in time independent
// of the scalar, for keys, shared secrets and their tweaks. Calculate is
// constant time as well.
//
// Errors: CryptoException with the message and function name given at each
// operation; a key that does not parse fails first in ConvertOps ("Failed to
// parse pubkey: <hex>", "ToSecp256k1").
// Thread safety: any thread; library calls run under the public-key
// context's shared lock, except Calculate's key creation, which takes the
// exclusive lock to re-randomise the context first.

#ifndef TARNVALE_MW_CRYPTO_PUBLICKEYS_H
#define TARNVALE_MW_CRYPTO_PUBLICKEYS_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SecretKey.h>

#include <vector>

class PublicKeyOps {
public:
    // key * scalar for a public scalar, in variable time.
    // "secp256k1_ec_pubkey_tweak_mul failed" ("MultiplyKey") for a zero
    // scalar or one not below the group order.
    static PublicKey MultiplyKey(const PublicKey& key, const BigInt<32>& scalar);
    // key * secret in constant time; the same point, refusals and error as
    // the public product.
    static PublicKey MultiplySecret(const PublicKey& key, const secret_key_t<32>& secret);
    // A secret's type picks the constant-time product.
    static PublicKey MultiplyKey(const PublicKey& key, const secret_key_t<32>& secret) {
        return MultiplySecret(key, secret);
    }
    // Sum of add minus sum of subtract. "Failed to combine public keys."
    // ("Add") when the result is the point at infinity or both lists are
    // empty.
    static PublicKey Add(const std::vector<PublicKey>& add,
                         const std::vector<PublicKey>& subtract = {});
    // secret * G. "Failed to verify secret key" ("Calculate") for zero or a
    // secret not below the order.
    static PublicKey Calculate(const BigInt<32>& secret);
    static PublicKey Calculate(const secret_key_t<32>& secret) {
        return Calculate(secret.GetBigInt());
    }
    // key / scalar, in constant time. "secp256k1_ec_privkey_tweak_inv failed"
    // ("DivideKey") when the scalar is not below the order;
    // "secp256k1_ec_pubkey_tweak_mul failed" ("DivideKey") when it is zero.
    static PublicKey DivideKey(const PublicKey& key, const BigInt<32>& scalar);
    static PublicKey DivideKey(const PublicKey& key, const secret_key_t<32>& scalar) {
        return DivideKey(key, scalar.GetBigInt());
    }
};

// The commitment's point as a public key (ConvertOps::ToPublicKey).
PublicKey ToPublicKeyWrapper(const Commitment& commitment);

#endif  // TARNVALE_MW_CRYPTO_PUBLICKEYS_H
