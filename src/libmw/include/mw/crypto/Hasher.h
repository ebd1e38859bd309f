// BLAKE3 (32-byte digests, plain mode) for every id and derived value of the
// extension block.
//
// Blake3Hasher is a serialization sink: records and primitives are written
// into it exactly as into the byte streams, and Hash() finishes. Tagged
// hashes write one domain byte (EHashTag) before their data.
//
// Thread safety: each hasher is one state for one thread; the free functions
// are stateless. Hashing cannot fail.

#ifndef TARNVALE_MW_CRYPTO_HASHER_H
#define TARNVALE_MW_CRYPTO_HASHER_H

#include <blake3.h>
#include <mw/common/Serialize.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/traits/Serializable.h>

#include <cstddef>
#include <cstdint>
#include <vector>

enum class EHashTag : char {
    ADDRESS = 'A',
    BLIND = 'B',
    DERIVE = 'D',
    NONCE = 'N',
    OUT_KEY = 'O',
    SEND_KEY = 'S',
    TAG = 'T',
    NONCE_MASK = 'X',
    VALUE_MASK = 'Y',
};

class Blake3Hasher {
public:
    Blake3Hasher() { blake3_hasher_init(&m_state); }
    explicit Blake3Hasher(EHashTag tag) : Blake3Hasher() {
        const uint8_t byte = static_cast<uint8_t>(tag);
        write(&byte, 1);
    }

    void write(const void* data, size_t len) {
        if (len > 0) blake3_hasher_update(&m_state, data, len);
    }

    int GetType() const { return mw::ser::SER_TYPE; }
    int GetVersion() const { return mw::ser::SER_VERSION; }

    template <typename T>
    Blake3Hasher& operator<<(const T& value) {
        mw::ser::Write(*this, value);
        return *this;
    }

    // The digest of everything written. The hasher is not used afterwards.
    mw::Hash Hash();

    // Zeros the state, for a hasher that absorbed a secret: from what is
    // left in it the digest, and whatever was derived from it, could be
    // recomputed. Not done by the destructor, since ids are hashed far more
    // often than secrets and the state is large.
    void Cleanse();

private:
    blake3_hasher m_state;
};

mw::Hash Blake3OfBytes(const std::vector<uint8_t>& bytes);
mw::Hash Blake3OfBytes(const uint8_t* data, size_t len);

// Has the BLAKE3 code detect the processor's features now. It does so on
// its first hash and keeps them in a process-wide variable it writes
// without synchronisation, so the first hash must not run on several
// threads at once. Call at start-up, before any other thread hashes;
// calls after the first only read the variable.
void Blake3DetectProcessorFeatures();

// BLAKE3 of the object's Serialized() bytes: the standard record hash.
mw::Hash HashSerialized(const Traits::ISerializable& object);

// The same digest for records with a stream writer, fed straight into the
// hasher without building the byte vector.
template <typename T>
requires HasWriteToStream<T, Blake3Hasher> mw::Hash HashSerialized(const T& object) {
    Blake3Hasher hasher;
    object.WriteToStream(hasher);
    return hasher.Hash();
}

// BLAKE3 of the tag byte followed by the 32 key bytes. What it derives from
// a secret is secret (keys, tweaks, masks, nonces), so it comes back as one,
// and the state that held the key is wiped.
SecretKey HashTagged(EHashTag tag, const SecretKey& key);

// BLAKE3 of the tag byte followed by the 33 key bytes. Its key is the
// stealth scheme's shared point, so the state is wiped as well.
mw::Hash HashTaggedPublicKey(EHashTag tag, const PublicKey& key);

// BLAKE3 of 'S', the receiving address's scan and spend keys (33 bytes
// each), the value (8 bytes little-endian) and the 16-byte nonce: the key
// from which a stealth output's sender derives the shared secret and the
// key-exchange key. Secret, so the state is wiped.
SecretKey HashSendKey(const PublicKey& scan_pubkey, const PublicKey& spend_pubkey, uint64_t value,
                      const BigInt<16>& nonce);

#endif  // TARNVALE_MW_CRYPTO_HASHER_H
