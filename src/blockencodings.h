// Compact blocks: a block sent as its header, a random nonce, a 6-byte short
// id per transaction and a few transactions in full, and the state that
// rebuilds it from the memory pool and a pool of extra transactions.
//
// Wire forms (little-endian, counts as CompactSize):
//   "cmpctblock"  80-byte header; nonce (u64); count, then each short id as
//                 its low 48 bits in 6 bytes; count, then each prefilled
//                 transaction as CompactSize distance and transaction; then,
//                 unless the stream carries SERIALIZE_NO_MWEB, a presence
//                 byte (1: the extension block follows; any other: none).
//   "getblocktxn" block hash; count; each position as the CompactSize of its
//                 distance from the previous one minus 1 (the first: itself).
//   "blocktxn"    block hash; count; the transactions.
// Short ids: SHA-256 of the 80-byte header and the nonce gives the SipHash-2-4
// keys (k0 from digest bytes 0-7, k1 from bytes 8-15, little-endian); a short
// id is the low 48 bits of SipHash of the 32-byte transaction hash (witness id
// or transaction id, as the compact block was built).
//
// Errors: readers throw StreamFailure with these texts: "CompactSize exceeds
// limit of type" (a prefilled distance above 65535), "indexes overflowed 16
// bits" (more than 65535 short ids and prefilled transactions together),
// "differential value overflow" (a requested position above 65535), plus the
// stream's and the transaction reader's own. Writers throw "CustomUintFormatter
// value out of range" for a short id of 2^48 or more and "differential value
// overflow" for positions not strictly ascending. Reconstruction reports
// through ReconstructStatus and never throws for what a peer sent.
//
// Ownership and thread safety: the records are plain values; a built compact
// block is immutable and shared read-only between threads. A
// PartiallyDownloadedBlock belongs to one thread at a time (the peer manager
// keeps it in a block-in-flight entry under the main lock); it borrows the
// memory pool, which must outlive it, and takes the pool's lock only while it
// scans the pool.
#ifndef TARNVALE_BLOCKENCODINGS_H
#define TARNVALE_BLOCKENCODINGS_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class CBlockIndex;
class CTxMemPool;

// Most transactions a block can hold (the largest block weight over the
// smallest transaction weight): a compact block with more entries is refused.
static constexpr size_t MAX_COMPACT_BLOCK_TXS = 4000000 / 40;
// A short-id map bucket with more entries aborts reconstruction.
static constexpr size_t MAX_SHORT_ID_BUCKET = 12;

enum ReconstructStatus : int {
    STATUS_OK = 0,
    // The peer sent something impossible.
    STATUS_INVALID = 1,
    // Failed without the peer's fault (a short-id collision): fetch the block.
    STATUS_FAILED = 2,
    // The rebuilt block fails the block checks for a reason other than a
    // mutation.
    STATUS_CHECK_FAILED = 3,
};

// A transaction sent in full, `index` being its distance from the previous
// prefilled one (block position minus previous position minus 1).
struct PrefilledTx {
    uint16_t index{0};
    CTransactionRef tx;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutCompactSize(s, index);
        Serialize(s, tx);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        const uint64_t distance = ReadCompactSize(s, false);
        if (distance > 0xffff) throw StreamFailure("CompactSize exceeds limit of type");
        index = static_cast<uint16_t>(distance);
        Deserialize(s, tx);
    }
};

// "getblocktxn": the block positions asked for, strictly ascending.
struct BlockTxnRequest {
    uint256 blockhash;
    std::vector<uint16_t> indexes;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        Serialize(s, blockhash);
        PutCompactSize(s, indexes.size());
        int64_t previous = -1;
        for (uint16_t position : indexes) {
            if (int64_t{position} <= previous) throw StreamFailure("differential value overflow");
            PutCompactSize(s, static_cast<uint64_t>(position - previous - 1));
            previous = position;
        }
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        Deserialize(s, blockhash);
        indexes.clear();
        const uint64_t count = ReadCompactSize(s);
        constexpr uint64_t step = 2500000;
        uint64_t next = 0;  // the next position's lowest value
        while (indexes.size() < count) {
            ReserveNextStep(indexes, count, step);
            const uint64_t distance = ReadCompactSize(s, false);
            if (distance > 0xffff || next + distance > 0xffff) {
                throw StreamFailure("differential value overflow");
            }
            const uint64_t position = next + distance;
            indexes.push_back(static_cast<uint16_t>(position));
            next = position + 1;
        }
    }
};

// "blocktxn": the transactions asked for, in the order of the request.
struct BlockTxnResponse {
    uint256 blockhash;
    std::vector<CTransactionRef> txn;

    BlockTxnResponse() = default;
    explicit BlockTxnResponse(const BlockTxnRequest& request) : blockhash(request.blockhash) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, blockhash, txn);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, blockhash, txn);
    }
};

class CBlockHeaderAndShortTxIDs {
public:
    static constexpr uint64_t SHORT_ID_MASK = (uint64_t{1} << 48) - 1;
    // Vectors grow by at most this many entries before their data is read
    // (about 5,000,000 bytes each).
    static constexpr size_t SHORT_ID_STEP = 625000;
    static constexpr size_t PREFILLED_STEP = 208333;

    BlockHeader header;
    uint64_t nonce{0};
    // One per transaction not prefilled, in block order; each below 2^48.
    std::vector<uint64_t> shorttxids;
    // In block order; the coinbase first, the integrating transaction last
    // when the block has an extension block.
    std::vector<PrefilledTx> prefilledtxn;
    mw::Block::CPtr mweb_block;

    // The empty record, to be read into.
    CBlockHeaderAndShortTxIDs() = default;
    // The compact form of `block`, with a fresh random nonce; short ids over
    // witness ids when use_wtxid, else over transaction ids.
    CBlockHeaderAndShortTxIDs(const CBlock& block, bool use_wtxid);

    // Sets the SipHash keys from the header and the nonce.
    void DeriveShortIdKeys();
    // The short id of a transaction hash under this record's keys.
    uint64_t ShortIdOf(const uint256& tx_hash) const;
    // The transactions of the block: short ids plus prefilled ones.
    size_t BlockTxCount() const { return shorttxids.size() + prefilledtxn.size(); }
    uint64_t KeyK0() const { return m_k0; }
    uint64_t KeyK1() const { return m_k1; }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        header.WriteToStream(s);
        Serialize(s, nonce);
        PutCompactSize(s, shorttxids.size());
        for (uint64_t id : shorttxids) {
            if (id > SHORT_ID_MASK) throw StreamFailure("CustomUintFormatter value out of range");
            const unsigned char bytes[6] = {
                static_cast<unsigned char>(id),       static_cast<unsigned char>(id >> 8),
                static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24),
                static_cast<unsigned char>(id >> 32), static_cast<unsigned char>(id >> 40)};
            s.write(bytes, 6);
        }
        Serialize(s, prefilledtxn);
        if (!(s.GetVersion() & SERIALIZE_NO_MWEB)) {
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
        header.ReadFromStream(s);
        Deserialize(s, nonce);
        shorttxids.clear();
        const uint64_t id_count = ReadCompactSize(s);
        while (shorttxids.size() < id_count) {
            ReserveNextStep(shorttxids, id_count, SHORT_ID_STEP);
            unsigned char bytes[6];
            s.read(bytes, 6);
            uint64_t id = 0;
            for (int i = 5; i >= 0; --i) id = (id << 8) | bytes[i];
            shorttxids.push_back(id);
        }
        prefilledtxn.clear();
        const uint64_t prefilled_count = ReadCompactSize(s);
        while (prefilledtxn.size() < prefilled_count) {
            ReserveNextStep(prefilledtxn, prefilled_count, PREFILLED_STEP);
            prefilledtxn.emplace_back();
            Deserialize(s, prefilledtxn.back());
        }
        mweb_block.reset();
        if (!(s.GetVersion() & SERIALIZE_NO_MWEB) && ReadU8(s) == 1) {
            mweb_block = mw::Block::Read(s);
        }
        if (BlockTxCount() > 0xffff) throw StreamFailure("indexes overflowed 16 bits");
        DeriveShortIdKeys();
    }

private:
    uint64_t m_k0{0};
    uint64_t m_k1{0};
};

// The rebuild of one block from a compact block: created empty, initialised
// once by InitFromCompactBlock, consumed by Reconstruct (after which it is
// empty again and cannot be used).
class PartiallyDownloadedBlock {
public:
    // `pool` is borrowed and must outlive this object; `mweb_block` may be
    // null.
    PartiallyDownloadedBlock(CTxMemPool* pool, mw::Block::CPtr mweb_block);

    // Places the prefilled transactions and fills the other positions from
    // the pool and from `extra_txn` ((witness id, transaction) pairs; empty
    // transactions are skipped). Returns STATUS_INVALID for a null header,
    // no entries, more than MAX_COMPACT_BLOCK_TXS entries, a null or empty
    // prefilled transaction or an impossible prefilled position;
    // STATUS_FAILED for duplicate short ids or an overfull bucket; else
    // STATUS_OK. Calling it on an initialised, unconsumed object is a
    // programming error (assertion).
    ReconstructStatus InitFromCompactBlock(
        const CBlockHeaderAndShortTxIDs& cmpctblock,
        const std::vector<std::pair<uint256, CTransactionRef>>& extra_txn);

    // Whether the position's slot is filled. The object must be initialised
    // and the position below the block's transaction count (assertions).
    bool HasTransaction(size_t index) const;

    // Builds `block` from the slots and, for the empty ones in order,
    // `vtx_missing`. Returns STATUS_INVALID when `vtx_missing` has too few or
    // too many transactions; STATUS_FAILED when the block checks report a
    // mutated block (a short-id collision may have put a wrong transaction
    // in); STATUS_CHECK_FAILED when they fail otherwise; else STATUS_OK. The
    // object is consumed in every case. Needs a selected network. `entry`,
    // when given, is the index entry header acceptance made for the block:
    // the checks then do not hash a header it shows checked (CheckBlock).
    ReconstructStatus Reconstruct(CBlock& block, const std::vector<CTransactionRef>& vtx_missing,
                                  const CBlockIndex* entry = nullptr);

    // A null header: not initialised yet, or already consumed.
    bool IsEmpty() const { return header.IsNull(); }
    size_t BlockTxCount() const { return txn_available.size(); }

    BlockHeader header;
    mw::Block::CPtr mweb_block;

private:
    std::vector<CTransactionRef> txn_available;
    size_t prefilled_count{0};
    size_t mempool_count{0};
    size_t extra_count{0};
    CTxMemPool* const pool;
};

#endif  // TARNVALE_BLOCKENCODINGS_H
