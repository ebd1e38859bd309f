/*
 * Catches an index up with the active chain and then keeps it there. Start registers for the
 * validation signals, lets Init turn the stored locator into a position, and hands that position
 * to a sync thread. SyncLoop writes block after block until no next one is left and then sets
 * m_is_synced; before that the signal handlers return at once, afterwards they do the writing.
 * Both halves share m_best_block_index, from which CommitInternal builds the stored locator, so it
 * has to be set before a commit.
 */
#include <chainparams.h>
#include <index/base.h>
#include <logging.h>
#include <util/time.h>
#include <validation.h>

#include <cassert>
#include <exception>
#include <ios>

namespace {

constexpr unsigned char DB_INDEX_LOCATOR = 'B';

// Both the commit and the progress line of a catch-up run come at most
// this often.
constexpr int64_t SYNC_COMMIT_INTERVAL_SECONDS = 30;
constexpr int64_t SYNC_LOG_INTERVAL_SECONDS = 30;

// Null when the chain is caught up with at `position`. Main lock.
const CBlockIndex* NextBlockToSync(const CBlockIndex* position, const CChain& chain) {
    if (position == nullptr) return chain.Genesis();
    if (const CBlockIndex* next = chain.Successor(position)) return next;
    // Reached at the tip, which is its own fork point and gives null, or off the active chain.
    // Example: the position is 105 on a branch that split after 103. The fork is 103 and active
    // block 104 is returned; its pprev is not the position, which tells SyncLoop to rewind.
    const CBlockIndex* fork = chain.FindForkPoint(position);
    return fork == nullptr ? chain.Genesis() : chain.Successor(fork);
}

}  // namespace

IndexDB::IndexDB(const fs::path& path, size_t cache_bytes, bool memory_only, bool wipe,
                 bool obfuscate, leveldb::Env* env)
    : CLevelDBStore(path, cache_bytes, memory_only, wipe, obfuscate, env) {}

bool IndexDB::ReadLocator(CBlockLocator& locator) const {
    // Parsed into a local, so a record that fails halfway leaves no stray hashes in the caller's
    // locator.
    CBlockLocator read;
    StoredLocator record{read};
    if (!Read(DB_INDEX_LOCATOR, record)) {
        locator.vHave.clear();
        return false;
    }
    locator = std::move(read);
    return true;
}

void IndexDB::WriteLocator(CDBBatch& batch, const CBlockLocator& locator) const {
    // StoredLocator holds a non-const reference, so a const locator has to be copied first.
    CBlockLocator copy = locator;
    batch.Write(DB_INDEX_LOCATOR, StoredLocator{copy});
}

BaseIndex::~BaseIndex() {
    // The interrupt comes first because Stop only joins: without it, destruction would wait for
    // the whole catch-up.
    RequestInterrupt();
    Stop();
}

bool BaseIndex::Init() {
    CBlockLocator locator;
    // The result can be ignored: on false the locator is empty, which below means a null position
    // and a start from genesis.
    Database().ReadLocator(locator);
    LOCK(cs_main);
    const CChain& chain = ChainActive();
    const CBlockIndex* best = locator.IsNull() ? nullptr : FindLocatorForkInChain(chain, locator);
    m_best_block_index = best;
    // On an empty chain both sides are null, so the index counts as synced and takes the genesis
    // block from BlockConnected.
    m_is_synced = best == chain.Tip();
    return true;
}

void BaseIndex::FatalError(const std::string& message) {
    ShutdownOnFatalError(message, _("A fatal internal error occurred, see debug.log for details"));
}

bool BaseIndex::GuardedInit() {
    try {
        return Init();
    } catch (const std::exception& e) {
        // A damaged or unreadable database: the fatal path below reports it.
        LogErrorReturnFalse("%s: %s", "Init", e.what());
        return false;
    }
}

void BaseIndex::Start() {
    // Registration precedes Init because Init may already set the synced flag. From then on new
    // blocks arrive only as signals, and one connected before registration would be missed.
    RegisterValidationInterface(this);
    if (!GuardedInit()) {
        IndexFatalError("%s: %s failed to initialize", "Start", Name());
        return;
    }
    const std::string name = Name();
    // The position Init chose: a block connected before the thread runs
    // must not change where it starts or what it reports.
    const CBlockIndex* start = m_best_block_index.load();
    m_sync_thread = std::thread([this, name, start] {
        RunNamedThread(name.c_str(), [this, start] { ThreadSync(start); });
    });
}

void BaseIndex::RequestInterrupt() { m_interrupt_flag.Raise(); }

// The caller must not hold the main lock, since the thread being joined takes it in SyncLoop. The
// joinable test lets Stop run twice, or after a failed Init that started no thread.
void BaseIndex::Stop() {
    RemoveValidationInterface(this);
    if (m_sync_thread.joinable()) m_sync_thread.join();
}

void BaseIndex::ThreadSync(const CBlockIndex* start) {
    try {
        SyncLoop(start);
    } catch (const std::exception& e) {
        // A full disk or a failing store must not end the process from this
        // thread: the next start resumes from the last committed locator.
        IndexFatalError("%s: Failed to sync %s: %s", "ThreadSync", Name(), e.what());
    }
}

void BaseIndex::SyncLoop(const CBlockIndex* start) {
    const CBlockIndex* position = start;
    if (!m_is_synced) {
        // Zero makes the first pass log and commit at once. After that the strict comparison
        // applies: with a last time of 1000, second 1030 is too early and 1031 is due.
        int64_t last_log_time = 0;
        int64_t last_commit_time = 0;
        const Consensus::Params& consensus = ActiveChainParams().GetConsensus();
        while (true) {
            // Checked only between blocks, where `position` names a block that WriteBlock has
            // finished, so the commit claims nothing half done.
            if (m_interrupt_flag.IsSet()) {
                m_best_block_index = position;
                (void)Commit();
                return;
            }
            BlockFilePositions positions;
            {
                LOCK(cs_main);
                const CBlockIndex* next = NextBlockToSync(position, ChainActive());
                if (next == nullptr) {
                    m_best_block_index = position;
                    // Set while the main lock is still held, so no block can join the chain
                    // between finding no successor and letting BlockConnected take over.
                    m_is_synced = true;
                    (void)Commit();
                    break;
                }
                if (next->pprev != position) {
                    // RewindTo asserts that its first argument is the best block, but during sync
                    // m_best_block_index lags behind `position` between commits.
                    m_best_block_index = position;
                    if (!RewindTo(position, next->pprev)) {
                        IndexFatalError("%s: Failed to rewind index %s to a previous chain tip",
                                        "ThreadSync", Name());
                        return;
                    }
                }
                position = next;
                positions = FilePositionsOf(*next);
            }

            const int64_t now = CurrentTimeSeconds();
            if (last_log_time + SYNC_LOG_INTERVAL_SECONDS < now) {
                LogPrintf("Syncing %s with block chain from height %d\n", Name(),
                          position->nHeight);
                last_log_time = now;
            }

            CBlock block;
            std::string damage;
            // Reading and indexing run without the main lock, so validation is not held up; that
            // is why the file positions were copied while it was held.
            if (!ReadBlockFromDisk(block, position, positions.data, consensus, &damage)) {
                IndexFatalError("%s: Failed to read block %s from disk%s", "ThreadSync",
                                position->GetBlockHash().ToHex(),
                                damage.empty() ? "" : " (damaged: " + damage + ")");
                return;
            }
            if (!WriteBlock(block, position, positions)) {
                IndexFatalError("%s: Failed to write block %s to index database", "ThreadSync",
                                position->GetBlockHash().ToHex());
                return;
            }

            if (last_commit_time + SYNC_COMMIT_INTERVAL_SECONDS < now) {
                // Published just before the commit, which takes its locator from this field.
                m_best_block_index = position;
                (void)Commit();
                last_commit_time = now;
            }
        }
    }

    if (position != nullptr) {
        LogPrintf("%s is enabled at height %d\n", Name(), position->nHeight);
    } else {
        LogPrintf("%s is enabled\n", Name());
    }
}

bool BaseIndex::Commit() {
    CDBBatch batch(Database());
    // When a subclass fails here the batch is dropped unwritten, so the stored locator still
    // matches the rest of the stored state.
    if (!CommitInternal(batch)) {
        return LogErrorReturnFalse("%s: Failed to commit latest %s state", "Commit", Name());
    }
    Database().WriteBatch(batch);
    return true;
}

bool BaseIndex::CommitInternal(CDBBatch& batch) {
    LOCK(cs_main);
    Database().WriteLocator(batch, ChainActive().MakeLocator(m_best_block_index.load()));
    return true;
}

bool BaseIndex::RewindTo(const CBlockIndex* current_tip, const CBlockIndex* new_tip) {
    assert(current_tip == m_best_block_index.load());
    assert(current_tip->GetAncestor(new_tip->nHeight) == new_tip);
    // Moved before the commit so that the locator names the new tip. Both failure paths below put
    // the old tip back, keeping memory in line with what is stored.
    m_best_block_index = new_tip;
    bool committed = false;
    try {
        committed = Commit();
    } catch (...) {
        m_best_block_index = current_tip;
        throw;
    }
    if (!committed) {
        m_best_block_index = current_tip;
        return false;
    }
    return true;
}

bool BaseIndex::WriteBlock(const CBlock&, const CBlockIndex*, const BlockFilePositions&) {
    return true;
}

void BaseIndex::BlockConnected(const std::shared_ptr<const CBlock>& block,
                               const CBlockIndex* index, const BlockFilePositions& positions) {
    try {
        HandleConnected(*block, index, positions);
    } catch (const std::exception& e) {
        IndexFatalError("%s: Failed to write block %s to index: %s", "BlockConnected",
                        index->GetBlockHash().ToHex(), e.what());
    }
}

void BaseIndex::HandleConnected(const CBlock& block, const CBlockIndex* index,
                                const BlockFilePositions& positions) {
    // A block skipped here is not lost: the sync loop finds it by walking the chain.
    if (!m_is_synced) return;
    const CBlockIndex* best = m_best_block_index.load();
    if (best == nullptr) {
        // An index without a position can only begin at height 0, or there would be a gap below
        // its first block.
        if (index->nHeight != 0) {
            IndexFatalError("%s: First block connected is not the genesis block (height=%d)",
                            "BlockConnected", index->nHeight);
            return;
        }
    } else {
        // A second genesis block attaches to nothing the index holds.
        if (index->pprev == nullptr || best->GetAncestor(index->nHeight - 1) != index->pprev) {
            LogPrintf(
                "%s: WARNING: Block %s does not connect to an ancestor of known best chain "
                "(tip=%s); not updating index\n",
                "BlockConnected", index->GetBlockHash().ToHex(), best->GetBlockHash().ToHex());
            return;
        }
        if (best != index->pprev && !RewindTo(best, index->pprev)) {
            IndexFatalError("%s: Failed to rewind index %s to a previous chain tip",
                            "BlockConnected", Name());
            return;
        }
    }
    if (WriteBlock(block, index, positions)) {
        // Advanced in memory only; the locator is stored at the next ChainStateFlushed or rewind.
        m_best_block_index = index;
    } else {
        IndexFatalError("%s: Failed to write block %s to index", "BlockConnected",
                        index->GetBlockHash().ToHex());
    }
}

void BaseIndex::ChainStateFlushed(const CBlockLocator& locator) {
    try {
        HandleFlushed(locator);
    } catch (const std::exception& e) {
        IndexFatalError("%s: Failed to commit latest %s state: %s", "ChainStateFlushed", Name(),
                        e.what());
    }
}

void BaseIndex::HandleFlushed(const CBlockLocator& locator) {
    if (!m_is_synced) return;
    // A synced index of an empty chain has no block to write down yet.
    if (locator.vHave.empty()) return;
    // The first hash is the block the chain state was flushed at.
    const uint256& hash = locator.vHave.front();
    const CBlockIndex* flushed;
    {
        LOCK(cs_main);
        flushed = FindBlockIndexByHash(hash);
    }
    if (flushed == nullptr) {
        IndexFatalError("%s: First block (hash=%s) in locator was not found", "ChainStateFlushed",
                        hash.ToHex());
        return;
    }
    const CBlockIndex* best = m_best_block_index.load();
    // The index must have reached the flushed block. With 200 flushed and the best block at 203,
    // the commit goes ahead and records 203, not 200; with the best block at 198 there is no
    // ancestor at 200 and nothing is written.
    if (best == nullptr || best->GetAncestor(flushed->nHeight) != flushed) {
        LogPrintf(
            "%s: WARNING: Locator contains block (hash=%s) not on known best chain (tip=%s); not "
            "writing index locator\n",
            "ChainStateFlushed", hash.ToHex(), best ? best->GetBlockHash().ToHex() : "null");
        return;
    }
    (void)Commit();
}

bool BaseIndex::BlockUntilSyncedToCurrentChain() const {
    if (!m_is_synced) return false;
    {
        // The lock is released before the wait below, because handlers in the queue, such as
        // HandleFlushed, need it to finish.
        LOCK(cs_main);
        const CBlockIndex* tip = ChainActive().Tip();
        const CBlockIndex* best = m_best_block_index.load();
        if (tip == nullptr || (best != nullptr && best->GetAncestor(tip->nHeight) == tip)) {
            return true;
        }
    }
    LogPrintf("%s: %s is catching up on block notifications\n", "BlockUntilSyncedToCurrentChain",
              Name());
    SyncWithValidationInterfaceQueue();
    return true;
}

IndexSummary BaseIndex::Summary() const {
    return SummarizeIndex(Name(), m_is_synced.load(), m_best_block_index.load());
}
