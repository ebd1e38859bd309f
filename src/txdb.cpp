#include <logging.h>
#include <node/ui_interface.h>
#include <random.h>
#include <shutdown_request.h>
#include <sync.h>
#include <txdb.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <thread>

namespace {

constexpr double MIB = 1048576.0;

// The key of a record that is nothing but its prefix byte.
struct PrefixKey {
    uint8_t prefix;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutU8(s, prefix);
    }
};

// A prefix byte and a 32-byte hash: 'b' and legacy 'c' keys.
struct HashKey {
    uint8_t prefix{0};
    uint256 hash;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutU8(s, prefix);
        Serialize(s, hash);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        prefix = ReadU8(s);
        Deserialize(s, hash);
    }
};

// 'f' and a signed 32-bit file number.
struct FileKey {
    int32_t file;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutU8(s, DB_BLOCK_FILES);
        Serialize(s, file);
    }
};

// 'F' and the flag's name as a text.
struct FlagKey {
    const std::string& name;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutU8(s, DB_FLAG);
        PutSizedBytes(s, std::string_view(name));
    }
};

// Ends the process now, as a crash would, once in `ratio` partial batches.
void MaybeSimulateCrash(int64_t ratio) {
    if (ratio <= 0) return;
    static FastRng rng;
    if (rng.NextBelow(static_cast<uint64_t>(ratio)) != 0) return;
    LogPrintf("Simulating a crash. Goodbye.\n");
    std::_Exit(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// CCoinsViewDB

CCoinsViewDB::CCoinsViewDB(fs::path path, size_t cache_bytes, bool memory_only, bool wipe,
                           leveldb::Env* env)
    : m_store(std::make_unique<CLevelDBStore>(path, cache_bytes, memory_only, wipe, true, env)),
      m_mwebDb(std::make_shared<MWEB::DBWrapper>(*m_store)),
      m_storePath(std::move(path)),
      m_inMemory(memory_only),
      m_env(env) {}

CCoinsViewDB::~CCoinsViewDB() {
    m_mwebView.reset();
    m_store.reset();
}

bool CCoinsViewDB::LookupCoin(const COutPoint& outpoint, Coin& coin) const {
    CoinRecord<Coin> record{coin};
    return m_store->ReadIntact(CoinKey(outpoint), record);
}

bool CCoinsViewDB::HaveCoin(const OutputRef& ref) const {
    if (const mw::Hash* output_id = std::get_if<mw::Hash>(&ref)) {
        return m_mwebView && m_mwebView->FindUTXOs(*output_id) != nullptr;
    }
    return m_store->Exists(CoinKey(std::get<COutPoint>(ref)));
}

uint256 CCoinsViewDB::GetBestBlock() const {
    uint256 hash;
    if (!m_store->ReadIntact(PrefixKey{DB_BEST_BLOCK}, hash)) return uint256();
    return hash;
}

std::vector<uint256> CCoinsViewDB::ReadHeadBlocks() const {
    std::vector<uint256> heads;
    if (!m_store->ReadIntact(PrefixKey{DB_HEAD_BLOCKS}, heads)) return {};
    return heads;
}

bool CCoinsViewDB::MwebUTXO(const mw::Hash& output_id, Output& output) const {
    if (!m_mwebView) return false;
    const UTXO::CPtr utxo = m_mwebView->FindUTXOs(output_id);
    if (!utxo) return false;
    output = utxo->GetOutput();
    return true;
}

size_t CCoinsViewDB::ApproximateSize() const {
    return m_store->EstimateSize(PrefixKey{DB_COIN}, PrefixKey{static_cast<uint8_t>(DB_COIN + 1)});
}

namespace {

// Marks a write of the coins store for the whole of its scope (see
// WriteGeneration), also when it throws.
class WriteUnderWay {
public:
    explicit WriteUnderWay(std::atomic<uint64_t>& generation) : m_generation(generation) {
        ++m_generation;
    }
    ~WriteUnderWay() { ++m_generation; }
    WriteUnderWay(const WriteUnderWay&) = delete;
    WriteUnderWay& operator=(const WriteUnderWay&) = delete;

private:
    std::atomic<uint64_t>& m_generation;
};

}  // namespace

bool CCoinsViewDB::WriteCoinsBatch(CCoinsMap& map, const uint256& hashBlock,
                                   const std::shared_ptr<mw::CoinsViewCache>& derived) {
    auto batch = std::make_shared<CDBBatch>(*m_store);
    const size_t batch_size =
        static_cast<size_t>(gArgs.GetIntegerArg("-dbbatchsize", DEFAULT_DB_BATCH_SIZE));
    const int64_t crash_ratio = gArgs.GetIntegerArg("-dbcrashratio", DEFAULT_DB_CRASH_RATIO);
    assert(!hashBlock.IsNull());

    uint256 old_tip = GetBestBlock();
    if (old_tip.IsNull()) {
        // A write to new from old is unfinished: a replay at start-up, or a
        // write of ours that failed and that this one carries on.
        const std::vector<uint256> old_heads = ReadHeadBlocks();
        if (old_heads.size() == 2) {
            if (old_heads[0] != m_unfinishedTarget || m_unfinishedTarget.IsNull()) {
                assert(old_heads[0] == hashBlock);
            }
            old_tip = old_heads[1];
        }
    }

    size_t count = 0;
    size_t changed = 0;
    bool staged_generation = false;
    const WriteUnderWay under_way(m_write_generation);
    try {
        batch->Erase(PrefixKey{DB_BEST_BLOCK});
        batch->Write(PrefixKey{DB_HEAD_BLOCKS}, std::vector<uint256>{hashBlock, old_tip});
        for (const auto& [outpoint, entry] : map) {
            if (entry.flags & CoinsCacheEntry::DIRTY) {
                if (entry.coin.IsSpent()) {
                    batch->Erase(CoinKey(outpoint));
                } else {
                    batch->Write(CoinKey(outpoint), AsCoinRecord(entry.coin));
                }
                ++changed;
            }
            ++count;
            if (batch->SizeEstimate() > batch_size) {
                LogPrint(LogCategory::COINDB, "Writing partial batch of %.2f MiB\n",
                         batch->SizeEstimate() / MIB);
                m_store->WriteBatch(*batch);
                batch->Clear();
                MaybeSimulateCrash(crash_ratio);
            }
        }
        if (derived) {
            MWEB::DBBatch mweb_batch(*m_store, batch);
            staged_generation = derived->Flush(&mweb_batch);
        }
        batch->Erase(PrefixKey{DB_HEAD_BLOCKS});
        batch->Write(PrefixKey{DB_BEST_BLOCK}, hashBlock);
        LogPrint(LogCategory::COINDB, "Writing final batch of %.2f MiB\n",
                 batch->SizeEstimate() / MIB);
        // Old generation files go right after this batch: it must be on the
        // disk first.
        m_store->WriteBatch(*batch, staged_generation);
    } catch (...) {
        // Partial batches may have stored coins that the cache thinks new:
        // they are no longer known to be absent here.
        for (auto& [outpoint, entry] : map) entry.flags &= ~CoinsCacheEntry::FRESH;
        m_unfinishedTarget = hashBlock;
        throw;
    }
    m_unfinishedTarget.Clear();
    map.clear();
    if (derived) {
        derived->Committed();
        try {
            derived->CleanupFiles();
        } catch (const std::exception& e) {
            // The committed state does not need these files; the next
            // clean-up removes them.
            LogPrintf("Failed to remove old extension-block files: %s\n", e.what());
        }
    }
    LogPrint(LogCategory::COINDB,
             "Committed %u changed transaction outputs (out of %u) to coin database...\n", changed,
             count);
    return true;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::NewCursor() const {
    auto cursor = std::make_unique<CCoinsViewDBCursor>(m_store->NewCursor(), GetBestBlock());
    return cursor;
}

bool CCoinsViewDB::UpgradeLegacyCoins() {
    const WriteUnderWay under_way(m_write_generation);
    std::unique_ptr<CLevelDBCursor> cursor = m_store->NewCursor();
    const HashKey first{DB_COINS, uint256()};
    cursor->Seek(first);
    HashKey key;
    if (!cursor->IsValid() || !cursor->GetKey(key) || key.prefix != DB_COINS) return true;

    const std::string title = _("Upgrading UTXO database").m_translated;
    LogPrintf("Upgrading utxo-set database...\n");
    LogPrintf("[0%%]...");
    g_node_ui_signals.EmitShowProgress(title, 0, true);

    CDBBatch batch(*m_store);
    size_t records = 0;
    int reported_tenth = 0;
    HashKey previous = first;
    while (cursor->IsValid()) {
        if (IsShutdownPending()) break;
        if (!cursor->GetKey(key) || key.prefix != DB_COINS) break;
        if (records++ % 256 == 0) {
            const uint32_t high = key.hash.data()[0];
            const uint32_t low = key.hash.data()[1];
            const int percent = static_cast<int>((high * 256 + low) * 100.0 / 65536.0 + 0.5);
            g_node_ui_signals.EmitShowProgress(title, percent, true);
            if (percent / 10 > reported_tenth) {
                reported_tenth = percent / 10;
                LogPrintf("[%d%%]...", percent);
            }
        }
        LegacyCoinsRecord legacy;
        if (!cursor->GetValue(legacy)) {
            return LogErrorReturnFalse("%s: cannot parse CCoins record", "Upgrade");
        }
        for (size_t i = 0; i < legacy.vout.size(); ++i) {
            const CTxOut& out = legacy.vout[i];
            if (out.IsNull() || IsUnspendableScript(out.scriptPubKey)) continue;
            const Coin coin(out, static_cast<int>(legacy.height), legacy.coinbase, false);
            batch.Write(CoinKey(COutPoint(key.hash, static_cast<uint32_t>(i))), AsCoinRecord(coin));
        }
        batch.Erase(key);
        if (batch.SizeEstimate() > static_cast<size_t>(DEFAULT_DB_BATCH_SIZE)) {
            m_store->WriteBatch(batch);
            batch.Clear();
            m_store->CompactRange(previous, key);
            previous = key;
        }
        cursor->Advance();
    }
    m_store->WriteBatch(batch);
    m_store->CompactRange(first, key);
    g_node_ui_signals.EmitShowProgress("", 100, false);
    const bool cancelled = IsShutdownPending();
    LogPrintf("[%s].\n", cancelled ? "CANCELLED" : "DONE");
    return !cancelled;
}

void CCoinsViewDB::ResizeCache(size_t new_cache_bytes) {
    assert(m_mwebView != nullptr);
    const WriteUnderWay under_way(m_write_generation);
    // The old store closes first: LevelDB allows one handle per directory.
    m_store.reset();
    m_store = std::make_unique<CLevelDBStore>(m_storePath, new_cache_bytes, m_inMemory, false, true,
                                              m_env);
    m_mwebDb->Retarget(*m_store);
}

// ---------------------------------------------------------------------------
// CCoinsViewDBCursor

CCoinsViewDBCursor::CCoinsViewDBCursor(std::unique_ptr<CLevelDBCursor> cursor,
                                       const uint256& best_block)
    : CCoinsViewCursor(best_block), m_cursor(std::move(cursor)) {
    m_key.prefix = 0;
    m_cursor->Seek(PrefixKey{DB_COIN});
    DecodeKey();
}

void CCoinsViewDBCursor::DecodeKey() {
    if (!m_cursor->IsValid() || !m_cursor->GetKey(m_key)) m_key.prefix = 0;
}

bool CCoinsViewDBCursor::CurrentOutPoint(COutPoint& outpoint) const {
    if (m_key.prefix != DB_COIN) return false;
    outpoint = m_key.outpoint;
    return true;
}

bool CCoinsViewDBCursor::ReadCoin(Coin& coin) const {
    CoinRecord<Coin> record{coin};
    return m_cursor->GetValue(record);
}

void CCoinsViewDBCursor::CopyRecord(CoinCursorRecord& record) const {
    const leveldb::Slice key = m_cursor->RawKey();
    const leveldb::Slice value = m_cursor->RawValue();
    record.key.assign(key.data(), key.size());
    record.value.assign(value.data(), value.size());
}

size_t CCoinsViewDBCursor::CopyRecords(CoinCursorRecord* out, size_t capacity,
                                       const std::function<void()>& before_each) {
    size_t copied = 0;
    while (copied < capacity && m_cursor->IsValid()) {
        const leveldb::Slice key = m_cursor->RawKey();
        if (key.empty() || static_cast<uint8_t>(key[0]) != DB_COIN) break;
        if (before_each) before_each();
        CopyRecord(out[copied++]);
        m_cursor->Advance();
    }
    DecodeKey();
    return copied;
}

bool CCoinsViewDBCursor::DecodeRecord(const CoinCursorRecord& record, COutPoint& outpoint,
                                      Coin& coin) const {
    CoinKey key;
    dbwrapper_private::SliceReader key_reader(leveldb::Slice(record.key.data(), record.key.size()),
                                              0);
    dbwrapper_private::SliceReader value_reader(
        leveldb::Slice(record.value.data(), record.value.size()),
        m_cursor->Store().ObfuscationMask());
    CoinRecord<Coin> value{coin};
    try {
        key_reader >> key;
        value_reader >> value;
    } catch (const std::exception&) {
        return false;
    }
    if (key.prefix != DB_COIN) return false;
    outpoint = key.outpoint;
    return true;
}

unsigned int CCoinsViewDBCursor::ValueSize() const {
    return static_cast<unsigned int>(m_cursor->RawValue().size());
}

void CCoinsViewDBCursor::Advance() {
    m_cursor->Advance();
    DecodeKey();
}

// ---------------------------------------------------------------------------
// CBlockFileInfo

std::string CBlockFileInfo::ToString() const {
    return StringFormat("CBlockFileInfo(blocks=%u, size=%u, heights=%u...%u, time=%s...%s)",
                        nBlockCount, nBlockBytes, nFirstHeight, nLastHeight,
                        FormatIsoDate(static_cast<int64_t>(nFirstTime)),
                        FormatIsoDate(static_cast<int64_t>(nLastTime)));
}

// ---------------------------------------------------------------------------
// CBlockTreeDB

BlockIndexRecord::BlockIndexRecord(const CBlockIndex& entry)
    : nHeight(entry.nHeight),
      nStatus(entry.nStatus),
      nTx(entry.nTx),
      nFile(entry.nFile),
      nDataPos(entry.nDataPos),
      nUndoPos(entry.nUndoPos),
      mweb_header(entry.mweb_header),
      hogex_hash(entry.hogex_hash),
      mweb_amount(entry.mweb_amount),
      header(entry.ToBlockHeader()) {
    if (nStatus & BLOCK_MWEB_STORED) assert(mweb_header != nullptr);
}

CBlockTreeDB::CBlockTreeDB(size_t cache_bytes, bool memory_only, bool wipe)
    : CBlockTreeDB(DefaultPath(), cache_bytes, memory_only, wipe) {}

fs::path CBlockTreeDB::DefaultPath() { return GetDataDirectory(true) / "blocks" / "index"; }

CBlockTreeDB::CBlockTreeDB(const fs::path& path, size_t cache_bytes, bool memory_only, bool wipe,
                           leveldb::Env* env)
    : CLevelDBStore(path, cache_bytes, memory_only, wipe, false, env) {}

bool CBlockTreeDB::WriteBlockIndexBatch(
    const std::vector<std::pair<int, const CBlockFileInfo*>>& file_infos, int last_file,
    const std::vector<const CBlockIndex*>& entries, bool sync) {
    CDBBatch batch(*this);
    for (const auto& [file, info] : file_infos) batch.Write(FileKey{file}, *info);
    batch.Write(PrefixKey{DB_LAST_BLOCK}, static_cast<int32_t>(last_file));
    for (const CBlockIndex* entry : entries) {
        batch.Write(HashKey{DB_BLOCK_INDEX, entry->GetBlockHash()}, BlockIndexRecord(*entry));
    }
    return WriteBatch(batch, sync);
}

bool CBlockTreeDB::ReadBlockFileInfo(int file, CBlockFileInfo& info) {
    return Read(FileKey{file}, info);
}

bool CBlockTreeDB::ReadLastBlockFile(int& file) {
    int32_t value;
    if (!Read(PrefixKey{DB_LAST_BLOCK}, value)) return false;
    file = value;
    return true;
}

bool CBlockTreeDB::WriteReindexing(bool reindexing) {
    if (reindexing) return WriteKeyValue(PrefixKey{DB_REINDEX_FLAG}, uint8_t{'1'});
    return Erase(PrefixKey{DB_REINDEX_FLAG});
}

void CBlockTreeDB::ReadReindexing(bool& reindexing) {
    reindexing = Exists(PrefixKey{DB_REINDEX_FLAG});
}

bool CBlockTreeDB::WriteNamedFlag(const std::string& name, bool value) {
    return WriteKeyValue(FlagKey{name}, static_cast<uint8_t>(value ? '1' : '0'));
}

bool CBlockTreeDB::ReadNamedFlag(const std::string& name, bool& value) {
    uint8_t stored;
    if (!Read(FlagKey{name}, stored)) return false;
    value = stored == '1';
    return true;
}

bool CBlockTreeDB::LoadBlockIndexGuts(const Consensus::Params&,
                                      const std::function<CBlockIndex*(const uint256&)>& insert) {
    return ReadBlockIndexRecords([&](const uint256& hash, BlockIndexRecord& record) {
        // Run on this thread, under this function's main lock.
        AssertLockHeld(cs_main);
        CBlockIndex* entry = insert(hash);
        entry->pprev = insert(record.header.hashPrevBlock);
        ApplyBlockIndexRecord(*entry, record);
    });
}

namespace {

// A run of consecutive 'b' records on their way from the cursor to the
// visitor: the raw (masked) values as copied by a reader, then the decoded
// records with their header hashes.
struct IndexRecordChunk {
    static constexpr size_t RECORDS = 4096;

    std::string raw;
    std::vector<uint32_t> ends;
    std::vector<std::pair<uint256, BlockIndexRecord>> decoded;
    // Records before the first that does not decode; all when every one does.
    size_t intact = 0;

    // Empty again, keeping the memory (the records are overwritten by the
    // next decode).
    void Clear() {
        raw.clear();
        ends.clear();
        intact = 0;
    }

    void Decode(uint64_t mask) {
        decoded.resize(ends.size());
        intact = 0;
        uint32_t begin = 0;
        for (size_t i = 0; i < ends.size(); ++i) {
            const leveldb::Slice value(raw.data() + begin, ends[i] - begin);
            auto& [hash, record] = decoded[i];
            if (!dbwrapper_private::DecodeSlice(value, mask, record)) return;
            // The entry is the header's, whatever the key says.
            hash = record.header.GetHash();
            begin = ends[i];
            ++intact;
        }
    }
};

// A range of 'b' keys read by one reader: from `begin` up to the first key
// at or past `end` (the last range has none and runs to the end of the 'b'
// records).
struct IndexKeySegment {
    std::string begin;
    std::string end;
};

// A range's progress, shared by its reader and the visitor.
struct IndexSegmentProgress {
    // Read and decoded, waiting for the visitor, in key order.
    std::deque<std::unique_ptr<IndexRecordChunk>> chunks;
    // Every record of the range is in `chunks` (or was visited).
    bool done = false;
    // The walk ends with this range: a key that is not a block-index key
    // followed its records, or a shutdown request stopped the reader.
    bool last = false;
    bool shutdown = false;
};

// Reading the records (LevelDB's cursor and its checksums) and decoding and
// hashing the headers are most of the time of a walk over the block index:
// both run on a few threads, each over ranges of keys of its own.
unsigned int IndexReadThreads() {
    const unsigned int cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 2 ? cores - 1 : 1u, 1u, 6u);
}

// The key ranges of a walk over about `records` records: ranges of some
// thousand records each at hashes spread evenly (block hashes are uniform in
// their first bytes, which the keys compare first), at least a few so that
// the readers share the work, at most one per two-byte hash prefix.
std::vector<IndexKeySegment> IndexKeySegments(uint64_t records) {
    constexpr uint64_t PREFIXES = 1 << 16;
    const uint64_t count = std::clamp<uint64_t>(records / IndexRecordChunk::RECORDS, 16, PREFIXES);
    std::vector<IndexKeySegment> segments(count);
    // The first range starts where a walk from the all-zero hash does.
    segments[0].begin.assign(1 + 32, '\0');
    segments[0].begin[0] = static_cast<char>(DB_BLOCK_INDEX);
    for (uint64_t i = 1; i < count; ++i) {
        const uint64_t prefix = i * PREFIXES / count;
        std::string key{static_cast<char>(DB_BLOCK_INDEX), static_cast<char>(prefix >> 8),
                        static_cast<char>(prefix & 0xff)};
        segments[i].begin = key;
        segments[i - 1].end = std::move(key);
    }
    return segments;
}

bool IsBlockIndexKey(const leveldb::Slice& key) {
    return key.size() >= 1 + 32 && static_cast<uint8_t>(key[0]) == DB_BLOCK_INDEX;
}

}  // namespace

bool CBlockTreeDB::ReadBlockIndexRecords(
    const std::function<void(const uint256& hash, BlockIndexRecord& record)>& visit) {
    return ReadBlockIndexRuns([&](BlockIndexRun run) {
        for (auto& [hash, record] : run) visit(hash, record);
    });
}

bool CBlockTreeDB::ReadBlockIndexRuns(const std::function<void(BlockIndexRun run)>& visit) {
    // The 'b' keys are split into ranges; reader threads take the ranges in
    // key order, each reading and decoding its range into chunks, and the
    // calling thread visits the chunks range after range. Readers stay a
    // bounded number of ranges and chunks ahead of the visitor, so memory
    // stays small whatever the size of the index; the range being visited
    // is never held back, so the walk always moves on.
    constexpr size_t MAX_IN_FLIGHT = 24;
    const uint64_t mask = ObfuscationMask();
    const unsigned int threads = IndexReadThreads();
    const size_t max_ahead = 4 * threads;
    // Some 120 bytes a record on disk; the estimate only shapes the ranges.
    std::vector<IndexKeySegment> segments =
        IndexKeySegments(EstimateSize(uint8_t{DB_BLOCK_INDEX}, uint8_t{DB_BLOCK_INDEX + 1}) / 120);
    // Every cursor is made before any reads, so all see the same records.
    std::vector<std::unique_ptr<CLevelDBCursor>> cursors;
    for (unsigned int n = 0; n < threads; ++n) cursors.push_back(NewCursor());

    const size_t count = segments.size();
    // What the readers and the visitor share.
    struct Shared {
        explicit Shared(size_t ranges) : progress(ranges) {}
        Mutex mutex;
        std::condition_variable changed;
        // Visited, for reuse.
        std::vector<std::unique_ptr<IndexRecordChunk>> spare GUARDED_BY(mutex);
        std::vector<IndexSegmentProgress> progress GUARDED_BY(mutex);  // one per range
        size_t visiting GUARDED_BY(mutex){0};   // the range the visitor is on
        size_t claimed GUARDED_BY(mutex){0};    // ranges taken by a reader
        size_t in_flight GUARDED_BY(mutex){0};  // chunks handed over and not visited yet
        bool stop GUARDED_BY(mutex){false};
        // Why a reader stopped the walk (a damaged table), or empty.
        std::string failure GUARDED_BY(mutex);
    } shared(count);

    const auto read_ranges = [&](CLevelDBCursor& cursor) {
        const auto new_chunk = [&] {
            LOCK(shared.mutex);
            if (shared.spare.empty()) return std::make_unique<IndexRecordChunk>();
            std::unique_ptr<IndexRecordChunk> chunk = std::move(shared.spare.back());
            shared.spare.pop_back();
            return chunk;
        };
        for (;;) {
            size_t at;
            {
                WAIT_LOCK(shared.mutex, lock);
                shared.changed.wait(lock, [&]() REQUIRES(shared.mutex) {
                    return shared.stop || shared.claimed == count ||
                           shared.claimed < shared.visiting + max_ahead;
                });
                if (shared.stop || shared.claimed == count) return;
                at = shared.claimed++;
            }
            const IndexKeySegment& segment = segments[at];
            // Decodes the chunk (if any) and hands it over, `done` when the
            // range ends with it. False when the walk is over.
            const auto hand_over = [&](std::unique_ptr<IndexRecordChunk> chunk, bool done) {
                if (chunk) chunk->Decode(mask);
                WAIT_LOCK(shared.mutex, lock);
                shared.changed.wait(lock, [&]() REQUIRES(shared.mutex) {
                    return shared.stop || done || shared.in_flight < MAX_IN_FLIGHT ||
                           at == shared.visiting;
                });
                IndexSegmentProgress& progress = shared.progress[at];
                if (chunk) {
                    progress.chunks.push_back(std::move(chunk));
                    ++shared.in_flight;
                }
                progress.done = done;
                shared.changed.notify_all();
                return !shared.stop;
            };
            std::unique_ptr<IndexRecordChunk> chunk = new_chunk();
            bool more = true;
            bool last = false;
            bool shutdown = false;
            for (cursor.SeekRaw(segment.begin); more && cursor.IsValid(); cursor.Advance()) {
                if (IsShutdownPending()) {
                    shutdown = true;
                    last = true;
                    break;
                }
                const leveldb::Slice key = cursor.RawKey();
                if (!IsBlockIndexKey(key)) {
                    last = true;
                    break;
                }
                if (!segment.end.empty() && key.compare(segment.end) >= 0) break;
                const leveldb::Slice value = cursor.RawValue();
                chunk->raw.append(value.data(), value.size());
                chunk->ends.push_back(static_cast<uint32_t>(chunk->raw.size()));
                if (chunk->ends.size() == IndexRecordChunk::RECORDS) {
                    more = hand_over(std::move(chunk), false);
                    chunk = new_chunk();
                }
            }
            if (!more) return;
            {
                LOCK(shared.mutex);
                shared.progress[at].last = last;
                shared.progress[at].shutdown = shutdown;
                if (chunk->ends.empty()) shared.spare.push_back(std::move(chunk));
            }
            if (!hand_over(std::move(chunk), true)) return;
        }
    };

    // A read error ends a reader's cursor early: the walk fails rather than
    // load an index without the records past it. Declared before the
    // readers, so that it outlives their join on every return.
    const auto read_segments = [&](CLevelDBCursor& cursor) {
        try {
            read_ranges(cursor);
        } catch (const std::exception& e) {
            LOCK(shared.mutex);
            if (shared.failure.empty()) shared.failure = e.what();
            shared.stop = true;
            shared.changed.notify_all();
        }
    };
    std::vector<std::thread> readers;
    // Also when a visit throws: every thread stops and is joined.
    struct Joiner {
        std::function<void()> stop_all;
        ~Joiner() { stop_all(); }
    } joiner{[&] {
        {
            LOCK(shared.mutex);
            shared.stop = true;
            shared.changed.notify_all();
        }
        for (std::thread& reader : readers) {
            if (reader.joinable()) reader.join();
        }
    }};
    for (unsigned int n = 0; n < threads; ++n) {
        readers.emplace_back([&, n] { read_segments(*cursors[n]); });
    }

    std::unique_ptr<IndexRecordChunk> chunk;
    std::string failure;
    for (size_t at = 0; at < count && failure.empty(); ++at) {
        for (;;) {
            {
                WAIT_LOCK(shared.mutex, lock);
                if (chunk) {
                    chunk->Clear();
                    shared.spare.push_back(std::move(chunk));
                    --shared.in_flight;
                    shared.changed.notify_all();
                }
                shared.changed.wait(lock, [&]() REQUIRES(shared.mutex) {
                    return !shared.progress[at].chunks.empty() || shared.progress[at].done ||
                           !shared.failure.empty();
                });
                if (!shared.failure.empty()) {
                    failure = shared.failure;
                    break;
                }
                IndexSegmentProgress& progress = shared.progress[at];
                if (progress.chunks.empty()) {
                    if (progress.last) return !progress.shutdown;
                    shared.visiting = at + 1;
                    shared.changed.notify_all();
                    break;
                }
                chunk = std::move(progress.chunks.front());
                progress.chunks.pop_front();
            }
            if (chunk->intact > 0) visit(BlockIndexRun(chunk->decoded.data(), chunk->intact));
            if (chunk->intact != chunk->ends.size()) {
                return LogErrorReturnFalse("%s: failed to read value", "LoadBlockIndexGuts");
            }
        }
    }
    if (!failure.empty()) return LogErrorReturnFalse("%s: %s", "LoadBlockIndexGuts", failure);
    return true;
}

void ApplyBlockIndexRecord(CBlockIndex& entry, const BlockIndexRecord& record) {
    entry.nHeight = record.nHeight;
    entry.nFile = record.nFile;
    entry.nDataPos = record.nDataPos;
    entry.nUndoPos = record.nUndoPos;
    entry.nVersion = record.header.nVersion;
    entry.hashMerkleRoot = record.header.hashMerkleRoot;
    entry.nTime = record.header.nTime;
    entry.nBits = record.header.nBits;
    entry.nNonce = record.header.nNonce;
    entry.nStatus = record.nStatus;
    entry.nTx = record.nTx;
    entry.mweb_header = record.mweb_header;
    entry.hogex_hash = record.hogex_hash;
    entry.mweb_amount = record.mweb_amount;
}
