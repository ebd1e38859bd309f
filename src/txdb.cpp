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
    : CBlockTreeDB(GetDataDirectory(true) / "blocks" / "index", cache_bytes, memory_only, wipe) {}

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
        CBlockIndex* entry = insert(hash);
        entry->pprev = insert(record.header.hashPrevBlock);
        ApplyBlockIndexRecord(*entry, record);
    });
}

namespace {

// A run of consecutive 'b' records on their way from the cursor to the
// visitor: the raw (masked) values as copied by the reader, then the
// decoded records with their header hashes.
struct IndexRecordChunk {
    static constexpr size_t RECORDS = 4096;

    std::string raw;
    std::vector<uint32_t> ends;
    std::vector<std::pair<uint256, BlockIndexRecord>> decoded;
    // Records before the first that does not decode; all when every one does.
    size_t intact = 0;
    bool ready = false;

    // Empty again, keeping the memory (the records are overwritten by the
    // next decode).
    void Clear() {
        raw.clear();
        ends.clear();
        intact = 0;
        ready = false;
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

// Decoding and hashing the headers is most of the CPU time of a walk over
// the block index; it runs on a few threads beside the cursor.
unsigned int IndexDecodeThreads() {
    const unsigned int cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 2u);
}

}  // namespace

bool CBlockTreeDB::ReadBlockIndexRecords(
    const std::function<void(const uint256& hash, BlockIndexRecord& record)>& visit) {
    return ReadBlockIndexRuns([&](BlockIndexRun run) {
        for (auto& [hash, record] : run) visit(hash, record);
    });
}

bool CBlockTreeDB::ReadBlockIndexRuns(const std::function<void(BlockIndexRun run)>& visit) {
    // A reader thread copies the raw values chunk by chunk, decoder threads
    // decode and hash whole chunks, and the calling thread visits them in
    // key order. A bounded number of chunks is in flight, so memory stays
    // small whatever the size of the index.
    constexpr size_t MAX_IN_FLIGHT = 16;
    const uint64_t mask = ObfuscationMask();
    std::unique_ptr<CLevelDBCursor> cursor = NewCursor();

    Mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<IndexRecordChunk>> chunks;  // from `visited` on
    std::vector<std::unique_ptr<IndexRecordChunk>> spare;  // visited, for the reader to refill
    size_t visited = 0;                                    // chunks handed to `visit` and dropped
    size_t read = 0;                                       // chunks complete from the reader
    size_t claimed = 0;                                    // chunks taken by a decoder
    bool reader_done = false;
    bool shutdown_seen = false;
    bool stop = false;

    std::thread reader([&] {
        cursor->Seek(HashKey{DB_BLOCK_INDEX, uint256()});
        auto chunk = std::make_unique<IndexRecordChunk>();
        // Hands the chunk over and starts the next in a visited one, whose
        // memory is already mapped and warm.
        const auto hand_over = [&] {
            WAIT_LOCK(mutex, lock);
            changed.wait(lock, [&] { return stop || read - visited < MAX_IN_FLIGHT; });
            chunks.push_back(std::move(chunk));
            ++read;
            changed.notify_all();
            if (!spare.empty()) {
                chunk = std::move(spare.back());
                spare.pop_back();
            }
            return !stop;
        };
        bool more = true;
        for (; more && cursor->IsValid(); cursor->Advance()) {
            if (IsShutdownPending()) {
                LOCK(mutex);
                shutdown_seen = true;
                break;
            }
            HashKey key;
            if (!cursor->GetKey(key) || key.prefix != DB_BLOCK_INDEX) break;
            const leveldb::Slice value = cursor->RawValue();
            chunk->raw.append(value.data(), value.size());
            chunk->ends.push_back(static_cast<uint32_t>(chunk->raw.size()));
            if (chunk->ends.size() == IndexRecordChunk::RECORDS) {
                more = hand_over();
                if (!chunk) chunk = std::make_unique<IndexRecordChunk>();
            }
        }
        if (more && !chunk->ends.empty()) hand_over();
        LOCK(mutex);
        reader_done = true;
        changed.notify_all();
    });

    std::vector<std::thread> decoders;
    // Also when a visit throws: every thread stops and is joined.
    struct Joiner {
        std::function<void()> stop_all;
        ~Joiner() { stop_all(); }
    } joiner{[&] {
        {
            LOCK(mutex);
            stop = true;
            changed.notify_all();
        }
        if (reader.joinable()) reader.join();
        for (std::thread& decoder : decoders) {
            if (decoder.joinable()) decoder.join();
        }
    }};
    for (unsigned int n = 0; n < IndexDecodeThreads(); ++n) {
        decoders.emplace_back([&] {
            for (;;) {
                IndexRecordChunk* chunk = nullptr;
                {
                    WAIT_LOCK(mutex, lock);
                    changed.wait(lock, [&] { return stop || claimed < read || reader_done; });
                    if (stop || claimed == read) return;
                    chunk = chunks[claimed++ - visited].get();
                }
                chunk->Decode(mask);
                LOCK(mutex);
                chunk->ready = true;
                changed.notify_all();
            }
        });
    }

    bool result = true;
    std::unique_ptr<IndexRecordChunk> chunk;
    for (;;) {
        bool shutdown = false;
        {
            WAIT_LOCK(mutex, lock);
            if (chunk) {
                chunk->Clear();
                spare.push_back(std::move(chunk));
            }
            changed.wait(lock, [&] { return !chunks.empty() || (reader_done && visited == read); });
            if (!chunks.empty() && !chunks.front()->ready && claimed == visited) {
                // No decoder got to it yet: rather than wait, decode it here.
                ++claimed;
                IndexRecordChunk* own = chunks.front().get();
                REVERSE_LOCK(lock);
                own->Decode(mask);
                own->ready = true;
            }
            changed.wait(lock, [&] {
                return (!chunks.empty() && chunks.front()->ready) ||
                       (reader_done && visited == read);
            });
            if (chunks.empty()) {
                shutdown = shutdown_seen;
            } else {
                chunk = std::move(chunks.front());
                chunks.pop_front();
                ++visited;
                changed.notify_all();
            }
        }
        if (!chunk) {
            result = !shutdown;
            break;
        }
        if (chunk->intact > 0) visit(BlockIndexRun(chunk->decoded.data(), chunk->intact));
        if (chunk->intact != chunk->ends.size()) {
            result = LogErrorReturnFalse("%s: failed to read value", "LoadBlockIndexGuts");
            break;
        }
    }
    return result;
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
