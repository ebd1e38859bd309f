/*
 * Signs messages and verifies Schnorr signatures, one at a time or as a batch. Both ways of
 * verifying look up the triple of message, public key and signature in a cache of earlier
 * successes and do the curve work only on a miss. Signing re-randomises the context under a
 * Writer, whereas verification shares it. The cache lock is taken briefly by two helpers and is
 * not held during verification.
 */
#include <mw/crypto/Context.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/exceptions/TARNVException.h>

namespace {

constexpr size_t SIGNATURE_CACHE_SIZE = 3000;
constexpr size_t SCRATCH_SPACE_SIZE = 268435456;

bool IsCached(const SignedMessage& message) {
    Writer cache(SchnorrSignatureCache());
    // Presence alone is the answer: entries are stored only after a successful check, and the
    // stored value is not looked at.
    return cache->Contains(message);
}

void StoreVerified(const SignedMessage& message) {
    Writer cache(SchnorrSignatureCache());
    cache->Put(message, true);
}

}  // namespace

// The cache is built before the context, as its users expect.
Locked<VerifiedSignatureCache>& SchnorrSignatureCache() {
    static Locked<VerifiedSignatureCache> cache(
        std::make_shared<VerifiedSignatureCache>(SIGNATURE_CACHE_SIZE));
    return cache;
}

Locked<Context>& SchnorrContext() {
    // Makes the cache finish construction first, so that at exit it is destroyed after the
    // context.
    SchnorrSignatureCache();
    static Locked<Context> context(std::make_shared<Context>());
    return context;
}

// The raw pointer must lead to 32 readable bytes, as no length is passed along.
Signature SchnorrOps::Sign(const uint8_t* secret_key32, const mw::Hash& message) {
    mw::curve::SchnorrSignature signature;
    int ok;
    {
        Writer writer(SchnorrContext());
        secp256k1_context* ctx = Randomized(writer);
        ok = mw::curve::SchnorrSign(ctx, &signature, nullptr, message.data(), secret_key32, nullptr,
                                    nullptr);
    }
    if (ok != 1) throw CryptoException("Failed to sign message.", "Sign");
    return ConvertOps::ToSignature(signature);
}

SignedMessage SchnorrOps::SignMessage(const secret_key_t<32>& secret_key, const mw::Hash& message) {
    // An invalid secret key throws here, before anything is signed.
    PublicKey public_key = PublicKeyOps::Calculate(secret_key.GetBigInt());
    Signature signature = Sign(secret_key, message);
    return SignedMessage(message, public_key, signature);
}

bool SchnorrOps::Verify(const Signature& signature, const PublicKey& public_key,
                        const mw::Hash& message) {
    SignedMessage signed_message(message, public_key, signature);
    if (IsCached(signed_message)) return true;
    // A malformed public key throws, so false is left for signatures that were checked and did not
    // match.
    secp256k1_pubkey key = ConvertOps::ToSecp256k1(public_key);
    int ok;
    {
        Reader ctx(SchnorrContext());
        ok = mw::curve::SchnorrVerifySingle(ctx->Get(), signature.data(), message.data(), nullptr,
                                            &key, &key, nullptr, 0);
    }
    // Failures are not remembered; the same bad signature is checked anew each time.
    if (ok == 1) StoreVerified(signed_message);
    return ok == 1;
}

// An empty or fully cached batch counts as verified. A false result does not say which signature
// failed, while a key or signature that cannot be parsed throws.
bool SchnorrOps::BatchVerify(const std::vector<SignedMessage>& signatures) {
    if (signatures.empty()) return true;

    std::vector<SignedMessage> to_verify;
    std::vector<secp256k1_pubkey> keys;
    std::vector<mw::curve::SchnorrSignature> sigs;
    std::vector<const uint8_t*> messages;
    // Reserving for the full batch rules out reallocation, which would move the elements whose
    // hashes messages points into.
    to_verify.reserve(signatures.size());
    keys.reserve(signatures.size());
    sigs.reserve(signatures.size());
    messages.reserve(signatures.size());
    for (const SignedMessage& message : signatures) {
        if (IsCached(message)) continue;
        to_verify.push_back(message);
        keys.push_back(ConvertOps::ToSecp256k1(message.GetPublicKey()));
        sigs.push_back(ConvertOps::ToSecp256k1(message.GetSignature()));
        // Taken from the copy in to_verify, so that index i means the same signature in all four
        // vectors.
        messages.push_back(to_verify.back().GetMsgHash().data());
    }
    if (to_verify.empty()) return true;

    std::vector<const mw::curve::SchnorrSignature*> sig_ptrs;
    std::vector<const secp256k1_pubkey*> key_ptrs;
    for (size_t i = 0; i < to_verify.size(); ++i) {
        sig_ptrs.push_back(&sigs[i]);
        key_ptrs.push_back(&keys[i]);
    }
    mw::curve::ScratchSpace* scratch;
    {
        Reader ctx(SchnorrContext());
        scratch = mw::curve::ScratchSpaceCreate(ctx->Get(), SCRATCH_SPACE_SIZE);
    }
    int ok;
    {
        Reader ctx(SchnorrContext());
        ok = mw::curve::SchnorrVerifyBatch(ctx->Get(), scratch, sig_ptrs.data(), messages.data(),
                                           key_ptrs.data(), to_verify.size());
    }
    // Released before the result is examined, so success and failure both free it.
    mw::curve::ScratchSpaceDestroy(scratch);
    if (ok != 1) return false;
    // Reached only when the whole batch passed, so each signature in it may be cached
    // individually.
    for (const SignedMessage& message : to_verify) StoreVerified(message);
    return true;
}
