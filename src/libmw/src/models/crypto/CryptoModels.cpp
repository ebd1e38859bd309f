/*
 * Builds range proofs and signed messages that carry their own hash from construction on.
 */
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/RangeProof.h>
#include <mw/models/crypto/SignedMessage.h>

#include <cassert>

RangeProof::RangeProof(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {
    assert(m_bytes.size() == SIZE);
    m_hash = Blake3OfBytes(m_bytes);
}

std::string RangeProof::Format() const { return BytesToHex(m_bytes); }

// Members are initialised in declaration order, so m_hash must be declared after the fields that
// serialization reads.
SignedMessage::SignedMessage(mw::Hash message_hash, PublicKey public_key, Signature signature)
    : m_messageHash(std::move(message_hash)),
      m_publicKey(std::move(public_key)),
      m_signature(std::move(signature)),
      m_hash(HashSerialized(*this)) {}

std::vector<uint8_t> SignedMessage::Serialized() const { return mw::ser::ToBytes(*this); }
