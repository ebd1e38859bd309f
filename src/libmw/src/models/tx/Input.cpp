/*
 * Builds a transaction input from its parts and caches its hash.
 */
#include <mw/models/tx/Input.h>

Input::Input(uint8_t features, mw::Hash output_id, Commitment commit,
             std::optional<PublicKey> input_pubkey, PublicKey output_pubkey,
             std::vector<uint8_t> extra_data, Signature signature)
    : m_features(features),
      m_outputID(std::move(output_id)),
      m_commit(std::move(commit)),
      m_inputPubKey(std::move(input_pubkey)),
      m_outputPubKey(std::move(output_pubkey)),
      m_extraData(std::move(extra_data)),
      m_signature(std::move(signature)) {
    // Taken in the body, once the members are set, because it serializes this object.
    m_hash = HashSerialized(*this);
}
