// Pieces of the main initialisation that stand alone: the "-par" rule, the
// partition of "-dbcache", the removal of unusable block files before a
// pruned reindex, the import thread meeting a block file it cannot read, and
// the shutdown of a context twice.
#include <gtest/gtest.h>
#include <init.h>
#include <lib/index_tree.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <shutdown_request.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>

#include <boost/signals2/connection.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(AppInit, ScriptCheckThreadsFollowTheParRule) {
    const struct {
        int64_t par;
        int cores;
        int threads;
    } cases[] = {
        {0, 4, 3}, {-1, 4, 2}, {1, 4, 0},   {100, 4, 15}, {-10, 4, 0},
        {2, 4, 1}, {0, 1, 0},  {0, 64, 15}, {16, 4, 15},  {-3, 4, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScriptCheckThreadCount(c.par, c.cores), c.threads) << c.par << " " << c.cores;
    }
}

TEST(AppInit, CachePartitionSplitsDbcache) {
    constexpr int64_t MIB = 1 << 20;
    const struct {
        std::vector<std::pair<std::string, std::string>> options;
        size_t filters;
        CachePartition expected;  // in bytes
    } cases[] = {
        {{}, 0, {2 * MIB, 0, 0, 8 * MIB, 440 * MIB}},
        // Raised to 4 MiB.
        {{{"-dbcache", "0"}}, 0, {MIB / 2, 0, 0, 7 * MIB / 4, 7 * MIB / 4}},
        {{{"-dbcache", "1"}}, 0, {MIB / 2, 0, 0, 7 * MIB / 4, 7 * MIB / 4}},
        // Capped at 16384 MiB.
        {{{"-dbcache", "20000"}}, 0, {2 * MIB, 0, 0, 8 * MIB, (16384 - 10) * MIB}},
        {{{"-txindex", "1"}}, 0, {2 * MIB, 56 * MIB, 0, 8 * MIB, 384 * MIB}},
        {{}, 1, {2 * MIB, 0, 56 * MIB, 8 * MIB, 384 * MIB}},
        {{}, 2, {2 * MIB, 0, 28 * MIB, 8 * MIB, 384 * MIB}},
    };
    for (const auto& c : cases) {
        ArgsManager args;
        std::string trace;
        for (const auto& [name, value] : c.options) {
            args.ForceOption(name, value);
            trace += name + "=" + value + " ";
        }
        SCOPED_TRACE(trace + std::to_string(c.filters) + " filter indexes");
        const CachePartition got = ComputeCachePartition(args, c.filters);
        EXPECT_EQ(got.block_tree_db, c.expected.block_tree_db);
        EXPECT_EQ(got.tx_index, c.expected.tx_index);
        EXPECT_EQ(got.filter_index, c.expected.filter_index);
        EXPECT_EQ(got.coins_db, c.expected.coins_db);
        EXPECT_EQ(got.coins, c.expected.coins);
    }
}

class BlocksDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        ClearDataDirectoryCache();
        fs::create_directories(GetBlocksDirectory());
    }
    void TearDown() override {
        gArgs.ForceOption("-datadir", "");
        ClearDataDirectoryCache();
        g_reindexing = false;
        CancelShutdownRequest();
    }
    void Touch(const std::string& name) { std::ofstream(GetBlocksDirectory() / name) << "x"; }
    std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(GetBlocksDirectory())) {
            names.insert(fs::PathToString(entry.path().filename()));
        }
        return names;
    }

    ScratchDir m_dir;
};

TEST_F(BlocksDirTest, PrunedReindexKeepsTheBlockFilesBeforeTheFirstGap) {
    for (const char* name :
         {"blk00000.dat", "blk00001.dat", "blk00003.dat", "blk00004.dat", "rev00000.dat",
          "rev00001.dat", "blk0000.dat", "blk00002.txt", "other.dat"}) {
        Touch(name);
    }
    RemoveUnusableBlockFiles();
    EXPECT_EQ(Names(), (std::set<std::string>{"blk00000.dat", "blk00001.dat", "blk0000.dat",
                                              "blk00002.txt", "other.dat"}));
}

// A block file that is there but cannot be read ends the reindex as an
// error with the shutdown requested, never as "Reindexing finished".
TEST_F(BlocksDirTest, ReindexMeetingAnUnreadableFileFails) {
    // A link to itself: present, yet its status cannot be read.
    fs::create_symlink("blk00000.dat", GetBlocksDirectory() / "blk00000.dat");
    std::vector<std::string> errors;
    const boost::signals2::scoped_connection box = g_node_ui_signals.ConnectMessageBox(
        [&](const bilingual_str& message, const std::string&, unsigned int style) {
            if (style == StyleError) errors.push_back(message.m_original);
            return false;
        });
    g_reindexing = true;
    ArgsManager args;
    ThreadImport(g_chainman, {}, args);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Reindexing could not read block file"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find("blk00000.dat"), std::string::npos) << errors[0];
    EXPECT_TRUE(IsShutdownPending());
    // The next start reindexes again; nothing is left importing.
    EXPECT_TRUE(g_reindexing);
    EXPECT_FALSE(g_importing);
}

// A start-up still at work (a reindex, the genesis wait) polls the request:
// an interrupt must raise it, or the start-up runs on to its end first.
TEST(AppInit, InterruptRequestsTheShutdown) {
    // In a child: the interrupt of RPC happens once per process, and the
    // other tests of this binary still need theirs.
    EXPECT_EXIT(
        {
            CancelShutdownRequest();
            NodeContext node;
            Interrupt(node);
            std::exit(IsShutdownPending() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AppInit, BlockNotifyRunsForTipsAfterTheInitialDownloadOnly) {
    ScratchDir dir;
    testlib::IndexTree tree;
    CBlockIndex* first = tree.Add(nullptr, 1000);
    const CBlockIndex* second = tree.Add(first, 1001);
    const std::string out = fs::PathToString(dir.Path() / "out");
    const std::string command = "echo %s %s >> '" + out + "'";
    BlockNotifyCommand(command, SynchronizationState::INIT_REINDEX, first);
    BlockNotifyCommand(command, SynchronizationState::INIT_DOWNLOAD, first);
    BlockNotifyCommand(command, SynchronizationState::POST_INIT, nullptr);
    BlockNotifyCommand(command, SynchronizationState::POST_INIT, first);
    BlockNotifyCommand("echo plain >> '" + out + "'", SynchronizationState::POST_INIT, second);
    BlockNotifyCommand(command, SynchronizationState::POST_INIT, second);
    StopNotifyCommands();
    std::ifstream in(dir.Path() / "out");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string h1 = first->GetBlockHash().ToHex();
    const std::string h2 = second->GetBlockHash().ToHex();
    EXPECT_EQ(text, h1 + " " + h1 + "\nplain\n" + h2 + " " + h2 + "\n");
}

TEST(AppInit, ShutdownOfABareContextRunsOnce) {
    NodeContext node;
    ArgsManager args;
    node.args = &args;
    Shutdown(node);
    EXPECT_EQ(node.args, nullptr);
    // The second call finds nothing to do and returns.
    Shutdown(node);
    EXPECT_EQ(node.args, nullptr);
}

}  // namespace
