/*
 * Translates between the byte-holding key, commitment and signature types and the parsed objects
 * of libsecp256k1, throwing CryptoException when the library refuses. Each library call runs under
 * a short Reader on ConversionContext, which is released before an error is formatted or another
 * conversion starts. Callers may hold the lock of a different context meanwhile, as the Pedersen
 * commit code does, so a conversion must not start taking those locks itself.
 */
#include <mw/crypto/Context.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/exceptions/TARNVException.h>

#include <cstring>
#include <utility>

namespace {

// Overload resolution on In picks the parser. Order is kept, so result i belongs to input i; an
// empty input gives an empty result, and one bad element throws away the whole conversion.
template <typename Out, typename In>
std::vector<Out> ConvertAll(const std::vector<In>& in) {
    std::vector<Out> out;
    out.reserve(in.size());
    for (const In& value : in) out.push_back(ConvertOps::ToSecp256k1(value));
    return out;
}

}  // namespace

PublicKey ConvertOps::ToPublicKey(const secp256k1_pubkey& pubkey) {
    // The key may be the stealth shared point: the buffer is one that is
    // wiped when it goes, like the key's own.
    BigInt<33> bytes;
    // Passed in as the room available and overwritten with the length written; a compressed key
    // takes 33 bytes.
    size_t len = bytes.size();
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = secp256k1_ec_pubkey_serialize(ctx->Get(), bytes.data(), &len, &pubkey,
                                           SECP256K1_EC_COMPRESSED);
    }
    if (ok != 1 || len != 33)
        throw CryptoException("Failed to convert to PublicKey", "ToPublicKey");
    return PublicKey(std::move(bytes));
}

PublicKey ConvertOps::ToPublicKey(const Commitment& commitment) {
    // Parsed before the Reader below is opened, because the parser takes a Reader on the same
    // context itself.
    mw::curve::PedersenCommitment parsed = ToSecp256k1(commitment);
    secp256k1_pubkey pubkey;
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = mw::curve::PedersenCommitmentToPubkey(ctx->Get(), &pubkey, &parsed);
    }
    if (ok != 1) {
        throw CryptoException(
            "Failed to convert commitment (" + commitment.Format() + ") to pubkey", "ToPublicKey");
    }
    // The other overload does the serializing, again under its own lock.
    return ToPublicKey(pubkey);
}

// Parsing checks the encoding and says nothing about whether the signature is valid for a message.
mw::curve::SchnorrSignature ConvertOps::ToSecp256k1(const Signature& signature) {
    mw::curve::SchnorrSignature parsed;
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = mw::curve::SchnorrParse(ctx->Get(), &parsed, signature.data());
    }
    if (ok != 1) {
        throw CryptoException("Failed to parse signature: " + signature.Format(), "ToSecp256k1");
    }
    return parsed;
}

std::vector<mw::curve::SchnorrSignature> ConvertOps::ToSecp256k1(
    const std::vector<Signature>& signatures) {
    return ConvertAll<mw::curve::SchnorrSignature>(signatures);
}

secp256k1_ecdsa_signature ConvertOps::ToSecp256k1(const CompactSignature& signature) {
    secp256k1_ecdsa_signature parsed;
    int ok;
    {
        Reader ctx(ConversionContext());
        // Fails when either 32-byte half is not below the group order; a half of zero still
        // parses.
        ok = secp256k1_ecdsa_signature_parse_compact(ctx->Get(), &parsed, signature.data());
    }
    if (ok != 1) {
        throw CryptoException("Failed to parse signature: " + signature.Format(), "ToSecp256k1");
    }
    return parsed;
}

std::vector<secp256k1_ecdsa_signature> ConvertOps::ToSecp256k1(
    const std::vector<CompactSignature>& signatures) {
    return ConvertAll<secp256k1_ecdsa_signature>(signatures);
}

// Throws for bytes that are not a valid commitment encoding, which is why the Pedersen sums filter
// out zero entries before they come here.
mw::curve::PedersenCommitment ConvertOps::ToSecp256k1(const Commitment& commitment) {
    mw::curve::PedersenCommitment parsed;
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = mw::curve::PedersenCommitmentParse(ctx->Get(), &parsed, commitment.data());
    }
    if (ok != 1) {
        throw CryptoException("Failed to parse commitment: " + commitment.Format(), "ToSecp256k1");
    }
    return parsed;
}

std::vector<mw::curve::PedersenCommitment> ConvertOps::ToSecp256k1(
    const std::vector<Commitment>& commitments) {
    return ConvertAll<mw::curve::PedersenCommitment>(commitments);
}

secp256k1_pubkey ConvertOps::ToSecp256k1(const PublicKey& pubkey) {
    secp256k1_pubkey parsed;
    int ok;
    {
        Reader ctx(ConversionContext());
        // Besides the format, the library checks that the point lies on the curve, so a parsed key
        // is usable in point arithmetic.
        ok = secp256k1_ec_pubkey_parse(ctx->Get(), &parsed, pubkey.data(), PublicKey::SIZE);
    }
    if (ok != 1) throw CryptoException("Failed to parse pubkey: " + pubkey.Format(), "ToSecp256k1");
    return parsed;
}

std::vector<secp256k1_pubkey> ConvertOps::ToSecp256k1(const std::vector<PublicKey>& pubkeys) {
    return ConvertAll<secp256k1_pubkey>(pubkeys);
}

Signature ConvertOps::ToSignature(const mw::curve::SchnorrSignature& signature) {
    // The serializer gets no length, so the buffer must have the full 64 bytes beforehand.
    std::vector<uint8_t> bytes(64);
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = mw::curve::SchnorrSerialize(ctx->Get(), bytes.data(), &signature);
    }
    if (ok != 1) throw CryptoException("Failed to serialize signature.", "ToSignature");
    return Signature(bytes);
}

Commitment ConvertOps::ToCommitment(const mw::curve::PedersenCommitment& commitment) {
    // Again no length is passed: the serializer writes 33 bytes, one prefix byte and a 32-byte
    // coordinate.
    std::vector<uint8_t> bytes(33);
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = mw::curve::PedersenCommitmentSerialize(ctx->Get(), bytes.data(), &commitment);
    }
    if (ok != 1) throw CryptoException("Failed to serialize commitment.", "ToCommitment");
    return Commitment(bytes);
}

// Writes the two scalars as 32 big-endian bytes each, the form that the CompactSignature parser
// above reads back.
CompactSignature ConvertOps::ToCompact(const secp256k1_ecdsa_signature& signature) {
    std::vector<uint8_t> bytes(64);
    int ok;
    {
        Reader ctx(ConversionContext());
        ok = secp256k1_ecdsa_signature_serialize_compact(ctx->Get(), bytes.data(), &signature);
    }
    if (ok != 1) throw CryptoException("Failed to serialize signature.", "ToCompact");
    return CompactSignature(BigInt<64>(bytes));
}

// The signature's bytes are taken as the content of the library's object, not as a compact
// encoding. No parser runs, and the serialized result may differ from the input bytes.
CompactSignature ConvertOps::ToCompact(const Signature& signature) {
    secp256k1_ecdsa_signature object;
    // Equal sizes mean the copy fills the object exactly, neither overrunning it nor leaving part
    // of it unset.
    static_assert(sizeof(object.data) == Signature::SIZE);
    std::memcpy(object.data, signature.data(), Signature::SIZE);
    return ToCompact(object);
}
