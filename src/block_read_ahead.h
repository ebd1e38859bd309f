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
// When started with inputs ahead, the reader also reads from the coins
// database the coins the block's inputs spend (those not created by the
// block itself) and hands them over with the database's write generation
// at which it held them (nothing when a write overlapped the reads): while
// the generation is unchanged they are what the connection's own reads
// would give. With a script-check queue too, it gives the idle workers the
// signature checks of the inputs whose spent outputs it has (from the block
// or the database), as side work: the connection skips the checks of a
// transaction whose checks ahead all passed, and its own checks of one
// checked ahead in part find those signatures in the signature cache. An outpoint names one
// transaction's output, so whatever the database holds for it is the output the input spends,
// whether or not the chain state still has it unspent: a check ahead never decides anything, the
// block's own checks do.
//
// Errors: a read that fails (missing file, damaged record, wrong proof of
// work or hash) gives no block; the caller then reads the block itself and
// reports the error as usual.
#ifndef TARNVALE_BLOCK_READ_AHEAD_H
#define TARNVALE_BLOCK_READ_AHEAD_H

#include <checkqueue.h>
#include <coins.h>
#include <consensus/params.h>
#include <deploymentstatus.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <script/interpreter.h>
#include <sync.h>
#include <uint256.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

class CBlockIndex;
class CCoinsViewDB;

// The coins a block's inputs spend, as the coins database held them.
struct SpentCoinsRead {
    CoinsReadAhead found;
    // The database's write generation during every read; nothing when a
    // write overlapped them or a read failed.
    std::optional<uint64_t> read_at;
};

// The txids of a block's transactions with their positions, sorted: for
// the inputs that spend the block's own outputs.
class BlockTxIndex {
public:
    explicit BlockTxIndex(const CBlock& block);
    // The first position of the block's transaction `txid`, or -1.
    int32_t PositionOf(const uint256& txid) const;

private:
    std::vector<std::pair<uint256, int32_t>> m_sorted;
};

// The signature checks of one block's inputs, run ahead as side work of the
// script-check queue. Thread safety: every member may be called from any
// thread; a check still running counts as not passed.
class SignatureChecksAhead final : public QueueSideWork {
public:
    // The checks of every transaction of `block` whose spent outputs
    // `read` (or `also`) or the block's earlier transactions give, under
    // `flags`; `txids`, when given, indexes the block's transactions.
    SignatureChecksAhead(const CBlock& block, uint32_t flags, const CoinsReadAhead& read,
                         const CoinsReadAhead* also = nullptr, const BlockTxIndex* txids = nullptr);
    SignatureChecksAhead(const SignatureChecksAhead&) = delete;
    SignatureChecksAhead& operator=(const SignatureChecksAhead&) = delete;

    // Runs the next check, storing its signatures in the signature cache
    // when they pass and its transaction has more than one input. Returns:
    // false once none is left or it was cancelled.
    bool RunOne() override;
    // No check starts after this (the block's own checks are all queued).
    void Cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
    // Checks listed, and checks started.
    size_t Size() const { return m_pieces.size(); }
    size_t Started() const { return std::min(m_next.load(), m_pieces.size()); }
    // Whether every input of `tx`, the block's transaction at `position`,
    // passed its check ahead under `flags`: the block's own checks of it
    // would run the same checks on the same spent outputs (those its inputs
    // name) and pass.
    bool Verified(size_t position, const CTransactionRef& tx, uint32_t flags) const;
    // Whether every check of that transaction has started (each one that
    // started runs to its end, cancelled or not), so Await can tell its
    // outcome.
    bool AllStarted(size_t position, const CTransactionRef& tx, uint32_t flags) const;
    // Verified, once the checks of that transaction that are still running
    // end; waits for them, spinning, until at most `limit` after the last of
    // them started (a thread running one may have been put to sleep: the
    // caller then does better to run the checks itself than to wait long,
    // and one that started long ago is not waited for at all), then
    // answers as Verified does.
    bool Await(size_t position, const CTransactionRef& tx, uint32_t flags,
               std::chrono::microseconds limit) const;

private:
    // The hashes are made by the first check of the transaction to run, on
    // a worker: made by the lender, a block's worth held its checks back
    // by a sixth of a millisecond.
    struct TxChecks {
        CTransactionRef tx;
        std::vector<CTxOut> spent;
        TxSighashCache txdata;
    };

    // The place in m_txs of the block's transaction at `position`, when
    // it is the one listed there and was checked under `flags`.
    std::optional<size_t> Listed(size_t position, const CTransactionRef& tx, uint32_t flags) const;
    // Of the transaction at `at` in m_txs: whether every input passed, and
    // whether every check started.
    bool PassedAt(size_t at) const;
    bool AllStartedAt(size_t at) const;

    std::vector<TxChecks> m_txs;
    // Per transaction of m_txs, its inputs that passed, its checks that
    // ended, and its first check in m_pieces.
    std::unique_ptr<std::atomic<uint32_t>[]> m_passed;
    std::unique_ptr<std::atomic<uint32_t>[]> m_ended;
    // Per transaction of m_txs, the steady clock's count when its latest
    // check started (0: none yet).
    std::unique_ptr<std::atomic<int64_t>[]> m_last_start;
    // Per transaction of m_txs, once its txdata is made from its spent.
    std::unique_ptr<std::once_flag[]> m_txdata_made;
    std::vector<uint32_t> m_first_piece;
    // Per transaction of the block, its place in m_txs (-1: not checked).
    std::vector<int32_t> m_at_position;
    // (transaction in m_txs, input) per check, in block order.
    std::vector<std::pair<uint32_t, uint32_t>> m_pieces;
    const uint32_t m_flags;
    std::atomic<size_t> m_next{0};
    std::atomic<bool> m_cancelled{false};
};

// What a read needs to read the block's spent coins ahead: the coins
// database (which must outlive the read); to check signatures ahead too,
// the queue to lend them to (null: none) and the block's script flags.
struct InputsAheadRequest {
    const CCoinsViewDB* coins;
    ScriptCheckQueue<ScriptCheck>* queue;
    uint32_t flags;
    // The coins read are hashed under its keys: given the keys of the cache
    // that looks them up (CoinsReadAhead's lookups then reuse its hashes).
    SaltedOutPointHasher hasher{};
    // The workers that check the signatures ahead at a time, at most.
    unsigned int max_workers{std::numeric_limits<unsigned int>::max()};
};

class BlockReadAhead {
public:
    BlockReadAhead() = default;
    ~BlockReadAhead();
    BlockReadAhead(const BlockReadAhead&) = delete;
    BlockReadAhead& operator=(const BlockReadAhead&) = delete;

    // Starts reading the block `hash` stored at `pos`; `params` must
    // outlive the read. With `coins`, its outputs are looked up there too.
    // With `inputs_ahead`, its spent coins are read (and its signatures
    // checked) ahead. With `entry` (the block's index entry, which outlives
    // the read), a header it shows checked is not hashed again
    // (HeaderPowChecked).
    void Start(const uint256& hash, const FlatFilePos& pos, const Consensus::Params& params,
               const CCoinsViewDB* coins = nullptr,
               std::optional<InputsAheadRequest> inputs_ahead = std::nullopt,
               const CBlockIndex* entry = nullptr) REQUIRES(!m_mutex);
    // Starts parsing a block message that waits behind the one being
    // handled (`payload`, read under the stream `version`), whose header
    // gives `hash`; the rest as Start. The parsed block is taken with
    // TakeReceived, and its signatures are checked ahead once the coins it
    // spends are given (CheckAhead).
    void StartReceived(std::vector<unsigned char> payload, int version, const uint256& hash,
                       const Consensus::Params& params, const CCoinsViewDB* coins = nullptr,
                       std::optional<InputsAheadRequest> inputs_ahead = std::nullopt,
                       const CBlockIndex* entry = nullptr) REQUIRES(!m_mutex);
    // Whether a read of `hash` was started and not yet taken or dropped.
    bool Holds(const uint256& hash) REQUIRES(!m_mutex);
    // Of a block message started with StartReceived, once parsed and
    // checked, until its coins are given or it is taken (null otherwise,
    // also while the parse runs, when it failed to parse or its checks
    // failed): the block and the outpoints it spends that its own
    // transactions do not give (`wanted`). The block stays valid until it
    // is taken or dropped; the caller must not take it meanwhile from
    // another thread.
    const CBlock* Parsed(std::vector<COutPoint>* wanted) REQUIRES(!m_mutex);
    // The coins that the chain state holds for some of `wanted` (the rest
    // stay unchecked ahead): the reader lends the block's signature checks
    // on them and on the coins it read to the queue. With `before` (the
    // block the parsed one builds on, at `before_height`, not yet in the
    // chain state the coins come from), the reader first drops the coins
    // `before` spends and takes those its outputs give, as the chain state
    // will hold them once it connects. Once only; not after the block was
    // taken.
    void CheckAhead(CoinsReadAhead coins, std::shared_ptr<const CBlock> before = nullptr,
                    int before_height = 0) REQUIRES(!m_mutex);
    // The block of a message started with StartReceived when `payload` is
    // that message's byte for byte, null otherwise (the caller parses the
    // message then). Other bytes are told at once, without waiting for the
    // reader; the same bytes wait only for the parse and the block checks,
    // never for the reads or checks ahead, which go on after the hand-over
    // (CollectReceived).
    std::shared_ptr<CBlock> TakeReceived(std::span<const unsigned char> payload) REQUIRES(!m_mutex);
    // What the reader found ahead for the block `hash` that TakeReceived
    // handed over last, as far as it got by now: the rest is given up, and
    // answers it finishes later are dropped. Once; as Take otherwise.
    // Returns whether `hash` was that block (not collected yet).
    bool CollectReceived(const uint256& hash, std::optional<uint64_t>* unstored_at,
                         std::shared_ptr<const SpentCoinsRead>* spent_coins,
                         std::shared_ptr<SignatureChecksAhead>* checks_ahead) REQUIRES(!m_mutex);
    // Once the reader has no more to find for the block `hash` that
    // TakeReceived handed over last (not collected yet): the number of
    // signature checks it lent for it; nothing before. A caller that can
    // wait for every answer polls it before CollectReceived.
    std::optional<size_t> FinishedReceivedChecks(const uint256& hash) REQUIRES(!m_mutex);
    // The block `hash` once read (waiting for a read in flight), or null
    // when no read of it was started or it failed. The read is forgotten.
    // The block's fChecksPassed is set when CheckBlock passed (with the
    // proof of work and the Merkle root). `unstored_at`, when given, gets
    // the write generation at which the coins database held none of the
    // block's outputs, or nothing; `spent_coins` the spent coins read for
    // it and `checks_ahead` the checks lent for it, or null.
    std::shared_ptr<CBlock> Take(const uint256& hash,
                                 std::optional<uint64_t>* unstored_at = nullptr,
                                 std::shared_ptr<const SpentCoinsRead>* spent_coins = nullptr,
                                 std::shared_ptr<SignatureChecksAhead>* checks_ahead = nullptr)
        REQUIRES(!m_mutex);
    // Hands back what a read gave, once its block has connected, to be freed
    // on the reader's thread before its next read: freed on the validating
    // thread, the memory the reader took contends for the reader's heap.
    void Release(std::shared_ptr<const SpentCoinsRead> spent_coins,
                 std::shared_ptr<SignatureChecksAhead> checks_ahead) REQUIRES(!m_mutex);
    // Called on the reader's thread, with no lock of the reader held, each
    // time a block message started with StartReceived is parsed and checked
    // and waits for its coins: an owner that can give them from there
    // (CheckAhead) need not wait for its own thread's next chance.
    void SetOnParsed(std::function<void()> on_parsed) REQUIRES(!m_mutex);
    // Drops any read and joins the thread.
    void Stop() REQUIRES(!m_mutex);

private:
    // A read goes from Queued to Reading, then Done; a received block from
    // Reading to Parsed, where it waits for its coins (CheckAhead) or its
    // take, then Done. A taken received block leaves the slot (Idle) while
    // the reader may still work for it.
    enum class Phase { Idle, Queued, Reading, Parsed, Done };

    // What the reader finds for one received block besides the block, and
    // the coins given to it; under m_mutex (of the reader that holds it:
    // clang cannot name that from here, so the fields carry no annotation). Kept apart from the
    // slot, so that a take and a newer start leave the work for it under way.
    struct ReceivedWork {
        // The coins given (CheckAhead), until the reader takes them, and
        // the block they come before.
        std::optional<CoinsReadAhead> given;
        std::shared_ptr<const CBlock> given_before;
        int given_before_height{0};
        // No more is published: collected, dropped or stopped.
        bool closed{false};
        // The reader has nothing left to do for it.
        bool finished{false};
        std::optional<uint64_t> unstored_at;
        std::shared_ptr<const SpentCoinsRead> spent_coins;
        std::shared_ptr<SignatureChecksAhead> checks_ahead;
    };
    // Closes `work`: its checks ahead start no more.
    void CloseLocked(ReceivedWork& work) REQUIRES(m_mutex);

    void Run() REQUIRES(!m_mutex);
    // Start, with a received block's message when `payload` is not null.
    void Queue(const uint256& hash, const FlatFilePos& pos, const Consensus::Params& params,
               const CCoinsViewDB* coins, std::optional<InputsAheadRequest> inputs_ahead,
               const CBlockIndex* entry, std::shared_ptr<const std::vector<unsigned char>> payload,
               int version) REQUIRES(!m_mutex);
    // The rest of Run for a received block, `parsed` or not: the checks,
    // then Parsed; then, until its work is closed, the lookups of its
    // outputs and (given coins) its checks ahead. `lock` holds m_mutex.
    void RunReceived(NamedLock<Mutex>& lock, uint64_t started, std::shared_ptr<CBlock> block,
                     bool parsed, const Consensus::Params& params, const CCoinsViewDB* coins,
                     const std::optional<InputsAheadRequest>& inputs_request,
                     const CBlockIndex* entry) REQUIRES(m_mutex);
    // Drops a read not taken: its checks ahead start no more.
    void DropLocked() REQUIRES(m_mutex);

    Mutex m_mutex ACQUIRED_AFTER(::cs_main);
    std::condition_variable m_cv;
    Phase m_phase GUARDED_BY(m_mutex){Phase::Idle};
    // Counts the reads started, so that a read overtaken by a newer Start
    // is dropped.
    uint64_t m_started GUARDED_BY(m_mutex){0};
    uint256 m_hash GUARDED_BY(m_mutex);
    FlatFilePos m_pos GUARDED_BY(m_mutex);
    const Consensus::Params* m_params GUARDED_BY(m_mutex){nullptr};
    const CCoinsViewDB* m_coins GUARDED_BY(m_mutex){nullptr};
    std::optional<InputsAheadRequest> m_inputs_request GUARDED_BY(m_mutex);
    const CBlockIndex* m_entry GUARDED_BY(m_mutex){nullptr};
    std::shared_ptr<CBlock> m_block GUARDED_BY(m_mutex);
    std::optional<uint64_t> m_unstored_at GUARDED_BY(m_mutex);
    std::shared_ptr<const SpentCoinsRead> m_spent_coins GUARDED_BY(m_mutex);
    std::shared_ptr<SignatureChecksAhead> m_checks_ahead GUARDED_BY(m_mutex);
    // A received block's message, null for a read from disk, and the
    // stream version it is read under: the reader reads it, a take compares
    // it, both without copying.
    std::shared_ptr<const std::vector<unsigned char>> m_payload GUARDED_BY(m_mutex);
    int m_payload_version GUARDED_BY(m_mutex){0};
    // Of a parsed received block: the outpoints it spends that its own
    // transactions do not give, and the work for it.
    std::vector<COutPoint> m_wanted GUARDED_BY(m_mutex);
    std::shared_ptr<ReceivedWork> m_work GUARDED_BY(m_mutex);
    // The work for the received block taken last, until collected.
    uint256 m_taken_hash GUARDED_BY(m_mutex);
    std::shared_ptr<ReceivedWork> m_taken GUARDED_BY(m_mutex);
    // Handed back by Release, freed by the reader.
    std::vector<std::shared_ptr<const void>> m_released GUARDED_BY(m_mutex);
    std::function<void()> m_on_parsed GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex){false};
    std::thread m_thread;
};

#endif  // TARNVALE_BLOCK_READ_AHEAD_H
