// TxIndex: the optional index ("-txindex") from every transaction id of the
// active chain to where the transaction lies in the block files, so that a
// transaction can be read back by id alone. A BaseIndex: the base catches it
// up and feeds it connected blocks; this unit adds the per-block records,
// the lookup FindTx and the one-time move of records kept in the legacy
// layout inside the block-tree database.
//
// Stored records (database "indexes/txindex" in the network's data
// directory, values plain):
//   "t" + txid (32 bytes, stored order) -> VarInt nFile, VarInt nPos (the
//        block's header in its block file), VarInt nOffsetAfterHeader
//        (the transaction's offset counted from the end of the 80-byte
//        header: the CompactSize transaction count, then every earlier
//        transaction's full size with witness and extension-block parts).
//   "B" -> the locator (index/base.h).
// Every transaction of a block's list is indexed, the integrating one
// included; genesis produces none. A transaction id that occurs again
// overwrites its record; a rewind keeps the records of abandoned blocks.
//
// Legacy layout in the block-tree database, moved by MigrateData: the same
// "t" records, the marker "T" (a locator as "B": how far they reach) and
// the named flag "txindex" (set: complete up to the tip). The new database
// is written, synchronously, before the deletions reach the block-tree
// database, so an interrupted move loses nothing.
//
// Errors: FindTx and MigrateData log an "ERROR: " line and return false;
// store failures throw dbwrapper_error (caught by the base where it runs
// the index, see index/base.h).
//
// Thread safety: FindTx may run on any thread, concurrently with the writer
// (the base guarantees one writer at a time); it takes no lock and opens its
// own file handle. Init and the migration run under the main lock.
#ifndef TARNVALE_INDEX_TXINDEX_H
#define TARNVALE_INDEX_TXINDEX_H

#include <flatfile.h>
#include <index/base.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <validation.h>

#include <memory>
#include <utility>
#include <vector>

class CBlockTreeDB;

struct TxFilePos {
    FlatFilePos block_pos;
    uint32_t nOffsetAfterHeader{0};

    TxFilePos() = default;
    TxFilePos(const FlatFilePos& pos, uint32_t offset)
        : block_pos(pos), nOffsetAfterHeader(offset) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, AsVarInt(block_pos.nFile), AsVarInt(block_pos.nPos),
                    AsVarInt(nOffsetAfterHeader));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, AsVarInt(block_pos.nFile), AsVarInt(block_pos.nPos),
                   AsVarInt(nOffsetAfterHeader));
    }
};

class TxIndexDB : public IndexDB {
public:
    // At <network data directory>/indexes/txindex, without masking.
    TxIndexDB(size_t cache_bytes, bool memory_only = false, bool wipe = false);

    // False when there is no record or it does not decode.
    bool ReadTxPosition(const uint256& txid, TxFilePos& pos) const;
    // All records in one batch, not synchronous. True (failures throw).
    bool WriteTxPositions(const std::vector<std::pair<uint256, TxFilePos>>& positions);

    // Moves the legacy records of `block_tree_db` here (see the top of this
    // file); `best_locator` is the chain position the legacy flag stands
    // for. True when done or nothing was to move; false (logged) on a
    // damaged record, a failed marker or flag write, or a shutdown request
    // ("[CANCELLED]."), which a later call resumes.
    bool MigrateData(CBlockTreeDB& block_tree_db, const CBlockLocator& best_locator);
};

class TxIndex final : public BaseIndex, public TransactionIndexReader {
public:
    // Opens the database; start-up passes its cache size, memory-only false
    // and wipe when reindexing. The index is the one LookupTransaction asks
    // while it exists.
    TxIndex(size_t cache_bytes, bool memory_only = false, bool wipe = false);
    ~TxIndex() override;

    // The block hash and transaction of `txid`: false without a record, and
    // (logged) when the record points at unreadable bytes or another
    // transaction ("txid mismatch").
    bool FindTx(const uint256& txid, uint256& block_hash, CTransactionRef& tx) const override;

protected:
    bool Init() override;
    bool WriteBlock(const CBlock& block, const CBlockIndex* index,
                    const BlockFilePositions& positions) override;
    IndexDB& Database() const override { return *m_database; }
    std::string Name() const override { return "txindex"; }

private:
    // Makes this the index LookupTransaction asks, or (when it still is)
    // none.
    void Publish() EXCLUDES(cs_main);
    void Unpublish() EXCLUDES(cs_main);

    const std::unique_ptr<TxIndexDB> m_database;
};

// The node's transaction index, when "-txindex" is set; start-up creates
// and starts it, shutdown stops and destroys it.
extern std::unique_ptr<TxIndex> g_transaction_index;

#endif  // TARNVALE_INDEX_TXINDEX_H
