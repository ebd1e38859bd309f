// BlockFilterIndex: the optional index ("-blockfilterindex") that keeps,
// for every block the node connected, the block's compact filter, its filter
// hash and its filter header; one index per filter type. A BaseIndex: the
// base catches it up and follows the chain; this unit supplies the filters,
// their storage and the lookups that serve peers and RPC.
//
// Storage, under <network data directory>/indexes/blockfilter/<type name>:
// - "db": the index's database (values plain):
//     "P"                    -> VarInt nFile, VarInt nPos: where the next
//                               filter record goes (written at commits)
//     "t" + height (4 bytes big-endian, so a cursor walks heights in order)
//                            -> block hash, filter hash, filter header (32
//                               bytes each), VarInt nFile, VarInt nPos
//     "s" + block hash (32)  -> filter hash, filter header, VarInt nFile,
//                               VarInt nPos; written by rewinds for every
//                               block from the new tip to the abandoned one
//     "B"                    -> the locator (index/base.h)
// - fltr00000.dat, fltr00001.dat, ...: filter records appended one after
//   another, each the block hash (32 bytes), the CompactSize length L of
//   the encoded filter and its L bytes. A record never spans two files:
//   one that would end beyond byte 16,777,216 goes to offset 0 of the next
//   file, and the previous file is cut to its used length and flushed.
//   Files grow in 1 MiB chunks and are flushed at commits. A commit writes
//   "P" and the locator together, so after a crash writing resumes at the
//   position belonging to the committed locator, over the same bytes.
//
// Errors: lookups return false for "not available" (logging an "ERROR: "
// line when stored data is damaged or out of order); a construction for a
// type without a name throws std::invalid_argument "unknown filter_type";
// store and filter-file stream failures throw (caught by the base where it
// runs the index, see index/base.h).
//
// Thread safety: one writer at a time (the base's guarantee); lookups run
// on any thread concurrently with it, each opening its own file handle. The
// header cache has its own mutex, held through FilterHeaderFor, under which
// no lock of the node is taken. The registry has no lock: it is filled
// during start-up before peers and RPC are served, and emptied at shutdown
// after both have stopped.
#ifndef TARNVALE_INDEX_BLOCKFILTERINDEX_H
#define TARNVALE_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <flatfile.h>
#include <index/base.h>
#include <serialize.h>
#include <sync.h>
#include <uint256.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class KeptUndoFile;

// "-blockfilterindex": "1" (or no value) indexes every filter type, "0"
// none, anything else names the types.
inline constexpr const char* DEFAULT_BLOCKFILTERINDEX = "1";

// Filter files hold at most this many bytes each, and grow in chunks of
// FLTR_FILE_CHUNK_SIZE.
inline constexpr unsigned int MAX_FLTR_FILE_SIZE = 0x1000000;
inline constexpr unsigned int FLTR_FILE_CHUNK_SIZE = 0x100000;
// Filter headers of checkpoint heights (multiples of this) are cached, at
// most CF_HEADERS_CACHE_MAX_SZ of them.
inline constexpr int CFCHECKPT_INTERVAL = 1000;
inline constexpr size_t CF_HEADERS_CACHE_MAX_SZ = 2000;

// The key of the next write position, and its value as stored.
inline constexpr unsigned char DB_FILTER_NEXT_POS = 'P';
struct StoredFilePos {
    FlatFilePos& pos;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, AsVarInt(pos.nFile), AsVarInt(pos.nPos));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        ReadFields(s, AsVarInt(pos.nFile), AsVarInt(pos.nPos));
    }
};

// A filter's hash, header and place in the filter files.
struct FilterIndexEntry {
    uint256 hash;
    uint256 header;
    FlatFilePos pos;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, hash, header, AsVarInt(pos.nFile), AsVarInt(pos.nPos));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, hash, header, AsVarInt(pos.nFile), AsVarInt(pos.nPos));
    }
};

// The value of a height-keyed record: the block it belongs to, then its
// entry.
struct FilterHeightValue {
    uint256 block_hash;
    FilterIndexEntry entry;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, block_hash, entry);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, block_hash, entry);
    }
};

// The key "t" + height, big-endian.
struct FilterHeightKey {
    int height{0};

    FilterHeightKey() = default;
    explicit FilterHeightKey(int height_in) : height(height_in) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const;
    // Throws StreamFailure "Invalid format for block filter index DB height
    // key" for another prefix.
    template <typename Stream>
    void ReadFromStream(Stream& s);
};

// The key "s" + block hash.
struct FilterHashKey {
    uint256 hash;

    FilterHashKey() = default;
    explicit FilterHashKey(const uint256& hash_in) : hash(hash_in) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const;
    // Throws StreamFailure "Invalid format for block filter index DB hash
    // key" for another prefix.
    template <typename Stream>
    void ReadFromStream(Stream& s);
};

// The entry of `block`: its height-keyed record when that is the block's,
// else its hash-keyed one. False when neither is there.
bool LookupFilterRecord(const CLevelDBStore& db, const CBlockIndex* block, FilterIndexEntry& entry);

// The entries from `start_height` to `stop_block` along the chain that ends
// in `stop_block`, in height order. False (logged) for a negative start, a
// start above the stop height, or a damaged record; false without a message
// when a height inside the range has no record.
bool LookupRange(const CLevelDBStore& db, const std::string& index_name, int start_height,
                 const CBlockIndex* stop_block, std::vector<FilterIndexEntry>& results);

// Adds to `batch` a hash-keyed copy of every height-keyed record from
// `start_height` to `stop_height`. False (logged) when one is missing, out
// of order or damaged.
bool CopyHeightIndexToHashIndex(CLevelDBCursor& cursor, CDBBatch& batch,
                                const std::string& index_name, int start_height, int stop_height);

class BlockFilterIndex final : public BaseIndex {
public:
    // Creates the index's directory and opens its database and filter files.
    // Throws std::invalid_argument "unknown filter_type" for a type without
    // a name, dbwrapper_error when the database cannot be opened.
    BlockFilterIndex(BlockFilterType filter_type, size_t cache_bytes, bool memory_only = false,
                     bool wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_block_filter_type; }

    // Lookups: false when not available. The blocks may lie off the active
    // chain.
    bool FilterFor(const CBlockIndex* block, CompactBlockFilter& filter) const;
    bool FilterHeaderFor(const CBlockIndex* block, uint256& header) const
        REQUIRES(!m_header_cache_mutex);
    bool FiltersInRange(int start_height, const CBlockIndex* stop_block,
                        std::vector<CompactBlockFilter>& filters) const;
    bool FilterHashesInRange(int start_height, const CBlockIndex* stop_block,
                             std::vector<uint256>& hashes) const;

    // Where the next filter record goes (the database's "P" once committed).
    const FlatFilePos& NextWritePosition() const { return m_next_write_pos; }
    // The filter files' directory.
    const fs::path& Directory() const { return m_path; }
    // Checkpoint headers cached so far.
    size_t CachedHeaderCount() const REQUIRES(!m_header_cache_mutex) {
        LOCK(m_header_cache_mutex);
        return m_header_cache.size();
    }

protected:
    bool Init() override;
    bool WriteBlock(const CBlock& block, const CBlockIndex* index,
                    const BlockFilePositions& positions) override;
    bool CommitInternal(CDBBatch& batch) override;
    bool RewindTo(const CBlockIndex* current_tip, const CBlockIndex* new_tip) override;
    IndexDB& Database() const override { return *m_database; }
    std::string Name() const override { return m_index_name; }

private:
    // Appends `filter` at `pos`, moving `pos` to the next file when the
    // record does not fit. The bytes written; 0 (logged) on failure.
    size_t WriteFilterToDisk(FlatFilePos& pos, const CompactBlockFilter& filter);
    bool ReadFilterFromDisk(const FlatFilePos& pos, CompactBlockFilter& filter) const;
    // The filter `entry` names, only when it hashes to the entry's filter
    // hash: damaged bits that still decode are another filter, which would
    // not match its stored header (logged as an error, false).
    bool ReadIndexedFilter(const FilterIndexEntry& entry, CompactBlockFilter& filter) const;

    BlockFilterType m_block_filter_type;
    std::string m_index_name;
    fs::path m_path;
    std::unique_ptr<IndexDB> m_database;
    std::unique_ptr<FlatFileSet> m_filter_files;
    FlatFilePos m_next_write_pos;
    // Blocks reach WriteBlock in chain order, mostly from one undo file.
    std::unique_ptr<KeptUndoFile> m_undo_file;

    struct HeaderCacheHasher {
        size_t operator()(const uint256& hash) const;
    };
    mutable Mutex m_header_cache_mutex ACQUIRED_AFTER(::cs_main);
    mutable std::unordered_map<uint256, uint256, HeaderCacheHasher> m_header_cache
        GUARDED_BY(m_header_cache_mutex);
};

// The registry of the node's filter indexes, by type; it owns them.
// Creates and registers the index of `filter_type`; false, leaving the
// registered one alone, when the type has one already.
bool CreateBlockFilterIndex(BlockFilterType filter_type, size_t cache_bytes,
                            bool memory_only = false, bool wipe = false);
// The registered index of the type, or null.
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type);
// Calls `fn` on every registered index in type order.
void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn);
// Destroys the index of the type; false when there was none.
bool RemoveBlockFilterIndex(BlockFilterType filter_type);
// Destroys every registered index.
void DropAllBlockFilterIndexes();

template <typename Stream>
void FilterHeightKey::WriteToStream(Stream& s) const {
    WriteFields(s, static_cast<unsigned char>('t'));
    const uint32_t be = static_cast<uint32_t>(height);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(be >> 24), static_cast<unsigned char>(be >> 16),
        static_cast<unsigned char>(be >> 8), static_cast<unsigned char>(be)};
    s.write(bytes, 4);
}

template <typename Stream>
void FilterHeightKey::ReadFromStream(Stream& s) {
    unsigned char prefix = 0;
    ReadFields(s, prefix);
    if (prefix != 't') throw StreamFailure("Invalid format for block filter index DB height key");
    unsigned char bytes[4];
    s.read(bytes, 4);
    height = static_cast<int>((uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                              (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]});
}

template <typename Stream>
void FilterHashKey::WriteToStream(Stream& s) const {
    WriteFields(s, static_cast<unsigned char>('s'), hash);
}

template <typename Stream>
void FilterHashKey::ReadFromStream(Stream& s) {
    unsigned char prefix = 0;
    ReadFields(s, prefix);
    if (prefix != 's') throw StreamFailure("Invalid format for block filter index DB hash key");
    ReadFields(s, hash);
}

#endif  // TARNVALE_INDEX_BLOCKFILTERINDEX_H
