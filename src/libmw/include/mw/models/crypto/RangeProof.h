// A Bulletproof range proof: exactly 675 bytes, serialized without a length.
// Immutable and shared (copies of an output share one proof); the hash is
// BLAKE3 of the 675 bytes, computed when the proof is built or read.

#ifndef TARNVALE_MW_MODELS_CRYPTO_RANGEPROOF_H
#define TARNVALE_MW_MODELS_CRYPTO_RANGEPROOF_H

#include <mw/common/Serialize.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

class RangeProof : public Traits::IPrintable,
                   public Traits::ISerializable,
                   public Traits::IHashable {
public:
    using CPtr = std::shared_ptr<const RangeProof>;
    static constexpr size_t SIZE = 675;

    // `bytes` must hold SIZE bytes.
    explicit RangeProof(std::vector<uint8_t> bytes);

    const std::vector<uint8_t>& GetProofBytes() const { return m_bytes; }
    const std::vector<uint8_t>& vec() const { return m_bytes; }
    const uint8_t* data() const { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }

    bool operator==(const RangeProof& rhs) const { return m_bytes == rhs.m_bytes; }

    std::string Format() const override;
    std::vector<uint8_t> Serialized() const override { return m_bytes; }
    const mw::Hash& GetHash() const override { return m_hash; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteRaw(s, m_bytes.data(), m_bytes.size());
    }

    // Reads SIZE bytes and hashes them.
    template <typename Stream>
    RangeProof(FromStreamTag, Stream& s) : m_bytes(SIZE) {
        mw::ser::ReadRaw(s, m_bytes.data(), m_bytes.size());
        m_hash = Blake3OfBytes(m_bytes);
    }

    // Reads one proof into a new shared object.
    template <typename Stream>
    static CPtr Read(Stream& s) {
        return std::make_shared<const RangeProof>(FROM_STREAM, s);
    }

private:
    std::vector<uint8_t> m_bytes;
    mw::Hash m_hash;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_RANGEPROOF_H
