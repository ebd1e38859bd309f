// A 32-byte blinding factor (a secret scalar). It has no text form, so it
// cannot end up in a log by accident; its bytes are wiped on release.

#ifndef TARNVALE_MW_MODELS_CRYPTO_BLINDINGFACTOR_H
#define TARNVALE_MW_MODELS_CRYPTO_BLINDINGFACTOR_H

#include <mw/models/crypto/FixedBytes.h>

class BlindingFactor : public FixedBytes<BlindingFactor, 32> {
public:
    using FixedBytes::FixedBytes;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_BLINDINGFACTOR_H
