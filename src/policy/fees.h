// The fee estimator: how many blocks transactions of each fee rate wait in
// this node's own memory pool before they confirm, and the fee rates that
// history suggests for a confirmation target. Also the quantizer that
// coarsens the minimum fee rate announced to peers.
//
// Statistics: fee rates fall into 190 buckets (bounds from 1000 drimlets per
// 1000 virtual bytes, each 1.05 times the last, up to 10000000, then 1e99).
// Three horizons (short, medium, long) keep exponentially decaying counts per
// bucket of transactions that confirmed within so many periods of blocks,
// that left the pool unconfirmed after so many periods, and that are still
// waiting. Rates are what a transaction pays for its canonical size after
// the extension-block fee (FeeRate's three-argument form).
//
// Who calls: the memory pool reports every transaction it accepts
// (TrackPoolTx), drops (ForgetPoolTx) and the pool transactions of every
// connected block (RecordConnectedBlock), always while holding its own lock.
// The node, the wallets and RPC ask the estimates. Start-up loads the history
// from "fee_estimates.dat" (ReadFeeEstimatesFile); shutdown calls
// DropUnconfirmed and then writes it back (WriteFeeEstimatesFile).
//
// File: all integers little-endian, doubles as 8-byte IEEE-754 values:
// 149900 (lowest reader version), 210300 (writer version), the best seen
// height, the first and last height of the stored history, the bucket
// bounds (compact size and doubles), then the medium, short and long
// horizon, each: decay, scale (uint32), the fee-rate sums and confirmed
// counts (compact size and doubles each), the confirmation and failure
// tables (compact size of rows, each row a compact size and doubles).
//
// Errors: file errors are never fatal. Read and Write return false and log
// why; a failed Read changes nothing. The estimates themselves never fail:
// 0 (or -1 for the raw medians) means no estimate. estimateRawFee and
// HighestTargetTracked throw std::out_of_range for an unknown horizon.
//
// Thread safety: every public operation of CBlockPolicyEstimator takes the
// estimator's own recursive lock; the pool calls in with its lock held (pool
// lock first, then this one). A connected block's statistics are applied
// on the estimator's own thread (see RecordConnectedBlock), off the thread
// that connects blocks. ConfirmStats has no lock: only the estimator
// uses it, under its lock. FeeFilterQuantizer has no lock: one thread rounds
// with it.
#ifndef TARNVALE_POLICY_FEES_H
#define TARNVALE_POLICY_FEES_H

#include <consensus/amount.h>
#include <fs.h>
#include <policy/feerate.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/fees.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The three horizons; the values are those the RPC commands pass.
enum class FeeEstimateHorizon {
    Short = 0,
    Medium = 1,
    Long = 2,
};

// "short", "medium", "long"; "unknown" for any other value.
std::string FeeEstimateHorizonName(FeeEstimateHorizon horizon);

// One range of joined buckets as the median search saw it. Empty: both
// bounds -1, the counts 0.
struct EstimateBucketStats {
    double startrange = -1;
    double endrange = -1;
    double withintarget = 0;
    double totalconfirmed = 0;
    double inmempool = 0;
    double leftmempool = 0;
};

struct EstimateDetails {
    EstimateBucketStats pass;
    EstimateBucketStats fail;
    double decay = 0;
    unsigned int scale = 0;
};

struct FeeEstimateInfo {
    EstimateDetails est;
    FeeReasonCode reason = FeeReasonCode::None;
    int desiredTarget = 0;
    int returnedTarget = 0;
};

// What the estimator reads of a pool entry.
struct FeeEstimatorTx {
    uint256 txid;
    unsigned int height = 0;
    CAmount fee = 0;
    uint64_t vsize = 0;
    uint64_t mweb_weight = 0;
};

// The file's version fields and the stream version it is written under.
static constexpr int FEE_ESTIMATES_MIN_READER_VERSION = 149900;
static constexpr int FEE_ESTIMATES_WRITER_VERSION = 210300;

// One horizon's decaying statistics over the estimator's buckets.
class ConfirmStats {
public:
    // `buckets` (bounds in non-decreasing order) is the estimator's and must
    // outlive this. scale must not be 0 (assertion).
    ConfirmStats(const std::vector<double>& buckets, unsigned int periods, double decay,
                 unsigned int scale);

    // Slots: HighestTarget(), each of n counts; existing counts stay.
    void ResizeUnconfirmed(size_t n);
    // Counts a transaction that confirmed after `blocks` blocks (nothing
    // below 1) in every period from ceil(blocks / scale) on.
    void RecordConfirmation(int blocks, double rate);
    // Counts a new transaction in its height's slot; returns its bucket.
    unsigned int AddUnconfirmed(unsigned int height, double rate);
    // Takes a transaction off the unconfirmed counts; when it left the pool
    // unconfirmed, counts a failure in every whole period it waited.
    void RemoveUnconfirmed(unsigned int entry_height, unsigned int best_height, unsigned int bucket,
                           bool in_block);
    // Moves the slot of `height` into the old counts.
    void ClearBlockSlot(unsigned int height);
    void DecayAverages();
    // scale x the number of periods.
    unsigned int HighestTarget() const;

    // The median fee rate of the best range of buckets in which at least
    // `threshold` of the transactions confirmed within `target` blocks;
    // -1 when none, and for a target outside 1 to HighestTarget(). `details`
    // (may be null) receives what the search saw.
    double EstimateMedian(int target, double sufficiency, double threshold,
                          unsigned int best_height, EstimateDetails* details) const;

    // Throws the stream's failure.
    void WriteTo(CAutoFile& file) const;
    // Replaces the averages, decay and scale with the file's; throws
    // std::runtime_error "Corrupt estimates file. ..." or the stream's
    // failure; this object is then of no further use.
    void ReadFrom(CAutoFile& file, int file_version, size_t bucket_count);

    // The bucket of a rate: the first whose bound is at least the rate (the
    // last of equal bounds), the last one for rates above every bound.
    unsigned int BucketOf(double rate) const;

    // Read access for tests and diagnostics.
    const std::vector<std::vector<double>>& ConfAvg() const { return confAvg; }
    const std::vector<std::vector<double>>& FailAvg() const { return failAvg; }
    const std::vector<double>& ConfirmedCountAvg() const { return confirmedCountAvg; }
    const std::vector<double>& FeeRateSumAvg() const { return feeRateSumAvg; }
    const std::vector<std::vector<int>>& UnconfirmedByHeight() const { return unconfirmedByHeight; }
    const std::vector<int>& UnconfirmedOld() const { return unconfirmedOld; }
    double Decay() const { return decay; }
    unsigned int Scale() const { return scale; }

private:
    const std::vector<double>& buckets;
    std::vector<double> confirmedCountAvg;
    std::vector<std::vector<double>> confAvg;
    std::vector<std::vector<double>> failAvg;
    std::vector<double> feeRateSumAvg;
    double decay;
    unsigned int scale;
    std::vector<std::vector<int>> unconfirmedByHeight;
    std::vector<int> unconfirmedOld;
};

class CBlockPolicyEstimator {
public:
    CBlockPolicyEstimator();
    ~CBlockPolicyEstimator();
    CBlockPolicyEstimator(const CBlockPolicyEstimator&) = delete;
    CBlockPolicyEstimator& operator=(const CBlockPolicyEstimator&) = delete;

    // A transaction entered the pool. Tracked only when it entered at the
    // best seen height and valid_fee_estimate is set (otherwise counted as
    // untracked); an id tracked already is logged and ignored.
    void TrackPoolTx(const FeeEstimatorTx& entry, bool valid_fee_estimate)
        REQUIRES(!m_pending_mutex);
    // A transaction left the pool (in_block false) or was confirmed (true);
    // true when it was tracked.
    bool ForgetPoolTx(const uint256& txid, bool in_block) REQUIRES(!m_pending_mutex);
    // A block at `height` was connected; `entries` are those of its
    // transactions that were in the pool. A height at or below the best
    // seen height changes nothing. Returns at once: the estimator's worker
    // applies the block, and any other operation first applies the blocks
    // recorded before it that the worker has not, so every caller sees the
    // blocks applied in the order recorded.
    void RecordConnectedBlock(unsigned int height, const std::vector<FeeEstimatorTx>& entries)
        REQUIRES(!m_pending_mutex);
    // Counts every transaction still tracked as having left unconfirmed.
    void DropUnconfirmed() REQUIRES(!m_pending_mutex);

    unsigned int CurrentSpan() const REQUIRES(!m_pending_mutex);
    unsigned int HistoricalSpan() const REQUIRES(!m_pending_mutex);
    unsigned int MaxUsableTarget() const REQUIRES(!m_pending_mutex);

    // -1 when there is no estimate.
    double CombinedEstimate(unsigned int target, double threshold, bool check_shorter,
                            EstimateDetails* details) const REQUIRES(!m_pending_mutex);
    double ConservativeEstimate(unsigned int double_target, EstimateDetails* details) const
        REQUIRES(!m_pending_mutex);
    // Throws std::out_of_range "CBlockPolicyEstimator::estimateRawFee unknown
    // FeeEstimateHorizon" for another horizon value.
    FeeRate estimateRawFee(int target, double threshold, FeeEstimateHorizon horizon,
                           EstimateDetails* details = nullptr) const REQUIRES(!m_pending_mutex);
    // `info` may be null.
    FeeRate SmartFeeEstimate(int target, FeeEstimateInfo* info, bool conservative) const
        REQUIRES(!m_pending_mutex);
    // 12, 48 or 1008. Throws std::out_of_range
    // "CBlockPolicyEstimator::HighestTargetTracked unknown FeeEstimateHorizon".
    unsigned int HighestTargetTracked(FeeEstimateHorizon horizon) const REQUIRES(!m_pending_mutex);

    // False (after logging) when the stream failed.
    bool Write(CAutoFile& file) const REQUIRES(!m_pending_mutex);
    // False (after logging) when the file is refused; the estimator is then
    // unchanged.
    bool Read(CAutoFile& file) REQUIRES(!m_pending_mutex);

    // Read access for tests and diagnostics, under the lock.
    unsigned int BestSeenHeight() const REQUIRES(!m_pending_mutex);
    unsigned int FirstRecordedHeight() const REQUIRES(!m_pending_mutex);
    std::pair<unsigned int, unsigned int> HistoricalRange() const REQUIRES(!m_pending_mutex);
    size_t TrackedTxCount() const REQUIRES(!m_pending_mutex);
    std::pair<unsigned int, unsigned int> TrackedUntrackedCounts() const REQUIRES(!m_pending_mutex);
    std::vector<double> BucketBounds() const REQUIRES(!m_pending_mutex);
    // Calls f with the horizon's statistics under the lock.
    template <typename F>
    void WithHorizon(FeeEstimateHorizon horizon, F f) const REQUIRES(!m_pending_mutex) {
        LOCK(m_cs_fee_estimator);
        CatchUp();
        f(HorizonStats(horizon));
    }

private:
    struct TrackedTx {
        unsigned int blockHeight = 0;
        unsigned int bucketIndex = 0;
    };

    struct PendingBlock {
        unsigned int height = 0;
        std::vector<FeeEstimatorTx> entries;
    };

    bool RecordBlockTx(unsigned int height, const FeeEstimatorTx& entry)
        REQUIRES(m_cs_fee_estimator, !m_pending_mutex);
    // What RecordConnectedBlock promises, applied.
    void ApplyConnectedBlock(unsigned int height, const std::vector<FeeEstimatorTx>& entries)
        REQUIRES(m_cs_fee_estimator, !m_pending_mutex);
    // Applies the recorded blocks not applied yet, in order.
    void CatchUp() const REQUIRES(m_cs_fee_estimator, !m_pending_mutex);
    void ApplyPending() REQUIRES(m_cs_fee_estimator, !m_pending_mutex);
    // The worker's loop: catches up whenever a batch of blocks is recorded
    // or blocks have waited a while, until the estimator goes.
    void ApplyWhileRunning() REQUIRES(!m_pending_mutex);
    // The destructor's: the flag is set under the lock, so that the worker
    // cannot test it, miss the notification and wait on, and the join hang.
    void StopWorker() REQUIRES(!m_pending_mutex);
    const ConfirmStats& HorizonStats(FeeEstimateHorizon horizon) const REQUIRES(m_cs_fee_estimator);
    static double RateOf(const FeeEstimatorTx& entry);

    mutable RecursiveMutex m_cs_fee_estimator;
    unsigned int nBestSeenHeight GUARDED_BY(m_cs_fee_estimator) = 0;
    unsigned int firstRecordedHeight GUARDED_BY(m_cs_fee_estimator) = 0;
    unsigned int historicalFirst GUARDED_BY(m_cs_fee_estimator) = 0;
    unsigned int historicalBest GUARDED_BY(m_cs_fee_estimator) = 0;
    // Hashed: looked up once per pool change.
    std::unordered_map<uint256, TrackedTx, SaltedUint256Hasher> poolTxInfo
        GUARDED_BY(m_cs_fee_estimator);
    // Made by the constructor; what they point to changes under the lock.
    std::unique_ptr<ConfirmStats> mediumHorizon PT_GUARDED_BY(m_cs_fee_estimator);
    std::unique_ptr<ConfirmStats> shortHorizon PT_GUARDED_BY(m_cs_fee_estimator);
    std::unique_ptr<ConfirmStats> longHorizon PT_GUARDED_BY(m_cs_fee_estimator);
    unsigned int trackedCount GUARDED_BY(m_cs_fee_estimator) = 0;
    unsigned int untrackedCount GUARDED_BY(m_cs_fee_estimator) = 0;
    std::vector<double> buckets;

    // Blocks recorded, not yet applied (taken off only under the
    // estimator's lock too), and their count, read without a lock.
    Mutex m_pending_mutex ACQUIRED_AFTER(m_cs_fee_estimator);
    // The estimator's thread is woken once APPLY_BATCH blocks wait, else
    // applies them after APPLY_AFTER: woken for each block, it preempted the
    // validating thread once a block in initial download. Whatever still
    // waits is applied by the next call that needs the statistics.
    static constexpr size_t APPLY_BATCH = 16;
    static constexpr std::chrono::milliseconds APPLY_AFTER{500};
    std::condition_variable m_pending_cv;
    std::deque<PendingBlock> m_pending GUARDED_BY(m_pending_mutex);
    std::atomic<size_t> m_pending_count{0};
    bool m_stop GUARDED_BY(m_pending_mutex) = false;
    // Set while CatchUp applies: the applying code asks the estimator too.
    bool m_applying GUARDED_BY(m_cs_fee_estimator) = false;
    std::thread m_worker;
};

// The node's one fee estimator: built on first use and never destroyed, so
// it stays valid until the process ends (its worker too), and exit does not
// wait for the worker. Start-up binds the mempool to it and loads its file;
// shutdown writes the file back; the fee commands read it. Thread safety: as
// every CBlockPolicyEstimator.
CBlockPolicyEstimator& NodeFeeEstimator();

// Loads "fee_estimates.dat" at `path` into the estimator. A missing file
// leaves it as it is (true); a refused file is logged (false). Never fatal.
bool ReadFeeEstimatesFile(CBlockPolicyEstimator& estimator, const fs::path& path);

// Writes the estimator to `path` through "<path>.new": the whole file is
// written and committed to disk before it replaces the old one, so a crash
// or a failure at any step leaves the old file as it was. The bytes are
// those of CBlockPolicyEstimator::Write. False (after logging "%s: Failed to
// write fee estimates to %s\n") when a step failed.
bool WriteFeeEstimatesFile(const CBlockPolicyEstimator& estimator, const fs::path& path);

// Rounds the minimum fee rate announced to peers onto a coarse grid (0, then
// half the given rate growing by 10% up to 10000000), picking the grid point
// below with probability 2/3 so the announcement does not reveal the pool's
// exact state.
class FeeFilterQuantizer {
public:
    explicit FeeFilterQuantizer(const FeeRate& min_incremental_fee);

    // A rate per 1000 virtual bytes onto the grid: 0 for 0 or less, the
    // largest grid point for anything above it.
    CAmount Round(CAmount current_min_fee);

    const std::set<double>& Boundaries() const { return m_boundaries; }

private:
    std::set<double> m_boundaries;
    FastRng m_rng;
};

#endif  // TARNVALE_POLICY_FEES_H
