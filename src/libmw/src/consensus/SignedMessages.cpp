/*
 * Rebuilds, for each signed record, the triple of message hash, public key and signature that
 * batch verification takes. The message hashes cover a record's fields in a fixed order, and the
 * key is either one the record carries or two of them joined through a binding hash. Creation
 * signs over the same messages, so a change to the field order or to a key formula here makes
 * existing signatures fail.
 */
#include <mw/consensus/SignedMessages.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/tx/Features.h>

#include <cassert>

namespace {

// key * h + addend: one key that only the holder of both secrets can sign
// for, without letting either key be chosen to cancel the other.
PublicKey BoundKey(const PublicKey& key, const mw::Hash& h, const PublicKey& addend) {
    // The matching private key is key's secret times h plus addend's secret. With secrets 5 and 2
    // and h = 3, the result is 17*G, because 3*(5*G) + 2*G = 17*G.
    return PublicKeyOps::Add({PublicKeyOps::MultiplyKey(key, h), addend});
}

}  // namespace

mw::Hash InputMessageHash(uint8_t features, const mw::Hash& output_id,
                          const std::vector<uint8_t>& extra_data) {
    Blake3Hasher hasher;
    mw::ser::WriteU8(hasher, features);
    output_id.WriteToStream(hasher);
    // The feature bit decides, not the content: with the bit set, an empty vector is still
    // written, and with it clear, extra data is left out of the hash.
    if (features & InputFeature::ExtraData) mw::ser::WriteBytes(hasher, extra_data);
    return hasher.Hash();
}

mw::Hash KernelMessageHash(uint8_t features, const Commitment& excess,
                           const std::optional<PublicKey>& stealth_excess,
                           const std::optional<int64_t>& fee, const std::optional<int64_t>& pegin,
                           const std::vector<PegOutCoin>& pegouts,
                           const std::optional<int32_t>& lock_height,
                           const std::vector<uint8_t>& extra_data) {
    Blake3Hasher hasher;
    mw::ser::WriteU8(hasher, features);
    excess.WriteToStream(hasher);
    // Presence is tested, not value, so a fee of 0 is hashed while an absent fee adds no bytes.
    // Nothing marks a skipped field in the stream; the features byte hashed at the start is what
    // tells different sets of fields apart.
    if (fee) mw::ser::WriteVarInt<int64_t>(hasher, *fee);
    if (pegin) mw::ser::WriteVarInt<int64_t>(hasher, *pegin);
    if (!pegouts.empty()) mw::ser::WriteList(hasher, pegouts);
    if (lock_height) mw::ser::WriteVarInt<int32_t>(hasher, *lock_height);
    if (stealth_excess) stealth_excess->WriteToStream(hasher);
    if (!extra_data.empty()) mw::ser::WriteBytes(hasher, extra_data);
    return hasher.Hash();
}

mw::Hash OutputMessageHash(const Commitment& commit, const PublicKey& sender_pubkey,
                           const PublicKey& receiver_pubkey, const mw::Hash& message_hash,
                           const mw::Hash& range_proof_hash) {
    Blake3Hasher hasher;
    commit.WriteToStream(hasher);
    sender_pubkey.WriteToStream(hasher);
    receiver_pubkey.WriteToStream(hasher);
    message_hash.WriteToStream(hasher);
    range_proof_hash.WriteToStream(hasher);
    return hasher.Hash();
}

// The order of the arguments matters, since swapping them gives another hash. Inputs pass the
// input key first and the output key second; kernels pass the excess key, then the stealth excess.
mw::Hash KeyBindingHash(const PublicKey& first, const PublicKey& second) {
    Blake3Hasher hasher;
    first.WriteToStream(hasher);
    second.WriteToStream(hasher);
    return hasher.Hash();
}

SignedMessage InputSignedMessage(const Input& input) {
    const mw::Hash message =
        InputMessageHash(input.GetFeatures(), input.GetOutputID(), input.GetExtraData());
    if (!input.HasFeature(InputFeature::InputPubKey)) {
        return SignedMessage(message, input.GetOutputPubKey(), input.GetSignature());
    }
    // The bit chose this branch but the key comes from the optional, so the two must agree before
    // the dereference below.
    assert(input.GetInputPubKey().has_value());
    const PublicKey& input_key = *input.GetInputPubKey();
    const mw::Hash h = KeyBindingHash(input_key, input.GetOutputPubKey());
    return SignedMessage(message, BoundKey(input.GetOutputPubKey(), h, input_key),
                         input.GetSignature());
}

SignedMessage KernelSignedMessage(const Kernel& kernel) {
    const mw::Hash message = KernelMessageHash(
        kernel.GetFeatures(), kernel.GetExcess(), kernel.GetStealthExcess(), kernel.GetFee(),
        kernel.GetPegIn(), kernel.GetPegOuts(), kernel.GetLockHeight(), kernel.GetExtraData());
    // An excess that commits to 0 is blind*G, a plain public key with the blinding factor as its
    // private key. A valid signature therefore also shows that the excess hides no amount.
    PublicKey key = ConvertOps::ToPublicKey(kernel.GetExcess());
    if (kernel.GetStealthExcess()) {
        // The hash must be taken while key is still the plain excess key, because the next
        // statement overwrites it.
        const mw::Hash h = KeyBindingHash(key, *kernel.GetStealthExcess());
        key = BoundKey(key, h, *kernel.GetStealthExcess());
    }
    return SignedMessage(message, std::move(key), kernel.GetSignature());
}

SignedMessage OutputSignedMessage(const Output& output) {
    assert(output.GetRangeProof());
    const mw::Hash message = OutputMessageHash(
        output.GetCommitment(), output.GetSenderPubKey(), output.GetReceiverPubKey(),
        output.GetOutputMessage().GetHash(), output.GetRangeProof()->GetHash());
    // The message includes the range proof's hash, so replacing the proof, like changing either
    // key or the commitment, invalidates this signature.
    return SignedMessage(message, output.GetSenderPubKey(), output.GetSignature());
}
