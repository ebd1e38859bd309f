/*
 * Estimates the fee rate a transaction needs to confirm within a number of blocks. Pool
 * transactions are counted in fee-rate buckets at three horizons; a connected block is queued,
 * then applied by the worker or by the next operation that takes the estimator's lock, which ages
 * the pending counts, decays the averages and records confirmations. Estimates scan the buckets
 * from high rates to low for ranges that confirmed often enough. Functions that read or change the
 * statistics catch up with the queue first, so its delay does not show in their results. The
 * averages can be saved to a file and loaded again.
 */
#include <logging.h>
#include <policy/fees.h>
#include <random.h>
#include <tinyformat.h>
#include <util/files.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace {

// Horizons: periods, decay per block, blocks per period.
constexpr unsigned int SHORT_BLOCK_PERIODS = 12;
// Periods times scale is the highest target a horizon tracks: 12 * 1 = 12 blocks here, 24 * 2 = 48
// for the medium and 42 * 24 = 1008 for the long one.
constexpr unsigned int SHORT_SCALE = 1;
// At this factor a count halves in about 18 blocks.
constexpr double SHORT_DECAY = .962;
constexpr unsigned int MED_BLOCK_PERIODS = 24;
constexpr unsigned int MED_SCALE = 2;
// Halves in about 144 blocks.
constexpr double MED_DECAY = .9952;
constexpr unsigned int LONG_BLOCK_PERIODS = 42;
constexpr unsigned int LONG_SCALE = 24;
// Halves in about 1004 blocks, so the long horizon reacts slowest to a change in fees.
constexpr double LONG_DECAY = .99931;

// Success thresholds of the smart estimate.
constexpr double HALF_SUCCESS_PCT = .6;
// Asked of the target itself; SmartFeeEstimate asks .6 of half the target and .95 of twice the
// target.
constexpr double SUCCESS_PCT = .85;
constexpr double DOUBLE_SUCCESS_PCT = .95;

// How much decayed data a range needs before it is judged.
constexpr double SUFFICIENT_FEETXS = 0.1;
// Higher than for the other horizons, but divided by a larger 1 - decay in EstimateMedian: 0.5 /
// 0.038 is about 13 transactions, against about 21 for medium and 145 for long.
constexpr double SUFFICIENT_TXS_SHORT = 0.5;

constexpr double MIN_BUCKET_FEERATE = 1000;
constexpr double MAX_BUCKET_FEERATE = 1e7;
// A bound is 5% above the one before, which gives 189 bounds from 1000 up to 1e7, and 190 buckets
// once INF_FEERATE is appended.
constexpr double FEE_SPACING = 1.05;
// Large but finite, since this bound is written to the file and Read rejects infinite ones.
constexpr double INF_FEERATE = 1e99;

// Loaded history older than this (in blocks) is no longer used.
constexpr unsigned int OLDEST_ESTIMATE_HISTORY = 6 * 1008;

// The longest confirmation target a horizon may track, from a file.
constexpr unsigned int MAX_CONFIRMS_TRACKED = 1008;

// Fee-filter grid.
constexpr double MAX_FILTER_FEERATE = 1e7;
constexpr double FEE_FILTER_SPACING = 1.1;

// Stores the bit pattern of the double as a little-endian integer, so a value comes back exactly,
// with no rounding through text.
template <typename Stream>
void WriteDouble(Stream& s, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    PutLE(s, bits);
}

// Takes whatever bits arrive, including those of NaN or infinity. A caller that needs a finite
// number has to test for it, as the decay and bucket-bound checks do.
template <typename Stream>
double ReadDouble(Stream& s) {
    const uint64_t bits = ReadLE<uint64_t>(s);
    double v;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

template <typename Stream>
void WriteDoubles(Stream& s, const std::vector<double>& values) {
    PutCompactSize(s, values.size());
    for (double v : values) WriteDouble(s, v);
}

// Grows the vector only as the bytes arrive: a large count in a short file
// costs no more memory than the file.
template <typename Stream>
std::vector<double> ReadDoubles(Stream& s) {
    const uint64_t count = ReadCompactSize(s);
    std::vector<double> values;
    constexpr uint64_t step = MAX_ALLOCATION_STEP / sizeof(double);
    while (values.size() < count) {
        ReserveNextStep(values, count, step);
        values.push_back(ReadDouble(s));
    }
    return values;
}

template <typename Stream>
void WriteTable(Stream& s, const std::vector<std::vector<double>>& rows) {
    PutCompactSize(s, rows.size());
    for (const std::vector<double>& row : rows) WriteDoubles(s, row);
}

// Rows carry their own lengths, so the table may be ragged here; ReadFrom compares each row with
// the bucket count.
template <typename Stream>
std::vector<std::vector<double>> ReadTable(Stream& s) {
    const uint64_t count = ReadCompactSize(s);
    std::vector<std::vector<double>> rows;
    while (rows.size() < count) rows.push_back(ReadDoubles(s));
    return rows;
}

}  // namespace

std::string FeeEstimateHorizonName(FeeEstimateHorizon horizon) {
    switch (horizon) {
        case FeeEstimateHorizon::Short:
            return "short";
        case FeeEstimateHorizon::Medium:
            return "medium";
        case FeeEstimateHorizon::Long:
            return "long";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

// ---------------------------------------------------------------------------
// ConfirmStats

ConfirmStats::ConfirmStats(const std::vector<double>& buckets_in, unsigned int periods,
                           double decay_in, unsigned int scale_in)
    : buckets(buckets_in), decay(decay_in), scale(scale_in) {
    // The scale is a divisor in the period arithmetic below.
    assert(scale_in != 0 && "_scale must be non-zero");
    // Row i stands for targets up to (i + 1) * scale blocks, and the column is the bucket.
    confAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    failAvg.assign(periods, std::vector<double>(buckets.size(), 0.0));
    confirmedCountAvg.assign(buckets.size(), 0.0);
    feeRateSumAvg.assign(buckets.size(), 0.0);
    // Comes after confAvg is filled, since the number of slots is computed from its rows.
    ResizeUnconfirmed(buckets.size());
}

unsigned int ConfirmStats::HighestTarget() const {
    return scale * static_cast<unsigned int>(confAvg.size());
}

// Makes unconfirmedByHeight a ring with one slot per block up to the highest target, where a
// height uses slot height % size. It needs the final scale and confAvg, so call it after either
// changes.
void ConfirmStats::ResizeUnconfirmed(size_t n) {
    unconfirmedByHeight.resize(HighestTarget());
    for (std::vector<int>& slot : unconfirmedByHeight) slot.resize(n);
    unconfirmedOld.resize(n);
}

// Finds the first bound not below the rate, so a bucket covers rates above the previous bound up
// to and including its own. With the built-in bounds 1000 and 1050, a rate of 1000 lands in bucket
// 0 and 1001 in bucket 1.
unsigned int ConfirmStats::BucketOf(double rate) const {
    auto it = std::lower_bound(buckets.begin(), buckets.end(), rate);
    // A file's bounds need not reach the largest rates: those belong to the
    // last bucket rather than past the end of every table.
    if (it == buckets.end()) return static_cast<unsigned int>(buckets.size() - 1);
    // Of equal bounds the last one answers.
    while (std::next(it) != buckets.end() && *std::next(it) == *it) ++it;
    return static_cast<unsigned int>(it - buckets.begin());
}

// Raises the rows whose target covers the wait, which makes confAvg cumulative over periods. With
// scale 2, a wait of 5 blocks is (5 + 1) / 2 = 3 periods, so row 2 and those after it gain one. A
// wait beyond the horizon raises no row but still enters the totals, where it lowers the success
// share.
void ConfirmStats::RecordConfirmation(int blocks, double rate) {
    // A wait of 0 would give 0 periods, and periods - 1 would wrap around.
    if (blocks < 1) return;
    const unsigned int periods = (static_cast<unsigned int>(blocks) + scale - 1) / scale;
    const unsigned int bucket = BucketOf(rate);
    for (size_t i = periods - 1; i < confAvg.size(); ++i) confAvg[i][bucket]++;
    confirmedCountAvg[bucket]++;
    // Divided by confirmedCountAvg, this sum gives the bucket's mean rate, which EstimateMedian
    // returns.
    feeRateSumAvg[bucket] += rate;
}

// Returns the bucket so that the caller can hand the same one to RemoveUnconfirmed; the rate is
// not needed again for the removal.
unsigned int ConfirmStats::AddUnconfirmed(unsigned int height, double rate) {
    const unsigned int bucket = BucketOf(rate);
    unconfirmedByHeight[height % unconfirmedByHeight.size()][bucket]++;
    return bucket;
}

// Takes a transaction out of the pending counts, wherever ageing has put it by now, and records a
// failure when it left the pool without a block. entry_height and bucket must be those used in
// AddUnconfirmed, or another transaction's count is lowered.
void ConfirmStats::RemoveUnconfirmed(unsigned int entry_height, unsigned int best_height,
                                     unsigned int bucket, bool in_block) {
    // The unsigned difference is read as signed: a best height of 10 and an entry height of 12
    // give -2, which is logged and dropped below.
    int blocks_ago = static_cast<int>(best_height - entry_height);
    if (best_height == 0) blocks_ago = 0;
    if (blocks_ago < 0) {
        LogPrint(LogCategory::ESTIMATEFEE,
                 "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    // Past a full turn of the ring the count was moved to unconfirmedOld by ClearBlockSlot. With
    // 12 slots, an entry at height 100 sits in slot 4 until block 112 claims that slot, and then
    // its age is exactly 12.
    if (static_cast<size_t>(blocks_ago) >= unconfirmedByHeight.size()) {
        if (unconfirmedOld[bucket] > 0) {
            unconfirmedOld[bucket]--;
        } else {
            LogPrint(LogCategory::ESTIMATEFEE,
                     "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u "
                     "already\n",
                     bucket);
        }
    } else {
        const unsigned int slot = entry_height % unconfirmedByHeight.size();
        // Checked so that a mismatch is logged instead of driving the count below zero, which
        // would distort the waiting totals.
        if (unconfirmedByHeight[slot][bucket] > 0) {
            unconfirmedByHeight[slot][bucket]--;
        } else {
            LogPrint(LogCategory::ESTIMATEFEE,
                     "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u "
                     "already\n",
                     slot, bucket);
        }
    }
    // Leaving the pool unconfirmed is a failure for the periods waited out in full. With scale 2
    // and an age of 5 blocks, periods_ago is 2, so rows 0 and 1 gain a failure; an age below one
    // period records none.
    if (!in_block && static_cast<unsigned int>(blocks_ago) >= scale) {
        assert(scale != 0);
        const size_t periods_ago = static_cast<unsigned int>(blocks_ago) / scale;
        for (size_t i = 0; i < periods_ago && i < failAvg.size(); ++i) failAvg[i][bucket]++;
    }
}

// Frees the ring slot for a new height by moving its counts, which are a full turn old, to
// unconfirmedOld. It must run before transactions of the new height are added, or old and new ones
// would share the slot.
void ConfirmStats::ClearBlockSlot(unsigned int height) {
    std::vector<int>& slot = unconfirmedByHeight[height % unconfirmedByHeight.size()];
    for (size_t b = 0; b < slot.size(); ++b) {
        unconfirmedOld[b] += slot[b];
        slot[b] = 0;
    }
}

// Runs once per applied block. The rate sum and the confirmed count shrink by the same factor, so
// a bucket's mean rate is unchanged by decay and only its weight falls.
void ConfirmStats::DecayAverages() {
    assert(confAvg.size() == failAvg.size());
    for (size_t b = 0; b < buckets.size(); ++b) {
        for (size_t i = 0; i < confAvg.size(); ++i) {
            confAvg[i][b] *= decay;
            failAvg[i][b] *= decay;
        }
        feeRateSumAvg[b] *= decay;
        confirmedCountAvg[b] *= decay;
    }
}

// Walks from the highest bucket down, pooling buckets until there is enough data to judge. A pool
// that meets the threshold becomes the best range and a new pool starts below it; one that does
// not keeps growing with lower buckets. The result is the mean rate of the bucket that holds the
// median transaction of the last passing range, or -1 when no pool passed. Details, if asked for,
// are filled in either case.
double ConfirmStats::EstimateMedian(int target, double sufficiency, double threshold,
                                    unsigned int best_height, EstimateDetails* details) const {
    const unsigned int slots = HighestTarget();
    // Horizons loaded from a file need not nest as the built-in ones do: a
    // target this horizon does not track has no estimate here.
    if (target < 1 || static_cast<unsigned int>(target) > slots) {
        if (details) {
            *details = EstimateDetails();
            details->decay = decay;
            details->scale = scale;
        }
        return -1;
    }
    // Rounds up to whole periods: with scale 24, a target of 25 is period 2 and so reads row 1.
    const int period_target = (target + static_cast<int>(scale) - 1) / static_cast<int>(scale);
    double n_conf = 0;
    double total = 0;
    double failed = 0;
    unsigned int waiting = 0;
    const unsigned int top = static_cast<unsigned int>(buckets.size() - 1);
    unsigned int near = top, far = top, best_near = top, best_far = top;
    bool found = false;
    bool new_range = true;
    // False from the first failing pool until a later one passes, so `fail` keeps the range where
    // the failure began.
    bool passing = true;
    EstimateBucketStats pass;
    EstimateBucketStats fail;

    // Copies the running totals, so it has to be called before they are reset. The range starts at
    // the bound below its lowest bucket, or at 0 for bucket 0.
    auto range_of = [&](unsigned int a, unsigned int b, EstimateBucketStats& out) {
        const unsigned int lo = std::min(a, b);
        const unsigned int hi = std::max(a, b);
        out.startrange = lo ? buckets[lo - 1] : 0;
        out.endrange = buckets[hi];
        out.withintarget = n_conf;
        out.totalconfirmed = total;
        out.inmempool = waiting;
        out.leftmempool = failed;
    };

    for (int b = static_cast<int>(top); b >= 0; --b) {
        if (new_range) {
            near = b;
            new_range = false;
        }
        far = b;
        n_conf += confAvg[period_target - 1][b];
        total += confirmedCountAvg[b];
        failed += failAvg[period_target - 1][b];
        // Counts transactions that have waited at least `target` blocks and are still unconfirmed.
        // Younger ones could still make the target, so they do not count against the rate.
        for (unsigned int c = target; c < slots; ++c) {
            waiting += unconfirmedByHeight[(best_height - c) % slots][b];
        }
        waiting += unconfirmedOld[b];

        // One confirmation per block adds up to 1 / (1 - decay) in the long run, so this asks for
        // an average of `sufficiency` confirmations per block in the pool.
        if (total >= sufficiency / (1 - decay)) {
            // Late confirmations, departures from the pool and overdue transactions are in the
            // divisor, so they all lower the share. With 17 in time, 18 confirmed, 1 failed and 1
            // waiting, it is 17 / 20 = .85.
            const double rate = n_conf / (total + failed + waiting);
            if (rate < threshold) {
                if (passing) {
                    range_of(near, far, fail);
                    passing = false;
                }
            } else {
                // A lower range passed after all, so the failure noted above it no longer marks
                // the limit.
                fail = EstimateBucketStats();
                found = true;
                passing = true;
                pass.withintarget = n_conf;
                pass.totalconfirmed = total;
                pass.inmempool = waiting;
                pass.leftmempool = failed;
                // The next pool is judged on its own data; carried-over totals from higher rates
                // would make lower ones look better.
                n_conf = 0;
                total = 0;
                failed = 0;
                waiting = 0;
                best_near = near;
                best_far = far;
                new_range = true;
            }
        }
    }

    double median = -1;
    const unsigned int lo = std::min(best_near, best_far);
    const unsigned int hi = std::max(best_near, best_far);
    double sum = 0;
    for (unsigned int j = lo; j <= hi; ++j) sum += confirmedCountAvg[j];
    // Without a passing pool both ends still name the top bucket, whose counts must not be taken
    // for a result.
    if (found && sum != 0) {
        // Walks up to the bucket that holds the middle transaction. Counts of 3, 4 and 5 give a
        // half of 6; the first bucket leaves 3, and the second, with 4, covers it.
        sum /= 2;
        for (unsigned int j = lo; j <= hi; ++j) {
            if (confirmedCountAvg[j] < sum) {
                sum -= confirmedCountAvg[j];
            } else {
                median = feeRateSumAvg[j] / confirmedCountAvg[j];
                break;
            }
        }
        pass.startrange = lo ? buckets[lo - 1] : 0;
        pass.endrange = buckets[hi];
    }
    // The scan ended inside a pool with too little data to judge and no failure was noted since
    // the last pass, so that remainder is reported as the failing range.
    if (passing && !new_range) range_of(near, far, fail);

    auto percent = [](const EstimateBucketStats& r) -> float {
        // An empty range reports 0 percent instead of dividing 0 by 0.
        const double all = r.totalconfirmed + r.inmempool + r.leftmempool;
        return all == 0 ? 0.0f : static_cast<float>(100 * r.withintarget / all);
    };
    LogPrint(LogCategory::ESTIMATEFEE,
             "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem "
             "%.1f out) Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
             target, 100.0 * threshold, decay, median, pass.startrange, pass.endrange,
             percent(pass), pass.withintarget, pass.totalconfirmed,
             static_cast<int64_t>(pass.inmempool), pass.leftmempool, fail.startrange, fail.endrange,
             percent(fail), fail.withintarget, fail.totalconfirmed,
             static_cast<int64_t>(fail.inmempool), fail.leftmempool);

    if (details) {
        details->pass = pass;
        details->fail = fail;
        details->decay = decay;
        details->scale = scale;
    }
    return median;
}

// The field order is the file format and must match ReadFrom. The pending counts are not written.
void ConfirmStats::WriteTo(CAutoFile& file) const {
    WriteDouble(file, decay);
    PutLE(file, static_cast<uint32_t>(scale));
    WriteDoubles(file, feeRateSumAvg);
    WriteDoubles(file, confirmedCountAvg);
    WriteTable(file, confAvg);
    WriteTable(file, failAvg);
}

// Checks the parts as they arrive and throws on a mismatch, which can leave this object half
// replaced. Read therefore calls it on new objects and discards them if it throws.
void ConfirmStats::ReadFrom(CAutoFile& file, int /*file_version*/, size_t bucket_count) {
    decay = ReadDouble(file);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too.
    if (!(decay > 0 && decay < 1)) {
        throw std::runtime_error(
            "Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    }
    scale = ReadLE<uint32_t>(file);
    if (scale == 0) throw std::runtime_error("Corrupt estimates file. Scale must be non-zero");
    feeRateSumAvg = ReadDoubles(file);
    if (feeRateSumAvg.size() != bucket_count) {
        throw std::runtime_error(
            "Corrupt estimates file. Mismatch in feerate average bucket count");
    }
    confirmedCountAvg = ReadDoubles(file);
    if (confirmedCountAvg.size() != bucket_count) {
        throw std::runtime_error("Corrupt estimates file. Mismatch in tx count bucket count");
    }
    confAvg = ReadTable(file);
    // Multiplied in 64 bits because the scale comes from the file: in 32 bits a scale of 2^31 + 1
    // with 2 rows would wrap to 2 and pass the limit.
    const uint64_t confirms = uint64_t{scale} * confAvg.size();
    if (confirms < 1 || confirms > MAX_CONFIRMS_TRACKED) {
        throw std::runtime_error(
            "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) "
            "confirms");
    }
    for (const std::vector<double>& row : confAvg) {
        if (row.size() != bucket_count) {
            throw std::runtime_error(
                "Corrupt estimates file. Mismatch in feerate conf average bucket count");
        }
    }
    failAvg = ReadTable(file);
    // EstimateMedian reads both tables with the same row and bucket index, so their shapes have to
    // agree.
    if (failAvg.size() != confAvg.size()) {
        throw std::runtime_error(
            "Corrupt estimates file. Mismatch in confirms tracked for failures");
    }
    for (const std::vector<double>& row : failAvg) {
        if (row.size() != bucket_count) {
            throw std::runtime_error(
                "Corrupt estimates file. Mismatch in one of failure average bucket counts");
        }
    }
    // Uses the scale and rows just read, so the ring fits the loaded horizon and not the one given
    // to the constructor.
    ResizeUnconfirmed(bucket_count);
    LogPrint(LogCategory::ESTIMATEFEE,
             "Reading estimates: %u buckets counting confirms up to %u blocks\n", bucket_count,
             HighestTarget());
}

// ---------------------------------------------------------------------------
// CBlockPolicyEstimator

CBlockPolicyEstimator::CBlockPolicyEstimator() {
    for (double bound = MIN_BUCKET_FEERATE; bound <= MAX_BUCKET_FEERATE; bound *= FEE_SPACING) {
        buckets.push_back(bound);
    }
    buckets.push_back(INF_FEERATE);
    // Strictly ascending: every bucket can be reached.
    assert(std::adjacent_find(buckets.begin(), buckets.end(), std::greater_equal<double>()) ==
           buckets.end());

    // The three horizons are built on the same bounds, which lets one bucket index serve them all
    // in TrackPoolTx and ForgetPoolTx.
    mediumHorizon =
        std::make_unique<ConfirmStats>(buckets, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
    shortHorizon =
        std::make_unique<ConfirmStats>(buckets, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
    longHorizon =
        std::make_unique<ConfirmStats>(buckets, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);
    // Started last, so that the worker finds the buckets and horizons in place.
    m_worker = std::thread([this] { ApplyWhileRunning(); });
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() { StopWorker(); }

// Ends the worker and waits for it. Blocks still queued are not applied here; they stay for the
// next CatchUp. The joinable test lets a second call, such as the destructor's, pass without
// effect.
void CBlockPolicyEstimator::StopWorker() {
    {
        LOCK(m_pending_mutex);
        // Set under the mutex, so the change cannot fall between the worker's test of the flag and
        // its going to sleep.
        m_stop = true;
    }
    m_pending_cv.notify_one();
    if (m_worker.joinable()) m_worker.join();
}

// The extension-block charge is taken off before dividing by the size: a fee of 5000 for 200 bytes
// with weight 10 gives (5000 - 1000) * 1000 / 200 = 20000. A fee below that charge gives rate 0
// and so the lowest bucket.
double CBlockPolicyEstimator::RateOf(const FeeEstimatorTx& entry) {
    return static_cast<double>(FeeRate(entry.fee, entry.vsize, entry.mweb_weight).PerKvB());
}

void CBlockPolicyEstimator::TrackPoolTx(const FeeEstimatorTx& entry, bool valid_fee_estimate) {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    if (poolTxInfo.count(entry.txid)) {
        LogPrint(LogCategory::ESTIMATEFEE,
                 "Blockpolicy error mempool tx %s already being tracked\n", entry.txid.ToHex());
        return;
    }
    // Only transactions that entered at the tip we know can be timed.
    if (entry.height != nBestSeenHeight) return;
    // Counted for the log line of the next block but kept out of the statistics.
    if (!valid_fee_estimate) {
        untrackedCount++;
        return;
    }
    trackedCount++;
    const double rate = RateOf(entry);
    TrackedTx& tracked = poolTxInfo[entry.txid];
    tracked.blockHeight = entry.height;
    tracked.bucketIndex = mediumHorizon->AddUnconfirmed(entry.height, rate);
    const unsigned int bucketIndex = tracked.bucketIndex;
    const unsigned int bucketIndex2 = shortHorizon->AddUnconfirmed(entry.height, rate);
    // TrackedTx stores one index, and ForgetPoolTx uses it to lower the counts of all three
    // horizons.
    assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3 = longHorizon->AddUnconfirmed(entry.height, rate);
    assert(bucketIndex == bucketIndex3);
}

// Stops tracking a transaction and returns false if it was not tracked. With in_block set, its
// departure is not taken as a failure; the caller then records the confirmation itself.
bool CBlockPolicyEstimator::ForgetPoolTx(const uint256& txid, bool in_block) {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    auto it = poolTxInfo.find(txid);
    if (it == poolTxInfo.end()) return false;
    const TrackedTx& tracked = it->second;
    mediumHorizon->RemoveUnconfirmed(tracked.blockHeight, nBestSeenHeight, tracked.bucketIndex,
                                     in_block);
    shortHorizon->RemoveUnconfirmed(tracked.blockHeight, nBestSeenHeight, tracked.bucketIndex,
                                    in_block);
    longHorizon->RemoveUnconfirmed(tracked.blockHeight, nBestSeenHeight, tracked.bucketIndex,
                                   in_block);
    // Erased last, because `tracked` refers into this entry.
    poolTxInfo.erase(it);
    return true;
}

// Counts a confirmation for a tracked transaction and returns whether it did. Transactions that
// were not followed from their entry are skipped, as their wait cannot be trusted as a sample.
bool CBlockPolicyEstimator::RecordBlockTx(unsigned int height, const FeeEstimatorTx& entry) {
    if (!ForgetPoolTx(entry.txid, true)) return false;
    const int blocks = static_cast<int>(height - entry.height);
    // An entry at height 100 confirmed at 105 waited 5 blocks. Zero or less is not a usable wait,
    // and the transaction is by then no longer tracked.
    if (blocks <= 0) {
        LogPrint(LogCategory::ESTIMATEFEE,
                 "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double rate = RateOf(entry);
    mediumHorizon->RecordConfirmation(blocks, rate);
    shortHorizon->RecordConfirmation(blocks, rate);
    longHorizon->RecordConfirmation(blocks, rate);
    return true;
}

// Takes the queue's mutex and not the estimator's lock, so the caller does not wait for an
// estimate or for earlier blocks to be applied.
void CBlockPolicyEstimator::RecordConnectedBlock(unsigned int height,
                                                 const std::vector<FeeEstimatorTx>& entries) {
    bool wake = false;
    {
        LOCK(m_pending_mutex);
        m_pending.push_back(PendingBlock{height, entries});
        // Published for the check in ApplyPending, which reads the count without the mutex.
        m_pending_count.store(m_pending.size(), std::memory_order_release);
        // The first block starts the worker's timed wait, a batch ends it.
        wake = m_pending.size() == 1 || m_pending.size() == APPLY_BATCH;
    }
    // Notified after the mutex is released, so the woken worker does not run straight into it.
    if (wake) m_pending_cv.notify_one();
}

void CBlockPolicyEstimator::CatchUp() const {
    // Applying the blocks recorded so far changes nothing a caller could
    // tell from the blocks having been applied when recorded, so the read
    // operations (const) catch up too. The estimator is never a const
    // object. Cast in place, not kept in a variable: so clang sees this
    // object's locks.
    const_cast<CBlockPolicyEstimator*>(this)->ApplyPending();
}

void CBlockPolicyEstimator::ApplyPending() {
    AssertLockHeld(m_cs_fee_estimator);
    // m_applying stops recursion: applying a block calls ForgetPoolTx and the span functions,
    // which call CatchUp again. Without the flag, the next block would be applied in the middle of
    // this one.
    if (m_applying || m_pending_count.load(std::memory_order_acquire) == 0) return;
    // Taken one at a time under the estimator's lock, so that blocks are
    // applied in the order recorded, whoever applies them.
    m_applying = true;
    for (;;) {
        PendingBlock block;
        {
            LOCK(m_pending_mutex);
            if (m_pending.empty()) break;
            block = std::move(m_pending.front());
            m_pending.pop_front();
            m_pending_count.store(m_pending.size(), std::memory_order_release);
        }
        // Runs with the queue's mutex free, so new blocks can be queued meanwhile; the loop picks
        // them up before it ends.
        ApplyConnectedBlock(block.height, block.entries);
    }
    m_applying = false;
}

// Worker loop: sleeps until a block is queued, gives a batch time to gather, then applies the
// queue. It bounds how long blocks lie unapplied when nobody asks for an estimate.
void CBlockPolicyEstimator::ApplyWhileRunning() {
    for (;;) {
        {
            WAIT_LOCK(m_pending_mutex, lock);
            // Asleep while nothing waits; then up to APPLY_AFTER for a batch.
            m_pending_cv.wait(
                lock, [this]() REQUIRES(m_pending_mutex) { return m_stop || !m_pending.empty(); });
            if (m_stop) return;
            m_pending_cv.wait_for(lock, APPLY_AFTER, [this]() REQUIRES(m_pending_mutex) {
                return m_stop || m_pending.size() >= APPLY_BATCH;
            });
            if (m_stop) return;
            // Another thread may have caught up during the timed wait and emptied the queue.
            if (m_pending.empty()) continue;
        }
        // The queue's mutex is released by now. ApplyPending takes it while holding the
        // estimator's lock, so taking the two in the opposite order here could deadlock.
        LOCK(m_cs_fee_estimator);
        CatchUp();
    }
}

void CBlockPolicyEstimator::ApplyConnectedBlock(unsigned int height,
                                                const std::vector<FeeEstimatorTx>& entries) {
    // Side-chain and re-connected blocks leave the statistics alone.
    if (height <= nBestSeenHeight) return;
    // Before the entries: their ages are measured against the new height.
    nBestSeenHeight = height;

    // The slot has to be emptied before transactions entering at this height are added to it.
    mediumHorizon->ClearBlockSlot(height);
    shortHorizon->ClearBlockSlot(height);
    longHorizon->ClearBlockSlot(height);
    // Decay comes before the new entries, so this block's confirmations count in full and older
    // ones by their age.
    mediumHorizon->DecayAverages();
    shortHorizon->DecayAverages();
    longHorizon->DecayAverages();

    unsigned int counted = 0;
    for (const FeeEstimatorTx& entry : entries) {
        if (RecordBlockTx(height, entry)) counted++;
    }
    // Set at the first block that confirmed a tracked transaction; until then 0 means that there
    // is no data of our own.
    if (firstRecordedHeight == 0 && counted > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogPrint(LogCategory::ESTIMATEFEE, "Blockpolicy first recorded height %u\n",
                 firstRecordedHeight);
    }
    LogPrint(LogCategory::ESTIMATEFEE,
             "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u "
             "tracked, mempool map size %u, max target %u from %s\n",
             counted, entries.size(), trackedCount, trackedCount + untrackedCount,
             poolTxInfo.size(), MaxUsableTarget(),
             HistoricalSpan() > CurrentSpan() ? "historical" : "current");
    // These two counts cover the time since the last applied block, so they restart after being
    // logged.
    trackedCount = 0;
    untrackedCount = 0;
}

// Stops tracking the whole pool and treats the transactions as having left without a block, so
// long waits become failures in the averages.
void CBlockPolicyEstimator::DropUnconfirmed() {
    const int64_t start = SystemTimeMicros();
    size_t count;
    {
        LOCK(m_cs_fee_estimator);
        CatchUp();
        count = poolTxInfo.size();
        // In byte order of the ids, smallest first.
        std::vector<uint256> ids;
        // The ids are copied first because ForgetPoolTx erases from the map and would invalidate a
        // loop over it.
        ids.reserve(count);
        for (const auto& [id, tracked] : poolTxInfo) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        // Takes the estimator's lock again while it is held here, so that mutex has to be
        // recursive.
        for (const uint256& id : ids) ForgetPoolTx(id, false);
    }
    const int64_t end = SystemTimeMicros();
    LogPrint(LogCategory::ESTIMATEFEE, "Recorded %u unconfirmed txs from mempool in %gs\n", count,
             (end - start) * 0.000001);
}

// Blocks covered by this run's own data, or 0 before the first recorded confirmation.
unsigned int CBlockPolicyEstimator::CurrentSpan() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    if (firstRecordedHeight == 0) return 0;
    assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::HistoricalSpan() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    if (historicalFirst == 0) return 0;
    assert(historicalBest >= historicalFirst);
    // Loaded data counts until the tip is more than 6048 blocks past the last block it covers;
    // after that its span is 0.
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

// A target needs a record at least twice as long, from this run or from the file. A span of 100
// blocks allows targets up to 50, and the full 1008 needs 2016.
unsigned int CBlockPolicyEstimator::MaxUsableTarget() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return std::min(longHorizon->HighestTarget(), std::max(CurrentSpan(), HistoricalSpan()) / 2);
}

// Use the returned reference only while holding the lock, since Read replaces the horizon objects.
const ConfirmStats& CBlockPolicyEstimator::HorizonStats(FeeEstimateHorizon horizon) const {
    switch (horizon) {
        case FeeEstimateHorizon::Short:
            return *shortHorizon;
        case FeeEstimateHorizon::Medium:
            return *mediumHorizon;
        case FeeEstimateHorizon::Long:
            return *longHorizon;
    }
    throw std::out_of_range("unknown FeeEstimateHorizon");
}

// Asks the shortest horizon that tracks the target: with the built-in ones, short up to 12 blocks,
// medium up to 48 and long up to 1008. Returns -1 for a target of 0, one beyond the long horizon,
// or too little data.
double CBlockPolicyEstimator::CombinedEstimate(unsigned int target, double threshold,
                                               bool check_shorter, EstimateDetails* details) const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    if (target == 0) return -1;
    double estimate = -1;
    if (target > longHorizon->HighestTarget()) return estimate;
    const int t = static_cast<int>(target);
    if (target <= shortHorizon->HighestTarget()) {
        estimate = shortHorizon->EstimateMedian(t, SUFFICIENT_TXS_SHORT, threshold, nBestSeenHeight,
                                                details);
    } else if (target <= mediumHorizon->HighestTarget()) {
        estimate = mediumHorizon->EstimateMedian(t, SUFFICIENT_FEETXS, threshold, nBestSeenHeight,
                                                 details);
    } else {
        estimate =
            longHorizon->EstimateMedian(t, SUFFICIENT_FEETXS, threshold, nBestSeenHeight, details);
    }
    if (check_shorter) {
        // A shorter horizon's estimate at its longest target, when positive
        // and lower.
        auto consult = [&](const ConfirmStats& horizon,
                           double sufficiency) REQUIRES(m_cs_fee_estimator) {
            // A horizon that tracks the target was already the one asked, or is longer than the
            // one asked.
            if (target <= horizon.HighestTarget()) return;
            EstimateDetails scratch;
            const double shorter =
                horizon.EstimateMedian(static_cast<int>(horizon.HighestTarget()), sufficiency,
                                       threshold, nBestSeenHeight, &scratch);
            // A rate that confirms within a shorter target also meets this one, so the lower of
            // the two is enough.
            if (shorter > 0 && (estimate == -1 || shorter < estimate)) {
                estimate = shorter;
                if (details) *details = scratch;
            }
        };
        consult(*mediumHorizon, SUFFICIENT_FEETXS);
        consult(*shortHorizon, SUFFICIENT_TXS_SHORT);
    }
    return estimate;
}

// Asks longer horizons than the target needs, at the strictest threshold, and keeps the highest
// answer, so a brief dip in fees does not lower it. Up to 12 blocks it asks medium and long, up to
// 48 only long, and beyond that it returns -1.
double CBlockPolicyEstimator::ConservativeEstimate(unsigned int double_target,
                                                   EstimateDetails* details) const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    double estimate = -1;
    const int t = static_cast<int>(double_target);
    if (double_target <= shortHorizon->HighestTarget()) {
        estimate = mediumHorizon->EstimateMedian(t, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT,
                                                 nBestSeenHeight, details);
    }
    if (double_target <= mediumHorizon->HighestTarget()) {
        EstimateDetails scratch;
        const double l = longHorizon->EstimateMedian(t, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT,
                                                     nBestSeenHeight, &scratch);
        if (l > estimate) {
            estimate = l;
            if (details) *details = scratch;
        }
    }
    return estimate;
}

// Asks a single horizon with the caller's own threshold, without the combining of
// SmartFeeEstimate. A zero rate means no estimate, and an unknown horizon throws.
FeeRate CBlockPolicyEstimator::estimateRawFee(int target, double threshold,
                                              FeeEstimateHorizon horizon,
                                              EstimateDetails* details) const {
    double sufficiency;
    switch (horizon) {
        case FeeEstimateHorizon::Short:
            sufficiency = SUFFICIENT_TXS_SHORT;
            break;
        case FeeEstimateHorizon::Medium:
        case FeeEstimateHorizon::Long:
            sufficiency = SUFFICIENT_FEETXS;
            break;
        default:
            throw std::out_of_range(
                "CBlockPolicyEstimator::estimateRawFee unknown FeeEstimateHorizon");
    }
    LOCK(m_cs_fee_estimator);
    CatchUp();
    const ConfirmStats& stats = HorizonStats(horizon);
    if (target <= 0 || static_cast<unsigned int>(target) > stats.HighestTarget()) {
        return FeeRate(0);
    }
    // A success share cannot exceed 1, so no range could pass.
    if (threshold > 1) return FeeRate(0);
    const double median =
        stats.EstimateMedian(target, sufficiency, threshold, nBestSeenHeight, details);
    if (median < 0) return FeeRate(0);
    return RoundedFeeRate(median);
}

unsigned int CBlockPolicyEstimator::HighestTargetTracked(FeeEstimateHorizon horizon) const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    switch (horizon) {
        case FeeEstimateHorizon::Short:
        case FeeEstimateHorizon::Medium:
        case FeeEstimateHorizon::Long:
            return HorizonStats(horizon).HighestTarget();
    }
    throw std::out_of_range(
        "CBlockPolicyEstimator::HighestTargetTracked unknown FeeEstimateHorizon");
}

// Takes the highest of three estimates, at half, full and double the target, so that a rate good
// enough for one but not for the others is not returned. A zero rate means no estimate;
// info->returnedTarget tells which target was really used.
FeeRate CBlockPolicyEstimator::SmartFeeEstimate(int target, FeeEstimateInfo* info,
                                                bool conservative) const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    if (info) {
        info->desiredTarget = target;
        info->returnedTarget = target;
    }
    if (target <= 0 || static_cast<unsigned int>(target) > longHorizon->HighestTarget()) {
        return FeeRate(0);
    }
    // Half of 1 would be 0, for which CombinedEstimate has no answer.
    if (target == 1) target = 2;
    const unsigned int max_usable = MaxUsableTarget();
    // With a record of 20 blocks, a request for 30 is answered for 10.
    if (static_cast<unsigned int>(target) > max_usable) target = static_cast<int>(max_usable);
    if (info) info->returnedTarget = target;
    // The cap is 1 or 0 while the record spans fewer than 4 blocks.
    if (target <= 1) return FeeRate(0);

    double median = -1;
    // Each step's value replaces the median when higher, and `info` then
    // describes it; the first step's details stand even without a value.
    auto take = [&](double value, const EstimateDetails& details, FeeReasonCode reason,
                    bool always) {
        if (!always && !(value > median)) return;
        median = value;
        if (info) {
            info->est = details;
            info->reason = reason;
        }
    };
    EstimateDetails scratch;
    // `take` gets scratch by reference, so it sees the details written by the call in its first
    // argument, whichever argument is evaluated first.
    take(CombinedEstimate(target / 2, HALF_SUCCESS_PCT, true, &scratch), scratch,
         FeeReasonCode::HalfEstimate, true);
    take(CombinedEstimate(target, SUCCESS_PCT, true, &scratch), scratch,
         FeeReasonCode::FullEstimate, false);
    // In conservative mode the shorter horizons may not lower this value. Twice a target above 504
    // is beyond the long horizon's 1008 blocks and yields -1, which `take` ignores.
    take(CombinedEstimate(2 * target, DOUBLE_SUCCESS_PCT, !conservative, &scratch), scratch,
         FeeReasonCode::DoubleEstimate, false);
    // Also the last resort when none of the three estimates had enough data.
    if (conservative || median == -1) {
        take(ConservativeEstimate(2 * target, &scratch), scratch, FeeReasonCode::Conservative,
             false);
    }
    if (median < 0) return FeeRate(0);
    return RoundedFeeRate(median);
}

// Writes the header, bucket bounds and horizons in the order Read expects. On failure it returns
// false and may leave a partial file, which WriteFeeEstimatesFile removes.
bool CBlockPolicyEstimator::Write(CAutoFile& file) const {
    try {
        LOCK(m_cs_fee_estimator);
        CatchUp();
        PutLE(file, static_cast<int32_t>(FEE_ESTIMATES_MIN_READER_VERSION));
        PutLE(file, static_cast<int32_t>(FEE_ESTIMATES_WRITER_VERSION));
        PutLE(file, static_cast<uint32_t>(nBestSeenHeight));
        // The file carries one block range: this run's own once it is longer than half the loaded
        // one, otherwise the loaded one. Against a loaded span of 1000, a current span of 501 is
        // written and 500 is not.
        if (CurrentSpan() > HistoricalSpan() / 2) {
            PutLE(file, static_cast<uint32_t>(firstRecordedHeight));
            PutLE(file, static_cast<uint32_t>(nBestSeenHeight));
        } else {
            PutLE(file, static_cast<uint32_t>(historicalFirst));
            PutLE(file, static_cast<uint32_t>(historicalBest));
        }
        WriteDoubles(file, buckets);
        mediumHorizon->WriteTo(file);
        shortHorizon->WriteTo(file);
        longHorizon->WriteTo(file);
    } catch (const std::exception&) {
        LogPrintf(
            "CBlockPolicyEstimator::Write(): unable to write policy estimator data (non-fatal)\n");
        return false;
    }
    return true;
}

// Loads saved statistics, or leaves the present ones as they were when the file is rejected.
// Returning true does not prove that data was loaded.
bool CBlockPolicyEstimator::Read(CAutoFile& file) {
    try {
        LOCK(m_cs_fee_estimator);
        CatchUp();
        const int32_t min_version = ReadLE<int32_t>(file);
        const int32_t file_version = ReadLE<int32_t>(file);
        // The file states the oldest version able to read it, so one from a newer writer is still
        // accepted when that number is not above ours.
        if (min_version > FEE_ESTIMATES_WRITER_VERSION) {
            return LogErrorReturnFalse(
                "CBlockPolicyEstimator::Read(): up-version (%d) fee estimate file", min_version);
        }
        const unsigned int best_seen = ReadLE<uint32_t>(file);
        // An older layout is skipped without being parsed and is no error: the estimator carries
        // on with the statistics it has.
        if (min_version < FEE_ESTIMATES_MIN_READER_VERSION) {
            LogPrintf("%s: incompatible old fee estimation data (non-fatal). Version: %d\n", "Read",
                      min_version);
            return true;
        }
        const unsigned int file_first = ReadLE<uint32_t>(file);
        const unsigned int file_best = ReadLE<uint32_t>(file);
        if (file_first > file_best || file_best > best_seen) {
            throw std::runtime_error(
                "Corrupt estimates file. Historical block range for estimates is invalid");
        }
        std::vector<double> file_buckets = ReadDoubles(file);
        if (file_buckets.size() <= 1 || file_buckets.size() > 1000) {
            throw std::runtime_error(
                "Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
        }
        // Bounds that are not numbers, are infinite or fall would break the
        // bucket lookup.
        for (size_t i = 0; i < file_buckets.size(); ++i) {
            if (!std::isfinite(file_buckets[i]) ||
                (i > 0 && file_buckets[i] < file_buckets[i - 1])) {
                throw std::runtime_error(
                    "Corrupt estimates file. Feerate bucket bounds must be finite and ascending");
            }
        }
        const size_t bucket_count = file_buckets.size();
        // The periods, decay and scale given here are placeholders that ReadFrom overwrites from
        // the file.
        auto medium =
            std::make_unique<ConfirmStats>(buckets, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
        auto shorter =
            std::make_unique<ConfirmStats>(buckets, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
        auto longer =
            std::make_unique<ConfirmStats>(buckets, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);
        // Medium comes first, then short, then long, as in Write.
        medium->ReadFrom(file, file_version, bucket_count);
        shorter->ReadFrom(file, file_version, bucket_count);
        longer->ReadFrom(file, file_version, bucket_count);

        // Everything was read: only now does the estimator change.
        buckets = std::move(file_buckets);
        mediumHorizon = std::move(medium);
        shortHorizon = std::move(shorter);
        longHorizon = std::move(longer);
        nBestSeenHeight = best_seen;
        historicalFirst = file_first;
        historicalBest = file_best;
    } catch (const std::exception& e) {
        LogPrintf(
            "CBlockPolicyEstimator::Read(): unable to read policy estimator data (non-fatal): "
            "%s\n",
            e.what());
        return false;
    }
    return true;
}

unsigned int CBlockPolicyEstimator::BestSeenHeight() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return nBestSeenHeight;
}

// 0 until a block has confirmed a tracked transaction; loading a file does not set it.
unsigned int CBlockPolicyEstimator::FirstRecordedHeight() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return firstRecordedHeight;
}

std::pair<unsigned int, unsigned int> CBlockPolicyEstimator::HistoricalRange() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return {historicalFirst, historicalBest};
}

size_t CBlockPolicyEstimator::TrackedTxCount() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return poolTxInfo.size();
}

std::pair<unsigned int, unsigned int> CBlockPolicyEstimator::TrackedUntrackedCounts() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return {trackedCount, untrackedCount};
}

// Returns a copy, which the caller can use without the lock even if Read later replaces the
// bounds.
std::vector<double> CBlockPolicyEstimator::BucketBounds() const {
    LOCK(m_cs_fee_estimator);
    CatchUp();
    return buckets;
}

// ---------------------------------------------------------------------------
// The file

bool ReadFeeEstimatesFile(CBlockPolicyEstimator& estimator, const fs::path& path) {
    CAutoFile file(fsbridge::OpenFile(path, "rb"), SERIALIZE_TYPE_DISK,
                   FEE_ESTIMATES_WRITER_VERSION);
    // A file that cannot be opened, as on a first start, is not an error.
    if (file.IsNull()) return true;
    return estimator.Read(file);
}

// Writes a temporary file beside the target and renames it over the old one, so a failure part way
// leaves the previous estimates in place.
bool WriteFeeEstimatesFile(const CBlockPolicyEstimator& estimator, const fs::path& path) {
    fs::path temp = path;
    temp += ".new";
    auto failed = [&]() {
        LogPrintf("%s: Failed to write fee estimates to %s\n", "Shutdown", fs::PathToString(path));
        // The error code overload keeps a failed removal from throwing; the write has already been
        // reported as failed.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return false;
    };
    {
        CAutoFile file(fsbridge::OpenFile(temp, "wb"), SERIALIZE_TYPE_DISK,
                       FEE_ESTIMATES_WRITER_VERSION);
        if (file.IsNull()) return failed();
        if (!estimator.Write(file)) return failed();
        // Flushed to disk before the rename, or a crash could leave the new name on incomplete
        // data. The scope then closes the file before it is renamed.
        if (!FileCommit(file.Get())) return failed();
    }
    if (!RenameReplacing(temp, path)) return failed();
    if (!SyncDirectory(path.parent_path())) {
        // The file is complete; only the rename may not yet be durable.
        LogPrintf("%s: Failed to commit the directory of %s\n", "Shutdown", fs::PathToString(path));
    }
    return true;
}

// ---------------------------------------------------------------------------
// FeeFilterQuantizer

FeeFilterQuantizer::FeeFilterQuantizer(const FeeRate& min_incremental_fee) {
    const CAmount half = min_incremental_fee.FeeForSize(1000) / 2;
    // At least 1, because a start of 0 would stay 0 when multiplied and the loop below would not
    // end. An increment of 1000 gives the grid 0, 500, 550, 605 and so on.
    const double limit = static_cast<double>(std::max<CAmount>(1, half));
    m_boundaries.insert(0);
    for (double boundary = limit; boundary <= MAX_FILTER_FEERATE; boundary *= FEE_FILTER_SPACING) {
        m_boundaries.insert(boundary);
    }
}

// Moves a fee to a neighbouring grid value at random: down two times in three, otherwise up. On a
// grid with 500 and 550, a fee of 520 becomes 500 or 550.
CAmount FeeFilterQuantizer::Round(CAmount current_min_fee) {
    auto it = m_boundaries.lower_bound(static_cast<double>(current_min_fee));
    // Zero stays at the first grid value, since nothing lies below it. A fee above the grid has no
    // upper neighbour and gets the last value.
    if ((it != m_boundaries.begin() && m_rng.NextU32() % 3 != 0) || it == m_boundaries.end()) {
        --it;
    }
    return static_cast<CAmount>(*it);
}

// The first call builds the estimator and so starts its worker thread; threads that make the first
// call together get the same object.
CBlockPolicyEstimator& NodeFeeEstimator() {
    // Never destroyed: an exit-time destructor would wait for the worker,
    // which a process forked from the node does not have, and would leave
    // threads still running at exit (a pool, the wallets) an estimator that
    // is gone. Shutdown has written its file by then.
    static CBlockPolicyEstimator* const estimator = new CBlockPolicyEstimator();
    return *estimator;
}
