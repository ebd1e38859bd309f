/*
 * Stores a compact filter for each indexed block and answers queries for filters, their hashes and
 * their chained headers. WriteBlock appends the encoded filter to a flat file and writes a
 * database record under the block's height with the filter's hash, header and file position.
 * RewindTo copies records of abandoned blocks under their block hash, so lookups try the height
 * first and fall back to the hash. m_next_write_pos, the end of the filter data, is loaded by
 * Init, moved by WriteBlock and stored with the locator. A registry at file scope owns one index
 * per filter type.
 */
#include <client_version.h>
#include <crypto/common.h>
#include <index/blockfilterindex.h>
#include <logging.h>
#include <streams.h>
#include <util/datadir.h>
#include <util/files.h>
#include <validation.h>

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <tuple>

namespace {

// Map nodes do not move, so a pointer handed out by FindBlockFilterIndex stays valid until its
// entry is erased. The map has no lock here: creation and removal must not overlap lookups or
// visits.
std::map<BlockFilterType, BlockFilterIndex> g_block_filter_indexes;

}  // namespace

size_t BlockFilterIndex::HeaderCacheHasher::operator()(const uint256& hash) const {
    // A block hash is already evenly spread, so its first eight bytes serve as the bucket hash
    // without further mixing.
    return static_cast<size_t>(ReadLE64(hash.begin()));
}

BlockFilterIndex::BlockFilterIndex(BlockFilterType filter_type, size_t cache_bytes,
                                   bool memory_only, bool wipe)
    : m_block_filter_type(filter_type), m_undo_file(std::make_unique<KeptUndoFile>()) {
    const std::string& name = NameOfBlockFilterType(filter_type);
    // Tested before any path is built, so an unknown type creates no directory.
    if (name.empty()) throw std::invalid_argument("unknown filter_type");
    m_path = GetDataDirectory(true) / "indexes" / "blockfilter" / fs::PathFromString(name);
    fs::create_directories(m_path);
    m_index_name = name + " block filter index";
    // `wipe` reaches only the database. Old filter files stay, but Init then finds no stored
    // position and writing starts over them at file 0, offset 0.
    m_database = std::make_unique<IndexDB>(m_path / "db", cache_bytes, memory_only, wipe);
    m_filter_files = std::make_unique<FlatFileSet>(m_path, "fltr", FLTR_FILE_CHUNK_SIZE);
}

BlockFilterIndex::~BlockFilterIndex() {
    // The sync thread calls into this class: it ends before the parts go.
    RequestInterrupt();
    Stop();
}

bool BlockFilterIndex::Init() {
    FlatFilePos pos;
    StoredFilePos record{pos};
    if (m_database->Read(DB_FILTER_NEXT_POS, record)) {
        // Read returns false both for an absent and for an unreadable record, and Exists tells
        // them apart. Absent means a new index; unreadable has to fail, because starting again at
        // offset 0 would overwrite filters that existing records point to.
        m_next_write_pos = pos;
    } else if (m_database->Exists(DB_FILTER_NEXT_POS)) {
        return LogErrorReturnFalse("%s: Cannot read current %s state; index may be corrupted",
                                   "Init", m_index_name);
    } else {
        m_next_write_pos = FlatFilePos(0, 0);
    }
    return BaseIndex::Init();
}

bool BlockFilterIndex::CommitInternal(CDBBatch& batch) {
    const FlatFilePos& pos = m_next_write_pos;
    // The filter file is forced to disk before the batch naming its end is written; in the other
    // order a crash could leave a stored position beyond the data. Only the current file needs
    // this, as WriteFilterToDisk commits a file before leaving it.
    std::FILE* file = m_filter_files->Open(pos);
    if (file == nullptr) {
        return LogErrorReturnFalse("%s: Failed to open filter file %d", "CommitInternal",
                                   pos.nFile);
    }
    const bool committed = FileCommit(file);
    std::fclose(file);
    if (!committed) {
        return LogErrorReturnFalse("%s: Failed to commit filter file %d", "CommitInternal",
                                   pos.nFile);
    }
    FlatFilePos copy = m_next_write_pos;
    batch.Write(DB_FILTER_NEXT_POS, StoredFilePos{copy});
    // The base adds the locator to the same batch, so file position and best block are stored
    // together or not at all.
    return BaseIndex::CommitInternal(batch);
}

bool BlockFilterIndex::ReadFilterFromDisk(const FlatFilePos& pos,
                                          CompactBlockFilter& filter) const {
    CAutoFile file(m_filter_files->Open(pos, true), SERIALIZE_TYPE_DISK, CLIENT_VERSION);
    if (file.IsNull()) return false;
    uint256 block_hash;
    std::vector<unsigned char> encoded;
    try {
        // The layout mirrors WriteFilterToDisk: the block hash, then the length-prefixed filter
        // bytes. A short file or a malformed filter throws and ends as a logged false.
        file >> block_hash >> encoded;
        filter = CompactBlockFilter(m_block_filter_type, block_hash, std::move(encoded));
    } catch (const std::exception& e) {
        return LogErrorReturnFalse("%s: Failed to deserialize block filter from disk: %s",
                                   "ReadFilterFromDisk", e.what());
    }
    return true;
}

bool BlockFilterIndex::ReadIndexedFilter(const FilterIndexEntry& entry,
                                         CompactBlockFilter& filter) const {
    if (!ReadFilterFromDisk(entry.pos, filter)) return false;
    // The database hash guards against file bytes that were damaged or replaced. `filter` is
    // already overwritten at this point, so callers must ignore it on false.
    if (filter.FilterHash() != entry.hash) {
        return LogErrorReturnFalse("%s: Checksum mismatch in filter decode", "ReadIndexedFilter");
    }
    return true;
}

// Returns the bytes written, or 0 on failure; a real record has at least 33, so the two cannot be
// confused. `pos` may move to a new file but is not advanced past the record, which WriteBlock
// does once the database has it.
size_t BlockFilterIndex::WriteFilterToDisk(FlatFilePos& pos, const CompactBlockFilter& filter) {
    const std::vector<unsigned char>& encoded = filter.EncodedFilter();
    // Block hash, length prefix and payload: a 300-byte filter takes 32 + 3 + 300 = 335 bytes, a
    // 20-byte one 32 + 1 + 20 = 53.
    const size_t size = 32 + CompactSizeLength(encoded.size()) + encoded.size();

    // A record is not split between files; one that ends exactly at the limit still fits.
    if (pos.nPos + size > MAX_FLTR_FILE_SIZE) {
        std::FILE* last = m_filter_files->Open(pos);
        if (last == nullptr) {
            LogPrintf("%s: Failed to open filter file %d\n", "WriteFilterToDisk", pos.nFile);
            return 0;
        }
        // Cuts off space reserved beyond the last record. The commit that follows is this file's
        // last chance, since later commits open only the new current file.
        if (!TruncateOpenFile(last, pos.nPos)) {
            LogPrintf("%s: Failed to truncate filter file %d\n", "WriteFilterToDisk", pos.nFile);
            std::fclose(last);
            return 0;
        }
        if (!FileCommit(last)) {
            LogPrintf("%s: Failed to commit filter file %d\n", "WriteFilterToDisk", pos.nFile);
            std::fclose(last);
            return 0;
        }
        std::fclose(last);
        pos = FlatFilePos(pos.nFile + 1, 0);
    }

    bool out_of_space = false;
    // Space is reserved before writing, so a full disk is noticed before any byte of the record
    // goes out.
    m_filter_files->Allocate(pos, size, out_of_space);
    if (out_of_space) {
        LogPrintf("%s: out of disk space\n", "WriteFilterToDisk");
        return 0;
    }

    CAutoFile file(m_filter_files->Open(pos), SERIALIZE_TYPE_DISK, CLIENT_VERSION);
    if (file.IsNull()) {
        LogPrintf("%s: Failed to open filter file %d\n", "WriteFilterToDisk", pos.nFile);
        return 0;
    }
    file << filter.BlockHash() << encoded;
    // The bytes sit in the stream's buffer until here: a write the system
    // refuses must fail the record, not vanish when the file closes.
    if (std::fflush(file.Get()) != 0) {
        LogPrintf("%s: Failed to write filter file %d\n", "WriteFilterToDisk", pos.nFile);
        return 0;
    }
    return size;
}

bool BlockFilterIndex::WriteBlock(const CBlock& block, const CBlockIndex* index,
                                  const BlockFilePositions& positions) {
    BlockUndoRecord undo;
    uint256 prev_header;
    // The genesis block has no undo data and no predecessor, so its filter is built from an empty
    // undo record and its header chains from the default value.
    if (index->nHeight > 0) {
        if (!m_undo_file->Read(undo, index, block, positions.undo)) return false;
        FilterHeightValue prev;
        if (!m_database->Read(FilterHeightKey(index->nHeight - 1), prev)) return false;
        const uint256 expected = index->pprev->GetBlockHash();
        // Height records of an abandoned branch remain until overwritten, so the one below may
        // belong to another block. Chaining on it would falsify this header and those built on
        // top.
        if (prev.block_hash != expected) {
            return LogErrorReturnFalse(
                "%s: previous block header belongs to unexpected block %s; expected %s",
                "WriteBlock", prev.block_hash.ToHex(), expected.ToHex());
        }
        prev_header = prev.entry.header;
    }

    const CompactBlockFilter filter(m_block_filter_type, block, undo);
    const size_t written = WriteFilterToDisk(m_next_write_pos, filter);
    if (written == 0) return false;

    FilterHeightValue value;
    value.block_hash = index->GetBlockHash();
    value.entry.hash = filter.FilterHash();
    value.entry.header = filter.ChainHeader(prev_header);
    // Read only after WriteFilterToDisk, which may have moved the position to the start of the
    // next file.
    value.entry.pos = m_next_write_pos;
    CDBBatch batch(*m_database);
    batch.Write(FilterHeightKey(index->nHeight), value);
    // Written at once, ahead of the next commit. After a crash the older locator and file position
    // apply, and these blocks are indexed again over the same records.
    m_database->WriteBatch(batch);

    // Advanced last: if an earlier step fails, the next write reuses the space instead of leaving
    // a hole. A 335-byte record at offset 1000 moves it to 1335.
    m_next_write_pos.nPos += written;
    return true;
}

// Both ends are included: a rewind from 105 to 103 copies 103, 104 and 105. The single seek relies
// on height keys being stored in numeric order without gaps.
bool CopyHeightIndexToHashIndex(CLevelDBCursor& cursor, CDBBatch& batch,
                                const std::string& index_name, int start_height, int stop_height) {
    FilterHeightKey key(start_height);
    cursor.Seek(key);
    for (int height = start_height; height <= stop_height; ++height) {
        // The cursor stops at whatever key comes next, so the height is compared to notice a
        // missing record.
        if (!cursor.IsValid() || !cursor.GetKey(key) || key.height != height) {
            return LogErrorReturnFalse("%s: unexpected key in %s: expected (%c, %d)",
                                       "CopyHeightIndexToHashIndex", index_name, 't', height);
        }
        FilterHeightValue value;
        if (!cursor.GetValue(value)) {
            return LogErrorReturnFalse("%s: unable to read value in %s at key (%c, %d)",
                                       "CopyHeightIndexToHashIndex", index_name, 't', height);
        }
        batch.Write(FilterHashKey(value.block_hash), value.entry);
        cursor.Advance();
    }
    return true;
}

bool BlockFilterIndex::RewindTo(const CBlockIndex* current_tip, const CBlockIndex* new_tip) {
    assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    CDBBatch batch(*m_database);
    std::unique_ptr<CLevelDBCursor> cursor = m_database->NewCursor();
    // Keeps the abandoned blocks' entries reachable by hash; the height
    // records above the new tip stay until the new branch overwrites them.
    if (!CopyHeightIndexToHashIndex(*cursor, batch, m_index_name, new_tip->nHeight,
                                    current_tip->nHeight)) {
        return false;
    }
    // The write position does not go back. Filters of the abandoned blocks stay where their hash
    // records point, and the new branch is appended after them.
    FlatFilePos copy = m_next_write_pos;
    batch.Write(DB_FILTER_NEXT_POS, StoredFilePos{copy});
    m_database->WriteBatch(batch);
    return BaseIndex::RewindTo(current_tip, new_tip);
}

bool LookupFilterRecord(const CLevelDBStore& db, const CBlockIndex* block,
                        FilterIndexEntry& entry) {
    FilterHeightValue value;
    // Without any record at this height the index has not come this far, so the hash is not tried.
    if (!db.Read(FilterHeightKey(block->nHeight), value)) return false;
    // After a reorganisation the height record belongs to the block that replaced this one; the
    // older block is then found under its hash.
    if (value.block_hash == block->GetBlockHash()) {
        entry = value.entry;
        return true;
    }
    return db.Read(FilterHashKey(block->GetBlockHash()), entry);
}

bool LookupRange(const CLevelDBStore& db, const std::string& index_name, int start_height,
                 const CBlockIndex* stop_block, std::vector<FilterIndexEntry>& results) {
    if (start_height < 0) {
        return LogErrorReturnFalse("%s: start height (%d) is negative", "LookupRange",
                                   start_height);
    }
    // Rejected before the count is computed: start 105 with stop 102 would give -2, which turns
    // into a huge size_t.
    if (start_height > stop_block->nHeight) {
        return LogErrorReturnFalse("%s: start height (%d) is greater than stop height (%d)",
                                   "LookupRange", start_height, stop_block->nHeight);
    }
    const size_t count = static_cast<size_t>(stop_block->nHeight - start_height + 1);
    std::vector<FilterHeightValue> values(count);

    std::unique_ptr<CLevelDBCursor> cursor = db.NewCursor();
    FilterHeightKey key(start_height);
    cursor->Seek(key);
    for (int height = start_height; height <= stop_block->nHeight; ++height) {
        // Not logged, unlike the failures around it: a range reaching beyond what is indexed so
        // far ends here.
        if (!cursor->IsValid() || !cursor->GetKey(key) || key.height != height) return false;
        FilterHeightValue& value = values[height - start_height];
        if (!cursor->GetValue(value)) {
            return LogErrorReturnFalse("%s: unable to read value in %s at key (%c, %d)",
                                       "LookupRange", index_name, 't', height);
        }
        cursor->Advance();
    }

    results.resize(count);
    // The scan above yields whatever block holds each height, while the caller wants the ancestors
    // of `stop_block`, possibly on an abandoned branch. Walking pprev settles each slot: for start
    // 100, block 102 fills index 2, and a differing hash sends the lookup to the hash record.
    for (const CBlockIndex* block = stop_block; block != nullptr && block->nHeight >= start_height;
         block = block->pprev) {
        const uint256 hash = block->GetBlockHash();
        const size_t i = static_cast<size_t>(block->nHeight - start_height);
        if (values[i].block_hash == hash) {
            results[i] = values[i].entry;
        } else if (!db.Read(FilterHashKey(hash), results[i])) {
            return LogErrorReturnFalse("%s: unable to read value in %s at key (%c, %s)",
                                       "LookupRange", index_name, 's', hash.ToHex());
        }
    }
    return true;
}

bool BlockFilterIndex::FilterFor(const CBlockIndex* block, CompactBlockFilter& filter) const {
    FilterIndexEntry entry;
    return LookupFilterRecord(*m_database, block, entry) && ReadIndexedFilter(entry, filter);
}

bool BlockFilterIndex::FilterHeaderFor(const CBlockIndex* block, uint256& header) const {
    LOCK(m_header_cache_mutex);
    // Only heights divisible by CFCHECKPT_INTERVAL are cached. Entries are keyed by block hash,
    // not height, so a reorganisation cannot make one wrong.
    const bool checkpoint = block->nHeight % CFCHECKPT_INTERVAL == 0;
    const uint256 hash = block->GetBlockHash();
    if (checkpoint) {
        const auto found = m_header_cache.find(hash);
        if (found != m_header_cache.end()) {
            header = found->second;
            return true;
        }
    }
    FilterIndexEntry entry;
    if (!LookupFilterRecord(*m_database, block, entry)) return false;
    // Nothing is evicted: once the cache is full, further checkpoint headers come from the
    // database on each call.
    if (checkpoint && m_header_cache.size() < CF_HEADERS_CACHE_MAX_SZ) {
        m_header_cache.emplace(hash, entry.header);
    }
    header = entry.header;
    return true;
}

bool BlockFilterIndex::FiltersInRange(int start_height, const CBlockIndex* stop_block,
                                      std::vector<CompactBlockFilter>& filters) const {
    std::vector<FilterIndexEntry> entries;
    if (!LookupRange(*m_database, m_index_name, start_height, stop_block, entries)) return false;
    filters.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        // A failure partway leaves `filters` partly filled, so its contents count only when the
        // result is true.
        if (!ReadIndexedFilter(entries[i], filters[i])) return false;
    }
    return true;
}

bool BlockFilterIndex::FilterHashesInRange(int start_height, const CBlockIndex* stop_block,
                                           std::vector<uint256>& hashes) const {
    std::vector<FilterIndexEntry> entries;
    // The hashes come from the database records alone; no filter file is opened. On failure
    // `hashes` keeps its previous contents.
    if (!LookupRange(*m_database, m_index_name, start_height, stop_block, entries)) return false;
    hashes.clear();
    hashes.reserve(entries.size());
    for (const FilterIndexEntry& entry : entries) hashes.push_back(entry.hash);
    return true;
}

bool CreateBlockFilterIndex(BlockFilterType filter_type, size_t cache_bytes, bool memory_only,
                            bool wipe) {
    // The registry is tested first: a second instance would open the same
    // database directory, which the store refuses.
    return g_block_filter_indexes
        .try_emplace(filter_type, filter_type, cache_bytes, memory_only, wipe)
        .second;
}

// The pointer does not own the index and dangles once the entry is removed.
BlockFilterIndex* FindBlockFilterIndex(BlockFilterType filter_type) {
    const auto found = g_block_filter_indexes.find(filter_type);
    return found == g_block_filter_indexes.end() ? nullptr : &found->second;
}

void VisitBlockFilterIndexes(const std::function<void(BlockFilterIndex&)>& fn) {
    // `fn` must not remove the index it is given, as that would invalidate the iteration.
    for (auto& [type, index] : g_block_filter_indexes) fn(index);
}

bool RemoveBlockFilterIndex(BlockFilterType filter_type) {
    // Erasing runs the destructor, which interrupts and joins the sync thread. The call can
    // therefore wait for the block in progress and must not be made with the main lock held.
    return g_block_filter_indexes.erase(filter_type) > 0;
}

// Indexes are destroyed one after another, each joining its own thread, so the same rule about the
// main lock applies.
void DropAllBlockFilterIndexes() { g_block_filter_indexes.clear(); }
