// Merkle-block proofs: a partial Merkle tree that proves chosen transaction
// ids under a block's Merkle root with the fewest hashes, the Merkle block
// (header plus tree) served for filtered-block requests, and the variant
// that proves a block's integrating transaction and carries it with the
// extension-block header.
//
// Trees are plain values. A tree read from the wire is untrusted: it is
// judged only through ExtractMatches, which never throws and answers the
// null hash for every inconsistency; the caller compares the root it
// returns with the header's.
//
// Errors: reading throws the stream's StreamFailure. Building from a block
// without the parts a constructor needs is a programming error (assertion).
// Thread safety: no locks; FilteredBlock updates the filter it is given, so
// the filter's owner serialises the call.
#ifndef TARNVALE_MERKLEBLOCK_H
#define TARNVALE_MERKLEBLOCK_H

#include <bloom.h>
#include <mw/models/block/Header.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

// Packs bits into ceil(n / 8) bytes, bit i at bit (i mod 8) of byte i / 8;
// the spare high bits of the last byte are 0.
std::vector<unsigned char> FlagBitsToBytes(const std::vector<bool>& bits);
// Unpacks 8 x n bits, padding bits included.
std::vector<bool> FlagBytesToBits(const std::vector<unsigned char>& bytes);

class PartialMerkleTree {
public:
    // More transactions than a block can hold (each needs at least 60 bytes
    // within the weight limit) make a tree unusable.
    static constexpr uint32_t MAX_TRANSACTIONS = 16666;

    // The unusable tree: no transactions, marked bad.
    PartialMerkleTree() = default;

    // The tree over txids that proves the ids whose matches entry is true.
    // matches must be as long as txids (assertion).
    static PartialMerkleTree FromTxids(const std::vector<uint256>& txids,
                                       const std::vector<bool>& matches);

    // Recomputes the root. Replaces matched_ids with the proven ids and
    // appends their block positions to positions. Returns the null hash
    // when the tree is inconsistent in any way (and may then leave partial
    // results in both vectors).
    uint256 ExtractMatches(std::vector<uint256>& matched_ids, std::vector<uint32_t>& positions);

    uint32_t TransactionCount() const { return m_transaction_count; }
    const std::vector<bool>& FlagBits() const { return m_flag_bits; }
    const std::vector<uint256>& Hashes() const { return m_hashes; }
    bool IsBad() const { return m_bad; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, m_transaction_count, m_hashes, FlagBitsToBytes(m_flag_bits));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        std::vector<unsigned char> flag_bytes;
        ReadFields(s, m_transaction_count, m_hashes, flag_bytes);
        m_flag_bits = FlagBytesToBits(flag_bytes);
        m_bad = false;
    }

private:
    uint32_t Width(int height) const {
        return static_cast<uint32_t>(
            (uint64_t{m_transaction_count} + (uint64_t{1} << height) - 1) >> height);
    }
    int Height() const;
    uint256 CalcSubtreeHash(int height, uint32_t pos, const std::vector<uint256>& txids) const;
    void BuildFromMatches(int height, uint32_t pos, const std::vector<uint256>& txids,
                          const std::vector<bool>& matches);
    uint256 ExtractSubtree(int height, uint32_t pos, size_t& bits_used, size_t& hashes_used,
                           std::vector<uint256>& matched_ids, std::vector<uint32_t>& positions);

    uint32_t m_transaction_count{0};
    std::vector<bool> m_flag_bits;
    std::vector<uint256> m_hashes;
    bool m_bad{true};
};

// A block's header and a tree proving the transactions chosen by an id set
// and a Bloom filter.
class FilteredBlock {
public:
    BlockHeader header;
    PartialMerkleTree tree;
    // Position and id of each transaction the filter matched (not of those
    // matched through the id set). Memory only.
    std::vector<std::pair<uint32_t, uint256>> MatchedTxList;

    FilteredBlock() = default;
    // A transaction matches when txids (if given) holds its id, or else
    // when filter (if given) matches it; the filter is updated as its mode
    // says and is never asked about ids found in the set.
    FilteredBlock(const CBlock& block, BloomFilterBip37* filter, const std::set<uint256>* txids);
    FilteredBlock(const CBlock& block, BloomFilterBip37& filter)
        : FilteredBlock(block, &filter, nullptr) {}
    FilteredBlock(const CBlock& block, const std::set<uint256>& txids)
        : FilteredBlock(block, nullptr, &txids) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, header, tree);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, header, tree);
    }
};

// Proves that the integrating transaction is the block's last transaction
// and carries it with the extension-block header. Both objects are shared
// with the block, not copied.
class FilteredBlockWithMweb {
public:
    BlockHeader header;
    PartialMerkleTree tree;
    std::vector<std::pair<uint32_t, uint256>> MatchedTxList;
    CTransactionRef hogex;
    mw::Header::CPtr mweb_header;

    // Empty; only a target for reading (writing it is a programming error).
    FilteredBlockWithMweb() = default;
    // The block must have an integrating transaction and an extension block.
    explicit FilteredBlockWithMweb(const CBlock& block);

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        assert(hogex && mweb_header);
        WriteFields(s, header, tree, *hogex);
        mweb_header->WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, header, tree);
        ReadTransactionFromStream(s, hogex);
        mweb_header = mw::Header::Read(s);
    }
};

#endif  // TARNVALE_MERKLEBLOCK_H
