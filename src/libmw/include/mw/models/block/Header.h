// mw::Header: commits to the extension-block coin set after a block. Built
// whole and shared read-only; the hash is BLAKE3 of the serialization,
// computed when the header is built or read.
//
// Layout: VarInt height, output root, kernel root, leaf root, kernel
// offset, stealth offset (32 bytes each), VarInt num_txos, VarInt
// num_kernels.
//
// Errors: Read fails with the stream's std::ios_base::failure on short
// data or a VarInt too large for its field.

#ifndef TARNVALE_MW_MODELS_BLOCK_HEADER_H
#define TARNVALE_MW_MODELS_BLOCK_HEADER_H

#include <mw/common/Serialize.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/traits/Hashable.h>
#include <mw/traits/Printable.h>
#include <mw/traits/Serializable.h>

#include <cstdint>
#include <memory>

namespace mw {

class Header : public Traits::IPrintable, public Traits::ISerializable, public Traits::IHashable {
public:
    using CPtr = std::shared_ptr<const Header>;

    Header() : m_hash(HashSerialized(*this)) {}
    Header(int32_t height, mw::Hash output_root, mw::Hash kernel_root, mw::Hash leaf_root,
           BlindingFactor kernel_offset, BlindingFactor stealth_offset, uint64_t num_txos,
           uint64_t num_kernels);

    int32_t GetHeight() const { return m_height; }
    const mw::Hash& GetOutputRoot() const { return m_outputRoot; }
    const mw::Hash& GetKernelRoot() const { return m_kernelRoot; }
    const mw::Hash& GetLeafsetRoot() const { return m_leafsetRoot; }
    const BlindingFactor& GetKernelOffset() const { return m_kernelOffset; }
    const BlindingFactor& GetStealthOffset() const { return m_stealthOffset; }
    uint64_t GetNumTXOs() const { return m_numTXOs; }
    uint64_t GetNumKernels() const { return m_numKernels; }

    bool operator==(const Header& rhs) const { return m_hash == rhs.m_hash; }
    bool operator!=(const Header& rhs) const { return m_hash != rhs.m_hash; }

    // The hash in lower-case hex.
    std::string Format() const override { return m_hash.Format(); }
    const mw::Hash& GetHash() const override { return m_hash; }
    std::vector<uint8_t> Serialized() const override { return mw::ser::ToBytes(*this); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        mw::ser::WriteVarInt<int32_t>(s, m_height);
        m_outputRoot.WriteToStream(s);
        m_kernelRoot.WriteToStream(s);
        m_leafsetRoot.WriteToStream(s);
        m_kernelOffset.WriteToStream(s);
        m_stealthOffset.WriteToStream(s);
        mw::ser::WriteVarInt<uint64_t>(s, m_numTXOs);
        mw::ser::WriteVarInt<uint64_t>(s, m_numKernels);
    }

    // Reads a header and sets its hash.
    template <typename Stream>
    Header(FromStreamTag, Stream& s) {
        m_height = mw::ser::ReadVarInt<int32_t>(s);
        m_outputRoot.ReadFromStream(s);
        m_kernelRoot.ReadFromStream(s);
        m_leafsetRoot.ReadFromStream(s);
        m_kernelOffset.ReadFromStream(s);
        m_stealthOffset.ReadFromStream(s);
        m_numTXOs = mw::ser::ReadVarInt<uint64_t>(s);
        m_numKernels = mw::ser::ReadVarInt<uint64_t>(s);
        m_hash = HashSerialized(*this);
    }

    // Reads one header into a new shared object.
    template <typename Stream>
    static CPtr Read(Stream& s) {
        return std::make_shared<const Header>(FROM_STREAM, s);
    }

private:
    int32_t m_height = 0;
    mw::Hash m_outputRoot;
    mw::Hash m_kernelRoot;
    mw::Hash m_leafsetRoot;
    BlindingFactor m_kernelOffset;
    BlindingFactor m_stealthOffset;
    uint64_t m_numTXOs = 0;
    uint64_t m_numKernels = 0;
    mw::Hash m_hash;
};

}  // namespace mw

#endif  // TARNVALE_MW_MODELS_BLOCK_HEADER_H
