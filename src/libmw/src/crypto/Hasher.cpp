/*
 * Computes BLAKE3 digests of raw bytes, serialized objects and keys. The tagged variants start the
 * hasher with a tag, write their fields in a fixed order, take the digest and then wipe the
 * hasher's state, since it has absorbed key material.
 */
#include <lockedpool.h>
#include <mw/crypto/Hasher.h>

mw::Hash Blake3Hasher::Hash() {
    mw::Hash::Bytes digest(mw::Hash::size(), 0);
    // Finalizing does not change the BLAKE3 state, so what was written stays in it until Cleanse.
    blake3_hasher_finalize(&m_state, digest.data(), digest.size());
    return mw::Hash(std::move(digest));
}

mw::Hash Blake3OfBytes(const uint8_t* data, size_t len) {
    Blake3Hasher hasher;
    hasher.write(data, len);
    return hasher.Hash();
}

mw::Hash Blake3OfBytes(const std::vector<uint8_t>& bytes) {
    return Blake3OfBytes(bytes.data(), bytes.size());
}

void Blake3DetectProcessorFeatures() {
    // BLAKE3 detects the processor's features on first use and remembers them; hashing one
    // throwaway byte triggers that here.
    const uint8_t byte = 0;
    Blake3OfBytes(&byte, 1);
}

mw::Hash HashSerialized(const Traits::ISerializable& object) {
    return Blake3OfBytes(object.Serialized());
}

void Blake3Hasher::Cleanse() { CleanseMemory(&m_state, sizeof(m_state)); }

SecretKey HashTagged(EHashTag tag, const SecretKey& key) {
    Blake3Hasher hasher(tag);
    hasher.write(key.data(), key.size());
    SecretKey digest(hasher.Hash());
    // Has to follow Hash, which reads the state wiped here.
    hasher.Cleanse();
    return digest;
}

mw::Hash HashTaggedPublicKey(EHashTag tag, const PublicKey& key) {
    Blake3Hasher hasher(tag);
    hasher.write(key.data(), key.size());
    mw::Hash digest = hasher.Hash();
    hasher.Cleanse();
    return digest;
}

SecretKey HashSendKey(const PublicKey& scan_pubkey, const PublicKey& spend_pubkey, uint64_t value,
                      const BigInt<16>& nonce) {
    Blake3Hasher hasher(EHashTag::SEND_KEY);
    scan_pubkey.WriteToStream(hasher);
    spend_pubkey.WriteToStream(hasher);
    // Field order and byte order are part of the result: a value of 1 is written as 01 followed by
    // seven zero bytes.
    mw::ser::WriteLE64(hasher, value);
    nonce.WriteToStream(hasher);
    SecretKey digest(hasher.Hash());
    hasher.Cleanse();
    return digest;
}
