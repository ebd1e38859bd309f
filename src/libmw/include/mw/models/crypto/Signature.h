// A 64-byte Schnorr signature, and the 64-byte compact form of an ECDSA
// signature (made only by converting a library signature).

#ifndef TARNVALE_MW_MODELS_CRYPTO_SIGNATURE_H
#define TARNVALE_MW_MODELS_CRYPTO_SIGNATURE_H

#include <mw/models/crypto/FixedBytes.h>

class Signature : public PrintableBytes<Signature, 64> {
public:
    using PrintableBytes::PrintableBytes;
};

class CompactSignature : public Signature {
public:
    CompactSignature() = default;
    explicit CompactSignature(BigInt<SIZE> value) : Signature(std::move(value)) {}
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_SIGNATURE_H
