// The tip update and the chain warnings: the initial-download latch, the
// invalid-chain and large-work-fork warnings at their limits, recording
// invalid blocks and clearing their flags, picking the best candidate, the
// signal-queue throttle, the "UpdateTip" line with the unknown-rules
// warnings, the fatal-error path, and the alert command run through the
// real shell.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/best_block.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <scheduler.h>
#include <shutdown_request.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using chaintest::AddHeaders;
using chaintest::GlobalChainGuard;
using chaintest::RecordData;
using chaintest::TIME;

// The parameters live in a function-local static, so they are built on the first call and the
// returned reference stays valid for the rest of the process.
const Consensus::Params& Regtest() {
    static const auto params = testlib::NetworkParams("regtest");
    return params->GetConsensus();
}

// Returns the lines in file order without their newlines. A file that can't be opened gives an
// empty vector, so a test comparing the whole vector fails both when no command ran and when one
// ran too often.
std::vector<std::string> ReadLines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Base fixture: regtest is selected before each test, and the alert command a test may force is
// overridden afterwards so that it does not carry over to the next one. Tests build their own
// Chainstate over the shared pool and block manager and hang index entries on it with Chain().
class Tip : public ::testing::Test {
protected:
    void SetUp() override { SelectNetwork("regtest"); }
    void TearDown() override { gArgs.ForceOption("-alertnotify", ""); }

    // A chainstate whose chain ends at a tip of `height` built by `tree`.
    std::vector<CBlockIndex*> Chain(Chainstate& chainstate, int height,
                                    uint32_t first_time = TIME) {
        // Several callers already hold cs_main here and others don't, so this relies on the lock
        // being recursive. The result has height + 1 entries and is indexed by height: after
        // Chain(c, 200), element 100 is the block at height 100 and back() is the tip, whose time
        // is first_time + 150 * 200.
        LOCK(cs_main);
        std::vector<CBlockIndex*> entries;
        CBlockIndex* walk = nullptr;
        for (int h = 0; h <= height; ++h) {
            walk = tree.Add(walk, first_time + 150 * static_cast<uint32_t>(h));
            entries.push_back(walk);
        }
        chainstate.m_chain.SetTip(walk);
        return entries;
    }

    // Declared first, so it is constructed before the pool, the block manager and the tree and
    // destroyed after them. A chainstate that a test puts into g_chainman over `pool` therefore
    // has to be dropped by an explicit Reset() while the pool still exists.
    GlobalChainGuard guard;
    CTxMemPool pool;
    BlockManager blockman;
    testlib::IndexTree tree;
};

// The age limit is inclusive: a tip exactly DEFAULT_MAX_TIP_AGE old ends the initial download, one
// second more keeps it going. Asking is what sets the latch, so m_finished_initial_download must
// be the opposite of each answer.
TEST_F(Tip, InitialDownloadLatchesAtTheMaximumAge) {
    const struct {
        const char* name;
        int64_t age;
        bool in_download;
    } cases[] = {
        {"exactly the maximum age", DEFAULT_MAX_TIP_AGE, false},
        {"one second older", DEFAULT_MAX_TIP_AGE + 1, true},
        {"fresh", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new chainstate. The first one latches, and a latched chainstate would
        // answer false for the older tip of the second case too.
        Chainstate chainstate(pool, blockman);
        const CBlockIndex* tip = Chain(chainstate, 2).back();
        SetMockTimeSeconds(tip->GetBlockTime() + c.age);
        EXPECT_EQ(chainstate.InInitialBlockDownload(), c.in_download);
        EXPECT_EQ(chainstate.m_finished_initial_download.load(), !c.in_download);
    }

    // Once left, it is never entered again.
    Chainstate chainstate(pool, blockman);
    const CBlockIndex* tip = Chain(chainstate, 2).back();
    SetMockTimeSeconds(tip->GetBlockTime());
    {
        LogCapture log;
        EXPECT_FALSE(chainstate.InInitialBlockDownload());
        EXPECT_NE(log.NewText().find("Leaving InitialBlockDownload (latching to false)\n"),
                  std::string::npos);
    }
    // A tip far past the age limit and a running import would each keep an unlatched chainstate in
    // download. With both set the answer must still be false, which shows that the latch is
    // consulted before them.
    SetMockTimeSeconds(tip->GetBlockTime() + 100 * DEFAULT_MAX_TIP_AGE);
    g_importing = true;
    EXPECT_FALSE(chainstate.InInitialBlockDownload());
}

// Each case changes one condition that must hold the node in initial download although its tip is
// recent, and checks that asking does not set the latch.
TEST_F(Tip, InitialDownloadWhileCatchingUp) {
    LOCK(cs_main);
    const struct {
        const char* name;
        std::function<void(Chainstate&)> set;
    } cases[] = {
        {"importing", [](Chainstate&) { g_importing = true; }},
        {"reindexing", [](Chainstate&) { g_reindexing = true; }},
        {"no tip",
         [](Chainstate& c) {
             LOCK(cs_main);
             c.m_chain.SetTip(nullptr);
         }},
        {"too little work",
         [](Chainstate& c) {
             LOCK(cs_main);
             // One unit more than the tip has: the smallest minimum that this chain fails to
             // reach.
             nMinimumChainWork = c.m_chain.Tip()->nChainWork + 1;
         }},
        {"a smaller maximum age", [](Chainstate&) { g_max_tip_age = 10; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases write globals that outlive their chainstate. Without a reset between them,
        // g_importing left true by the first case would keep the later ones in download whatever
        // their own setting does.
        GlobalChainGuard::Reset();
        Chainstate chainstate(pool, blockman);
        const CBlockIndex* tip = Chain(chainstate, 2).back();
        // Eleven seconds is fresh under the default maximum age, so the tip's age alone can't
        // explain the result in the other cases, yet it is one second past the limit of 10 that
        // the last case sets.
        SetMockTimeSeconds(tip->GetBlockTime() + 11);
        c.set(chainstate);
        EXPECT_TRUE(chainstate.InInitialBlockDownload());
        EXPECT_FALSE(chainstate.m_finished_initial_download.load());
    }
}

TEST_F(Tip, InvalidChainWarnsBeyondSixBlocksOfWork) {
    LOCK(cs_main);
    Chainstate chainstate(pool, blockman);
    // Set by hand because the fork check raises nothing during initial download, as
    // NoWarningsDuringInitialDownload shows.
    chainstate.m_finished_initial_download = true;
    const CBlockIndex* tip = Chain(chainstate, 10).back();
    // A copy of the tip's entry whose work can be set freely; the entry on the chain keeps its own
    // work, against which the check compares.
    CBlockIndex invalid = *tip;
    const arith_uint256 six_blocks = BlockWork(*tip) * 6;
    g_best_invalid = &invalid;

    // Exactly six blocks of work ahead is still quiet; a single unit of work more, set below,
    // raises the warning. The limit is measured in work of the tip's difficulty, not in height.
    invalid.nChainWork = tip->nChainWork + six_blocks;
    chainstate.CheckForkWarningConditions();
    EXPECT_TRUE(CollectWarnings(false).empty());

    invalid.nChainWork = tip->nChainWork + six_blocks + 1;
    LogCapture log;
    chainstate.CheckForkWarningConditions();
    EXPECT_EQ(CollectWarnings(false).m_original,
              "Warning: We do not appear to fully agree with our peers! You may need to upgrade, "
              "or other nodes may need to upgrade.");
    EXPECT_NE(log.NewText().find("CheckForkWarningConditions: Warning: Found invalid chain at "
                                 "least ~6 blocks longer than our best chain.\nChain state "
                                 "database corruption likely.\n"),
              std::string::npos);

    // Back within six blocks, the warning goes again.
    invalid.nChainWork = tip->nChainWork;
    // The warning is worked out again on each check rather than latched, so it disappears as soon
    // as the invalid chain's lead does.
    chainstate.CheckForkWarningConditions();
    EXPECT_TRUE(CollectWarnings(false).empty());
}

// The tip is at height 200. A fork tip at 200 - 71 = 129 still counts, one at 200 - 72 = 128 is
// forgotten. Both fork pointers lie on the main chain itself, since the limit depends on heights
// alone.
TEST_F(Tip, ForkWarningForgottenAt72BlocksBelowTheTip) {
    LOCK(cs_main);
    ScratchDir dir;
    const fs::path alerts = dir.Path() / "alerts";
    gArgs.ForceOption("-alertnotify", "echo %s >> " + alerts.string());

    Chainstate chainstate(pool, blockman);
    chainstate.m_finished_initial_download = true;
    const std::vector<CBlockIndex*> chain = Chain(chainstate, 200);
    CBlockIndex* base = chain[100];
    g_best_fork_base = base;

    g_best_fork_tip = chain[200 - 71];
    {
        LogCapture log;
        chainstate.CheckForkWarningConditions();
        EXPECT_TRUE(LargeWorkForkFlag());
        EXPECT_NE(log.NewText().find("CheckForkWarningConditions: Warning: Large valid fork "
                                     "found\n  forking the chain at height 100 (" +
                                     base->GetBlockHash().ToHex() + ")\n  lasting to height 129"),
                  std::string::npos);
    }
    // Raised again while the flag stands: no second alert.
    chainstate.CheckForkWarningConditions();
    // The command runs on a worker thread, so the file is complete only after this call, which
    // lets the queued commands finish. Reading it earlier could miss the line.
    StopAlertNotifications();
    EXPECT_EQ(ReadLines(alerts),
              std::vector<std::string>{"Warning: Large-work fork detected, forking after block " +
                                       base->GetBlockHash().ToHex()});

    // At 72 blocks the check clears the fork tip as well as the flag, so a later check has no fork
    // left to warn about.
    g_best_fork_tip = chain[200 - 72];
    chainstate.CheckForkWarningConditions();
    EXPECT_EQ(g_best_fork_tip, nullptr);
    EXPECT_FALSE(LargeWorkForkFlag());
    EXPECT_TRUE(CollectWarnings(false).empty());
}

TEST_F(Tip, NoWarningsDuringInitialDownload) {
    LOCK(cs_main);
    Chainstate chainstate(pool, blockman);
    const std::vector<CBlockIndex*> chain = Chain(chainstate, 100);
    // Twice the maximum age with the latch untouched keeps this chainstate in download. The fork
    // tip is 100 - 50 = 50 blocks below the tip, within the limit of 72, so it would raise the
    // flag otherwise.
    SetMockTimeSeconds(chain.back()->GetBlockTime() + 2 * DEFAULT_MAX_TIP_AGE);
    g_best_fork_base = chain[10];
    g_best_fork_tip = chain[50];
    chainstate.CheckForkWarningConditions();
    EXPECT_FALSE(LargeWorkForkFlag());
    // The fork is kept, not forgotten: the check leaves it untouched during the download, and it
    // can still be warned about afterwards.
    EXPECT_EQ(g_best_fork_tip, chain[50]);
}

// Fixture with a heavier fork beside the active chain. A regtest block adds 2 units of work, so
// the tip m2 and f2 have 6 each, f3 has 8 and f4 has 10. In `fork`, index 0 is f2 at height 2,
// index 1 is f3 and index 2 is f4.
class TipOfIndex : public Tip {
protected:
    // Main chain m0..m2 (the tip) and a fork f2..f4 off m1, all with data.
    void SetUp() override {
        LOCK(cs_main);
        Tip::SetUp();
        main = AddHeaders(blockman, nullptr, 3);
        fork = AddHeaders(blockman, main[1], 3, 9);
        RecordData(chainstate, main, Regtest());
        RecordData(chainstate, fork, Regtest());
        chainstate.m_chain.SetTip(main[2]);
        // Has to follow SetTip, because the tip is the measure for what is dropped. The tip itself
        // stays in the set: BestCandidateSkipsMissingDataAndFailures falls back to it once the
        // fork is ruled out.
        chainstate.TrimCandidatesBelowTip();
        chainstate.m_finished_initial_download = true;
    }

    // As a member of the derived class it is built after the pool and block manager it is given,
    // and destroyed before them.
    Chainstate chainstate{pool, blockman};
    std::vector<CBlockIndex*> main;
    std::vector<CBlockIndex*> fork;
};

// A data mismatch found on connection never marks the block failed; only
// its stored copy goes (written with the next index write), and its child
// waits for another copy.
TEST_F(TipOfIndex, DataMismatchNeverMarksABlockFailedAndDropsItsCopy) {
    LOCK(cs_main);
    const uint32_t status = fork[1]->nStatus;
    ASSERT_TRUE(status & BLOCK_HAVE_DATA);
    ASSERT_EQ(chainstate.setBlockIndexCandidates.count(fork[2]), 1u);
    BlockCheckState mismatch;
    mismatch.Invalid(BlockCheckResult::BLOCK_DATA_MISMATCH, "mweb-connect-failed");
    // Emptied so that the comparison below shows exactly which entries the call marks for writing:
    // f3 alone, although f4 changes in memory too.
    g_dirty_block_index.clear();
    chainstate.RecordInvalidBlock(fork[1], mismatch);
    EXPECT_EQ(fork[1]->nStatus & BLOCK_FAILED_MASK, 0u);
    EXPECT_EQ(fork[1]->nStatus & BLOCK_HAVE_DATA, 0u);
    EXPECT_TRUE(blockman.m_failed_blocks.empty());
    EXPECT_EQ(g_dirty_block_index, std::set<CBlockIndex*>{fork[1]});
    EXPECT_EQ(g_best_invalid, nullptr);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[1]), 0u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[2]), 0u);
    // Without f3's transactions the chain up to f4 is no longer complete, so f4's running count
    // returns to zero and f4 is filed under its parent in m_blocks_unlinked. It can become a
    // candidate again once f3's data arrives.
    EXPECT_EQ(fork[2]->nChainTx, 0u);
    const auto waiting = blockman.m_blocks_unlinked.equal_range(fork[1]);
    // The range must not be empty before its first element is read on the next line.
    ASSERT_NE(waiting.first, waiting.second);
    EXPECT_EQ(waiting.first->second, fork[2]);
}

TEST_F(TipOfIndex, InvalidBlockIsMarkedAndReported) {
    LOCK(cs_main);
    // The fork's last header has the most work, so it is the best header at first. This makes the
    // later move back to the tip a real change.
    ASSERT_EQ(g_best_header, fork[2]);
    BlockCheckState invalid;
    invalid.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-blk-sigops");
    LogCapture log;
    chainstate.RecordInvalidBlock(fork[0], invalid);
    EXPECT_TRUE(fork[0]->nStatus & BLOCK_FAILED_VALID);
    EXPECT_EQ(blockman.m_failed_blocks.count(fork[0]), 1u);
    EXPECT_EQ(g_dirty_block_index.count(fork[0]), 1u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[0]), 0u);
    EXPECT_EQ(g_best_invalid, fork[0]);
    // The best header descended from it: back to the tip.
    EXPECT_EQ(g_best_header, main[2]);
    // f2 and the tip each end a chain of three blocks with 2 units of work, 6 in all, and log2(6)
    // is 2.584963. Both lines therefore show the same height and work and differ in the hash.
    const std::string text = log.NewText();
    EXPECT_NE(text.find("InvalidChainFound: invalid block=" + fork[0]->GetBlockHash().ToHex() +
                        "  height=2  log2_work=2.584963  date="),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("InvalidChainFound:  current best=" + main[2]->GetBlockHash().ToHex() +
                        "  height=2  log2_work=2.584963  date="),
              std::string::npos)
        << text;
}

TEST_F(TipOfIndex, ClearingFailuresRestoresDescendantsAsCandidates) {
    LOCK(cs_main);
    // Builds by hand the state an invalid f2 leaves: f2 failed itself, f3 and f4 failed through
    // their ancestor, and none of them is a candidate.
    fork[0]->nStatus |= BLOCK_FAILED_VALID;
    blockman.m_failed_blocks.insert(fork[0]);
    fork[1]->nStatus |= BLOCK_FAILED_ANCESTOR;
    fork[2]->nStatus |= BLOCK_FAILED_ANCESTOR;
    for (CBlockIndex* entry : fork) chainstate.setBlockIndexCandidates.erase(entry);
    g_best_invalid = fork[2];
    g_dirty_block_index.clear();

    // Called on the middle block to cover both directions: the flags go from its ancestor f2 and
    // from its descendant f4 as well, and all three entries are marked for writing.
    chainstate.ClearFailureFlags(fork[1]);
    for (CBlockIndex* entry : fork) {
        EXPECT_EQ(entry->nStatus & BLOCK_FAILED_MASK, 0u) << entry->nHeight;
        EXPECT_EQ(g_dirty_block_index.count(entry), 1u) << entry->nHeight;
    }
    EXPECT_TRUE(blockman.m_failed_blocks.empty());
    EXPECT_EQ(g_best_invalid, nullptr);
    // Descendants with more work than the tip are candidates again; the
    // failed ancestor (as much work as the tip) is only cleared.
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[1]), 1u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[2]), 1u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[0]), 0u);
    EXPECT_EQ(chainstate.FindBestCandidate(), fork[2]);
}

TEST_F(TipOfIndex, BestCandidateSkipsMissingDataAndFailures) {
    LOCK(cs_main);
    // A second, shorter fork f'3 off f2 that is still better than the tip.
    const std::vector<CBlockIndex*> other = AddHeaders(blockman, fork[0], 1, 11);
    // This fork's block has 8 units of work, below f4 with 10 and above the tip with 6, so it is
    // the next choice whenever f4 drops out.
    RecordData(chainstate, other, Regtest());
    ASSERT_EQ(chainstate.FindBestCandidate(), fork[2]);

    // f3 lost its data: f4 waits under it again, f3 goes too.
    fork[1]->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    // The search takes f4 first, finds f3 without data on the way down to the active chain,
    // removes both from the candidates and tries again. The set is changed by the search itself,
    // not by the flag written above.
    EXPECT_EQ(chainstate.FindBestCandidate(), other[0]);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[2]), 0u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[1]), 0u);
    const auto waiting = blockman.m_blocks_unlinked.equal_range(fork[1]);
    ASSERT_NE(waiting.first, waiting.second);
    EXPECT_EQ(waiting.first->second, fork[2]);

    // f2 failed: its descendant is marked and becomes the best invalid one.
    fork[0]->nStatus |= BLOCK_FAILED_VALID;
    // The remaining fork block descends from the failed f2, so the active tip is what is left.
    // Getting the current tip back means there is nothing better to connect.
    EXPECT_EQ(chainstate.FindBestCandidate(), main[2]);
    EXPECT_TRUE(other[0]->nStatus & BLOCK_FAILED_ANCESTOR);
    EXPECT_EQ(g_best_invalid, other[0]);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[0]), 0u);

    chainstate.setBlockIndexCandidates.clear();
    // An empty candidate set gives null, so callers have to be ready for it.
    EXPECT_EQ(chainstate.FindBestCandidate(), nullptr);
}

TEST_F(Tip, UpdateTipLogsAndWarnsOfUnknownRules) {
    LOCK(cs_main);
    ScratchDir dir;
    const fs::path alerts = dir.Path() / "alerts";
    gArgs.ForceOption("-alertnotify", "echo %s >> " + alerts.string());
    Chainstate chainstate(pool, blockman);
    chainstate.m_finished_initial_download = true;

    // Two periods of 144 blocks signalling bit 5, unknown to this node: it
    // is locked in for the block after the last.
    const std::vector<CBlockIndex*> chain = [&] {
        std::vector<CBlockIndex*> out;
        CBlockIndex* walk = nullptr;
        // Heights 0 to 431. The first period is too early to count, the second (144 to 287)
        // gathers the signals, and the third is the locked-in one. A state is asked for the block
        // after the tip: at 287 the rule is locked in, at 431 it is active.
        for (int h = 0; h < 3 * 144; ++h) {
            walk = tree.Add(walk, TIME + 150 * static_cast<uint32_t>(h), 0x207fffff,
                            0x20000000 | (1 << 5));
            out.push_back(walk);
        }
        return out;
    }();
    const CBlockIndex* locked = chain[2 * 144 - 1];
    chainstate.m_chain.SetTip(const_cast<CBlockIndex*>(locked));
    SetMockTimeSeconds(locked->GetBlockTime());
    {
        LogCategoriesOn validation(LogCategory::VALIDATION);
        LogCapture log;
        chainstate.UpdateTip(locked);
        const std::string text = log.NewText();
        // The 288 blocks up to height 287 have 2 units of work each, and log2(576) is 9.169925.
        // The version is 0x20000000 with bit 5 (0x20) added. The entries carry no transaction
        // counts, hence tx=0 and no progress.
        EXPECT_NE(text.find("UpdateTip: new best=" + locked->GetBlockHash().ToHex() +
                            " height=287 version=0x20000020 log2_work=9.169925 tx=0 date='" +
                            FormatIsoDateTime(locked->GetBlockTime()) +
                            "' progress=0.000000 cache=0.0MiB(0txo) warning='Warning: unknown new "
                            "rules activated (versionbit 5)'\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("100 of last 100 blocks have unexpected version\n"), std::string::npos);
    }
    EXPECT_EQ(testlib::PublishedBestBlock(), locked->GetBlockHash());
    // A rule that is merely locked in appears on the tip line but does not become a general
    // warning; that comes with activation below.
    EXPECT_TRUE(CollectWarnings(false).empty());

    // A period later it is active: the general warning, and the alert once.
    const CBlockIndex* active = chain.back();
    chainstate.m_chain.SetTip(const_cast<CBlockIndex*>(active));
    const unsigned int counter = pool.UpdateCounter();
    // Updating twice with the same tip shows that the alert is raised once while the rule stays
    // active, although both calls bump the pool's counter.
    chainstate.UpdateTip(active);
    chainstate.UpdateTip(active);
    // Each update tells block assembly through the pool's counter.
    EXPECT_EQ(pool.UpdateCounter(), counter + 2);
    EXPECT_EQ(CollectWarnings(false).m_original,
              "Warning: unknown new rules activated (versionbit 5)");
    StopAlertNotifications();
    EXPECT_EQ(ReadLines(alerts),
              std::vector<std::string>{"Warning: unknown new rules activated (versionbit 5)"});
}

// The tip line's text is what the printf-style format gave before it was
// written without streams: users and the functional tests read it.
TEST(TipLine, ReadsAsThePrintfFormat) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        // The braces below fill the fields by position: hash, height, version, log2_work, tx,
        // date, progress, cache_bytes, cache_coins, warnings. Reordering the struct's members
        // would silently swap values of compatible types.
        TipLineFields fields;
    } cases[] = {
        {"a regtest tip",
         {std::string(64, 'a'), 287, 0x20000020, 9.169925001442312, 288, "2026-12-30T13:00:00Z",
          0.0, 0, 0, ""}},
        {"genesis, no work counted", {std::string(64, '0'), 0, 1, -inf, 1, "", 1.0, 0, 0, ""}},
        {"the top version bit set, small version",
         {"ab", 1500, static_cast<int32_t>(0xe0000000u), 0.5, 0, "x", 0.9999995, 1, 1, ""}},
        {"a small version needs the zero padding", {"ab", 2, 0x4f, 0, 0, "", 0, 0, 0, ""}},
        {"a negative height", {"", -1, -1, 1e-7, 0, "", 5e-7, 0, 0, ""}},
        {"rounding halves and large numbers",
         {"cd", 2147483647, 0x7fffffff, 255.99999949999999, 18446744073709551615ull,
          "9999-12-31T23:59:59Z", 0.1234565, (size_t{1} << 40) + (size_t{1} << 19) - 1,
          std::numeric_limits<size_t>::max(), ""}},
        {"a warning",
         {"ef", 7, 4, 3.0, 9, "d", 0.25, 52428, 12,
          "Warning: unknown new rules activated (versionbit 5), it's odd"}},
        {"work past the fixed digits of a double", {"", 3, 3, 1e300, 3, "", 0, 0, 0, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TipLineFields& f = c.fields;
        // The expected text is computed by the printf-style formatter, so each case checks
        // agreement in rounding and padding without a literal. For example, 52428 bytes are
        // 0.04999 MiB and print as 0.0MiB, and version 0x4f prints as 0x0000004f.
        const std::string expected = StringFormat(
            "%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
            "cache=%.1fMiB(%utxo)%s\n",
            "UpdateTip", f.hash, f.height, f.version, f.log2_work, static_cast<unsigned long>(f.tx),
            f.date, f.progress, f.cache_bytes * (1.0 / (1 << 20)), f.cache_coins,
            f.warnings.empty() ? std::string() : StringFormat(" warning='%s'", f.warnings));
        EXPECT_EQ(FormatTipLine(f), expected);
    }
}

// A chain whose blocks all signal an unknown bit, with an old tip: this
// chainstate is in initial download. The active chainstate decides.
TEST_F(Tip, UpdateTipWarnsOnlyOutsideTheActiveInitialDownload) {
    LOCK(cs_main);
    const struct {
        const char* name;
        bool other_active;
        bool active_left_download;
        bool warns;
    } cases[] = {
        {"no active chainstate: this one, downloading", false, false, false},
        {"the active one still downloading", true, false, false},
        {"the active one has left the download", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the active chainstate of the case before, so that the case without one really runs
        // without one.
        GlobalChainGuard::Reset();
        if (c.other_active) {
            uint256 base;
            base.data()[0] = 7;
            g_chainman.CreateChainstate(pool, base).m_finished_initial_download =
                c.active_left_download;
        }
        Chainstate chainstate(pool, blockman);
        CBlockIndex* walk = nullptr;
        for (int h = 0; h <= 3; ++h) {
            walk = tree.Add(walk, TIME + 150 * static_cast<uint32_t>(h), 0x207fffff,
                            0x20000000 | (1 << 5));
        }
        chainstate.m_chain.SetTip(walk);
        // The tip is too old for this chainstate to leave the download by itself. In the last case
        // the warning therefore comes from the active chainstate's latch alone.
        SetMockTimeSeconds(walk->GetBlockTime() + 2 * DEFAULT_MAX_TIP_AGE);
        LogCategoriesOn validation(LogCategory::VALIDATION);
        LogCapture log;
        const unsigned int counter = pool.UpdateCounter();
        { chainstate.UpdateTip(walk); }
        EXPECT_EQ(pool.UpdateCounter(), counter + 1);
        EXPECT_EQ(testlib::PublishedBestBlock(), walk->GetBlockHash());
        const std::string text = log.NewText();
        EXPECT_NE(text.find("UpdateTip: new best=" + walk->GetBlockHash().ToHex() + " height=3 "),
                  std::string::npos);
        // Compares presence with the expectation, so the same line checks that the message appears
        // in one case and is absent in the others. The tip line itself is logged in all of them.
        EXPECT_EQ(text.find("unexpected version") != std::string::npos, c.warns) << text;
        if (c.warns) {
            // The chain has just the blocks of heights 0 to 3, and the count stops at its start
            // while the text still speaks of the last 100.
            EXPECT_NE(text.find("4 of last 100 blocks have unexpected version\n"),
                      std::string::npos);
        }
        // Nothing locked in yet: no warning on the line.
        EXPECT_EQ(text.find("warning="), std::string::npos);
        EXPECT_FALSE(chainstate.m_finished_initial_download);
    }
    // The chainstate made above uses the fixture's pool, which is destroyed before the guard.
    // Resetting here removes it while the pool is still there.
    GlobalChainGuard::Reset();
}

// The deployment answers at the active tip, over a regtest chain whose
// blocks all signal the test deployment (bit 28) and the extension block
// (bit 4): defined in the first period of 144 blocks, started in the
// second, locked in after it, active after the third.
TEST_F(Tip, DeploymentsAtTheActiveTip) {
    LOCK(cs_main);
    const Consensus::Params& params = Regtest();
    Chainstate* active;
    { active = &g_chainman.CreateChainstate(pool); }
    // With no tip set yet, the answer must be a plain false.
    EXPECT_FALSE(active->IsMwebActiveAtTip());
    std::vector<CBlockIndex*> chain;
    CBlockIndex* walk = nullptr;
    for (int h = 0; h < 3 * 144; ++h) {
        walk = tree.Add(walk, TIME + 150 * static_cast<uint32_t>(h), 0x207fffff,
                        0x20000000 | (1 << 28) | (1 << 4));
        chain.push_back(walk);
    }
    // Each state is that of the block after the tip, and `since` is the first height of that
    // state. At tip 287 the next block, 288, opens the locked-in period, so `since` is one above
    // the tip; at 431 the same happens with activation at 432.
    const struct {
        int tip;
        ThresholdState state;
        int since;
        bool mweb;
    } cases[] = {
        {100, ThresholdState::DEFINED, 0, false},
        {200, ThresholdState::STARTED, 144, false},
        {287, ThresholdState::LOCKED_IN, 288, false},
        {431, ThresholdState::ACTIVE, 432, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tip);
        { active->m_chain.SetTip(chain[c.tip]); }
        EXPECT_EQ(DeploymentStateAtTip(params, Consensus::DEPLOYMENT_TESTDUMMY), c.state);
        EXPECT_EQ(DeploymentSinceHeightAtTip(params, Consensus::DEPLOYMENT_TESTDUMMY), c.since);
        EXPECT_EQ(active->IsMwebActiveAtTip(), c.mweb);
    }
    // Taproot is always active on regtest.
    EXPECT_EQ(DeploymentStateAtTip(params, Consensus::DEPLOYMENT_TAPROOT), ThresholdState::ACTIVE);
    { active->m_chain.SetTip(chain[200]); }
    // Tip 200 lies in the period that began at 144, so 200 - 144 + 1 = 57 blocks of it have
    // passed. All of them signal, so the count is the same.
    const DeploymentStats stats =
        DeploymentStatisticsAtTip(params, Consensus::DEPLOYMENT_TESTDUMMY);
    EXPECT_EQ(stats.period, 144);
    EXPECT_EQ(stats.elapsed, 57);
    EXPECT_EQ(stats.count, 57);
    GlobalChainGuard::Reset();
}

TEST_F(Tip, FatalErrorWarnsLogsShowsAndStops) {
    std::vector<std::pair<std::string, unsigned int>> boxes;
    // The scoped connection is declared after `boxes`, so it is disconnected before the vector its
    // handler writes to is destroyed.
    boost::signals2::scoped_connection connection = g_node_ui_signals.ConnectMessageBox(
        [&](const bilingual_str& message, const std::string&, unsigned int style) {
            boxes.emplace_back(message.m_original, style);
            return true;
        });
    {
        LogCapture log;
        // The return value is false so that a failing function can report and return in one
        // statement. Without a text for the user, the box shows the general sentence, while the
        // log and the warnings carry the given one.
        EXPECT_FALSE(ShutdownOnFatalError("Failed to write block"));
        EXPECT_NE(log.NewText().find("*** Failed to write block\n"), std::string::npos);
    }
    EXPECT_EQ(CollectWarnings(false).m_original, "Failed to write block");
    EXPECT_TRUE(IsShutdownPending());
    // The program that ran the node then exits with a failure status.
    EXPECT_TRUE(ShutdownWasForError());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "A fatal internal error occurred, see debug.log for details");
    EXPECT_EQ(boxes[0].second, static_cast<unsigned int>(StyleError));

    // Clears the pending shutdown and its error mark, so that the checks after the second call
    // can't pass on what the first one left.
    CancelShutdownRequest();
    EXPECT_FALSE(ShutdownWasForError());
    BlockCheckState state;
    EXPECT_FALSE(ShutdownOnFatalError(state, "Disk space is too low!",
                                      bilingual_str{"Disk space is too low!", "Zu wenig Platz"}));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Disk space is too low!");
    EXPECT_EQ(boxes.back().first, "Disk space is too low!");
    EXPECT_TRUE(IsShutdownPending());

    // A state that already failed keeps its reason.
    BlockCheckState failed;
    // The state is already invalid when the fatal error arrives: it changes to an error, but the
    // first reject reason is not overwritten.
    failed.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-blk-weight");
    ShutdownOnFatalError(failed, "Failed to write undo data");
    EXPECT_TRUE(failed.IsError());
    EXPECT_EQ(failed.GetRejectReason(), "bad-blk-weight");
}

// --- The signal queue ---

TEST(SignalQueueThrottle, WaitsAboveTenPendingCallbacks) {
    CScheduler scheduler;
    GlobalMainSignals().AttachScheduler(scheduler);
    std::thread service([&] { scheduler.RunTaskLoop(); });

    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gate_open = gate.get_future().share();
    // Occupies the one thread that serves the queue until the gate opens, which keeps the number
    // of pending callbacks fixed. The shared future can be copied, so the callback holds its own.
    QueueValidationCallback([&started, gate_open] {
        started.set_value();
        gate_open.wait();
    });
    // Waits until the blocking callback is running. It then no longer counts as pending, and the
    // count below is exactly the ten queued next.
    started.get_future().wait();

    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) QueueValidationCallback([&ran] { ++ran; });
    ASSERT_EQ(GlobalMainSignals().PendingCallbackCount(), 10u);
    // Ten pending: returns at once, though none of them can run yet.
    ThrottleSignalQueue();
    EXPECT_EQ(ran.load(), 0);

    // The eleventh pending callback is the first above the limit of ten, so the throttle now has
    // to wait. It is called on a separate thread because this one must open the gate.
    QueueValidationCallback([&ran] { ++ran; });
    std::atomic<bool> returned{false};
    std::thread throttled([&] {
        ThrottleSignalQueue();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    gate.set_value();
    throttled.join();
    EXPECT_TRUE(returned.load());
    // The throttle does not return as soon as the queue is back at ten: all eleven callbacks have
    // run by then.
    EXPECT_EQ(ran.load(), 11);

    // The service loop ends only when told to stop, so this must come before the join. What is
    // still queued is drained before the scheduler is detached and destroyed.
    scheduler.Stop();
    service.join();
    GlobalMainSignals().DrainCallbackQueue();
    GlobalMainSignals().DetachScheduler();
}

// --- The alert command ---

// The threads of this process, from the kernel's list.
size_t ThreadCount() {
    // The kernel lists one directory per thread, the calling one included. Child processes, such
    // as the shells that run alert commands, are not in this list.
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

// The kernel drops a joined thread from its list a moment after the join
// returns (a loaded machine makes the moment visible): wait for the count.
size_t ThreadCountSettledAt(size_t expected) {
    // Gives up after 200 waits of 10 ms, about two seconds, and returns the last count, so the
    // caller's comparison reports the real number when it never settles.
    size_t count = ThreadCount();
    for (int i = 0; i < 200 && count != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = ThreadCount();
    }
    return count;
}

TEST_F(Tip, AlertTextCannotLeaveItsQuotes) {
    ScratchDir dir;
    const fs::path out = dir.Path() / "out";
    const fs::path pwned = dir.Path() / "pwned";
    // The placeholder twice, unquoted and inside single quotes.
    gArgs.ForceOption("-alertnotify",
                      "echo %s >> " + out.string() + "; echo '%s' >> " + out.string());
    int raised = 0;
    boost::signals2::scoped_connection connection =
        g_node_ui_signals.ConnectAlertChanged([&] { ++raised; });

    // Holds both kinds of quotes, command substitutions in both spellings, a pipe, a semicolon, a
    // newline and a backslash. If the shell ran any of the touch commands, the `pwned` file would
    // exist.
    const std::string message = "Fork at 'x' & \"y\" $(touch " + pwned.string() + ") | `touch " +
                                pwned.string() + "`; touch " + pwned.string() + "\nline two\\n";
    RunAlertNotifyCommand(message);
    StopAlertNotifications();
    EXPECT_EQ(raised, 1);

    // Quotes, &, $, |, backquotes, the newline and the backslash are dropped; parentheses,
    // semicolons and slashes stay. Taking out the & leaves two spaces, which the shell would join
    // in an unquoted argument. Both lines keep them, so the text reached echo as one quoted word
    // from either place in the command.
    const std::string filtered = "Fork at x  y (touch " + pwned.string() + ")  touch " +
                                 pwned.string() + "; touch " + pwned.string() + "line twon";
    EXPECT_EQ(ReadLines(out), (std::vector<std::string>{filtered, filtered}));
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(Tip, AlertWithoutCommandOnlyTellsTheInterface) {
    int raised = 0;
    boost::signals2::scoped_connection connection =
        g_node_ui_signals.ConnectAlertChanged([&] { ++raised; });
    // Taken before the call: with no command to run, the alert must not start a worker thread,
    // while the interface is told before the call returns.
    const size_t threads = ThreadCount();
    RunAlertNotifyCommand("nothing to run");
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(Tip, BurstOfAlertsRunsInOrderOnOneThread) {
    ScratchDir dir;
    const fs::path out = dir.Path() / "out";
    // The pause makes ten commands take at least 200 ms, so the alerts raised in quick succession
    // pile up behind the first.
    gArgs.ForceOption("-alertnotify", "sleep 0.02; echo %s >> " + out.string());
    // A runtime may start threads of its own at a process's first thread
    // (ThreadSanitizer's background thread): one started and joined here
    // puts them in the count before, so only the worker's thread is counted.
    pid_t passing = 0;
    std::thread([&passing] { passing = gettid(); }).join();
    // Waits up to two seconds for the joined thread to leave the kernel's list. Counted in
    // `before`, it would raise the limit by one and hide a second worker.
    for (int i = 0; i < 200 && fs::exists("/proc/self/task/" + std::to_string(passing)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t before = ThreadCount();
    size_t most = before;
    for (int i = 0; i < 10; ++i) {
        RunAlertNotifyCommand("alert " + std::to_string(i));
        most = std::max(most, ThreadCount());
    }
    // While they run, one worker thread more than before, never ten.
    for (int i = 0; i < 10; ++i) {
        // Ten samples over about 100 ms fall while the commands are still running, so they see the
        // worker at its busiest.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        most = std::max(most, ThreadCount());
    }
    EXPECT_LE(most, before + 1);
    StopAlertNotifications();
    // The worker is gone after the stop, and the file then holds all ten lines in the order
    // raised: stopping finishes the queue rather than dropping it.
    EXPECT_EQ(ThreadCountSettledAt(before), before);
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) expected.push_back("alert " + std::to_string(i));
    EXPECT_EQ(ReadLines(out), expected);
}

}  // namespace
