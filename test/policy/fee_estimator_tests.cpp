// The fee estimator: buckets, tracking and its refusals, confirmations and
// failures in the medium horizon, the spans, the estimate entry points with
// their edge cases, and a simulated history where higher rates confirm
// sooner.
#include <gtest/gtest.h>
#include <lib/fee_file_memory.h>
#include <lib/policy_tx.h>
#include <policy/fees.h>
#include <util/log_capture.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A transaction of 1000 virtual bytes, so its rate is its fee.
FeeEstimatorTx Tx(uint32_t seed, unsigned int height, CAmount fee, uint64_t vsize = 1000,
                  uint64_t mweb_weight = 0) {
    // The rate is the fee per 1000 virtual bytes, so with the default size a fee of 5000 is a rate
    // of 5000. The id depends on the seed alone, which lets a test name the same transaction again
    // with other values.
    return FeeEstimatorTx{policytest::Hash256Of(seed), height, fee, vsize, mweb_weight};
}

// Records empty blocks one by one from the height after the best seen one, and does nothing when
// the given height is already reached. Tests need the exact height because a transaction is
// tracked only if it entered at the best seen height.
void AdvanceTo(CBlockPolicyEstimator& est, unsigned int height) {
    for (unsigned int h = est.BestSeenHeight() + 1; h <= height; ++h)
        est.RecordConnectedBlock(h, {});
}

// The lookup goes through the medium horizon, but the index is used on the tables of the other
// horizons too, so it relies on all of them sharing one set of buckets.
unsigned int BucketOf(const CBlockPolicyEstimator& est, double rate) {
    unsigned int bucket = 0;
    est.WithHorizon(FeeEstimateHorizon::Medium,
                    [&](const ConfirmStats& s) { bucket = s.BucketOf(rate); });
    return bucket;
}

TEST(FeeEstimator, Buckets) {
    CBlockPolicyEstimator est;
    const std::vector<double> bounds = est.BucketBounds();
    // Bounds start at 1000 and grow by 5% while they stay within 1e7: 1000 x 1.05^188 is about
    // 9.63 million, and one more step would pass the limit. That makes 189 bounds, and the 1e99
    // entry that catches higher rates is the 190th.
    ASSERT_EQ(bounds.size(), 190u);
    EXPECT_EQ(bounds[0], 1000);
    EXPECT_DOUBLE_EQ(bounds[1], 1050);
    EXPECT_LE(bounds[188], 1e7);
    EXPECT_GT(bounds[188] * 1.05, 1e7);
    EXPECT_EQ(bounds[189], 1e99);
    // A bound belongs to the bucket it closes: 1000 is still in bucket 0 and 1000.5 already in
    // bucket 1. 1e7 lies above the last regular bound and so falls into bucket 189.
    const struct {
        double rate;
        unsigned int bucket;
    } cases[] = {{0, 0},
                 {999, 0},
                 {1000, 0},
                 {1000.5, 1},
                 {1050, 1},
                 {bounds[188], 188},
                 {std::nextafter(bounds[188], 1e99), 189},
                 {1e7, 189},
                 {1e300, 189}};
    for (const auto& c : cases) EXPECT_EQ(BucketOf(est, c.rate), c.bucket) << c.rate;
}

TEST(FeeEstimator, TrackingRefusals) {
    LogCategoriesOn estimatefee(LogCategory::ESTIMATEFEE);
    CBlockPolicyEstimator est;
    AdvanceTo(est, 10);

    // Entered at another height: neither tracked nor counted.
    est.TrackPoolTx(Tx(1, 9, 5000), true);
    EXPECT_EQ(est.TrackedTxCount(), 0u);
    EXPECT_EQ(est.TrackedUntrackedCounts(), std::make_pair(0u, 0u));
    // Not a valid estimate: only counted.
    est.TrackPoolTx(Tx(2, 10, 5000), false);
    EXPECT_EQ(est.TrackedTxCount(), 0u);
    EXPECT_EQ(est.TrackedUntrackedCounts(), std::make_pair(0u, 1u));

    est.TrackPoolTx(Tx(3, 10, 5000), true);
    EXPECT_EQ(est.TrackedUntrackedCounts(), std::make_pair(1u, 1u));
    LogCapture log;
    // Same id, different fee: the id alone decides, so the second entry is refused and neither
    // count moves.
    est.TrackPoolTx(Tx(3, 10, 9000), true);
    EXPECT_NE(log.NewText().find("Blockpolicy error mempool tx " +
                                 policytest::Hash256Of(3).ToHex() + " already being tracked"),
              std::string::npos);
    EXPECT_EQ(est.TrackedTxCount(), 1u);
    EXPECT_EQ(est.TrackedUntrackedCounts(), std::make_pair(1u, 1u));

    // A block at or below the best seen height changes nothing.
    est.RecordConnectedBlock(10, {Tx(3, 10, 5000)});
    est.RecordConnectedBlock(4, {Tx(3, 10, 5000)});
    EXPECT_EQ(est.BestSeenHeight(), 10u);
    EXPECT_EQ(est.TrackedTxCount(), 1u);
    EXPECT_EQ(est.TrackedUntrackedCounts(), std::make_pair(1u, 1u));

    // The next block resets the counts since the last block.
    est.RecordConnectedBlock(11, {});
    EXPECT_EQ(est.TrackedUntrackedCounts(), std::make_pair(0u, 0u));
    EXPECT_TRUE(est.ForgetPoolTx(policytest::Hash256Of(3), false));
    EXPECT_FALSE(est.ForgetPoolTx(policytest::Hash256Of(3), false));
}

TEST(FeeEstimator, RatesTakeTheExtensionFeeOff) {
    CBlockPolicyEstimator est;
    AdvanceTo(est, 1);
    // (1200 - 2 x 100) x 1000 / 100 = 10000.
    est.TrackPoolTx(Tx(1, 1, 1200, 100, 2), true);
    est.RecordConnectedBlock(2, {Tx(1, 1, 1200, 100, 2)});
    est.WithHorizon(FeeEstimateHorizon::Short, [&](const ConfirmStats& s) {
        // Without the deduction the rate would be 1200 x 1000 / 100 = 12000, in a higher bucket.
        // The averages are exact because the only confirmation came in the latest block and has
        // not decayed yet.
        EXPECT_EQ(s.FeeRateSumAvg()[s.BucketOf(10000)], 10000);
        EXPECT_EQ(s.ConfirmedCountAvg()[s.BucketOf(10000)], 1);
    });
}

// Rows of the medium horizon's table in bucket b that hold 1, as a bit list.
std::vector<int> RowsHolding(const std::vector<std::vector<double>>& table, unsigned int b) {
    // A value other than 0 and 1, such as a decayed average, becomes -1, so that it cannot match
    // an expected list of zeros and ones.
    std::vector<int> rows;
    for (const std::vector<double>& row : table)
        rows.push_back(row[b] == 1 ? 1 : row[b] == 0 ? 0 : -1);
    return rows;
}

std::vector<int> OnesFrom(size_t first, size_t count) {
    std::vector<int> rows(count, 0);
    for (size_t i = first; i < count; ++i) rows[i] = 1;
    return rows;
}

TEST(FeeEstimator, MediumHorizonConfirmations) {
    // The medium table has 24 rows of two blocks each, and row r counts what confirmed within 2 x
    // (r + 1) blocks. A wait of 3 blocks is rounded up to two periods, so it misses row 0 and
    // counts from row 1 on; 49 blocks would need a 25th row and count in none, though the total
    // and the rate sum still include them.
    const struct {
        unsigned int blocks;
        size_t first_row;  // 24: none
    } cases[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {47, 23}, {48, 23}, {49, 24}};
    for (const auto& c : cases) {
        CBlockPolicyEstimator est;
        AdvanceTo(est, 100);
        const FeeEstimatorTx tx = Tx(1, 100, 5000);
        est.TrackPoolTx(tx, true);
        AdvanceTo(est, 100 + c.blocks - 1);
        est.RecordConnectedBlock(100 + c.blocks, {tx});
        const unsigned int b = BucketOf(est, 5000);
        est.WithHorizon(FeeEstimateHorizon::Medium, [&](const ConfirmStats& s) {
            EXPECT_EQ(RowsHolding(s.ConfAvg(), b), OnesFrom(c.first_row, 24)) << c.blocks;
            EXPECT_EQ(RowsHolding(s.FailAvg(), b), OnesFrom(24, 24)) << c.blocks;
            EXPECT_EQ(s.ConfirmedCountAvg()[b], 1) << c.blocks;
            EXPECT_EQ(s.FeeRateSumAvg()[b], 5000) << c.blocks;
        });
        EXPECT_EQ(est.TrackedTxCount(), 0u);
    }
}

TEST(FeeEstimator, MediumHorizonFailures) {
    // Failures round down where confirmations round up: only full periods waited count. Leaving
    // after 5 blocks fails rows 0 and 1, leaving after 1 block fails none, and 60 blocks are
    // capped at the 24 rows there are.
    const struct {
        unsigned int blocks;
        size_t failed_rows;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {5, 2}, {47, 23}, {48, 24}, {60, 24}};
    for (const auto& c : cases) {
        CBlockPolicyEstimator est;
        AdvanceTo(est, 100);
        est.TrackPoolTx(Tx(1, 100, 5000), true);
        AdvanceTo(est, 100 + c.blocks);
        EXPECT_TRUE(est.ForgetPoolTx(policytest::Hash256Of(1), false));
        const unsigned int b = BucketOf(est, 5000);
        est.WithHorizon(FeeEstimateHorizon::Medium, [&](const ConfirmStats& s) {
            std::vector<int> expected(24, 0);
            for (size_t i = 0; i < c.failed_rows; ++i) expected[i] = 1;
            EXPECT_EQ(RowsHolding(s.FailAvg(), b), expected) << c.blocks;
            EXPECT_EQ(s.ConfirmedCountAvg()[b], 0) << c.blocks;
        });
    }
}

TEST(FeeEstimator, OldUnconfirmedCounts) {
    CBlockPolicyEstimator est;
    AdvanceTo(est, 100);
    est.TrackPoolTx(Tx(1, 100, 5000), true);
    const unsigned int b = BucketOf(est, 5000);
    // Returns two numbers for bucket b: the unconfirmed count in the slot of height 100 and the
    // count moved to old. The slots form a ring indexed by height modulo its size.
    auto counts = [&](FeeEstimateHorizon h) {
        std::pair<int, int> slot_and_old;
        est.WithHorizon(h, [&](const ConfirmStats& s) {
            slot_and_old = {s.UnconfirmedByHeight()[100 % s.UnconfirmedByHeight().size()][b],
                            s.UnconfirmedOld()[b]};
        });
        return slot_and_old;
    };
    EXPECT_EQ(counts(FeeEstimateHorizon::Medium), std::make_pair(1, 0));
    // After 48 blocks the medium horizon's slot of height 100 comes round again.
    AdvanceTo(est, 148);
    // Slot 100 % 48 = 4 is also 148 % 48, so its count had to move to the old total before the
    // slot was used again. The long horizon reaches further and still has the transaction in its
    // slot.
    EXPECT_EQ(counts(FeeEstimateHorizon::Medium), std::make_pair(0, 1));
    EXPECT_EQ(counts(FeeEstimateHorizon::Short), std::make_pair(0, 1));
    EXPECT_EQ(counts(FeeEstimateHorizon::Long), std::make_pair(1, 0));
    EXPECT_TRUE(est.ForgetPoolTx(policytest::Hash256Of(1), false));
    EXPECT_EQ(counts(FeeEstimateHorizon::Medium), std::make_pair(0, 0));
    EXPECT_EQ(counts(FeeEstimateHorizon::Long), std::make_pair(0, 0));
}

TEST(FeeEstimator, RemovalErrorsAreLogged) {
    LogCategoriesOn estimatefee(LogCategory::ESTIMATEFEE);
    const std::vector<double> buckets{1000, 1e99};
    // Two buckets, two periods of one block each and a decay of 0.9. Nothing is ever added, so the
    // removals below find empty counts.
    ConfirmStats stats(buckets, 2, 0.9, 1);
    LogCapture log;
    stats.RemoveUnconfirmed(10, 5, 0, false);
    // The wait is 1 block, so slot 10 % 2 = 0 is looked up and found empty; the wait of 10 blocks
    // in the next call is beyond both slots and goes to the old total.
    stats.RemoveUnconfirmed(10, 11, 1, false);
    stats.RemoveUnconfirmed(10, 20, 1, false);
    const std::string text = log.NewText();
    EXPECT_NE(text.find("Blockpolicy error, blocks ago is negative for mempool tx\n"),
              std::string::npos);
    EXPECT_NE(text.find("Blockpolicy error, mempool tx removed from blockIndex=0,bucketIndex=1 "
                        "already\n"),
              std::string::npos);
    EXPECT_NE(text.find("Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=1 "
                        "already\n"),
              std::string::npos);
    // The failures were still counted for the periods waited.
    EXPECT_EQ(stats.FailAvg()[0][1], 2);
    EXPECT_EQ(stats.FailAvg()[1][1], 1);
}

TEST(FeeEstimator, DropUnconfirmedCountsFailures) {
    CBlockPolicyEstimator est;
    AdvanceTo(est, 50);
    for (uint32_t i = 0; i < 5; ++i) est.TrackPoolTx(Tx(i, 50, 7000), true);
    AdvanceTo(est, 56);
    est.DropUnconfirmed();
    EXPECT_EQ(est.TrackedTxCount(), 0u);
    const unsigned int b = BucketOf(est, 7000);
    est.WithHorizon(FeeEstimateHorizon::Medium, [&](const ConfirmStats& s) {
        // Six blocks waited are three full periods, so rows 0 to 2 hold all five transactions and
        // row 3 none.
        EXPECT_EQ(s.FailAvg()[2][b], 5);
        EXPECT_EQ(s.FailAvg()[3][b], 0);
    });
}

TEST(FeeEstimator, Spans) {
    CBlockPolicyEstimator est;
    AdvanceTo(est, 30);
    // Thirty empty blocks do not start a history; the block that confirms a tracked transaction
    // does.
    EXPECT_EQ(est.CurrentSpan(), 0u);
    EXPECT_EQ(est.MaxUsableTarget(), 0u);
    est.TrackPoolTx(Tx(1, 30, 5000), true);
    est.RecordConnectedBlock(31, {Tx(1, 30, 5000)});
    EXPECT_EQ(est.FirstRecordedHeight(), 31u);
    AdvanceTo(est, 51);
    // The span is 51 - 31 = 20 blocks, and the longest usable target is half of it, 10.
    EXPECT_EQ(est.CurrentSpan(), 20u);
    EXPECT_EQ(est.HistoricalSpan(), 0u);
    EXPECT_EQ(est.MaxUsableTarget(), 10u);
}

TEST(FeeEstimator, EstimateEdgeCases) {
    CBlockPolicyEstimator est;
    // No history at all.
    FeeEstimateInfo info;
    // Without history the usable target is 0, and that is what comes back in place of the 1 asked
    // for. The 1009 below is past the longest tracked target, 1008, and is reported back
    // unchanged.
    EXPECT_EQ(est.SmartFeeEstimate(1, &info, false), FeeRate(0));
    EXPECT_EQ(info.desiredTarget, 1);
    EXPECT_EQ(info.returnedTarget, 0);
    EXPECT_EQ(est.SmartFeeEstimate(1009, &info, true), FeeRate(0));
    EXPECT_EQ(info.desiredTarget, 1009);
    EXPECT_EQ(info.returnedTarget, 1009);
    EXPECT_EQ(est.SmartFeeEstimate(0, nullptr, false), FeeRate(0));
    EXPECT_EQ(est.SmartFeeEstimate(-3, nullptr, false), FeeRate(0));
    EXPECT_EQ(est.CombinedEstimate(0, 0.5, true, nullptr), -1);
    EXPECT_EQ(est.CombinedEstimate(1009, 0.5, true, nullptr), -1);
    EXPECT_EQ(est.estimateRawFee(2, 0.95, FeeEstimateHorizon::Short), FeeRate(0));

    // A threshold above 1, a target of 0 and a target past the medium horizon's 48 give the same
    // zero rate as missing data; only an unknown horizon throws.
    EXPECT_EQ(est.estimateRawFee(2, 1.01, FeeEstimateHorizon::Short), FeeRate(0));
    EXPECT_EQ(est.estimateRawFee(0, 0.5, FeeEstimateHorizon::Medium), FeeRate(0));
    EXPECT_EQ(est.estimateRawFee(49, 0.5, FeeEstimateHorizon::Medium), FeeRate(0));
    // The inner handler checks the text and rethrows, so the outer macro can still check the type.
    EXPECT_THROW(
        {
            try {
                est.estimateRawFee(2, 0.5, static_cast<FeeEstimateHorizon>(3));
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(),
                             "CBlockPolicyEstimator::estimateRawFee unknown FeeEstimateHorizon");
                throw;
            }
        },
        std::out_of_range);
    EXPECT_EQ(est.HighestTargetTracked(FeeEstimateHorizon::Short), 12u);
    EXPECT_EQ(est.HighestTargetTracked(FeeEstimateHorizon::Medium), 48u);
    EXPECT_EQ(est.HighestTargetTracked(FeeEstimateHorizon::Long), 1008u);
    try {
        est.HighestTargetTracked(static_cast<FeeEstimateHorizon>(7));
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "CBlockPolicyEstimator::HighestTargetTracked unknown FeeEstimateHorizon");
    }
    EXPECT_EQ(FeeEstimateHorizonName(FeeEstimateHorizon::Short), "short");
    EXPECT_EQ(FeeEstimateHorizonName(FeeEstimateHorizon::Medium), "medium");
    EXPECT_EQ(FeeEstimateHorizonName(FeeEstimateHorizon::Long), "long");
    EXPECT_EQ(FeeEstimateHorizonName(static_cast<FeeEstimateHorizon>(5)), "unknown");
}

// A history where a transaction of class k pays RATES[k] and confirms after
// DELAYS[k] blocks; five of every class enter each block.
class History : public ::testing::Test {
protected:
    static constexpr unsigned int BLOCKS = 2000;
    static constexpr int PER_BLOCK = 5;
    // The two lists run in parallel: the 90000 class confirms after 1 block, the 1600 class after
    // 48.
    static inline const std::vector<unsigned int> DELAYS{1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48};
    static inline const std::vector<CAmount> RATES{90000, 60000, 40000, 27000, 18000, 12000,
                                                   8000,  5400,  3600,  2400,  1600};

    static void SetUpTestSuite() {
        // Built once and shared by the tests of this suite, since it takes 2000 blocks with 55 new
        // transactions each. The tests only ask for estimates; one that fed it more data would
        // change the results of the others.
        est = new CBlockPolicyEstimator();
        std::map<unsigned int, std::vector<FeeEstimatorTx>> due;
        uint32_t seed = 0;
        for (unsigned int h = 1; h <= BLOCKS; ++h) {
            // The block comes first: transactions of height h are accepted only once h is the best
            // seen height. Its contents were stored under h by earlier rounds; whatever is due
            // after the last block stays unconfirmed.
            est->RecordConnectedBlock(h, due[h]);
            due.erase(h);
            for (size_t k = 0; k < DELAYS.size(); ++k) {
                for (int i = 0; i < PER_BLOCK; ++i) {
                    const FeeEstimatorTx tx = Tx(++seed, h, RATES[k]);
                    est->TrackPoolTx(tx, true);
                    due[h + DELAYS[k]].push_back(tx);
                }
            }
        }
    }
    static void TearDownTestSuite() { delete est; }

    static inline CBlockPolicyEstimator* est = nullptr;
};

TEST_F(History, EstimatesFallWithTheTarget) {
    // The first confirmations come at height 2, one block after the first entries, so the span is
    // 2000 - 2 = 1998 and half of it 999.
    EXPECT_EQ(est->MaxUsableTarget(), (BLOCKS - 2) / 2);
    CAmount previous = RATES.front() + 1;
    for (int target : {2, 3, 4, 5, 6, 8, 10, 12, 16, 20, 24, 32, 40, 48, 64, 96}) {
        FeeEstimateInfo info;
        const CAmount estimate = est->SmartFeeEstimate(target, &info, false).PerKvB();
        EXPECT_EQ(info.returnedTarget, target);
        EXPECT_LE(estimate, previous) << target;
        previous = estimate;
        // The half target at 60% decides here: the slowest class that
        // confirms within half the target.
        size_t k = 0;
        while (k + 1 < DELAYS.size() && DELAYS[k + 1] <= static_cast<unsigned int>(target) / 2) ++k;
        // Target 8 has half target 4, where the class with delay 4 is the cheapest in time: k = 3,
        // rate 27000. Targets 2 and 3 both halve to 1 and give 90000.
        EXPECT_EQ(estimate, RATES[k]) << target;
        EXPECT_EQ(info.reason, FeeReasonCode::HalfEstimate) << target;
    }
    EXPECT_LT(previous, RATES.front());
    // Target 1 is asked as target 2.
    FeeEstimateInfo one;
    EXPECT_EQ(est->SmartFeeEstimate(1, &one, false), est->SmartFeeEstimate(2, nullptr, false));
    EXPECT_EQ(one.desiredTarget, 1);
    EXPECT_EQ(one.returnedTarget, 2);
}

TEST_F(History, RawEstimatesPerHorizon) {
    // Within one block only the fastest class passes 95%.
    EXPECT_EQ(est->estimateRawFee(1, 0.95, FeeEstimateHorizon::Short), FeeRate(RATES[0]));
    // The answer is the cheapest class whose delay fits the target: 4 blocks give delay 4 and
    // 27000, 12 blocks delay 12 and 8000.
    EXPECT_EQ(est->estimateRawFee(4, 0.95, FeeEstimateHorizon::Short), FeeRate(RATES[3]));
    EXPECT_EQ(est->estimateRawFee(12, 0.95, FeeEstimateHorizon::Short), FeeRate(RATES[6]));
    EXPECT_EQ(est->estimateRawFee(8, 0.95, FeeEstimateHorizon::Medium), FeeRate(RATES[5]));
    EXPECT_EQ(est->estimateRawFee(48, 0.95, FeeEstimateHorizon::Medium), FeeRate(RATES[10]));

    EstimateDetails details;
    est->estimateRawFee(4, 0.95, FeeEstimateHorizon::Short, &details);
    EXPECT_EQ(details.scale, 1u);
    EXPECT_DOUBLE_EQ(details.decay, 0.962);
    EXPECT_LE(details.pass.startrange, RATES[3]);
    EXPECT_GE(details.pass.endrange, RATES[3]);
    EXPECT_NEAR(details.pass.withintarget, details.pass.totalconfirmed, 1e-6);
    // The classes below the passing one fail.
    EXPECT_LT(details.fail.endrange, RATES[3]);
    // The failing range reaches at least up to 18000, the class with delay 6, which is too slow
    // for 4 blocks.
    EXPECT_GE(details.fail.endrange, RATES[4]);

    // A longer target asked of the long horizon, and the shorter horizons'
    // estimates at their longest targets are lower or absent.
    EstimateDetails combined;
    const double long_only = est->CombinedEstimate(96, 0.85, false, &combined);
    // With true the shorter horizons are asked too, and their answers may lower the result but not
    // raise it.
    const double with_shorter = est->CombinedEstimate(96, 0.85, true, &combined);
    EXPECT_GT(long_only, 0);
    EXPECT_LE(with_shorter, long_only);
}

}  // namespace

// Connected blocks are applied on the estimator's thread, but every caller
// sees them applied in the order recorded: a history fed with nothing
// waiting for the blocks (the pool's own calls, the reads and a second
// thread's reads racing with the worker) ends in the same statistics, byte
// for byte, as the same history with each block read back at once on the
// recording thread, and each read sees every block recorded before it.
TEST(FeeEstimator, BlocksAppliedElsewhereLeaveTheSameStatistics) {
    constexpr unsigned int BLOCKS = 600;
    const std::vector<unsigned int> delays{1, 2, 3, 5, 8, 13};
    // Feeds one fixed history to a new estimator and returns the bytes of its estimates file. The
    // two switches change only who reads and when, so a difference in the bytes can come only from
    // timing or from a read that alters the statistics.
    const auto run = [&](bool read_back_each, bool racing_reader) {
        auto est = std::make_unique<CBlockPolicyEstimator>();
        std::atomic<bool> done{false};
        std::atomic<bool> out_of_order{false};
        std::thread reader;
        if (racing_reader) {
            reader = std::thread([&] {
                unsigned int last = 0;
                while (!done.load()) {
                    const unsigned int seen = est->BestSeenHeight();
                    if (seen < last) out_of_order = true;
                    last = seen;
                    est->SmartFeeEstimate(3, nullptr, false);
                    // The lock is not fair: a reader that takes it again at
                    // once starves the recording thread while it wakes (for
                    // minutes under ThreadSanitizer).
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
            });
        }
        std::map<unsigned int, std::vector<FeeEstimatorTx>> due;
        uint32_t seed = 0;
        bool behind = false;
        for (unsigned int h = 1; h <= BLOCKS; ++h) {
            // The pool calls below depend on this block: if they ran against an older best height,
            // their transactions would be refused and the final bytes would differ.
            est->RecordConnectedBlock(h, due[h]);
            due.erase(h);
            if (read_back_each && est->BestSeenHeight() != h) behind = true;
            for (size_t k = 0; k < delays.size(); ++k) {
                // Six classes with rates from 2000 to 12000, and here the higher rates have the
                // longer delays; only the equality of the runs matters, not plausible estimates.
                const FeeEstimatorTx tx = Tx(++seed, h, 2000 * static_cast<CAmount>(k + 1));
                est->TrackPoolTx(tx, true);
                // Every third one leaves the pool unconfirmed a block later.
                if (seed % 3 == 0) {
                    due[h + 1];
                    continue;
                }
                due[h + delays[k]].push_back(tx);
            }
            // Six transactions enter per block, so seed is 6h here and seed - 2 is the class with
            // delay 5. It stays listed for block h + 5, which then holds a transaction no longer
            // tracked. The fee of 0 does not matter, as only the id is used.
            if (h % 7 == 0) est->ForgetPoolTx(Tx(seed - 2, h, 0).txid, false);
        }
        // Set before the join, or the reader's loop would not end.
        done = true;
        if (reader.joinable()) reader.join();
        EXPECT_FALSE(behind) << "a read saw an earlier block than the last recorded";
        EXPECT_FALSE(out_of_order) << "another thread saw the heights go back";
        EXPECT_EQ(est->BestSeenHeight(), BLOCKS);
        return testlib::EstimatesFileOf(*est);
    };
    // The reference run reads each block back before going on, so no block is left waiting; the
    // other two may leave some waiting, the last one with a second thread reading meanwhile.
    const std::vector<unsigned char> at_once = run(true, false);
    EXPECT_EQ(run(false, false), at_once);
    EXPECT_EQ(run(false, true), at_once);
}
