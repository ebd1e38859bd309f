// The curve-library contexts of the extension block: one libsecp256k1
// context (with the range proofs' generator table) per family of operations,
// each behind its own reader-writer lock. Every context is randomised when
// it is made. Ordinary operations take the shared lock around their one
// library call; the operations on secrets (signing, range-proof creation,
// commitments, switch blinding, key creation and the start of a chain of
// secret-key arithmetic) take the exclusive lock, re-randomise the context
// (Randomized) and use it under that same lock.
//
// Ownership: the process-wide contexts are created on first use and live
// until the process exits.
// Thread safety: through Locked only (each accessor's result is the
// capability clang sees). No operation holds two context locks.
// Errors: CryptoException ("Randomized") when randomisation is refused;
// failing to create or first randomise a context aborts the process.

#ifndef TARNVALE_MW_CRYPTO_CONTEXT_H
#define TARNVALE_MW_CRYPTO_CONTEXT_H

#include <libmw/src/crypto/curve/curve.h>
#include <mw/crypto/Locked.h>
#include <secp256k1.h>

class Context {
public:
    // A context with sign and verify capabilities and 256 range-proof
    // generators over G.
    Context();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    secp256k1_context* Get() const { return m_context; }
    const mw::curve::BulletproofGenerators* GetGenerators() const { return m_generators; }

private:
    secp256k1_context* m_context;
    mw::curve::BulletproofGenerators* m_generators;
};

// Re-randomises the context held by the writer with 32 strong random bytes
// and returns its handle for use under the same exclusive lock.
secp256k1_context* Randomized(const Writer<Context>& context);

// The process-wide contexts, one per family.
Locked<Context>& ConversionContext();
Locked<Context>& PedersenContext();
Locked<Context>& PublicKeyContext();
Locked<Context>& SecretKeyContext();
Locked<Context>& SchnorrContext();

#endif  // TARNVALE_MW_CRYPTO_CONTEXT_H
