// Block headers and blocks with their wire format and the optional
// extension block.
//
// Ownership: a block shares its transactions (CTransactionRef) and its
// extension block (mw::Block::CPtr) with every other holder; copying a block
// copies the header, fChecksPassed and a remembered proof-of-work hash, and
// shares the rest.
//
// Wire format: the 80-byte header, the CompactSize count and the
// transactions (under the stream's flags), then, only when the stream lacks
// SERIALIZE_NO_MWEB, there are at least two transactions and the last one
// carries the HogEx mark, a presence byte (1: the extension block follows).
//
// Errors: reading throws StreamFailure (std::ios_base::failure) with the
// stream's or the transaction and extension-block readers' texts. After a
// failure the header and the transactions read so far stay in the block;
// mweb_block is replaced only once a whole extension block has been read.
//
// Thread safety: no locks. Blocks travel as shared pointers to const;
// fChecksPassed is a plain flag, so the checks that set it must not run on
// one block object in two threads at once. ComputePowHash needs about 128 KiB
// of the calling thread's stack. A block remembers a proof-of-work hash only
// through RememberPowHash, which needs the block to itself; PowHash only
// reads.
#ifndef TARNVALE_PRIMITIVES_BLOCK_H
#define TARNVALE_PRIMITIVES_BLOCK_H

#include <mw/models/block/Block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

class BlockHeader {
public:
    static constexpr size_t SERIALIZED_SIZE = 80;

    int32_t nVersion{0};
    uint256 hashPrevBlock;
    uint256 hashMerkleRoot;
    uint32_t nTime{0};
    uint32_t nBits{0};
    uint32_t nNonce{0};

    BlockHeader() = default;

    void SetNull() { *this = BlockHeader(); }
    bool IsNull() const { return nBits == 0; }

    // Double SHA-256 of the 80 bytes: the block's name everywhere. Not cached.
    uint256 GetHash() const;
    // Scrypt (N=1024, r=1, p=1) of the 80 bytes; byte 0 of the output is the
    // least significant when read as a number. Not cached; allocates nothing.
    uint256 ComputePowHash() const;

    // The 80 serialized bytes.
    void SerializeTo(unsigned char (&out)[SERIALIZED_SIZE]) const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, nVersion, hashPrevBlock, hashMerkleRoot, nTime, nBits, nNonce);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, nVersion, hashPrevBlock, hashMerkleRoot, nTime, nBits, nNonce);
    }
};

class CBlock : public BlockHeader {
public:
    std::vector<CTransactionRef> vtx;
    // Memory only: set by the context-free block checks once they passed
    // with both the proof-of-work and the Merkle-root check.
    mutable bool fChecksPassed{false};
    mw::Block::CPtr mweb_block;

    CBlock() = default;
    explicit CBlock(const BlockHeader& header) : BlockHeader(header) {}

    CBlock(const CBlock&) = default;
    CBlock& operator=(const CBlock&) = default;
    CBlock(CBlock&&) = default;
    CBlock& operator=(CBlock&& other) noexcept {
        BlockHeader::operator=(other);
        fChecksPassed = other.fChecksPassed;
        vtx = std::move(other.vtx);
        mweb_block = std::move(other.mweb_block);
        m_pow_known = other.m_pow_known;
        std::memcpy(m_pow_header, other.m_pow_header, sizeof(m_pow_header));
        m_pow_hash = other.m_pow_hash;
        return *this;
    }
    ~CBlock() {
        // Extension block first, then the transactions.
        mweb_block.reset();
        vtx.clear();
    }

    // Back to the null block, so it can be read into again.
    void SetNull();
    void Clear() { SetNull(); }

    const BlockHeader& GetBlockHeader() const { return *this; }

    // The header's proof-of-work hash, computed and remembered together with
    // the header bytes it belongs to: a block read from disk has its hash
    // checked there and again by the block checks, and scrypt is the
    // costliest step of both.
    uint256 RememberPowHash();
    // The remembered hash while the header is still the one it was computed
    // for; otherwise computed afresh (and not remembered).
    uint256 PowHash() const;

    // The integrating transaction: the last of at least two transactions,
    // when it carries the HogEx mark; else null.
    CTransactionRef FindIntegratingTx() const;

    std::string ToString() const;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        BlockHeader::WriteToStream(s);
        Serialize(s, vtx);
        if (HasExtensionPart(s)) {
            if (mweb_block) {
                PutU8(s, 1);
                mweb_block->WriteToStream(s);
            } else {
                PutU8(s, 0);
            }
        }
    }

    template <typename Stream>
    void ReadFromStream(Stream& s) {
        BlockHeader::ReadFromStream(s);
        vtx.clear();
        Deserialize(s, vtx);
        if (HasExtensionPart(s) && ReadU8(s) == 1) mweb_block = mw::Block::Read(s);
    }

private:
    // Memory only; see RememberPowHash.
    bool m_pow_known{false};
    unsigned char m_pow_header[SERIALIZED_SIZE]{};
    uint256 m_pow_hash;

    template <typename Stream>
    bool HasExtensionPart(const Stream& s) const {
        return !(s.GetVersion() & SERIALIZE_NO_MWEB) && vtx.size() >= 2 && vtx.back()->m_isHogEx;
    }
};

// Readers of the extension-block objects that replace the target pointer
// with a new immutable object once the whole object has been read.
template <typename Stream>
void ReadMwebBlock(Stream& s, mw::Block::CPtr& block) {
    block = mw::Block::Read(s);
}
template <typename Stream>
void ReadMwebHeader(Stream& s, mw::Header::CPtr& header) {
    header = mw::Header::Read(s);
}
template <typename Stream>
void ReadMwebTransaction(Stream& s, mw::Transaction::CPtr& tx) {
    tx = mw::Transaction::Read(s);
}

// A chain position described compactly: block hashes, newest first, dense
// near the tip and exponentially sparser towards genesis, which ends it.
struct CBlockLocator {
    std::vector<uint256> vHave;

    CBlockLocator() = default;
    explicit CBlockLocator(std::vector<uint256> have) : vHave(std::move(have)) {}

    bool IsNull() const { return vHave.empty(); }
};

#endif  // TARNVALE_PRIMITIVES_BLOCK_H
