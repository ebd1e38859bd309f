// "fee_estimates.dat": its first bytes, versions, every refusal of a corrupt
// file (which must change nothing), truncation at every offset, a round trip,
// and the replacing write.
#include <gtest/gtest.h>
#include <lib/fee_file_memory.h>
#include <lib/policy_tx.h>
#include <policy/fees.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // These iterators take raw characters without skipping whitespace, so the result is the file
    // byte for byte. A file that cannot be opened gives an empty vector rather than an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two estimators whose files are equal hold the same history.
Bytes FileOf(const CBlockPolicyEstimator& est) {
    bool written = false;
    Bytes bytes = testlib::EstimatesFileOf(est, &written);
    // ASSERT_TRUE needs a function that returns void, so a failed write is recorded as a test
    // failure here and the bytes are returned all the same.
    EXPECT_TRUE(written);
    return bytes;
}

// True means "not refused" rather than "loaded": a file of too old a version also gives true and
// leaves the estimator as it was.
bool ReadBytes(CBlockPolicyEstimator& est, const Bytes& bytes) {
    return testlib::ReadEstimatesFrom(est, bytes);
}

// Builds a file field by field.
class FileBuilder {
public:
    // Numbers go in as they lie in memory, so they match the file's little-endian fields only on a
    // little-endian host.
    FileBuilder& I32(int32_t v) { return Raw(&v, 4); }
    FileBuilder& U32(uint32_t v) { return Raw(&v, 4); }
    FileBuilder& Double(double v) { return Raw(&v, 8); }
    // A length below 253 takes one byte; from there on it is the marker 253 followed by 16 bits,
    // so 1001 becomes fd e9 03. Lengths above 65535 would lose their high bits; the tests go no
    // further than 1001.
    FileBuilder& Size(uint64_t n) {
        if (n < 253) {
            m_bytes.push_back(static_cast<unsigned char>(n));
        } else {
            m_bytes.push_back(253);
            const uint16_t v = static_cast<uint16_t>(n);
            Raw(&v, 2);
        }
        return *this;
    }
    FileBuilder& Doubles(const std::vector<double>& values) {
        Size(values.size());
        for (double v : values) Double(v);
        return *this;
    }
    // Each row carries its own length after the row count, so the format itself can hold rows of
    // unequal width. A table built here is always rectangular.
    FileBuilder& Table(size_t rows, size_t columns, double value = 0.5) {
        Size(rows);
        for (size_t i = 0; i < rows; ++i) Doubles(std::vector<double>(columns, value));
        return *this;
    }
    FileBuilder& Header(uint32_t best, uint32_t first, uint32_t last) {
        return I32(FEE_ESTIMATES_MIN_READER_VERSION)
            .I32(FEE_ESTIMATES_WRITER_VERSION)
            .U32(best)
            .U32(first)
            .U32(last);
    }
    // A horizon over `columns` buckets.
    FileBuilder& Horizon(double decay, uint32_t scale, size_t periods, size_t columns,
                         size_t fail_periods) {
        // Tests that confirm a transaction on top of a loaded file rely on these defaults: the
        // count 1.5 and the fee-rate sum 3.0 are what one block's decay is applied to.
        return Horizon(decay, scale, periods, columns, fail_periods, {3.0, 1.5, 0.5, 0.25});
    }
    // Every bucket's fee-rate sum, confirmed count, confirmations and
    // failures.
    struct Averages {
        double fee_sum;
        double count;
        double confirmed;
        double failed;
    };
    // Nothing in the file names a field, so this order is the format: decay, scale, fee-rate sums,
    // counts, confirmations, failures. The two tables take separate row counts so that a test can
    // make them disagree.
    FileBuilder& Horizon(double decay, uint32_t scale, size_t periods, size_t columns,
                         size_t fail_periods, const Averages& a) {
        Double(decay).U32(scale);
        Doubles(std::vector<double>(columns, a.fee_sum))
            .Doubles(std::vector<double>(columns, a.count));
        Table(periods, columns, a.confirmed).Table(fail_periods, columns, a.failed);
        return *this;
    }
    const Bytes& Get() const { return m_bytes; }

private:
    FileBuilder& Raw(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        m_bytes.insert(m_bytes.end(), b, b + n);
        return *this;
    }
    Bytes m_bytes;
};

// A horizon covers scale * periods blocks: 2 * 24 = 48 for MEDIUM, 1 * 12 = 12 for SHORT and 24 *
// 42 = 1008 for LONG, which is the upper limit. A file loads only if fail_periods equals periods.
struct HorizonShape {
    double decay;
    uint32_t scale;
    size_t periods;
    size_t fail_periods;
};

constexpr HorizonShape MEDIUM{0.9952, 2, 24, 24};
constexpr HorizonShape SHORT{0.962, 1, 12, 12};
constexpr HorizonShape LONG{0.99931, 24, 42, 42};

// A valid two-bucket file with the three horizons as given.
Bytes SmallFile(const std::vector<double>& bounds = {1000, 1e99}, HorizonShape medium = MEDIUM,
                HorizonShape shorter = SHORT, HorizonShape longer = LONG, uint32_t best = 500,
                uint32_t first = 100, uint32_t last = 400) {
    FileBuilder b;
    b.Header(best, first, last).Doubles(bounds);
    // The horizons are told apart by position alone: medium, short, long. The column count follows
    // the bounds, so a test that changes only the bounds still gets tables of matching width, and
    // a refusal can be blamed on the bounds.
    for (const HorizonShape& h : {medium, shorter, longer}) {
        b.Horizon(h.decay, h.scale, h.periods, bounds.size(), h.fail_periods);
    }
    return b.Get();
}

// An estimator with a little history of its own: three transactions enter
// at each height and confirm in the next block. The best seen height must be
// below `from`.
void Exercise(CBlockPolicyEstimator& est, unsigned int from, unsigned int to) {
    std::vector<FeeEstimatorTx> waiting;
    // Ids count up from here, three per height: a run over heights 1 to 60 uses 101 to 280, and
    // one starting at 40 begins at 4001, clear of an earlier run over 1 to 30.
    uint32_t seed = from * 100;
    for (unsigned int h = from; h <= to; ++h) {
        // The block comes before the new transactions, so these enter at the height just connected
        // and the next pass confirms them. The first block is empty, and the three that enter at
        // `to` are still tracked and unconfirmed on return.
        est.RecordConnectedBlock(h, waiting);
        waiting.clear();
        for (int i = 0; i < 3; ++i) {
            const FeeEstimatorTx tx{policytest::Hash256Of(++seed), h, 2000 + 700 * i, 1000, 0};
            est.TrackPoolTx(tx, true);
            waiting.push_back(tx);
        }
    }
}

class FeeFile : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so this member is constructed anew
    // each time and no test depends on the order they run in.
    ScratchDir dir;
};

TEST_F(FeeFile, BeginsWithTheVersions) {
    CBlockPolicyEstimator est;
    const Bytes bytes = FileOf(est);
    // Two little-endian 32-bit numbers: 0x0002498c is 149900, the lowest version that may read the
    // file, and 0x0003357c is 210300, the version that wrote it.
    const Bytes head{0x8c, 0x49, 0x02, 0x00, 0x7c, 0x35, 0x03, 0x00};
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), head);
}

TEST_F(FeeFile, RoundTrip) {
    CBlockPolicyEstimator writer;
    Exercise(writer, 1, 60);
    // Id 999 lies outside the range Exercise used. The transaction stays unconfirmed, so the zero
    // counts checked after loading show that the pool is not part of the file.
    writer.TrackPoolTx({policytest::Hash256Of(999), writer.BestSeenHeight(), 4000, 1000, 0}, true);
    ASSERT_TRUE(WriteFeeEstimatesFile(writer, dir.Path() / "fee_estimates.dat"));

    CBlockPolicyEstimator reader;
    Exercise(reader, 1, 4);
    // Removes the transactions the reader's own run left waiting; otherwise they would still be
    // tracked after the load and hide what the file brought in.
    reader.DropUnconfirmed();
    // The first recorded height belongs to the current run, not to the file, so it is kept here to
    // show that loading leaves it alone while the best seen height is replaced.
    const unsigned int first = reader.FirstRecordedHeight();
    ASSERT_TRUE(ReadFeeEstimatesFile(reader, dir.Path() / "fee_estimates.dat"));
    EXPECT_EQ(reader.BestSeenHeight(), writer.BestSeenHeight());
    EXPECT_EQ(reader.FirstRecordedHeight(), first);
    // This run's own range was longer than half the (empty) loaded history.
    EXPECT_EQ(reader.HistoricalRange(),
              std::make_pair(writer.FirstRecordedHeight(), writer.BestSeenHeight()));
    EXPECT_EQ(reader.TrackedTxCount(), 0u);
    for (FeeEstimateHorizon h :
         {FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium, FeeEstimateHorizon::Long}) {
        reader.WithHorizon(h, [&](const ConfirmStats& r) {
            writer.WithHorizon(h, [&](const ConfirmStats& w) {
                EXPECT_EQ(r.ConfAvg(), w.ConfAvg());
                EXPECT_EQ(r.FailAvg(), w.FailAvg());
                EXPECT_EQ(r.ConfirmedCountAvg(), w.ConfirmedCountAvg());
                EXPECT_EQ(r.FeeRateSumAvg(), w.FeeRateSumAvg());
                EXPECT_EQ(r.Decay(), w.Decay());
                EXPECT_EQ(r.Scale(), w.Scale());
            });
            for (const std::vector<int>& slot : r.UnconfirmedByHeight()) {
                for (int count : slot) EXPECT_EQ(count, 0);
            }
            for (int count : r.UnconfirmedOld()) EXPECT_EQ(count, 0);
        });
    }
    EXPECT_EQ(reader.BucketBounds(), writer.BucketBounds());
    // Written again: the same bytes.
    EXPECT_EQ(FileOf(reader), ReadAll(dir.Path() / "fee_estimates.dat"));
}

TEST_F(FeeFile, LoadedHistoryPassesOn) {
    CBlockPolicyEstimator est;
    ASSERT_TRUE(ReadBytes(est, SmallFile()));
    EXPECT_EQ(est.BestSeenHeight(), 500u);
    EXPECT_EQ(est.HistoricalRange(), std::make_pair(100u, 400u));
    EXPECT_EQ(est.HistoricalSpan(), 300u);
    EXPECT_EQ(est.BucketBounds(), (std::vector<double>{1000, 1e99}));
    // A short run passes the older range on.
    const Bytes again = FileOf(est);
    // The first estimator connected no block of its own before writing, so the range 100 to 400
    // can only have come from the file it loaded.
    CBlockPolicyEstimator next;
    ASSERT_TRUE(ReadBytes(next, again));
    EXPECT_EQ(next.HistoricalRange(), std::make_pair(100u, 400u));
    // The two-bucket estimator works on: rates above its last bound land in
    // its last bucket.
    est.TrackPoolTx({policytest::Hash256Of(1), 500, 5000, 1000, 0}, true);
    est.RecordConnectedBlock(501, {{policytest::Hash256Of(1), 500, 5000, 1000, 0}});
    est.WithHorizon(FeeEstimateHorizon::Short, [&](const ConfirmStats& s) {
        EXPECT_EQ(s.BucketOf(1e100), 1u);
        // A rate of 5000 is above the first bound, 1000, so the transaction counts in bucket 1:
        // the loaded 1.5 decays by one block to 1.443, and the confirmation makes it 2.443.
        EXPECT_NEAR(s.ConfirmedCountAvg()[1], 1.5 * 0.962 + 1, 1e-12);
    });
    // History older than 6048 blocks is no longer used.
    for (unsigned int h = 502; h <= 400 + 6048; ++h) est.RecordConnectedBlock(h, {});
    EXPECT_EQ(est.HistoricalSpan(), 300u);
    est.RecordConnectedBlock(400 + 6049, {});
    EXPECT_EQ(est.HistoricalSpan(), 0u);
}

TEST_F(FeeFile, Versions) {
    CBlockPolicyEstimator est;
    Exercise(est, 1, 30);
    const Bytes before = FileOf(est);

    // The first field is the lowest version that may read the file.
    const struct {
        int32_t lowest_reader;
        bool result;
        bool loads;
        std::string log;
    } cases[] = {
        {210301, false, false,
         "ERROR: CBlockPolicyEstimator::Read(): up-version (210301) fee estimate file\n"},
        {149899, true, false,
         "Read: incompatible old fee estimation data (non-fatal). Version: 149899\n"},
        {210300, true, true, ""},
    };
    for (const auto& c : cases) {
        Bytes file = SmallFile();
        // Only the first four bytes change, so the rest of the file stays valid and the outcome
        // depends on the version alone.
        std::memcpy(file.data(), &c.lowest_reader, 4);
        CBlockPolicyEstimator copy;
        // Each case starts from a fresh copy that already has history, because a load that
        // succeeds replaces it and a refusal must be seen to keep it.
        ASSERT_TRUE(ReadBytes(copy, before));
        LogCapture log;
        EXPECT_EQ(ReadBytes(copy, file), c.result) << c.lowest_reader;
        // An empty text is found in any log, so the case that loads is judged by its result and
        // its bucket count only.
        EXPECT_NE(log.NewText().find(c.log), std::string::npos) << c.lowest_reader;
        if (c.loads) {
            EXPECT_EQ(copy.BucketBounds().size(), 2u);
        } else {
            EXPECT_EQ(FileOf(copy), before) << c.lowest_reader;
        }
    }
}

TEST_F(FeeFile, CorruptFilesChangeNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct CorruptCase {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // The medium horizon is sound; in the short one, the sixth of twelve confirmation rows has
    // three values for two buckets. The file ends after that table, so the width has to be checked
    // before anything further is read, or the error would be an end of file.
    FileBuilder wide_rows;
    wide_rows.Header(500, 100, 400).Doubles({1000, 1e99});
    wide_rows.Horizon(0.9952, 2, 24, 2, 24);
    wide_rows.Double(0.962).U32(1).Doubles({1, 1}).Doubles({1, 1});
    wide_rows.Size(12);
    for (int i = 0; i < 12; ++i)
        wide_rows.Doubles(i == 5 ? std::vector<double>{1, 1, 1} : std::vector<double>{1, 1});
    // Each entry breaks one rule and keeps the others. The 1001 bounds are all 1.0, which is
    // allowed since equal bounds are, so only their number is wrong. 43 periods of 24 make 1032
    // blocks, above 1008, and the row count of the failures is changed along with them.
    const std::vector<CorruptCase> cases = {
        {"range first after last", SmallFile({1000, 1e99}, MEDIUM, SHORT, LONG, 500, 401, 400),
         "Historical block range for estimates is invalid"},
        {"range past best", SmallFile({1000, 1e99}, MEDIUM, SHORT, LONG, 500, 100, 501),
         "Historical block range for estimates is invalid"},
        {"one bucket", SmallFile({1000}), "Must have between 2 and 1000 feerate buckets"},
        {"1001 buckets", SmallFile(std::vector<double>(1001, 1.0)),
         "Must have between 2 and 1000 feerate buckets"},
        {"decay 1.0", SmallFile({1000, 1e99}, {1.0, 2, 24, 24}),
         "Decay must be between 0 and 1 (non-inclusive)"},
        {"decay 0", SmallFile({1000, 1e99}, MEDIUM, {0.0, 1, 12, 12}),
         "Decay must be between 0 and 1 (non-inclusive)"},
        {"decay NaN", SmallFile({1000, 1e99}, MEDIUM, {nan, 1, 12, 12}),
         "Decay must be between 0 and 1 (non-inclusive)"},
        {"scale 0", SmallFile({1000, 1e99}, MEDIUM, SHORT, {0.99931, 0, 42, 42}),
         "Scale must be non-zero"},
        {"43 periods of 24", SmallFile({1000, 1e99}, MEDIUM, SHORT, {0.99931, 24, 43, 43}),
         "Must maintain estimates for between 1 and 1008 (one week) confirms"},
        {"no periods", SmallFile({1000, 1e99}, {0.9952, 2, 0, 0}),
         "Must maintain estimates for between 1 and 1008 (one week) confirms"},
        {"failures one row short", SmallFile({1000, 1e99}, {0.9952, 2, 24, 23}),
         "Mismatch in confirms tracked for failures"},
        {"a confirmation row too wide", wide_rows.Get(),
         "Mismatch in feerate conf average bucket count"},
        {"NaN bound", SmallFile({1000, nan, 1e99}),
         "Feerate bucket bounds must be finite and ascending"},
        {"infinite bound", SmallFile({1000, inf}),
         "Feerate bucket bounds must be finite and ascending"},
        {"falling bounds", SmallFile({2000, 1000, 1e99}),
         "Feerate bucket bounds must be finite and ascending"},
    };
    CBlockPolicyEstimator est;
    Exercise(est, 1, 30);
    const Bytes before = FileOf(est);
    // The same estimator goes through all cases, and its file is compared after each, so a partial
    // change is pinned to the case that made it.
    for (const CorruptCase& c : cases) {
        LogCapture log;
        EXPECT_FALSE(ReadBytes(est, c.bytes)) << c.name;
        const std::string text = log.NewText();
        EXPECT_NE(text.find("CBlockPolicyEstimator::Read(): unable to read policy estimator data "
                            "(non-fatal): Corrupt estimates file."),
                  std::string::npos)
            << c.name << ": " << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(FileOf(est), before) << c.name;
    }
    // Equal bounds are allowed; the later index answers for them.
    CBlockPolicyEstimator twice;
    EXPECT_TRUE(ReadBytes(twice, SmallFile({1000, 1000, 1e99})));
    twice.WithHorizon(FeeEstimateHorizon::Short,
                      [](const ConfirmStats& s) { EXPECT_EQ(s.BucketOf(500), 1u); });
}

TEST_F(FeeFile, RatesAboveTheLastLoadedBoundGoToTheLastBucket) {
    CBlockPolicyEstimator est;
    ASSERT_TRUE(ReadBytes(est, SmallFile({1000, 2000})));
    const FeeEstimatorTx high{policytest::Hash256Of(1), 500, 9000, 1000, 0};
    est.TrackPoolTx(high, true);
    est.WithHorizon(FeeEstimateHorizon::Medium, [](const ConfirmStats& s) {
        EXPECT_EQ(s.BucketOf(2000), 1u);
        EXPECT_EQ(s.BucketOf(9000), 1u);
        // Unconfirmed counts are kept in a ring of slots indexed by height modulo the ring's size,
        // then by bucket.
        EXPECT_EQ(s.UnconfirmedByHeight()[500 % s.UnconfirmedByHeight().size()][1], 1);
    });
    est.RecordConnectedBlock(501, {high});
    est.WithHorizon(FeeEstimateHorizon::Short, [](const ConfirmStats& s) {
        // The loaded sum decays by one block to 2.886 and the transaction adds its own rate, not
        // the bucket's bound: 9002.886.
        EXPECT_NEAR(s.FeeRateSumAvg()[1], 3.0 * 0.962 + 9000, 1e-9);
    });
    EXPECT_GE(est.estimateRawFee(1, 0.5, FeeEstimateHorizon::Short).PerKvB(), 0);
}

TEST_F(FeeFile, HorizonsThatDoNotNestGiveNoEstimates) {
    // The medium horizon tracks 1 block, the long one 2, the short one 12:
    // the estimates ask each only for targets it tracks.
    CBlockPolicyEstimator est;
    // The range 10 to 4000 spans 3990 blocks and ends 1000 below the best height, well within the
    // 6048 after which history is dropped, so the history is neither short nor stale here.
    ASSERT_TRUE(ReadBytes(est, SmallFile({1000, 1e99}, {0.9, 1, 1, 1}, {0.9, 1, 12, 12},
                                         {0.9, 1, 2, 2}, 5000, 10, 4000)));
    EXPECT_EQ(est.HighestTargetTracked(FeeEstimateHorizon::Medium), 1u);
    for (int target = 1; target <= 3; ++target) {
        for (bool conservative : {false, true}) {
            FeeEstimateInfo info;
            EXPECT_EQ(est.SmartFeeEstimate(target, &info, conservative), FeeRate(0));
        }
    }
    EstimateDetails details;
    EXPECT_EQ(est.ConservativeEstimate(12, &details), -1);
    // A pass that never ran is recognised by a start of -1, the same value that stands for "no
    // estimate" in the results below.
    EXPECT_EQ(details.pass.startrange, -1);
    EXPECT_EQ(est.CombinedEstimate(2, 0.5, true, &details), -1);
    est.WithHorizon(FeeEstimateHorizon::Medium, [](const ConfirmStats& s) {
        // A horizon that tracks one block accepts only target 1, so 2 is just past its end and 0
        // just before its start.
        EXPECT_EQ(s.EstimateMedian(2, 0.1, 0.5, 5000, nullptr), -1);
        EXPECT_EQ(s.EstimateMedian(0, 0.1, 0.5, 5000, nullptr), -1);
    });
}

TEST_F(FeeFile, AveragesOutOfRangeGiveNoWrappedEstimates) {
    // Every transaction confirmed at once; the average rate of a bucket is
    // its fee-rate sum over its count.
    const struct {
        double fee_sum;
        FeeRate estimate;
    } cases[] = {
        {200000, FeeRate(2000)},
        {1e300, FeeRate(std::numeric_limits<CAmount>::max())},
        {std::numeric_limits<double>::infinity(), FeeRate(std::numeric_limits<CAmount>::max())},
        {-1e300, FeeRate(0)},
        {std::numeric_limits<double>::quiet_NaN(), FeeRate(0)},
    };
    for (const auto& c : cases) {
        FileBuilder b;
        b.Header(500, 100, 400).Doubles({1000, 1e99});
        for (const HorizonShape& h : {MEDIUM, SHORT, LONG}) {
            // Count and confirmations are both 100 and failures 0, so every bucket passes at any
            // success rate and the result hangs on the fee-rate sum alone: 200000 / 100 = 2000.
            b.Horizon(h.decay, h.scale, h.periods, 2, h.fail_periods, {c.fee_sum, 100, 100, 0});
        }
        CBlockPolicyEstimator est;
        ASSERT_TRUE(ReadBytes(est, b.Get())) << c.fee_sum;
        // 12 and 48 are the last targets of the short and medium horizons; 100 is tracked by the
        // long one only.
        for (int target : {2, 12, 48, 100}) {
            EXPECT_EQ(est.SmartFeeEstimate(target, nullptr, false), c.estimate)
                << c.fee_sum << " at " << target;
        }
        EXPECT_EQ(est.estimateRawFee(12, 0.95, FeeEstimateHorizon::Short), c.estimate) << c.fee_sum;
    }
}

TEST_F(FeeFile, CutAtEveryOffsetFailsAndChangesNothing) {
    const Bytes whole = SmallFile();
    CBlockPolicyEstimator est;
    Exercise(est, 1, 30);
    const Bytes before = FileOf(est);
    const std::string eof =
        "CBlockPolicyEstimator::Read(): unable to read policy estimator data (non-fatal): "
        "CAutoFile::read: end of file\n";
    size_t cuts = 0;
    LogCapture log;
    // The first 12 bytes are the two versions and the best height. Every cut keeps those and loses
    // at least the last byte.
    for (size_t cut = 12; cut < whole.size(); ++cut, ++cuts) {
        ASSERT_FALSE(ReadBytes(est, Bytes(whole.begin(), whole.begin() + cut))) << cut;
    }
    const std::string text = log.NewText();
    size_t found = 0;
    // Each cut must log this exact message, so an equal count rules out a cut that failed for
    // another reason.
    for (size_t at = text.find(eof); at != std::string::npos; at = text.find(eof, at + 1)) ++found;
    EXPECT_EQ(found, cuts);
    EXPECT_EQ(FileOf(est), before);
    // A full-size file, at a sample of offsets through all of it.
    const Bytes full = before;
    CBlockPolicyEstimator other;
    const Bytes empty = FileOf(other);
    // 1009 is one more than a multiple of 8, so successive cuts shift by a byte against the
    // eight-byte values and fall at different places inside them.
    for (size_t cut = 12; cut < full.size(); cut += 1009) {
        EXPECT_FALSE(ReadBytes(other, Bytes(full.begin(), full.begin() + cut))) << cut;
    }
    EXPECT_FALSE(ReadBytes(other, Bytes(full.begin(), full.end() - 1)));
    EXPECT_EQ(FileOf(other), empty);
    // The uncut file loads into the same estimator, so the failures above came from the cuts.
    EXPECT_TRUE(ReadBytes(other, full));
}

TEST_F(FeeFile, ReplacingWrite) {
    const fs::path path = dir.Path() / "fee_estimates.dat";
    CBlockPolicyEstimator est;
    // No file yet: nothing to load, nothing refused.
    EXPECT_TRUE(ReadFeeEstimatesFile(est, path));
    Exercise(est, 1, 30);
    ASSERT_TRUE(WriteFeeEstimatesFile(est, path));
    EXPECT_EQ(ReadAll(path), FileOf(est));
    EXPECT_FALSE(fs::exists(dir.Path() / "fee_estimates.dat.new"));

    // A directory where the temporary file would go: the write fails, says
    // so, and the old file stays.
    const Bytes old = ReadAll(path);
    // Starts above the best height of 30 and adds history, so that a write which did go through
    // would change the file's bytes.
    Exercise(est, 40, 60);
    fs::create_directory(dir.Path() / "fee_estimates.dat.new");
    {
        LogCapture log;
        EXPECT_FALSE(WriteFeeEstimatesFile(est, path));
        EXPECT_NE(log.NewText().find("Shutdown: Failed to write fee estimates to " +
                                     fs::PathToString(path)),
                  std::string::npos);
    }
    EXPECT_EQ(ReadAll(path), old);
    // The directory is empty, so a plain remove is enough. The write that then succeeds shows that
    // the failed one left the estimator usable and that only the blocked path stood in its way.
    fs::remove(dir.Path() / "fee_estimates.dat.new");
    ASSERT_TRUE(WriteFeeEstimatesFile(est, path));
    EXPECT_NE(ReadAll(path), old);
}

}  // namespace
