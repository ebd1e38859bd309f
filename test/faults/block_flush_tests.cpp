// The chain-state flush with a system call failing at its Nth call, for
// every N until the flush runs through, with a manual prune in the flush so
// that file deletion is among the steps. Run under `fiu-run -x`.
//
// Every failure must end the flush with a fatal error and false, and the
// state reopened from disk must be one the node can start from: the block
// files every stored entry names exist, and coins that moved to the new
// state come with the index written before them.

#include <faults/fault_points.h>
#include <fiu-control.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/file_bytes.h>
#include <scheduler.h>
#include <shutdown_request.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using blockstoragetest::BlockStorage;
using blockstoragetest::TIME;

class BlockFlushFaults : public BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        GlobalMainSignals().AttachScheduler(m_scheduler);
    }
    void TearDown() override {
        Close();
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        fPruneMode = false;
        CancelShutdownRequest();
        BlockStorage::TearDown();
    }

    // Another data directory (the one a killed child used).
    void UseRoot(const fs::path& root) {
        m_root = root;
        gArgs.ForceOption("-datadir", fs::PathToString(root));
        ClearDataDirectoryCache();
    }

    void Open() {
        g_block_tree_db = std::make_unique<CBlockTreeDB>(m_root / "index", 1 << 20, false, false);
        LOCK(cs_main);
        if (g_chainman.m_active_chainstate == nullptr) g_chainman.CreateChainstate(m_pool);
        Chainstate& chainstate = g_chainman.GetActiveChainstate();
        chainstate.OpenCoinsDatabase(1 << 20, false, false, "chainstate", m_root);
        chainstate.CreateCoinsCache(1 << 20);
    }
    void Close() {
        GlobalMainSignals().DrainCallbackQueue();
        LOCK(cs_main);
        chaintest::GlobalChainGuard::Reset();
        g_block_tree_db.reset();
        ResetBlockStorageState();
    }

    static Chainstate& State() { return g_chainman.GetActiveChainstate(); }

    // The committed state: genesis alone in block file 0, block 1 in file
    // 1 with its undo data, 299 headers on it as the active chain, coin A.
    void Prepare() {
        Open();
        LOCK(cs_main);
        m_genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
        CBlockIndex* genesis = Store(m_genesis, 0);
        {
            // Block 1 no longer fits into file 0.
            LOCK(g_last_block_file_mutex);
            g_block_file_infos[0].nBlockBytes = MAX_BLOCKFILE_SIZE - 100;
        }
        const CBlock block1 = Solved(m_genesis.GetHash(), {testlib::CoinbaseTx(1)}, TIME + 150);
        CBlockIndex* entry1 = Store(block1, 1);
        ASSERT_EQ(entry1->nFile, 1);
        BlockCheckState state;
        ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry1, Chain()));
        std::vector<CBlockIndex*> headers =
            chaintest::AddHeaders(g_chainman.m_blockman, entry1, 299);
        State().m_chain.SetTip(headers.back());
        State().CoinsTip().PutCoin(
            m_coin_a, Coin(CTxOut(COIN, testlib::TrueScript()), 1, false, false), false);
        State().CoinsTip().SetBestBlock(headers.back()->GetBlockHash());
        ASSERT_TRUE(State().FlushStateToDisk(Chain(), state, FlushMode::Always));
        (void)genesis;
    }

    // Coin B and a prune of file 0 in one flush.
    bool FlushChange(BlockCheckState& state) {
        LOCK(cs_main);
        State().CoinsTip().PutCoin(
            m_coin_b, Coin(CTxOut(2 * COIN, testlib::TrueScript()), 300, false, false), false);
        fPruneMode = true;
        return State().FlushStateToDisk(Chain(), state, FlushMode::None, 1);
    }

    // Reopens from disk and checks that the node could start from it.
    void ExpectStartable(const std::string& what) {
        Close();
        CancelShutdownRequest();
        Open();
        LOCK(cs_main);
        ASSERT_TRUE(LoadBlockIndexDB(g_chainman, Chain())) << what;
        const CBlockIndex* genesis = g_chainman.m_blockman.LookupBlockIndex(m_genesis.GetHash());
        ASSERT_NE(genesis, nullptr) << what;
        const bool index_pruned = !(genesis->nStatus & BLOCK_HAVE_DATA);
        Coin coin;
        const bool coins_moved = State().CoinsDB().LookupCoin(m_coin_b, coin) ||
                                 !State().CoinsDB().ReadHeadBlocks().empty();
        EXPECT_TRUE(State().CoinsDB().LookupCoin(m_coin_a, coin)) << what;
        // Block files, index, coins: in that order.
        if (coins_moved) {
            EXPECT_TRUE(index_pruned) << what;
        }
        // Deleted only after the coins.
        if (!fs::exists(BlockFile(0))) {
            EXPECT_TRUE(coins_moved) << what;
        }
    }

    CScheduler m_scheduler;
    fs::path m_root{m_dir.Path()};
    CBlock m_genesis;
    const COutPoint m_coin_a = testlib::FakeOutPoint(1);
    const COutPoint m_coin_b = testlib::FakeOutPoint(2);
};

TEST_F(BlockFlushFaults, EveryFailedCallStopsTheFlush) {
    struct Point {
        const char* name;
        // The flush reaches it (block and undo file commits, the index and
        // coins batches, the prune); the others are counted for the record.
        bool reached;
    };
    const Point points[] = {
        {"posix/io/rw/write", true},       {"posix/io/sync/fsync", true},
        {"posix/io/sync/fdatasync", true}, {"posix/io/dir/unlink", true},
        {"posix/io/rw/pwrite", false},     {"posix/io/dir/rename", false},
        {"posix/io/rw/ftruncate", false},
    };
    for (const auto& [point, reached] : points) {
        bool ran_through = false;
        int failures = 0;
        // Each failure is one more call into the flush; a flush makes far
        // fewer calls than this bound.
        for (int n = 1; n < 1000 && !ran_through; ++n) {
            const std::string what = std::string(point) + " #" + std::to_string(n);
            SCOPED_TRACE(what);
            Prepare();
            BlockCheckState state;
            bool flushed;
            std::string log_text;
            {
                LogCapture log;
                faults::Arm(point, n);
                flushed = FlushChange(state);
                faults::Disarm(point);
                log_text = log.NewText();
            }
            if (flushed) {
                ran_through = true;
                EXPECT_TRUE(state.IsValid());
                EXPECT_FALSE(fs::exists(BlockFile(0)));
            } else {
                ++failures;
                EXPECT_TRUE(state.IsError());
                EXPECT_TRUE(IsShutdownPending());
                EXPECT_NE(log_text.find("*** "), std::string::npos) << log_text;
            }
            ExpectStartable(what);
            Close();
            for (const auto& item : fs::directory_iterator(m_dir.Path())) fs::remove_all(item);
            ClearDataDirectoryCache();
        }
        EXPECT_TRUE(ran_through) << point;
        EXPECT_EQ(failures > 0, reached) << point << ": " << failures << " failing calls";
    }
}

// Fails the call on any thread but the test's: the commit of a left block
// file, which runs on a helper thread.
int FailOffTestThread(const char*, int*, void**, unsigned int*) {
    return std::this_thread::get_id() != faults::g_thread ? 1 : 0;
}

// Leaving a full block file commits it on a helper thread; its failure is
// never a success: the next flush that would name its blocks in a durable
// index stops with the fatal error, and so does every one after it, until
// the state is reset.
TEST_F(BlockFlushFaults, AFailedCommitOfALeftFileStopsTheNextFlushes) {
    Prepare();
    {
        LOCK(g_last_block_file_mutex);
        g_block_file_infos[1].nBlockBytes = MAX_BLOCKFILE_SIZE - 100;
    }
    faults::g_thread = std::this_thread::get_id();
    ASSERT_EQ(fiu_enable_external("posix/io/sync/fsync", 1, reinterpret_cast<void*>(EIO), 0,
                                  FailOffTestThread),
              0);
    const CBlock block2 = Solved(m_genesis.GetHash(), {testlib::CoinbaseTx(2)}, TIME + 300);
    std::string log_text;
    for (int flush = 0; flush < 2; ++flush) {
        SCOPED_TRACE(flush);
        LogCapture log;
        if (flush == 0) {
            EXPECT_EQ(WITH_LOCK(cs_main, Store(block2, 2)->nFile), 2);
        }
        BlockCheckState state;
        bool flushed;
        {
            LOCK(cs_main);
            flushed = State().FlushStateToDisk(Chain(), state, FlushMode::Always);
        }
        EXPECT_FALSE(flushed);
        EXPECT_TRUE(state.IsError());
        EXPECT_TRUE(IsShutdownPending());
        log_text = log.NewText();
        EXPECT_NE(log_text.find("*** Flushing block file to disk failed."), std::string::npos)
            << log_text;
        if (flush == 0) {
            EXPECT_NE(log_text.find("Flush: failed to commit file 1"), std::string::npos)
                << log_text;
        }
    }
    faults::Disarm("posix/io/sync/fsync");
    // Nothing was written after the failure: the reopened index does not
    // know block 2.
    const uint256 hash2 = block2.GetHash();
    Close();
    CancelShutdownRequest();
    Open();
    LOCK(cs_main);
    ASSERT_TRUE(LoadBlockIndexDB(g_chainman, Chain()));
    EXPECT_EQ(g_chainman.m_blockman.LookupBlockIndex(hash2), nullptr);
    EXPECT_NE(g_chainman.m_blockman.LookupBlockIndex(m_genesis.GetHash()), nullptr);
}

int FailOnTestThread(const char*, int*, void**, unsigned int*) {
    return std::this_thread::get_id() == faults::g_thread ? 1 : 0;
}

// Outside initial download a stored block's file and its undo file are
// committed on a helper thread as soon as they are written. The commit
// before the index names them then waits for those syncs instead of
// syncing again, but syncs whatever they did not cover itself, and a failed
// sync fails that commit and every later one until the state is reset.
TEST_F(BlockFlushFaults, CommitsSyncedAheadAreWaitedForAndTheirFailuresStop) {
    Prepare();
    faults::g_thread = std::this_thread::get_id();
    const auto store = [&](int height, bool sync_ahead) {
        LOCK(cs_main);
        const CBlock block =
            Solved(m_genesis.GetHash(), {testlib::CoinbaseTx(height)}, TIME + 150 * height);
        const FlatFilePos pos = SaveBlockToDisk(block, height, Chain(), nullptr, sync_ahead);
        EXPECT_EQ(pos.nFile, 1);
        CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(block);
        State().RecordBlockData(block, entry, pos, Consensus());
        BlockCheckState state;
        EXPECT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry, Chain(), sync_ahead));
    };
    const auto commit = [] {
        LogCapture log;
        const bool committed = CommitLastBlockFile();
        return std::make_pair(committed, log.NewText());
    };
    // Only the test thread's syncs fail: a commit the helper made passes.
    ASSERT_EQ(fiu_enable_external("posix/io/sync/fsync", 1, reinterpret_cast<void*>(EIO), 0,
                                  FailOnTestThread),
              0);
    store(2, true);
    EXPECT_TRUE(commit().first);
    store(3, false);
    {
        const auto [committed, text] = commit();
        EXPECT_FALSE(committed);
        EXPECT_NE(text.find("Flush: failed to commit file 1"), std::string::npos) << text;
    }
    faults::Disarm("posix/io/sync/fsync");
    CancelShutdownRequest();
    EXPECT_TRUE(commit().first);

    // The helper's syncs fail: so does every commit after them.
    ASSERT_EQ(fiu_enable_external("posix/io/sync/fsync", 1, reinterpret_cast<void*>(EIO), 0,
                                  FailOffTestThread),
              0);
    store(4, true);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto [committed, text] = commit();
        // The commit waited for the failed sync; the failure stays.
        faults::Disarm("posix/io/sync/fsync");
        EXPECT_FALSE(committed);
        EXPECT_TRUE(IsShutdownPending());
        EXPECT_NE(text.find("*** Flushing block file to disk failed."), std::string::npos) << text;
        EXPECT_NE(text.find("an earlier commit of file 1 failed"), std::string::npos) << text;
    }
    CancelShutdownRequest();
    ResetBlockStorageState();
}

// During initial download an undo record can go to an older file's undo
// file: a block of that file connected after the file was left, or one
// connected before it was left without its undo file being closed. A
// flush whose index names such a record syncs that undo file first, and
// the failure of that sync stops the flush before the index is written.
TEST_F(BlockFlushFaults, AnOlderUndoFilesRecordsAreSyncedBeforeTheIndexNamesThem) {
    for (const bool written_after_leaving : {true, false}) {
        SCOPED_TRACE(written_after_leaving ? "written after its file was left"
                                           : "written before its file was left");
        bool undo_sync_failed = false;
        bool ran_through = false;
        for (int n = 1; n < 1000 && !ran_through; ++n) {
            SCOPED_TRACE(n);
            Prepare();
            // Block 2 into file 1, whose highest block is another one, so
            // that block 2's undo record does not close file 1's undo file.
            const CBlock block1 = Solved(m_genesis.GetHash(), {testlib::CoinbaseTx(1)}, TIME + 150);
            const CBlock block2 = Solved(block1.GetHash(), {testlib::CoinbaseTx(2)}, TIME + 300);
            const CBlock highest = Solved(block1.GetHash(), {testlib::CoinbaseTx(7)}, TIME + 450);
            const CBlock block3 = Solved(block2.GetHash(), {testlib::CoinbaseTx(3)}, TIME + 600);
            CBlockIndex* entry2 = Store(block2, 2);
            ASSERT_EQ(WITH_LOCK(cs_main, entry2->nFile), 1);
            ASSERT_EQ(WITH_LOCK(cs_main, Store(highest, 7)->nFile), 1);
            BlockCheckState state;
            const auto write_undo = [&] {
                LOCK(cs_main);
                ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry2, Chain()));
            };
            if (!written_after_leaving) write_undo();
            {
                LOCK(g_last_block_file_mutex);
                g_block_file_infos[1].nBlockBytes = MAX_BLOCKFILE_SIZE - 100;
            }
            ASSERT_EQ(WITH_LOCK(cs_main, Store(block3, 3)->nFile), 2);
            if (written_after_leaving) write_undo();

            bool flushed;
            std::string log_text;
            {
                LogCapture log;
                faults::Arm("posix/io/sync/fsync", n);
                LOCK(cs_main);
                flushed = State().FlushStateToDisk(Chain(), state, FlushMode::Always);
                faults::Disarm("posix/io/sync/fsync");
                log_text = log.NewText();
            }
            const bool this_undo_sync =
                log_text.find("Flushing undo file to disk failed") != std::string::npos &&
                log_text.find("failed to commit file 1") != std::string::npos;
            if (flushed) {
                ran_through = true;
            } else {
                EXPECT_TRUE(state.IsError());
                EXPECT_TRUE(IsShutdownPending());
            }
            Close();
            CancelShutdownRequest();
            Open();
            {
                LOCK(cs_main);
                ASSERT_TRUE(LoadBlockIndexDB(g_chainman, Chain()));
                const CBlockIndex* stored =
                    g_chainman.m_blockman.LookupBlockIndex(block2.GetHash());
                const bool named = stored != nullptr && (stored->nStatus & BLOCK_UNDO_STORED);
                // Every sync up to that of file 1's undo file comes before
                // the index write; the first after it may be the index's.
                if (!undo_sync_failed) {
                    EXPECT_FALSE(named) << log_text;
                }
                if (flushed) {
                    EXPECT_TRUE(named);
                }
            }
            undo_sync_failed = undo_sync_failed || this_undo_sync;
            Close();
            for (const auto& item : fs::directory_iterator(m_dir.Path())) fs::remove_all(item);
            ClearDataDirectoryCache();
        }
        EXPECT_TRUE(ran_through);
        // The flush syncs file 1's undo file, and its failure is fatal.
        EXPECT_TRUE(undo_sync_failed);
    }
}

// Counts the calls of the helper that syncs stored files ahead.
std::atomic<int> g_syncs_ahead{0};
int CountSyncsAhead(const char*, int*, void**, unsigned int*) {
    if (FlatFileSyncAhead::InSync()) ++g_syncs_ahead;
    return 0;
}

// The undo record of an older file's highest block closes that undo file
// with a sync of its own: no sync ahead is queued for it as well. Records
// of other blocks in that file are synced ahead outside initial download.
TEST_F(BlockFlushFaults, AClosedUndoFileIsSyncedOnce) {
    Prepare();
    const CBlock block1 = Solved(m_genesis.GetHash(), {testlib::CoinbaseTx(1)}, TIME + 150);
    const CBlock block2 = Solved(block1.GetHash(), {testlib::CoinbaseTx(2)}, TIME + 300);
    const CBlock block3 = Solved(block2.GetHash(), {testlib::CoinbaseTx(3)}, TIME + 450);
    const CBlock block4 = Solved(block3.GetHash(), {testlib::CoinbaseTx(4)}, TIME + 600);
    CBlockIndex* entry2 = Store(block2, 2);
    CBlockIndex* entry3 = Store(block3, 3);
    {
        LOCK(g_last_block_file_mutex);
        g_block_file_infos[1].nBlockBytes = MAX_BLOCKFILE_SIZE - 100;
    }
    ASSERT_EQ(WITH_LOCK(cs_main, Store(block4, 4)->nFile), 2);
    ASSERT_EQ(fiu_enable_external("posix/io/sync/fsync", 1, reinterpret_cast<void*>(EIO), 0,
                                  CountSyncsAhead),
              0);
    for (const auto& [entry, syncs_ahead] : {std::pair{entry2, 1}, std::pair{entry3, 0}}) {
        SCOPED_TRACE(entry->nHeight);
        g_syncs_ahead = 0;
        BlockCheckState state;
        LOCK(cs_main);
        EXPECT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry, Chain(), true));
        // Waits for the helper.
        EXPECT_TRUE(CommitLastBlockFile());
        EXPECT_EQ(g_syncs_ahead, syncs_ahead);
    }
    faults::Disarm("posix/io/sync/fsync");
}

// Fails the Nth call made by a helper syncing stored files ahead.
std::atomic<int> g_fail_sync_ahead_at{0};
int FailNthSyncAhead(const char*, int*, void**, unsigned int*) {
    return FlatFileSyncAhead::InSync() && ++g_syncs_ahead == g_fail_sync_ahead_at ? 1 : 0;
}

// A stored block and its undo record are synced ahead, the two files
// possibly at once. Whichever of the two syncs fails (the block's, then
// the undo file's), the commit before the index names them fails, and so
// does every later one.
TEST_F(BlockFlushFaults, EitherFailedSyncAheadStopsTheCommits) {
    Prepare();
    const CBlock block1 = Solved(m_genesis.GetHash(), {testlib::CoinbaseTx(1)}, TIME + 150);
    for (const int fail_at : {1, 2}) {
        SCOPED_TRACE(fail_at);
        const CBlock block =
            Solved(block1.GetHash(), {testlib::CoinbaseTx(2)}, TIME + 300 + fail_at);
        g_syncs_ahead = 0;
        g_fail_sync_ahead_at = fail_at;
        ASSERT_EQ(fiu_enable_external("posix/io/sync/fsync", 1, reinterpret_cast<void*>(EIO), 0,
                                      FailNthSyncAhead),
                  0);
        {
            LOCK(cs_main);
            const FlatFilePos pos = SaveBlockToDisk(block, 2, Chain(), nullptr, true);
            ASSERT_EQ(pos.nFile, 1);
            // The block's sync first, so that the second call is the undo
            // file's.
            for (int wait = 0; g_syncs_ahead < 1 && wait < 10000; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_EQ(g_syncs_ahead, 1);
            CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(block);
            State().RecordBlockData(block, entry, pos, Consensus());
            BlockCheckState state;
            ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry, Chain(), true));
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            LogCapture log;
            EXPECT_FALSE(CommitLastBlockFile());
            EXPECT_TRUE(IsShutdownPending());
            const std::string text = log.NewText();
            EXPECT_NE(text.find("an earlier commit of file 1 failed"), std::string::npos) << text;
            EXPECT_NE(text.find("to disk failed."), std::string::npos) << text;
            CancelShutdownRequest();
        }
        // Only a reset forgets a failed sync; it runs the syncs still
        // queued (a failed commit need not wait for the other file's).
        ExpectStartable("after a failed sync ahead");
        faults::Disarm("posix/io/sync/fsync");
        EXPECT_EQ(g_syncs_ahead, 2) << "a block and its undo record, one sync each";
    }
}

}  // namespace

namespace {

// The child's kill: at the Nth unlink, before it happens.
int g_kill_at = 0;
int g_unlinks = 0;
int KillAtNth(const char*, int*, void**, unsigned int*) {
    if (++g_unlinks == g_kill_at) kill(getpid(), SIGKILL);
    return 0;
}

// What the child run at `root` wrote, for a failure's message.
std::string ChildOutput(const fs::path& root) {
    const std::vector<uint8_t> bytes = testlib::ReadFileBytes(fs::PathToString(root) + ".out");
    return std::string(bytes.begin(), bytes.end());
}

// A process killed before each deletion of the prune, and after the last,
// leaves a state the node starts from, and the next flush runs through.
TEST_F(BlockFlushFaults, KilledAroundEachPruneUnlinkRestartsCleanly) {
    // 0: killed after the flush returned.
    for (const int kill_at : {1, 2, 0}) {
        SCOPED_TRACE(kill_at);
        const fs::path root = m_dir.Path() / ("killed" + std::to_string(kill_at));
        fs::create_directories(root);
        const std::string command =
            "TARNVALE_KILL_AT=" + std::to_string(kill_at) +
            " TARNVALE_KILL_DIR=" + fs::PathToString(root) + " TMPDIR=" + fs::PathToString(root) +
            " " TARNVALE_FIU_RUN " -x -f '' " +
            fs::PathToString(fs::read_symlink("/proc/self/exe")) +
            " --gtest_also_run_disabled_tests "
            "--gtest_filter=BlockFlushFaults.DISABLED_ChildKilledDuringThePrune > " +
            fs::PathToString(root) + ".out 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFSIGNALED(status) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL) ||
                    (WIFEXITED(status) && WEXITSTATUS(status) == 137))
            << status << "; the child's output:\n"
            << ChildOutput(root);
        UseRoot(root);
        // Where the child died: before the block file's deletion, or after
        // it (before the undo file's, which genesis never had, or after
        // both).
        EXPECT_EQ(fs::exists(BlockFile(0)), kill_at == 1);
        // The child's genesis: the same deterministic block.
        m_genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
        ExpectStartable("killed at " + std::to_string(kill_at));
        BlockCheckState state;
        LOCK(cs_main);
        EXPECT_TRUE(State().FlushStateToDisk(Chain(), state, FlushMode::Always))
            << state.ToString();
        Close();
    }
}

TEST_F(BlockFlushFaults, DISABLED_ChildKilledDuringThePrune) {
    const char* at = std::getenv("TARNVALE_KILL_AT");
    const char* dir = std::getenv("TARNVALE_KILL_DIR");
    ASSERT_TRUE(at && dir);
    UseRoot(dir);
    Prepare();
    g_kill_at = std::atoi(at);
    if (g_kill_at > 0) {
        ASSERT_EQ(fiu_enable_external("posix/io/dir/unlink", 1, nullptr, 0, KillAtNth), 0);
    }
    BlockCheckState state;
    FlushChange(state);
    kill(getpid(), SIGKILL);
}

}  // namespace
