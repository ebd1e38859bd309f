// What validation reaches below it: the hub's progress, tip, header-tip and
// alert signals, the warnings and their collection, and the shutdown
// request.
#include <gtest/gtest.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <shutdown_request.h>

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using boost::signals2::scoped_connection;

// Two progress listeners are connected to show the order among listeners; the other signals have
// one each. All write to one list, so the comparison at the end also fixes the order across
// signals.
TEST(NodeUiSignals, ProgressTipsAndAlertsReachListenersInConnectionOrder) {
    std::vector<std::string> seen;
    // An invented address that stands for a block; it is only compared, never dereferenced, so no
    // block index is needed.
    const CBlockIndex* const tip = reinterpret_cast<const CBlockIndex*>(0x1000);
    {
        // Scoped connections end with the inner block. The listeners hold references to locals of
        // this test, so they must be gone before those are.
        scoped_connection p1 = g_node_ui_signals.ConnectShowProgress([&](const std::string& title,
                                                                         int percent, bool resume) {
            seen.push_back("p1 " + title + " " + std::to_string(percent) + (resume ? " r" : ""));
        });
        scoped_connection p2 =
            g_node_ui_signals.ConnectShowProgress([&](const std::string& title, int percent, bool) {
                seen.push_back("p2 " + std::to_string(percent));
            });
        scoped_connection b = g_node_ui_signals.ConnectBlockTip(
            [&](SynchronizationState state, const CBlockIndex* index) {
                seen.push_back("block " + std::to_string(static_cast<int>(state)) +
                               (index == tip ? " tip" : " other"));
            });
        scoped_connection h = g_node_ui_signals.ConnectHeaderTip(
            [&](SynchronizationState state, const CBlockIndex* index) {
                seen.push_back("header " + std::to_string(static_cast<int>(state)) +
                               (index == nullptr ? " none" : " some"));
            });
        scoped_connection a =
            g_node_ui_signals.ConnectAlertChanged([&] { seen.push_back("alert"); });

        g_node_ui_signals.EmitShowProgress("Verifying blocks...", 40, false);
        g_node_ui_signals.EmitShowProgress("", 100, true);
        g_node_ui_signals.EmitBlockTip(SynchronizationState::INIT_DOWNLOAD, tip);
        g_node_ui_signals.EmitHeaderTip(SynchronizationState::POST_INIT, nullptr);
        g_node_ui_signals.EmitAlertChanged();
    }
    // Disconnected: nothing more arrives.
    g_node_ui_signals.EmitAlertChanged();
    g_node_ui_signals.EmitBlockTip(SynchronizationState::INIT_REINDEX, tip);
    const std::vector<std::string> expected = {
        "p1 Verifying blocks... 40",
        "p2 40",
        "p1  100 r",
        "p2 100",
        "block 1 tip",
        "header 2 none",
        "alert",
    };
    EXPECT_EQ(seen, expected);
}

// The warning text and the two flags are set through free functions and outlast a test, so the
// fixture puts them back to empty and false. Otherwise a flag left set would change what the next
// test collects.
class Warnings : public ::testing::Test {
protected:
    void TearDown() override {
        SetGeneralWarning({});
        SetLargeWorkForkFlag(false);
        SetLargeWorkInvalidChainFlag(false);
    }
};

TEST_F(Warnings, CollectedConciseAndVerbose) {
    const std::string fork =
        "Warning: The network does not appear to fully agree! Some miners appear to be "
        "experiencing issues.";
    const std::string invalid =
        "Warning: We do not appear to fully agree with our peers! You may need to upgrade, or "
        "other nodes may need to upgrade.";
    const std::string general = "Warning: unknown new rules activated (versionbit 5)";
    // The concise text is a single warning: fork before invalid chain, and either of them before
    // the general one. The verbose text puts the general warning first and joins it to at most one
    // chain warning with "<hr />"; with all three set, the invalid-chain text is therefore left
    // out of both.
    const struct {
        bool general;
        bool fork;
        bool invalid;
        std::string concise;
        std::string verbose;
    } cases[] = {
        {false, false, false, "", ""},
        {true, false, false, general, general},
        {false, true, false, fork, fork},
        {false, false, true, invalid, invalid},
        {false, true, true, fork, fork},
        {true, true, false, fork, general + "<hr />" + fork},
        {true, false, true, invalid, general + "<hr />" + invalid},
        {true, true, true, fork, general + "<hr />" + fork},
    };
    for (const auto& c : cases) {
        // The same string goes in as original and translation, so that both halves of each result
        // can be checked against one expected text.
        SetGeneralWarning(c.general ? bilingual_str{general, general} : bilingual_str{});
        SetLargeWorkForkFlag(c.fork);
        SetLargeWorkInvalidChainFlag(c.invalid);
        EXPECT_EQ(LargeWorkForkFlag(), c.fork);
        const bilingual_str concise = CollectWarnings(false);
        const bilingual_str verbose = CollectWarnings(true);
        EXPECT_EQ(concise.m_original, c.concise) << c.general << c.fork << c.invalid;
        EXPECT_EQ(concise.m_translated, c.concise);
        EXPECT_EQ(verbose.m_original, c.verbose) << c.general << c.fork << c.invalid;
        EXPECT_EQ(verbose.m_translated, c.verbose);
    }
}

// Different texts in the two halves show that neither is copied over the other, which the table
// above, using equal ones, cannot show.
TEST_F(Warnings, GeneralWarningKeepsBothTexts) {
    SetGeneralWarning({"Disk failure", "Panne de disque"});
    const bilingual_str w = CollectWarnings(true);
    EXPECT_EQ(w.m_original, "Disk failure");
    EXPECT_EQ(w.m_translated, "Panne de disque");
    SetGeneralWarning({});
    EXPECT_TRUE(CollectWarnings(false).empty());
}

// Two requests followed by one cancel leave nothing pending: the request is a flag, not a count.
// The first check needs a process in which no earlier test left a request standing.
TEST(ShutdownRequest, SetStaysSetUntilCancelled) {
    EXPECT_FALSE(IsShutdownPending());
    RequestShutdown();
    RequestShutdown();
    EXPECT_TRUE(IsShutdownPending());
    CancelShutdownRequest();
    EXPECT_FALSE(IsShutdownPending());
}

TEST(ShutdownRequest, SeenByPollingThreadsAndCancelledForAll) {
    // Pollers spin until they see the request; none is woken, each finds it.
    constexpr int kPollers = 4;
    std::atomic<int> saw_request{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pollers;
    for (int i = 0; i < kPollers; ++i) {
        pollers.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            while (!IsShutdownPending()) std::this_thread::yield();
            ++saw_request;
        });
    }
    std::vector<std::thread> requesters;
    go = true;
    for (int i = 0; i < 3; ++i) requesters.emplace_back([] { RequestShutdown(); });
    for (auto& t : requesters) t.join();
    // A poller ends only after it has seen the request, so once all are joined the count is exact.
    for (auto& t : pollers) t.join();
    EXPECT_EQ(saw_request.load(), kPollers);
    EXPECT_TRUE(IsShutdownPending());

    // A thread that made no request cancels it, and yet another one reads the result. Joining the
    // canceller before the reader starts fixes the order, so the reader must see the cancelled
    // state. The test also ends with nothing pending for later ones.
    std::thread canceller([] { CancelShutdownRequest(); });
    canceller.join();
    std::atomic<bool> seen_cancelled{false};
    std::thread reader([&] { seen_cancelled = !IsShutdownPending(); });
    reader.join();
    EXPECT_TRUE(seen_cancelled.load());
}

}  // namespace
