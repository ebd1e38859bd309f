// The two LevelDB databases of the chain state.
//
// CCoinsViewDB, the chain-state database ("chainstate"), at the bottom of the
// coins views. Records (keys plain, values masked with the store's key):
//   'C' txid (32) VarInt(index)   coin record: VarInt(height * 2 + coinbase,
//                                 + 0x80000000 for a peg-out coin),
//                                 VarInt(PackAmount(amount)), packed script
//   'B'                           best block hash: the block the coins stand
//                                 for; absent while a write is under way
//   'H'                           head blocks (2, new, old): present only
//                                 while a write from old to new is under way
//   'c' txid                      legacy per-transaction record (upgraded)
// beside the extension-block tables (coins 'U', MMR info 'M', leaves 'O')
// written by the extension-block database view through the same batches.
//
// A write (WriteCoinsBatch) first swaps 'B' for 'H' = (new, old), writes the
// coins in partial batches of at most "-dbbatchsize" bytes, and in its final
// batch adds the extension-block changes and swaps 'H' back for 'B' = new.
// A store with 'H' and without 'B' is therefore between old and new, each
// coin record holding its old or its new value; start-up replays the blocks
// between them. The final batch is written synchronously when it carries a
// new generation's MMR info, and only then are older generation files
// deleted, so the files the committed MMR info names always exist.
//
// CBlockTreeDB, the block-tree database ("blocks/index"), values unmasked:
//   'b' hash   block-index record: VarInt writer version (210300), height,
//              status, transaction count; file number when the block or its
//              undo data is stored; data offset / undo offset when stored;
//              with BLOCK_MWEB_STORED the extension-block header, the HogEx
//              hash and the extension-block amount; the 80-byte header
//   'f' n      CBlockFileInfo of block file n
//   'l'        number of the last block file
//   'R'        '1' while a reindex is under way
//   'F' name   named flag, '1' or '0'
//
// Errors: LevelDB failures throw dbwrapper_error. A coin, best-block or
// head-blocks record that is there but does not decode throws
// dbwrapper_error too: it is damage, not absence, and must not read as a
// missing coin. A failed write leaves the cache's entries in the cache (see
// coins.h) and the extension-block cache's changes there too; the head-blocks
// record marks what partial batches reached the disk. Other records that do
// not decode read as absent (false).
// Ownership: each database owns its store; cursors must not outlive it.
// Thread safety: none of its own; callers hold the node's main lock.

#ifndef TARNVALE_TXDB_H
#define TARNVALE_TXDB_H

#include <chain.h>
#include <coins.h>
#include <compressor.h>
#include <consensus/params.h>
#include <dbwrapper.h>
#include <fs.h>
#include <mw/node/CoinsView.h>
#include <mweb/mweb_db.h>
#include <serialize.h>
#include <uint256.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

static constexpr uint8_t DB_COIN = 'C';
static constexpr uint8_t DB_BEST_BLOCK = 'B';
static constexpr uint8_t DB_HEAD_BLOCKS = 'H';
static constexpr uint8_t DB_COINS = 'c';

static constexpr uint8_t DB_BLOCK_INDEX = 'b';
static constexpr uint8_t DB_BLOCK_FILES = 'f';
static constexpr uint8_t DB_LAST_BLOCK = 'l';
static constexpr uint8_t DB_REINDEX_FLAG = 'R';
static constexpr uint8_t DB_FLAG = 'F';

// "-dbbatchsize": bytes of a partial coins batch.
static constexpr int64_t DEFAULT_DB_BATCH_SIZE = 16 << 20;
// "-dbcrashratio": with n > 0, each partial batch ends the process with
// probability 1/n (a test of crash safety).
static constexpr int64_t DEFAULT_DB_CRASH_RATIO = 0;

// The code word of a coin record: height * 2 + coinbase, plus bit 31 for a
// peg-out coin.
static constexpr uint32_t COIN_CODE_PEGOUT_BIT = 0x80000000U;

// The value of a 'C' record. A raw script longer than 10000 bytes reads
// back as the single byte 0x6a, the bytes skipped. T is Coin or const Coin.
template <typename T>
struct CoinRecord {
    T& coin;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        // Unsigned: the 31-bit field promotes to int.
        uint32_t code = static_cast<uint32_t>(coin.nHeight) * 2 + coin.fCoinBase;
        if (coin.fPegOut) code |= COIN_CODE_PEGOUT_BIT;
        PutVarInt(s, code);
        AsCompressedTxOut(coin.out).WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        const uint32_t code = ReadVarInt<uint32_t>(s);
        coin.fPegOut = (code & COIN_CODE_PEGOUT_BIT) ? 1 : 0;
        coin.fCoinBase = code & 1;
        coin.nHeight = (code & ~COIN_CODE_PEGOUT_BIT) >> 1;
        AsCompressedTxOut(coin.out).ReadFromStream(s);
    }
};
template <typename T>
CoinRecord<T> AsCoinRecord(T& coin) {
    return {coin};
}

// The key of a 'C' record.
struct CoinKey {
    uint8_t prefix{DB_COIN};
    COutPoint outpoint;

    CoinKey() = default;
    explicit CoinKey(const COutPoint& out) : outpoint(out) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutU8(s, prefix);
        Serialize(s, outpoint.hash);
        PutVarInt(s, outpoint.n);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        prefix = ReadU8(s);
        Deserialize(s, outpoint.hash);
        outpoint.n = ReadVarInt<uint32_t>(s);
    }
};

// The value of a legacy 'c' record: every output of one transaction, the
// absent ones null, with the height and coinbase flag they share.
struct LegacyCoinsRecord {
    std::vector<CTxOut> vout;
    bool coinbase{false};
    uint32_t height{0};

    template <typename Stream>
    void ReadFromStream(Stream& s) {
        (void)ReadVarInt<uint32_t>(s);  // version, unused
        const uint32_t code = ReadVarInt<uint32_t>(s);
        coinbase = code & 1;
        std::vector<bool> present(2, false);
        present[0] = (code & 2) != 0;
        present[1] = (code & 4) != 0;
        uint32_t nonzero_wanted = code / 8 + ((code & 6) == 0 ? 1 : 0);
        // Each bitmap byte covers outputs 2 + 8k .. 9 + 8k; zero bytes are
        // read but not counted.
        while (nonzero_wanted > 0) {
            const uint8_t byte = ReadU8(s);
            for (int bit = 0; bit < 8; ++bit) present.push_back((byte >> bit) & 1);
            if (byte != 0) --nonzero_wanted;
        }
        vout.assign(present.size(), CTxOut());
        for (size_t i = 0; i < present.size(); ++i) {
            if (present[i]) AsCompressedTxOut(vout[i]).ReadFromStream(s);
        }
        height = ReadVarInt<uint32_t>(s);
        if (height >= COIN_HEIGHT_LIMIT) throw StreamFailure("coins height out of range");
    }
};

class CCoinsViewDB;

// Walks the 'C' records in key order; ends at the first other key.
class CCoinsViewDBCursor final : public CCoinsViewCursor {
public:
    CCoinsViewDBCursor(std::unique_ptr<CLevelDBCursor> cursor, const uint256& best_block);

    bool CurrentOutPoint(COutPoint& outpoint) const override;
    // False when the record does not decode.
    bool ReadCoin(Coin& coin) const override;
    // The key and the value still masked; decoding unmasks the copy.
    void CopyRecord(CoinCursorRecord& record) const override;
    // Decodes no key but the last: every record whose key starts with the
    // coin prefix is copied.
    size_t CopyRecords(CoinCursorRecord* out, size_t capacity,
                       const std::function<void()>& before_each) override;
    bool DecodeRecord(const CoinCursorRecord& record, COutPoint& outpoint,
                      Coin& coin) const override;
    unsigned int ValueSize() const override;
    bool IsValid() const override { return m_key.prefix == DB_COIN; }
    void Advance() override;

private:
    void DecodeKey();

    std::unique_ptr<CLevelDBCursor> m_cursor;
    CoinKey m_key;
};

class CCoinsViewDB final : public CCoinsView {
public:
    // Opens the store with masking on. `env`, when given, replaces LevelDB's
    // environment (tests inject faults); it must outlive the view.
    CCoinsViewDB(fs::path path, size_t cache_bytes, bool memory_only, bool wipe,
                 leveldb::Env* env = nullptr);
    ~CCoinsViewDB() override;

    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const OutputRef& ref) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> ReadHeadBlocks() const override;
    // The batched write described above. On success `map` is emptied and
    // `derived` has committed; on a throw both keep everything, with FRESH
    // flags cleared (a partial batch may have stored those coins), and the
    // next write may move to another block than the failed one did. A
    // head-blocks record naming another block than `hashBlock` is otherwise
    // a broken replay (assert "old_heads[0] == hashBlock").
    bool WriteCoinsBatch(CCoinsMap& map, const uint256& hashBlock,
                         const std::shared_ptr<mw::CoinsViewCache>& derived) override;
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;
    size_t ApproximateSize() const override;
    std::shared_ptr<mw::ICoinsView> MwebView() const override { return m_mwebView; }
    bool MwebUTXO(const mw::Hash& output_id, Output& output) const override;

    // The extension-block database view over this store's wrapper, which
    // the chainstate opens (mw::CoinsViewDB::Open with MwebDatabase()).
    void SetMwebView(std::shared_ptr<mw::CoinsViewDB> view) { m_mwebView = std::move(view); }
    // The extension-block library's wrapper over this store; after
    // ResizeCache it reads the new store.
    const std::shared_ptr<MWEB::DBWrapper>& MwebDatabase() const { return m_mwebDb; }

    // Converts legacy 'c' records into 'C' records. Returns: false when a
    // record does not decode or a shutdown was requested.
    bool UpgradeLegacyCoins();
    // Reopens the store with a new cache size (wipe off, masking on); the
    // extension-block view reads the new store from then on. A memory-only
    // store comes back empty. The extension-block view must be set.
    void ResizeCache(size_t new_cache_bytes);

    CLevelDBStore& Store() const { return *m_store; }

    // Odd while a coins write (or a reopen) is under way, raised by one as
    // it starts and as it ends: a reader on another thread that sees the
    // same even value before and after its reads, and again when it uses
    // them, read a store that no write touched meanwhile.
    uint64_t WriteGeneration() const { return m_write_generation.load(); }

private:
    std::unique_ptr<CLevelDBStore> m_store;
    std::atomic<uint64_t> m_write_generation{0};
    std::shared_ptr<mw::CoinsViewDB> m_mwebView;
    std::shared_ptr<MWEB::DBWrapper> m_mwebDb;
    fs::path m_storePath;
    bool m_inMemory;
    leveldb::Env* m_env;
    // The target of a write of ours that failed after a partial batch may
    // have recorded it as the new head: the next write may move past it.
    uint256 m_unfinishedTarget;
};

// Statistics of one block file and its undo file. A zeroed record is an
// empty (or pruned) file.
class CBlockFileInfo {
public:
    uint32_t nBlockCount{0};
    uint32_t nBlockBytes{0};
    uint32_t nUndoBytes{0};
    uint32_t nFirstHeight{0};
    uint32_t nLastHeight{0};
    uint64_t nFirstTime{0};
    uint64_t nLastTime{0};

    void SetNull() { *this = CBlockFileInfo(); }
    // "CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)",
    // the times as UTC dates.
    std::string ToString() const;

    bool operator==(const CBlockFileInfo&) const = default;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, AsVarInt(nBlockCount), AsVarInt(nBlockBytes), AsVarInt(nUndoBytes),
                    AsVarInt(nFirstHeight), AsVarInt(nLastHeight), AsVarInt(nFirstTime),
                    AsVarInt(nLastTime));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, AsVarInt(nBlockCount), AsVarInt(nBlockBytes), AsVarInt(nUndoBytes),
                   AsVarInt(nFirstHeight), AsVarInt(nLastHeight), AsVarInt(nFirstTime),
                   AsVarInt(nLastTime));
    }
};

// The highest block file number (file names have five digits).
static constexpr int MAX_BLOCK_FILE_NUMBER = 99999;

// The value of a 'b' record, decoded; the fields a record leaves out are 0
// (or null). A file number above MAX_BLOCK_FILE_NUMBER does not decode.
struct BlockIndexRecord {
    int32_t nHeight{0};
    uint32_t nStatus{0};
    uint32_t nTx{0};
    int32_t nFile{0};
    uint32_t nDataPos{0};
    uint32_t nUndoPos{0};
    mw::Header::CPtr mweb_header;
    uint256 hogex_hash;
    CAmount mweb_amount{0};
    BlockHeader header;

    BlockIndexRecord() = default;
    // The record of an entry; its extension-block header must be there when
    // its status has BLOCK_MWEB_STORED (assert).
    explicit BlockIndexRecord(const CBlockIndex& entry);

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutVarInt(s, static_cast<int32_t>(DBWRAPPER_CLIENT_VERSION));
        PutVarInt(s, nHeight);
        PutVarInt(s, nStatus);
        PutVarInt(s, nTx);
        if (nStatus & (BLOCK_HAVE_DATA | BLOCK_UNDO_STORED)) PutVarInt(s, nFile);
        if (nStatus & BLOCK_HAVE_DATA) PutVarInt(s, nDataPos);
        if (nStatus & BLOCK_UNDO_STORED) PutVarInt(s, nUndoPos);
        if (nStatus & BLOCK_MWEB_STORED) {
            mweb_header->WriteToStream(s);
            Serialize(s, hogex_hash);
            PutVarInt(s, mweb_amount);
        }
        header.WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        (void)ReadVarInt<int32_t>(s);  // the writer's version
        nHeight = ReadVarInt<int32_t>(s);
        nStatus = ReadVarInt<uint32_t>(s);
        nTx = ReadVarInt<uint32_t>(s);
        nFile = (nStatus & (BLOCK_HAVE_DATA | BLOCK_UNDO_STORED)) ? ReadVarInt<int32_t>(s) : 0;
        // The number indexes the file table and names a file: out of range
        // it would size the table.
        if (nFile > MAX_BLOCK_FILE_NUMBER) {
            throw StreamFailure("block index record: file number out of range");
        }
        nDataPos = (nStatus & BLOCK_HAVE_DATA) ? ReadVarInt<uint32_t>(s) : 0;
        nUndoPos = (nStatus & BLOCK_UNDO_STORED) ? ReadVarInt<uint32_t>(s) : 0;
        mweb_header.reset();
        hogex_hash.Clear();
        mweb_amount = 0;
        if (nStatus & BLOCK_MWEB_STORED) {
            mweb_header = mw::Header::Read(s);
            Deserialize(s, hogex_hash);
            mweb_amount = ReadVarInt<int64_t>(s);
        }
        header.ReadFromStream(s);
    }
};

class CBlockTreeDB : public CLevelDBStore {
public:
    // At DefaultPath(), masking off.
    CBlockTreeDB(size_t cache_bytes, bool memory_only = false, bool wipe = false);
    // The network's data directory / "blocks" / "index" (whatever
    // "-blocksdir" says: only the block and undo files move).
    static fs::path DefaultPath();
    // The same at `path`; `env` as for CLevelDBStore.
    CBlockTreeDB(const fs::path& path, size_t cache_bytes, bool memory_only, bool wipe,
                 leveldb::Env* env = nullptr);

    // One batch with the file records, the last file number and the
    // entries; synchronous unless `sync` is false, when it survives a killed
    // process (the kernel holds it) but not a power cut. Returns: true
    // (failures throw).
    bool WriteBlockIndexBatch(const std::vector<std::pair<int, const CBlockFileInfo*>>& file_infos,
                              int last_file, const std::vector<const CBlockIndex*>& entries,
                              bool sync = true);
    bool ReadBlockFileInfo(int file, CBlockFileInfo& info);
    bool ReadLastBlockFile(int& file);
    bool WriteReindexing(bool reindexing);
    void ReadReindexing(bool& reindexing);
    bool WriteNamedFlag(const std::string& name, bool value);
    // Found: true, with `value` true exactly for the byte '1'. Absent:
    // false, `value` untouched.
    bool ReadNamedFlag(const std::string& name, bool& value);
    // Loads every 'b' record into the entries `insert` returns for a hash
    // (null for the all-zero hash). Returns: false after a shutdown request
    // or at a record that does not decode ("LoadBlockIndexGuts: failed to
    // read value"); true at the end of the records.
    bool LoadBlockIndexGuts(const Consensus::Params& params,
                            const std::function<CBlockIndex*(const uint256&)>& insert)
        REQUIRES(cs_main);
    // The walk under LoadBlockIndexGuts: calls `visit` with the header hash
    // and the decoded value of every 'b' record, in key order (the record
    // may be moved from), always on the calling thread. Reading and decoding
    // run on threads of their own (cursors over ranges of keys, made before
    // any record is read, so all see the same records), all joined before this returns
    // (also when `visit` throws, which passes the exception on); no other
    // use of the store may need the records meanwhile. Returns: as
    // LoadBlockIndexGuts.
    bool ReadBlockIndexRecords(
        const std::function<void(const uint256& hash, BlockIndexRecord& record)>& visit);
    // The same walk handing over runs of consecutive records (header hash,
    // decoded value) instead of single ones, so that a visitor can look
    // ahead within a run; the records may be moved from.
    using BlockIndexRun = std::span<std::pair<uint256, BlockIndexRecord>>;
    bool ReadBlockIndexRuns(const std::function<void(BlockIndexRun run)>& visit);
};

// Copies a decoded record's stored fields into `entry` (all but pprev,
// which the caller resolves from record.header.hashPrevBlock).
void ApplyBlockIndexRecord(CBlockIndex& entry, const BlockIndexRecord& record) REQUIRES(cs_main);

#endif  // TARNVALE_TXDB_H
