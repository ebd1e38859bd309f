// A 33-byte Pedersen commitment, kept as the bytes the curve library
// serializes; nothing here checks that they name a point.

#ifndef TARNVALE_MW_MODELS_CRYPTO_COMMITMENT_H
#define TARNVALE_MW_MODELS_CRYPTO_COMMITMENT_H

#include <mw/models/crypto/FixedBytes.h>

class Commitment : public PrintableBytes<Commitment, 33> {
public:
    using PrintableBytes::PrintableBytes;

    // A commitment to a random value below 8.4e15 with a fresh strong random
    // blinding factor. Errors: CryptoException from the commitment.
    static Commitment Random();
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_COMMITMENT_H
