// A message hash with the key and the Schnorr signature over it: the unit
// of signature verification and of the verified-signature cache. The hash
// (BLAKE3 of the 129 serialized bytes) is not serialized.

#ifndef TARNVALE_MW_MODELS_CRYPTO_SIGNEDMESSAGE_H
#define TARNVALE_MW_MODELS_CRYPTO_SIGNEDMESSAGE_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/Signature.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Serializable.h>

class SignedMessage : public Traits::ISerializable, public Traits::IHashable {
public:
    SignedMessage(mw::Hash message_hash, PublicKey public_key, Signature signature);

    const mw::Hash& GetMsgHash() const { return m_messageHash; }
    const PublicKey& GetPublicKey() const { return m_publicKey; }
    const Signature& GetSignature() const { return m_signature; }

    bool operator==(const SignedMessage& rhs) const { return m_hash == rhs.m_hash; }

    std::vector<uint8_t> Serialized() const override;
    const mw::Hash& GetHash() const override { return m_hash; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        m_messageHash.WriteToStream(s);
        m_publicKey.WriteToStream(s);
        m_signature.WriteToStream(s);
    }

private:
    mw::Hash m_messageHash;
    PublicKey m_publicKey;
    Signature m_signature;
    mw::Hash m_hash;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_SIGNEDMESSAGE_H
