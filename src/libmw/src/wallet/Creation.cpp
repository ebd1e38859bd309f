/*
 * Builds the signed parts of an MWEB transaction: inputs, kernels and stealth outputs. Each
 * builder derives its public keys and commitment, hashes them into a message and signs it last, so
 * everything the signature covers must be final by then. Inputs, and kernels with a stealth blind,
 * sign with two secrets joined by a hash of both public keys; outputs sign with the sender key
 * alone. Balancing blinds and keys across the parts is left to the caller.
 */
#include <crypto/common.h>
#include <mw/consensus/SignedMessages.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/crypto/SecretKeys.h>
#include <mw/models/tx/Features.h>
#include <mw/wallet/Creation.h>
#include <random.h>

#include <algorithm>

namespace {

SecretKey FreshSecret() {
    BigInt<32> bytes;
    GetStrongRandomBytes(bytes.data(), static_cast<int>(bytes.size()));
    return SecretKey(std::move(bytes));
}

template <size_t N>
BigInt<N> Prefix(const SecretKey& digest) {
    // A digest has 32 bytes, so a longer prefix would read past its end; this stops the build
    // instead.
    static_assert(N <= 32);
    BigInt<N> prefix;
    std::copy_n(digest.data(), N, prefix.data());
    return prefix;
}

}  // namespace

// Takes a raw blind and switches it for this value, whereas CommitValue uses the blind as given.
// Confusing the two yields a different commitment for the same coin.
Commitment PedersenOps::CommitBlindSwitched(const BlindingFactor& blind, uint64_t value) {
    return Commit(value, BlindSwitch(blind, value));
}

Commitment PedersenOps::CommitValue(const BlindingFactor& blind, uint64_t value) {
    return Commit(value, blind);
}

Input CreateSignedInput(const mw::Hash& output_id, const Commitment& commit,
                        const SecretKey& input_key, const SecretKey& spend_key) {
    PublicKey input_pubkey = PublicKeyOps::Calculate(input_key);
    PublicKey output_pubkey = PublicKeyOps::Calculate(spend_key);
    const mw::Hash h = KeyBindingHash(input_pubkey, output_pubkey);
    // The key is spend_key * h + input_key, matching the public key output_pubkey * h +
    // input_pubkey. One signature thus proves both secrets, and h ties it to this pair.
    const SecretKey signing_key = SecretKeyOps::From(spend_key).Mul(h).Add(input_key).Total();

    const uint8_t features = InputFeature::InputPubKey;
    const mw::Hash message = InputMessageHash(features, output_id, {});
    Signature signature = SchnorrOps::Sign(signing_key, message);
    return Input(features, output_id, commit, std::move(input_pubkey), std::move(output_pubkey), {},
                 std::move(signature));
}

Kernel CreateSignedKernel(const BlindingFactor& blind,
                          const std::optional<SecretKey>& stealth_blind,
                          const std::optional<int64_t>& fee, const std::optional<int64_t>& pegin,
                          const std::vector<PegOutCoin>& pegouts,
                          const std::optional<int32_t>& lock_height) {
    // Before the message hash, which writes the amounts as VarInts too.
    Kernel::CheckAmounts(fee, pegin, lock_height);
    // The bits record which fields are present, not which are nonzero: a fee of 0 still sets Fee,
    // while an empty peg-out list leaves PegOut clear.
    uint8_t features = 0;
    if (fee) features |= KernelFeature::Fee;
    if (pegin) features |= KernelFeature::PegIn;
    if (!pegouts.empty()) features |= KernelFeature::PegOut;
    if (lock_height) features |= KernelFeature::HeightLock;
    if (stealth_blind) features |= KernelFeature::StealthExcess;

    // With value 0 the commitment is just the blind times the generator, so it can be converted to
    // the blind's public key below.
    Commitment excess = PedersenOps::CommitValue(blind, 0);
    SecretKey signing_key(blind.GetBigInt());
    std::optional<PublicKey> stealth_excess;
    if (stealth_blind) {
        stealth_excess = PublicKeyOps::Calculate(*stealth_blind);
        const mw::Hash h = KeyBindingHash(ConvertOps::ToPublicKey(excess), *stealth_excess);
        signing_key = SecretKeyOps::From(blind).Mul(h).Add(*stealth_blind).Total();
    }

    const mw::Hash message =
        KernelMessageHash(features, excess, stealth_excess, fee, pegin, pegouts, lock_height, {});
    Signature signature = SchnorrOps::Sign(signing_key, message);
    return Kernel(features, fee, pegin, pegouts, lock_height, std::move(stealth_excess), {},
                  std::move(excess), std::move(signature));
}

Output CreateStealthOutput(BlindingFactor* blind_out, const SecretKey& sender_key,
                           const StealthAddress& address, uint64_t value) {
    const PublicKey& scan_pubkey = address.GetScanPubKey();
    const PublicKey& spend_pubkey = address.GetSpendPubKey();

    // The nonce depends on sender_key alone, so using one sender key twice for the same address
    // and value would repeat send_key and the secrets derived from it.
    const BigInt<16> nonce = Prefix<16>(HashTagged(EHashTag::NONCE, sender_key));
    const SecretKey send_key = HashSendKey(scan_pubkey, spend_pubkey, value, nonce);

    // Every product here has a secret scalar, so each takes the
    // constant-time ladder.
    const PublicKey shared_point = PublicKeyOps::MultiplySecret(scan_pubkey, send_key);
    const SecretKey shared_secret(HashTaggedPublicKey(EHashTag::DERIVE, shared_point));
    PublicKey receiver_pubkey =
        PublicKeyOps::MultiplySecret(spend_pubkey, HashTagged(EHashTag::OUT_KEY, shared_secret));
    // The recipient multiplies this key by the scan secret. As the scan public key is the spend
    // public key times that secret, the result equals shared_point.
    PublicKey key_exchange_pubkey = PublicKeyOps::MultiplySecret(spend_pubkey, send_key);

    BlindingFactor blind(HashTagged(EHashTag::BLIND, shared_secret).GetBigInt());
    const SecretKey value_mask = HashTagged(EHashTag::VALUE_MASK, shared_secret);
    const SecretKey nonce_mask = HashTagged(EHashTag::NONCE_MASK, shared_secret);
    // The commitment and the range proof must both use the switched blind; a proof over the raw
    // one would not fit the commitment.
    const BlindingFactor switched = PedersenOps::BlindSwitch(blind, value);

    // XOR undoes itself: value 5 with mask 3 is stored as 6, and 6 ^ 3 gives 5 back in
    // TryRewindOutput.
    const uint64_t masked_value = value ^ ReadLE64(value_mask.data());
    BigInt<16> masked_nonce;
    for (size_t i = 0; i < masked_nonce.size(); ++i) {
        masked_nonce.data()[i] = nonce[i] ^ nonce_mask.data()[i];
    }

    Commitment commit = PedersenOps::CommitValue(switched, value);
    PublicKey sender_pubkey = PublicKeyOps::Calculate(sender_key);
    const uint8_t view_tag = HashTaggedPublicKey(EHashTag::TAG, shared_point)[0];

    OutputMessage message(MessageFeature::StandardFields, std::move(key_exchange_pubkey), view_tag,
                          masked_value, std::move(masked_nonce), {});
    RangeProof::CPtr proof =
        BulletproofOps::Generate(value, SecretKey(switched.GetBigInt()), FreshSecret(),
                                 FreshSecret(), BigInt<20>(), message.Serialized());

    const mw::Hash signed_hash = OutputMessageHash(commit, sender_pubkey, receiver_pubkey,
                                                   message.GetHash(), proof->GetHash());
    Signature signature = SchnorrOps::Sign(sender_key, signed_hash);

    // The caller receives the raw blind and has to switch it with the same value before summing. A
    // null pointer means it is not wanted.
    if (blind_out != nullptr) *blind_out = std::move(blind);
    return Output(std::move(commit), std::move(sender_pubkey), std::move(receiver_pubkey),
                  std::move(message), std::move(proof), std::move(signature));
}
