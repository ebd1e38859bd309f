/*
 * Does the arithmetic on public keys and on secret scalars, with a separate context for each so
 * that their locks do not block one another. Public key operations parse the key, work on the
 * parsed point and serialize the result. Secret scalars are handled as a chain: From checks and
 * copies the starting value, then Add and Mul change that copy in place and return the same
 * object. Whatever the library refuses is thrown as a CryptoException.
 */
#include <lockedpool.h>
#include <mw/crypto/Context.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/SecretKeys.h>
#include <mw/exceptions/TARNVException.h>

Locked<Context>& PublicKeyContext() {
    static Locked<Context> context(std::make_shared<Context>());
    return context;
}

Locked<Context>& SecretKeyContext() {
    static Locked<Context> context(std::make_shared<Context>());
    return context;
}

namespace {

// key * scalar on the constant-time ladder. A refusal carries the public
// product's message, so that callers see no difference but in timing.
PublicKey MultiplyInConstantTime(const PublicKey& key, const uint8_t* scalar,
                                 const char* function) {
    // A local copy of the point, which the multiplication overwrites with the product.
    secp256k1_pubkey parsed = ConvertOps::ToSecp256k1(key);
    int ok;
    {
        Reader ctx(PublicKeyContext());
        ok = mw::curve::PubkeyMulSecret(ctx->Get(), &parsed, scalar);
    }
    if (ok != 1) throw CryptoException("secp256k1_ec_pubkey_tweak_mul failed", function);
    // The product of a secret (a stealth shared point among them).
    PublicKey product = ConvertOps::ToPublicKey(parsed);
    // Wiped only after serializing, because ToPublicKey still reads the point.
    CleanseMemory(&parsed, sizeof(parsed));
    return product;
}

}  // namespace

// Variable-time, so meant for public scalars; a secret one goes through MultiplySecret. A scalar
// of zero, or one not below the group order, is refused.
PublicKey PublicKeyOps::MultiplyKey(const PublicKey& key, const BigInt<32>& scalar) {
    secp256k1_pubkey parsed = ConvertOps::ToSecp256k1(key);
    int ok;
    {
        Reader ctx(PublicKeyContext());
        ok = secp256k1_ec_pubkey_tweak_mul(ctx->Get(), &parsed, scalar.data());
    }
    if (ok != 1) throw CryptoException("secp256k1_ec_pubkey_tweak_mul failed", "MultiplyKey");
    return ConvertOps::ToPublicKey(parsed);
}

// Subtracts by adding negated points: add {P, Q} with subtract {R} combines P, Q and -R. A result
// at infinity has no encoding, so {P} minus {P} throws.
PublicKey PublicKeyOps::Add(const std::vector<PublicKey>& add,
                            const std::vector<PublicKey>& subtract) {
    std::vector<secp256k1_pubkey> pos = ConvertOps::ToSecp256k1(add);
    std::vector<secp256k1_pubkey> neg = ConvertOps::ToSecp256k1(subtract);
    std::vector<const secp256k1_pubkey*> ptrs;
    ptrs.reserve(pos.size() + neg.size());
    for (const auto& k : pos) ptrs.push_back(&k);
    // Negation happens in place on the parsed copies, so the caller's keys are unchanged. The
    // vectors no longer grow here, which keeps the collected pointers valid.
    for (auto& k : neg) {
        int ok;
        {
            Reader ctx(PublicKeyContext());
            ok = secp256k1_ec_pubkey_negate(ctx->Get(), &k);
        }
        if (ok != 1) throw CryptoException("Failed to negate public key.", "operator()");
        ptrs.push_back(&k);
    }
    // libsecp256k1 treats a combination of no keys as a caller error.
    if (ptrs.empty()) throw CryptoException("Failed to combine public keys.", "Add");
    secp256k1_pubkey sum;
    int ok;
    {
        Reader ctx(PublicKeyContext());
        ok = secp256k1_ec_pubkey_combine(ctx->Get(), &sum, ptrs.data(), ptrs.size());
    }
    if (ok != 1) throw CryptoException("Failed to combine public keys.", "Add");
    return ConvertOps::ToPublicKey(sum);
}

PublicKey PublicKeyOps::MultiplySecret(const PublicKey& key, const secret_key_t<32>& secret) {
    return MultiplyInConstantTime(key, secret.data(), "MultiplyKey");
}

PublicKey PublicKeyOps::Calculate(const BigInt<32>& secret) {
    int ok;
    {
        Reader ctx(PublicKeyContext());
        // Rejects zero and values not below the group order under the shared lock, before the
        // costlier exclusive step.
        ok = secp256k1_ec_seckey_verify(ctx->Get(), secret.data());
    }
    if (ok != 1) throw CryptoException("Failed to verify secret key", "Calculate");
    secp256k1_pubkey key;
    {
        // The Reader above is already gone; taking a Writer while still holding it would make the
        // thread wait for itself.
        Writer writer(PublicKeyContext());
        ok = secp256k1_ec_pubkey_create(Randomized(writer), &key, secret.data());
    }
    if (ok != 1) throw CryptoException("Failed to calculate public key", "Calculate");
    return ConvertOps::ToPublicKey(key);
}

// Multiplies by the scalar's modular inverse: dividing 6*G by 2 gives 3*G.
PublicKey PublicKeyOps::DivideKey(const PublicKey& key, const BigInt<32>& scalar) {
    secret_key_t<32> inverse(scalar);
    int ok;
    {
        Reader ctx(PublicKeyContext());
        // The inverse overwrites the local copy made above, so the cast does not touch the
        // caller's scalar.
        ok = mw::curve::SeckeyTweakInv(ctx->Get(), const_cast<uint8_t*>(inverse.data()));
    }
    if (ok != 1) throw CryptoException("secp256k1_ec_privkey_tweak_inv failed", "DivideKey");
    // The divisor is a secret in every use (an ownership check divides by a
    // key's tweak), so the product takes the ladder.
    return MultiplyInConstantTime(key, inverse.data(), "DivideKey");
}

PublicKey ToPublicKeyWrapper(const Commitment& commitment) {
    return ConvertOps::ToPublicKey(commitment);
}

SecretKeyOps SecretKeyOps::From(const BigInt<32>& secret) {
    int ok;
    {
        // A chain of secret arithmetic starts here, so the context is
        // re-randomised once for it; the tweaks themselves take no blinding
        // from the context, and re-randomising before each would only cost.
        Writer writer(SecretKeyContext());
        ok = secp256k1_ec_seckey_verify(Randomized(writer), secret.data());
    }
    if (ok != 1) throw CryptoException("secp256k1_ec_seckey_verify failed", "From");
    // The chain owns this copy, so later steps leave the caller's secret alone.
    return SecretKeyOps(secret_key_t<32>(secret));
}

// Adds modulo the group order: From(5), Add(3), Mul(2) leaves 16. A sum of zero is refused. After
// a throw the total is unspecified, so the chain must be abandoned.
SecretKeyOps& SecretKeyOps::Add(const BigInt<32>& secret) {
    int ok;
    {
        Reader ctx(SecretKeyContext());
        ok = secp256k1_ec_seckey_tweak_add(ctx->Get(), const_cast<uint8_t*>(m_total.data()),
                                           secret.data());
    }
    if (ok != 1) throw CryptoException("secp256k1_ec_privkey_tweak_add failed", "Add");
    return *this;
}

// Unlike Add, which accepts a zero tweak, this refuses zero, since the product would not be a
// valid secret key.
SecretKeyOps& SecretKeyOps::Mul(const BigInt<32>& secret) {
    int ok;
    {
        Reader ctx(SecretKeyContext());
        ok = secp256k1_ec_seckey_tweak_mul(ctx->Get(), const_cast<uint8_t*>(m_total.data()),
                                           secret.data());
    }
    if (ok != 1) throw CryptoException("secp256k1_ec_privkey_tweak_mul failed", "Mul");
    return *this;
}
