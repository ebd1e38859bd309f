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
    BigInt<32> bytes;
    GetStrongRandomBytes(bytes.data(), static_cast<int>(bytes.size()));
    return PedersenOps::Commit(RandomBelow(RANDOM_VALUE_BOUND), BlindingFactor(std::move(bytes)));
}

PublicKey PublicKey::MulScalar(const secret_key_t<32>& scalar) const {
    return PublicKeyOps::MultiplyKey(*this, scalar);
}
