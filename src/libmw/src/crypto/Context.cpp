#include <lockedpool.h>
#include <mw/crypto/Context.h>
#include <mw/exceptions/TARNVException.h>
#include <random.h>

#include <cstdlib>
#include <vector>

namespace {

bool Reseed(secp256k1_context* context) {
    // Secure memory, wiped before it is released whatever the result.
    std::vector<unsigned char, SecureAllocator<unsigned char>> seed(32);
    GetStrongRandomBytes(seed.data(), 32);
    return secp256k1_context_randomize(context, seed.data()) == 1;
}

}  // namespace

Context::Context()
    : m_context(secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY)),
      m_generators(nullptr) {
    if (m_context == nullptr) std::abort();
    m_generators =
        mw::curve::BulletproofGeneratorsCreate(m_context, &mw::curve::GeneratorConstG(), 256);
    if (m_generators == nullptr) std::abort();
    // Randomised from the start, as libsecp256k1 asks of a context that will
    // see secrets; the secret operations re-randomise it before their work.
    if (!Reseed(m_context)) std::abort();
}

Context::~Context() {
    mw::curve::BulletproofGeneratorsDestroy(m_context, m_generators);
    secp256k1_context_destroy(m_context);
}

secp256k1_context* Randomized(const Writer<Context>& context) {
    if (!Reseed(context->Get())) {
        throw CryptoException("Context randomization failed.", "Randomized");
    }
    return context->Get();
}

Locked<Context>& ConversionContext() {
    static Locked<Context> context(std::make_shared<Context>());
    return context;
}
