// BaseIndex: the frame every optional index of the node shares. An index
// keeps its own LevelDB database (IndexDB) and records, block by block,
// whatever its subclass derives from the blocks of the active chain. The
// base catches the index up with the chain on a sync thread of its own,
// then follows the chain through the validation signals BlockConnected and
// ChainStateFlushed (reorganisations included), persists its position as a
// block locator, and owns the fatal-error path.
//
// Stored record (the position), in the index's database:
//   key   "B" (0x42)
//   value int32 little-endian version (210300 written, any accepted), then
//         the locator's block hashes as a CompactSize count and 32 bytes
//         each in stored order, the index's best block first.
//
// Lifecycle: construct, Start (registers with the validation signals, runs
// Init, starts the sync thread), RequestInterrupt and Stop at shutdown, then
// destroy. The destructor interrupts and stops again, which is harmless.
// After a failed Init the index stays registered but unsynced and ignores
// every notification.
//
// Errors: recoverable failures log an "ERROR: " line and return false.
// Unrecoverable ones take IndexFatalError: a general warning, the log line
// "*** <message>", the user message "A fatal internal error occurred, see
// debug.log for details" and a shutdown request; the index then makes no
// more progress in this run, and the next start resumes from the last
// committed locator. A store failure (dbwrapper_error) or a stream failure
// raised inside the index while it runs on its sync thread or on the
// validation-signal thread takes that same path instead of escaping the
// thread, and an error raised by Init is reported by Start as a failed
// initialisation.
//
// Thread safety: m_is_synced and m_best_block_index are atomics. While
// catching up only the sync thread writes the index; once synced only the
// validation-signal thread does. Summary and BlockUntilSyncedToCurrentChain
// may run on any thread; BlockUntilSyncedToCurrentChain must not be called
// with the main lock held (it waits for the signal queue). The main lock is
// taken by Init, by the sync loop while it chooses the next block (reading
// then the block's file positions too), by CommitInternal and by the
// lookups of ChainStateFlushed; never for a connected block, whose
// positions come with the notification: the notification thread waiting
// for validation's lock would hold up every later notification and, once
// the queue is full, validation itself.
#ifndef TARNVALE_INDEX_BASE_H
#define TARNVALE_INDEX_BASE_H

#include <chain.h>
#include <dbwrapper.h>
#include <index/summary.h>
#include <primitives/block.h>
#include <threadinterrupt.h>
#include <tinyformat.h>
#include <validationinterface.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

// The version written in front of a stored locator.
inline constexpr int32_t INDEX_LOCATOR_VERSION = 210300;

// A block locator as indexes store it.
struct StoredLocator {
    CBlockLocator& locator;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, INDEX_LOCATOR_VERSION, locator.vHave);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        int32_t version = 0;
        ReadFields(s, version, locator.vHave);
    }
};

// The database of one index: a LevelDB store holding the locator record
// beside the subclass's records.
class IndexDB : public CLevelDBStore {
public:
    // All arguments go to the store unchanged (`env` replaces LevelDB's
    // environment, for tests that inject storage faults); throws
    // dbwrapper_error when the database cannot be opened.
    IndexDB(const fs::path& path, size_t cache_bytes, bool memory_only = false, bool wipe = false,
            bool obfuscate = false, leveldb::Env* env = nullptr);

    // Fills `locator` from the "B" record; an absent or unparsable record
    // empties it and returns false. Store failures throw.
    bool ReadLocator(CBlockLocator& locator) const;
    // Adds the "B" record to `batch`.
    void WriteLocator(CDBBatch& batch, const CBlockLocator& locator) const;
};

class BaseIndex : public CValidationInterface {
public:
    BaseIndex() = default;
    BaseIndex(const BaseIndex&) = delete;
    BaseIndex& operator=(const BaseIndex&) = delete;
    // Interrupts and stops; subclasses whose state the sync thread reads
    // must Stop in their own destructor first.
    virtual ~BaseIndex();

    // Registers, runs Init and starts the sync thread; a failed Init takes
    // the fatal path and starts no thread. Call once, after the chain state
    // is loaded.
    void Start();
    // Asks the sync thread to stop at its next step.
    void RequestInterrupt();
    // Unregisters and joins the sync thread (without interrupting it: a
    // thread still catching up runs on to the tip first).
    void Stop();

    // False at once while catching up; otherwise true, after waiting for the
    // validation-signal queue when the index is behind the active tip. Must
    // not be called with the main lock held.
    bool BlockUntilSyncedToCurrentChain() const EXCLUDES(cs_main);

    // Name, synced flag and best height (the last committed one during sync).
    IndexSummary Summary() const;

    // The block up to which the index is complete (null: none yet), and
    // whether it has caught up with the chain.
    const CBlockIndex* BestBlock() const { return m_best_block_index.load(); }
    bool IsSynced() const { return m_is_synced.load(); }

protected:
    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index,
                        const BlockFilePositions& positions) override;
    void ChainStateFlushed(const CBlockLocator& locator) override;

    // Reads the locator and decides the position and the synced flag.
    // Overrides do their own work first, then return the base result.
    virtual bool Init();
    // Records one block; its parent is the index's position at that moment.
    // `positions` are the entry's as read under the main lock (by validation
    // for a connected block, by the sync loop as it chose the block): the
    // entry's own status and file fields are not to be read here.
    virtual bool WriteBlock(const CBlock& block, const CBlockIndex* index,
                            const BlockFilePositions& positions);
    // Adds what the index persists at a commit to `batch`; the base adds the
    // locator of the best block.
    virtual bool CommitInternal(CDBBatch& batch);
    // Moves the position back to `new_tip`, an ancestor of `current_tip`
    // (the best block), and commits; on a failed commit the best block
    // stays `current_tip` and the result is false.
    virtual bool RewindTo(const CBlockIndex* current_tip, const CBlockIndex* new_tip);

    virtual IndexDB& Database() const = 0;
    virtual std::string Name() const = 0;

    // Writes what CommitInternal gives in one batch; false (logged) when
    // CommitInternal fails.
    bool Commit();

    // The fatal-error path (see the top of this file).
    template <typename... Args>
    void IndexFatalError(const char* format, const Args&... args) {
        FatalError(StringFormat(format, args...));
    }

private:
    void FatalError(const std::string& message);
    // The sync thread's body, from the position Init chose.
    void ThreadSync(const CBlockIndex* start);
    // Init and the sync loop with store failures turned into the fatal path.
    bool GuardedInit();
    void SyncLoop(const CBlockIndex* start);
    void HandleConnected(const CBlock& block, const CBlockIndex* index,
                         const BlockFilePositions& positions);
    void HandleFlushed(const CBlockLocator& locator);

    std::atomic<bool> m_is_synced{false};
    std::atomic<const CBlockIndex*> m_best_block_index{nullptr};
    std::thread m_sync_thread;
    InterruptFlag m_interrupt_flag;
};

#endif  // TARNVALE_INDEX_BASE_H
