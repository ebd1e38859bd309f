// secret_key_t<32>: a secret scalar. No text form; bytes wiped on release.

#ifndef TARNVALE_MW_MODELS_CRYPTO_SECRETKEY_H
#define TARNVALE_MW_MODELS_CRYPTO_SECRETKEY_H

#include <mw/models/crypto/FixedBytes.h>

template <size_t NUM_BYTES = 32>
class secret_key_t : public FixedBytes<secret_key_t<NUM_BYTES>, NUM_BYTES> {
public:
    using FixedBytes<secret_key_t<NUM_BYTES>, NUM_BYTES>::FixedBytes;

    bool IsNull() const { return this->IsZero(); }
};

using SecretKey = secret_key_t<32>;

#endif  // TARNVALE_MW_MODELS_CRYPTO_SECRETKEY_H
