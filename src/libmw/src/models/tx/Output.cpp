/*
 * Builds outputs and the messages inside them, each with a hash fixed at construction. An
 * OutputMessage hashes itself first; Output then takes that hash, the range proof's hash and its
 * own fields into its id. TxBody sorts outputs and finds duplicates by this id.
 */
#include <mw/models/tx/Output.h>
#include <mw/models/tx/OutputMessage.h>

OutputMessage::OutputMessage(uint8_t features, PublicKey key_exchange_pubkey, uint8_t view_tag,
                             uint64_t masked_value, BigInt<16> masked_nonce,
                             std::vector<uint8_t> extra_data)
    : m_features(features),
      m_keyExchangePubKey(std::move(key_exchange_pubkey)),
      m_viewTag(view_tag),
      m_maskedValue(masked_value),
      m_maskedNonce(std::move(masked_nonce)),
      m_extraData(std::move(extra_data)) {
    m_hash = HashSerialized(*this);
}

Output::Output(Commitment commit, PublicKey sender_pubkey, PublicKey receiver_pubkey,
               OutputMessage message, RangeProof::CPtr range_proof, Signature signature)
    : m_commit(std::move(commit)),
      m_senderPubKey(std::move(sender_pubkey)),
      m_receiverPubKey(std::move(receiver_pubkey)),
      m_message(std::move(message)),
      m_rangeProof(std::move(range_proof)),
      m_signature(std::move(signature)) {
    // Reads m_message and m_rangeProof, so it has to run after both have been moved in.
    m_outputID = CalcOutputID();
}

// The id covers the message and the proof only through their hashes, so a
// holder of the id can check it without the proof bytes.
mw::Hash Output::CalcOutputID() const {
    assert(m_rangeProof);
    Blake3Hasher hasher;
    // The hash depends on the order of these fields, so reordering them would change the ids.
    hasher << m_commit << m_senderPubKey << m_receiverPubKey << m_message.GetHash()
           << m_rangeProof->GetHash() << m_signature;
    return hasher.Hash();
}
