/*
 * Records where each transaction of a connected block lies on disk, and reads a transaction back
 * by its id. Init runs MigrateData before BaseIndex::Init, so the locator that a finished
 * migration stores is already in the database when the base starts. After that WriteBlock adds one
 * batch of positions per block, and FindTx turns a stored position into a read of the block file.
 * The constructor and destructor set and clear g_transaction_index_reader under cs_main.
 */
#include <client_version.h>
#include <index/txindex.h>
#include <logging.h>
#include <node/ui_interface.h>
#include <shutdown_request.h>
#include <streams.h>
#include <txdb.h>
#include <util/datadir.h>
#include <util/translation.h>

#include <cstdio>
#include <exception>

std::unique_ptr<TxIndex> g_transaction_index;

namespace {

// Prefixes the records in both databases, so the migration can copy legacy keys across unchanged.
constexpr unsigned char DB_TXINDEX = 't';
constexpr unsigned char DB_TXINDEX_BLOCK = 'T';
constexpr unsigned char DB_INDEX_LOCATOR = 'B';

// A migration batch is written once it grows beyond this estimate.
constexpr size_t MIGRATION_BATCH_BYTES = 16 << 20;

using TxKey = std::pair<unsigned char, uint256>;

// Writes both batches (the index's first, synchronously), then compacts
// the block-tree range they emptied.
void WriteMigrationBatches(CLevelDBStore& index_db, CDBBatch& index_batch,
                           CBlockTreeDB& block_tree_db, CDBBatch& block_tree_batch,
                           const TxKey& begin_key, const TxKey& end_key) {
    index_db.WriteBatch(index_batch, true);
    block_tree_db.WriteBatch(block_tree_batch);
    block_tree_db.CompactRange(begin_key, end_key);
    // The caller goes on filling the same batches. Uncleared, they would write old records again
    // and stay above the size limit, forcing a write for every further record.
    index_batch.Clear();
    block_tree_batch.Clear();
}

}  // namespace

TxIndexDB::TxIndexDB(size_t cache_bytes, bool memory_only, bool wipe)
    : IndexDB(GetDataDirectory(true) / "indexes" / "txindex", cache_bytes, memory_only, wipe) {}

bool TxIndexDB::ReadTxPosition(const uint256& txid, TxFilePos& pos) const {
    return Read(TxKey(DB_TXINDEX, txid), pos);
}

bool TxIndexDB::WriteTxPositions(const std::vector<std::pair<uint256, TxFilePos>>& positions) {
    // A single batch makes the records of a block land together or not at all.
    CDBBatch batch(*this);
    for (const auto& [txid, pos] : positions) batch.Write(TxKey(DB_TXINDEX, txid), pos);
    return WriteBatch(batch);
}

bool TxIndexDB::MigrateData(CBlockTreeDB& block_tree_db, const CBlockLocator& best_locator) {
    bool legacy_flag = false;
    block_tree_db.ReadNamedFlag("txindex", legacy_flag);
    // The marker is written before the flag is cleared. A stop between the two leaves both set,
    // and the next call simply writes the marker again; in the reverse order nothing would show
    // that records still wait to be moved.
    if (legacy_flag) {
        CBlockLocator copy = best_locator;
        if (!block_tree_db.WriteKeyValue(DB_TXINDEX_BLOCK, StoredLocator{copy})) {
            return LogErrorReturnFalse("%s: cannot write block indicator", "MigrateData");
        }
        if (!block_tree_db.WriteNamedFlag("txindex", false)) {
            return LogErrorReturnFalse("%s: cannot write block index db flag", "MigrateData");
        }
    }

    // Reading the marker fills this locator, which becomes the index's own once every record has
    // moved. Without a marker there is nothing to move.
    CBlockLocator locator;
    StoredLocator marker{locator};
    if (!block_tree_db.Read(DB_TXINDEX_BLOCK, marker)) return true;

    const bilingual_str title = _("Upgrading txindex database");
    LogPrintf("Upgrading txindex database... [0%%]\n");
    g_node_ui_signals.EmitShowProgress(title.m_translated, 0, true);

    CDBBatch index_batch(*this);
    CDBBatch block_tree_batch(block_tree_db);
    const TxKey begin_key(DB_TXINDEX, uint256());
    TxKey prev_key = begin_key;
    TxKey key(0, uint256());
    int count = 0;
    int last_tenth = 0;
    bool interrupted = false;

    std::unique_ptr<CLevelDBCursor> cursor = block_tree_db.NewCursor();
    for (cursor->Seek(begin_key); cursor->IsValid(); cursor->Advance()) {
        if (IsShutdownPending()) {
            interrupted = true;
            break;
        }
        if (!cursor->GetKey(key)) {
            return LogErrorReturnFalse("%s: cannot get key from valid cursor", "MigrateData");
        }
        if (key.first != DB_TXINDEX) break;

        // Keys arrive sorted by id and ids are spread evenly, so the first two bytes tell how far
        // the walk has come. Bytes 0x80 0x00 give 32768 * 100 / 65536, or 50 percent. The log gets
        // a line only when a new tenth is reached, the display an update every 256 records.
        if (++count % 256 == 0) {
            const unsigned char* id = key.second.begin();
            const int percent = static_cast<int>((id[0] * 256 + id[1]) * 100.0 / 65536 + 0.5);
            g_node_ui_signals.EmitShowProgress(title.m_translated, percent, true);
            if (last_tenth < percent / 10) {
                LogPrintf("Upgrading txindex database... [%d%%]\n", percent);
                last_tenth = percent / 10;
            }
        }

        TxFilePos pos;
        if (!cursor->GetValue(pos)) {
            return LogErrorReturnFalse("%s: cannot parse txindex record", "MigrateData");
        }
        index_batch.Write(key, pos);
        block_tree_batch.Erase(key);

        if (index_batch.SizeEstimate() > MIGRATION_BATCH_BYTES ||
            block_tree_batch.SizeEstimate() > MIGRATION_BATCH_BYTES) {
            // Compacts only the stretch emptied since the previous write; prev_key then moves up
            // to the last key handled.
            WriteMigrationBatches(*this, index_batch, block_tree_db, block_tree_batch, prev_key,
                                  key);
            prev_key = key;
        }
    }

    // Only a complete walk may drop the marker and store the locator. After an interruption the
    // marker stays, so the next call carries on with the records still left in the block-tree
    // database.
    if (!interrupted) {
        block_tree_batch.Erase(DB_TXINDEX_BLOCK);
        index_batch.Write(DB_INDEX_LOCATOR, StoredLocator{locator});
    }
    // Runs after an interruption too, so the records gathered so far are kept. The index batch
    // with the locator goes first: a crash before the marker's removal only repeats this last
    // step.
    WriteMigrationBatches(*this, index_batch, block_tree_db, block_tree_batch, begin_key, key);

    if (interrupted) {
        LogPrintf("[CANCELLED].\n");
        return false;
    }
    g_node_ui_signals.EmitShowProgress("", 100, false);
    LogPrintf("[DONE].\n");
    return true;
}

TxIndex::TxIndex(size_t cache_bytes, bool memory_only, bool wipe)
    : m_database(std::make_unique<TxIndexDB>(cache_bytes, memory_only, wipe)) {
    Publish();
}

TxIndex::~TxIndex() {
    // The sync thread calls into this class: it ends before the parts go.
    RequestInterrupt();
    Stop();
    // Runs while m_database still exists, since members are destroyed after this body.
    Unpublish();
}

void TxIndex::Publish() {
    LOCK(cs_main);
    g_transaction_index_reader = this;
}

void TxIndex::Unpublish() {
    LOCK(cs_main);
    // If another index has been published since, its pointer stays.
    if (g_transaction_index_reader == this) g_transaction_index_reader = nullptr;
}

bool TxIndex::Init() {
    LOCK(cs_main);
    if (g_block_tree_db) {
        // The legacy flag stands for completeness up to the tip, so the active chain's locator,
        // taken under the same lock, says how far the old records reach.
        const CBlockLocator locator = ChainActive().MakeLocator();
        if (!m_database->MigrateData(*g_block_tree_db, locator)) return false;
    }
    return BaseIndex::Init();
}

bool TxIndex::WriteBlock(const CBlock& block, const CBlockIndex* index,
                         const BlockFilePositions& positions) {
    if (index->nHeight == 0) return true;
    // Offsets start behind the transaction count, whose own length varies: 1 byte up to 252
    // transactions, 3 bytes from 253. In a block of two transactions, the first 250 bytes long,
    // they are 1 and 251.
    TxFilePos pos(positions.data, CompactSizeLength(block.vtx.size()));
    std::vector<std::pair<uint256, TxFilePos>> tx_positions;
    tx_positions.reserve(block.vtx.size());
    for (const CTransactionRef& tx : block.vtx) {
        tx_positions.emplace_back(tx->GetHash(), pos);
        pos.nOffsetAfterHeader += tx->TotalSerializedSize();
    }
    return m_database->WriteTxPositions(tx_positions);
}

bool TxIndex::FindTx(const uint256& txid, uint256& block_hash, CTransactionRef& tx) const {
    TxFilePos pos;
    if (!m_database->ReadTxPosition(txid, pos)) return false;

    CAutoFile file(OpenBlockFile(pos.block_pos, true), SERIALIZE_TYPE_DISK, CLIENT_VERSION);
    if (file.IsNull()) return LogErrorReturnFalse("%s: OpenBlockFile failed", "FindTx");
    BlockHeader header;
    CTransactionRef read;
    try {
        file >> header;
        // Reading the header has left the file just behind it, the point from which the stored
        // offset counts, so the seek is relative.
        if (std::fseek(file.Get(), pos.nOffsetAfterHeader, SEEK_CUR) != 0) {
            return LogErrorReturnFalse("%s: fseek(...) failed", "FindTx");
        }
        ReadTransactionFromStream(file, read);
    } catch (const std::exception& e) {
        return LogErrorReturnFalse("%s: Deserialize or I/O error - %s", "FindTx", e.what());
    }
    // The outputs are assigned only after this check, so a false return leaves the caller's
    // block_hash and tx untouched.
    if (read->GetHash() != txid) return LogErrorReturnFalse("%s: txid mismatch", "FindTx");
    block_hash = header.GetHash();
    tx = std::move(read);
    return true;
}
