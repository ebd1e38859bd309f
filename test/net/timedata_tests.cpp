// The network time offset: the median rules, the bound, the sample limits
// and the clock warning.
#include <gtest/gtest.h>
#include <net/net_test_util.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <timedata.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <util/time.h>

#include <boost/signals2/connection.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using boost::signals2::scoped_connection;

CNetAddress NthAddress(int n) {
    return IPv4(("10." + std::to_string(n / 256) + "." + std::to_string(n % 256) + ".1").c_str());
}

// Restores "-maxtimeadjustment" to its default at the end of a test.
class MaxAdjustment {
public:
    explicit MaxAdjustment(const std::string& value) {
        gArgs.ForceOption("-maxtimeadjustment", value);
    }
    ~MaxAdjustment() { gArgs.ForceOption("-maxtimeadjustment", "2100"); }
};

TEST(MedianFilter, KeepsTheLastValuesAndTheirMiddle) {
    MedianFilter<int64_t> f(5, 15);
    EXPECT_EQ(f.Median(), 15);
    f.Input(20);  // 15 20
    EXPECT_EQ(f.Median(), 17);
    f.Input(30);  // 15 20 30
    EXPECT_EQ(f.Median(), 20);
    f.Input(3);  // 3 15 20 30
    EXPECT_EQ(f.Median(), 17);
    f.Input(7);  // 3 7 15 20 30
    EXPECT_EQ(f.Median(), 15);
    f.Input(18);  // the 15 goes: 3 7 18 20 30
    EXPECT_EQ(f.Median(), 18);
    f.Input(0);  // the 20 goes: 0 3 7 18 30
    EXPECT_EQ(f.Median(), 7);
    EXPECT_EQ(f.Size(), 5u);
    EXPECT_EQ(f.Sorted(), (std::vector<int64_t>{0, 3, 7, 18, 30}));
}

TEST(TimeOffsets, FourAgreeingPeersSetTheOffsetAndRepeatsAreIgnored) {
    TimeOffsets offsets;
    LogCategoriesOn net(LogCategory::NET);
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        offsets.AddSample(NthAddress(i), 100);
        // Four values so far at most: nothing decided yet.
        EXPECT_EQ(offsets.Offset(), 0);
    }
    // The same address on another port is the same source.
    offsets.AddSample(Service(NthAddress(1), 9999), 5000);
    EXPECT_EQ(offsets.SampleCount(), 4u);
    offsets.AddSample(NthAddress(3), 100);
    EXPECT_EQ(offsets.SampleCount(), 5u);
    EXPECT_EQ(offsets.Offset(), 100);
    const std::string text = log.NewText();
    EXPECT_NE(text.find("added time data, samples 2, offset +100 (+1 minutes)\n"),
              std::string::npos);
    EXPECT_NE(text.find("+0  +100  +100  +100  +100  |  nTimeOffset = +100  (+1 minutes)\n"),
              std::string::npos);
    // An even count changes nothing, whatever the sample.
    offsets.AddSample(NthAddress(4), -4000);
    EXPECT_EQ(offsets.Offset(), 100);
}

TEST(TimeOffsets, TheMedianCountsOnlyWithinTheBound) {
    struct Case {
        std::string bound;
        int64_t sample;  // four peers agree on it
        int64_t offset;
    };
    const std::vector<Case> cases = {
        {"2100", 2100, 2100}, {"2100", -2100, -2100}, {"2100", 2101, 0}, {"2100", -3000, 0},
        {"2100", 3000, 0},    {"0", 100, 0},          {"0", -1, 0},      {"-5", 100, 0},
        {"-5", 0, 0},         {"60", 60, 60},         {"60", 61, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bound " + c.bound + " sample " + std::to_string(c.sample));
        MaxAdjustment bound(c.bound);
        TimeOffsets offsets;
        for (int i = 0; i < 4; ++i) offsets.AddSample(NthAddress(i), c.sample);
        EXPECT_EQ(offsets.Offset(), c.offset);
    }
}

TEST(TimeOffsets, TwoHundredAddressesAreSampledAndNoMore) {
    TimeOffsets offsets;
    for (int i = 0; i < 199; ++i) offsets.AddSample(NthAddress(i), 50);
    EXPECT_EQ(offsets.Offset(), 50);
    EXPECT_EQ(offsets.SortedSamples().front(), 0);
    // The 200th address still counts: the initial 0 makes room.
    offsets.AddSample(NthAddress(199), 70);
    EXPECT_EQ(offsets.SampleCount(), 200u);
    EXPECT_EQ(offsets.SortedSamples().front(), 50);
    EXPECT_EQ(offsets.SortedSamples().back(), 70);
    // The 201st is not taken at all, not even into the filter.
    offsets.AddSample(NthAddress(200), -7000);
    EXPECT_EQ(offsets.SortedSamples().front(), 50);
    EXPECT_EQ(offsets.SampleCount(), 200u);
    EXPECT_EQ(offsets.Offset(), 50);
}

TEST(TimeOffsets, FarOffClockWarnsOnceUnlessAPeerIsClose) {
    struct Case {
        std::vector<int64_t> samples;
        bool warns;
    };
    const std::vector<Case> cases = {
        {{3000, 3000, 3000, 3000}, true},
        {{-3000, -3000, -3000, -3000}, true},
        // One peer within five minutes of us: our clock is not the odd one.
        {{3000, 3000, 3000, 299}, false},
        {{3000, 3000, 3000, -299}, false},
        // 300 is not close, and 0 says nothing.
        {{3000, 3000, 3000, 300}, true},
        {{3000, 3000, 3000, 0}, true},
        // Within the bound: no warning whatever the samples.
        {{2000, 2000, 2000, 2000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.samples));
        SetGeneralWarning({});
        std::vector<unsigned int> styles;
        std::vector<std::string> captions;
        scoped_connection box = g_node_ui_signals.ConnectMessageBox(
            [&](const bilingual_str& message, const std::string& caption, unsigned int style) {
                EXPECT_EQ(message.m_original,
                          "Please check that your computer's date and time are correct! If your "
                          "clock is wrong, Tarnvale Core will not work properly.");
                styles.push_back(style);
                captions.push_back(caption);
                return true;
            });
        TimeOffsets offsets;
        int n = 0;
        for (const int64_t s : c.samples) offsets.AddSample(NthAddress(n++), s);
        EXPECT_EQ(offsets.WarningShown(), c.warns);
        EXPECT_EQ(styles.size(), c.warns ? 1u : 0u);
        if (!c.warns) continue;
        EXPECT_EQ(styles, (std::vector<unsigned int>{268436481}));
        EXPECT_EQ(captions, (std::vector<std::string>{""}));
        EXPECT_EQ(CollectWarnings(false).m_original.rfind("Please check", 0), 0u);
        // Later far-off medians never warn again.
        for (int i = 0; i < 6; ++i) offsets.AddSample(NthAddress(n++), 4000);
        EXPECT_EQ(styles.size(), 1u);
    }
    SetGeneralWarning({});
}

TEST(TimeOffsets, AMessageBoxListenerMayReadTheAdjustedTime) {
    TimeOffsets offsets;
    // The dialog is modal: while it is open another thread (the window's
    // timer, an RPC call) asks for the offset. It must get an answer.
    bool answered = false;
    int boxes = 0;
    // Outlives the listener, so a reader stuck behind the lock does not
    // block the listener's return as well.
    std::future<int64_t> reader;
    scoped_connection box = g_node_ui_signals.ConnectMessageBox(
        [&](const bilingual_str&, const std::string&, unsigned int) {
            ++boxes;
            reader = std::async(std::launch::async, [&] {
                return offsets.Offset() + static_cast<int64_t>(offsets.SampleCount()) +
                       AdjustedNetworkTime();
            });
            answered = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            return true;
        });
    for (int i = 0; i < 4; ++i) offsets.AddSample(NthAddress(i), 5000);
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(answered);
    SetGeneralWarning({});
}

TEST(TimeOffsets, TheNodeOffsetAdjustsTheMockableClock) {
    // The node's offset is the process's: fresh for this test, and 0 again
    // for the next, whose address times and tries read the adjusted clock.
    struct FreshNodeOffsets {
        FreshNodeOffsets() { ResetNodeTimeOffsets(); }
        ~FreshNodeOffsets() {
            ResetNodeTimeOffsets();
            SetMockTimeSeconds(0);
        }
    } fresh;
    SetMockTimeSeconds(1700000000);
    for (int i = 0; i < 4; ++i) AddPeerTimeSample(NthAddress(1000 + i), 100);
    EXPECT_EQ(NetworkTimeOffset(), 100);
    EXPECT_EQ(AdjustedNetworkTime(), 1700000100);
}

}  // namespace
