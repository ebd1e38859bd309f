/*
 * Makes random commitments and keys and does key arithmetic, handing the curve work to PedersenOps
 * and PublicKeyOps.
 */
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <random.h>

namespace {

// Above any amount the chain can hold.
constexpr uint64_t RANDOM_VALUE_BOUND = 8'400'000'000'000'000;

}  // namespace

Commitment Commitment::Random() {
    // These bytes become the blinding factor, while the amount is drawn separately below the
    // bound.
    BigInt<32> bytes;
    GetStrongRandomBytes(bytes.data(), static_cast<int>(bytes.size()));
    return PedersenOps::Commit(RandomBelow(RANDOM_VALUE_BOUND), BlindingFactor(std::move(bytes)));
}

PublicKey PublicKey::MulScalar(const secret_key_t<32>& scalar) const {
    return PublicKeyOps::MultiplySecret(*this, scalar);
}

PublicKey PublicKey::FromSecretKey(const secret_key_t<32>& secret) {
    return PublicKeyOps::Calculate(secret);
}

PublicKey PublicKey::FromCommitment(const Commitment& commitment) {
    return ToPublicKeyWrapper(commitment);
}

PublicKey PublicKey::Random() {
    // BigInt wipes its bytes when released, also when Calculate throws.
    BigInt<32> bytes;
    GetStrongRandomBytes(bytes.data(), static_cast<int>(bytes.size()));
    return PublicKeyOps::Calculate(SecretKey(std::move(bytes)));
}

PublicKey PublicKey::DivScalar(const secret_key_t<32>& scalar) const {
    return PublicKeyOps::DivideKey(*this, scalar);
}

PublicKey PublicKey::AddKey(const PublicKey& key) const { return PublicKeyOps::Add({*this, key}); }

PublicKey PublicKey::AddSecret(const secret_key_t<32>& secret) const {
    // A scalar can't be added to a curve point directly, so the secret's own public key is
    // computed first and the two points are added.
    return PublicKeyOps::Add({*this, PublicKeyOps::Calculate(secret)});
}

PublicKey PublicKey::SubKey(const PublicKey& key) const {
    // Add takes the keys to subtract as its second list.
    return PublicKeyOps::Add({*this}, {key});
}

PublicKey PublicKey::SubSecret(const secret_key_t<32>& secret) const {
    return PublicKeyOps::Add({*this}, {PublicKeyOps::Calculate(secret)});
}
