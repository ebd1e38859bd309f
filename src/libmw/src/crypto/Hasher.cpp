#include <mw/crypto/Hasher.h>

mw::Hash Blake3Hasher::Hash() {
    mw::Hash::Bytes digest(mw::Hash::size(), 0);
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

mw::Hash HashSerialized(const Traits::ISerializable& object) {
    return Blake3OfBytes(object.Serialized());
}

mw::Hash HashTagged(EHashTag tag, const SecretKey& key) {
    Blake3Hasher hasher(tag);
    hasher.write(key.data(), key.size());
    return hasher.Hash();
}

mw::Hash HashTaggedPublicKey(EHashTag tag, const PublicKey& key) {
    Blake3Hasher hasher(tag);
    hasher.write(key.data(), key.size());
    return hasher.Hash();
}
