// Conversions between the extension block's byte values and the curve
// library's parsed objects. Each conversion takes the conversion context's
// shared lock for its one library call.
//
// Errors: CryptoException with function name "ToSecp256k1" and "Failed to
// parse commitment: <hex>", "Failed to parse pubkey: <hex>" or "Failed to
// parse signature: <hex>" for bytes that do not parse; "ToPublicKey" /
// "ToSignature" / "ToCommitment" / "ToCompact" for refused serialisations.
// List forms convert in order and stop at the first failure; an empty list
// converts to an empty list without taking any lock.
// Thread safety: any thread.

#ifndef TARNVALE_MW_CRYPTO_CONVERTOPS_H
#define TARNVALE_MW_CRYPTO_CONVERTOPS_H

#include <libmw/src/crypto/curve/curve.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/Signature.h>
#include <secp256k1.h>

#include <vector>

class ConvertOps {
public:
    static PublicKey ToPublicKey(const secp256k1_pubkey& pubkey);
    // The commitment's point as a compressed public key. A commitment that
    // does not parse fails with the parse message.
    static PublicKey ToPublicKey(const Commitment& commitment);

    static mw::curve::SchnorrSignature ToSecp256k1(const Signature& signature);
    static std::vector<mw::curve::SchnorrSignature> ToSecp256k1(
        const std::vector<Signature>& signatures);
    static secp256k1_ecdsa_signature ToSecp256k1(const CompactSignature& signature);
    static std::vector<secp256k1_ecdsa_signature> ToSecp256k1(
        const std::vector<CompactSignature>& signatures);
    static mw::curve::PedersenCommitment ToSecp256k1(const Commitment& commitment);
    static std::vector<mw::curve::PedersenCommitment> ToSecp256k1(
        const std::vector<Commitment>& commitments);
    static secp256k1_pubkey ToSecp256k1(const PublicKey& pubkey);
    static std::vector<secp256k1_pubkey> ToSecp256k1(const std::vector<PublicKey>& pubkeys);

    static Signature ToSignature(const mw::curve::SchnorrSignature& signature);
    static Commitment ToCommitment(const mw::curve::PedersenCommitment& commitment);
    static CompactSignature ToCompact(const secp256k1_ecdsa_signature& signature);
    // Copies the 64 bytes into the library's ECDSA object as they are, then
    // serialises that object in compact form.
    static CompactSignature ToCompact(const Signature& signature);
};

#endif  // TARNVALE_MW_CRYPTO_CONVERTOPS_H
