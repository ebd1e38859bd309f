// BlockReadAhead: reads the block that connects next on a thread of its
// own while the validating thread connects the current one, so that the
// read, its proof-of-work hash (which the block remembers, see
// CBlock::RememberPowHash) and the context-free block checks (CheckBlock,
// whose pass the block remembers in fChecksPassed) leave the validating
// thread's path. One read at a time: starting another drops the one not
// taken.
//
// Lifecycle: owned by a chainstate; the thread starts with the first read
// and Stop (also the destructor) waits for a read in flight, then joins it;
// a later Start starts a new thread.
//
// Thread safety: Start and Take may be called from any thread; the caller
// takes the block position under the main lock (the reader takes none).
//
// When started with the coins database, the reader also looks each output
// of the block up there (the duplicate-output rule asks whether one is
// still unspent) and hands over, with the block, the database's write
// generation (CCoinsViewDB::WriteGeneration) at which none of them was
// stored. The database must then outlive the read (Stop before it closes or
// is reopened). No answer is given when a write overlapped the lookups, a
// lookup failed or found an output.
//
// Errors: a read that fails (missing file, damaged record, wrong proof of
// work or hash) gives no block; the caller then reads the block itself and
// reports the error as usual.
#ifndef TARNVALE_BLOCK_READ_AHEAD_H
#define TARNVALE_BLOCK_READ_AHEAD_H

#include <consensus/params.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <uint256.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class CCoinsViewDB;

class BlockReadAhead {
public:
    BlockReadAhead() = default;
    ~BlockReadAhead();
    BlockReadAhead(const BlockReadAhead&) = delete;
    BlockReadAhead& operator=(const BlockReadAhead&) = delete;

    // Starts reading the block `hash` stored at `pos`; `params` must
    // outlive the read. With `coins`, its outputs are looked up there too.
    void Start(const uint256& hash, const FlatFilePos& pos, const Consensus::Params& params,
               const CCoinsViewDB* coins = nullptr);
    // The block `hash` once read (waiting for a read in flight), or null
    // when no read of it was started or it failed. The read is forgotten.
    // The block's fChecksPassed is set when CheckBlock passed (with the
    // proof of work and the Merkle root). `unstored_at`, when given, gets
    // the write generation at which the coins database held none of the
    // block's outputs, or nothing.
    std::shared_ptr<CBlock> Take(const uint256& hash,
                                 std::optional<uint64_t>* unstored_at = nullptr);
    // Drops any read and joins the thread.
    void Stop();

private:
    enum class Phase { Idle, Queued, Reading, Done };

    void Run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    Phase m_phase{Phase::Idle};
    // Counts the reads started, so that a read overtaken by a newer Start
    // is dropped.
    uint64_t m_started{0};
    uint256 m_hash;
    FlatFilePos m_pos;
    const Consensus::Params* m_params{nullptr};
    const CCoinsViewDB* m_coins{nullptr};
    std::shared_ptr<CBlock> m_block;
    std::optional<uint64_t> m_unstored_at;
    bool m_stopping{false};
    std::thread m_thread;
};

#endif  // TARNVALE_BLOCK_READ_AHEAD_H
