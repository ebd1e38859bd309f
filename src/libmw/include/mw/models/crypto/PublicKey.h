// A 33-byte compressed secp256k1 public key, taken as given: nothing
// here checks that the bytes name a point on the curve.

#ifndef TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H
#define TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H

#include <mw/models/crypto/FixedBytes.h>
#include <mw/models/crypto/SecretKey.h>

class PublicKey : public PrintableBytes<PublicKey, 33> {
public:
    using PrintableBytes::PrintableBytes;

    // This key times `scalar`. Errors: CryptoException
    // "secp256k1_ec_pubkey_tweak_mul failed" ("MultiplyKey") for a zero
    // scalar or one not below the group order, and the parse failure of a
    // key that is no point.
    PublicKey MulScalar(const secret_key_t<32>& scalar) const;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_PUBLICKEY_H
