// The base index over chains of real stored blocks: catching up, following
// the signals through reorganisations, its locator, and the fatal path
// (also for store failures raised on its threads).
#include <gtest/gtest.h>
#include <index/base.h>
#include <index/index_fixture.h>
#include <lib/leveldb_fault_env.h>
#include <shutdown_request.h>
#include <util/dbwrapper_error.h>
#include <util/log_capture.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using indextest::IndexChain;

// An index that writes one record per block ("w" + height -> block hash)
// and tells the test what the base asks of it.
class TestIndex final : public BaseIndex {
public:
    explicit TestIndex(const fs::path& path, leveldb::Env* env = nullptr)
        : m_db(path, 1 << 20, false, false, false, env) {}
    ~TestIndex() override {
        RequestInterrupt();
        Stop();
    }

    // Runs on the writing thread before each block is written; false fails
    // the write.
    std::function<bool(const CBlockIndex*)> on_write;
    std::atomic<bool> fail_commit{false};

    std::mutex mutex;
    std::vector<int> written;  // heights, in order
    std::vector<std::pair<int, int>> rewinds;

    std::vector<int> Written() {
        std::lock_guard<std::mutex> lock(mutex);
        return written;
    }
    std::vector<std::pair<int, int>> Rewinds() {
        std::lock_guard<std::mutex> lock(mutex);
        return rewinds;
    }
    bool StoredLocator(CBlockLocator& locator) const { return m_db.ReadLocator(locator); }
    bool CallRewindTo(const CBlockIndex* current, const CBlockIndex* to) {
        return RewindTo(current, to);
    }

protected:
    bool WriteBlock(const CBlock& block, const CBlockIndex* index,
                    const BlockFilePositions&) override {
        if (on_write && !on_write(index)) return false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(index->nHeight);
        }
        m_db.WriteKeyValue(std::make_pair('w', index->nHeight), block.GetHash());
        return true;
    }
    bool CommitInternal(CDBBatch& batch) override {
        if (fail_commit) return false;
        return BaseIndex::CommitInternal(batch);
    }
    bool RewindTo(const CBlockIndex* current, const CBlockIndex* to) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            rewinds.emplace_back(current->nHeight, to->nHeight);
        }
        return BaseIndex::RewindTo(current, to);
    }
    IndexDB& Database() const override { return m_db; }
    std::string Name() const override { return "testindex"; }

private:
    mutable IndexDB m_db;
};

uint256 OneHash() {
    uint256 hash;
    hash.data()[0] = 1;
    return hash;
}

std::vector<int> Range(int from, int to) {
    std::vector<int> out;
    for (int h = from; h <= to; ++h) out.push_back(h);
    return out;
}

class BaseIndexTest : public IndexChain {
protected:
    fs::path DbPath() const { return m_dir.Path() / "testindex"; }

    // Starts `index` and waits until its sync thread has caught up.
    void StartSynced(TestIndex& index) {
        index.Start();
        ASSERT_TRUE(WaitFor([&] { return index.IsSynced(); }));
    }
};

TEST_F(BaseIndexTest, NewIndexCatchesUpFromGenesisAndCommits) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 6);
    SetTip(tip);
    LogCapture log;
    {
        TestIndex index(DbPath());
        EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());  // not started: not synced
        StartSynced(index);
        index.Stop();
        EXPECT_EQ(index.Written(), Range(0, 6));
        EXPECT_EQ(index.BestBlock(), tip);
        const IndexSummary summary = index.Summary();
        EXPECT_EQ(summary.name, "testindex");
        EXPECT_TRUE(summary.synced);
        EXPECT_EQ(summary.best_block_height, 6);
        CBlockLocator stored;
        ASSERT_TRUE(index.StoredLocator(stored));
        EXPECT_EQ(stored.vHave.front(), tip->GetBlockHash());
    }
    const std::string text = log.NewText();
    EXPECT_NE(text.find("Syncing testindex with block chain from height 0\n"), std::string::npos);
    EXPECT_NE(text.find("testindex is enabled at height 6\n"), std::string::npos);
    EXPECT_FALSE(IsShutdownPending());

    // The next start finds itself synced and writes nothing again.
    TestIndex again(DbPath());
    StartSynced(again);
    again.Stop();
    EXPECT_TRUE(again.Written().empty());
    EXPECT_EQ(again.BestBlock(), tip);
}

TEST_F(BaseIndexTest, EmptyChainIsSyncedAtOnceAndNeedsGenesisFirst) {
    struct Case {
        int first_height;
        bool fatal;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        CancelShutdownRequest();
        ScratchDir dir;
        CBlockIndex* genesis = AddBlock(nullptr, {}, 100 + c.first_height);
        CBlockIndex* connected = c.first_height == 0 ? genesis : AddBlock(genesis, {}, 7);
        LogCapture log;
        TestIndex index(dir.Path() / "db");
        index.Start();
        ASSERT_TRUE(index.IsSynced());
        EXPECT_EQ(index.BestBlock(), nullptr);
        Connect(connected);
        index.Stop();
        const std::string text = log.NewText();
        EXPECT_NE(text.find("testindex is enabled\n"), std::string::npos) << text;
        EXPECT_EQ(IsShutdownPending(), c.fatal) << c.first_height;
        if (c.fatal) {
            EXPECT_NE(text.find("*** BlockConnected: First block connected is not the genesis "
                                "block (height=1)\n"),
                      std::string::npos);
            EXPECT_EQ(index.BestBlock(), nullptr);
        } else {
            EXPECT_EQ(index.BestBlock(), genesis);
            EXPECT_EQ(index.Written(), std::vector<int>{0});
        }
    }
}

TEST_F(BaseIndexTest, LocatorOnAnAbandonedBranchResumesAtTheForkPoint) {
    CBlockIndex* fork = Extend(AddBlock(nullptr), 4);
    CBlockIndex* stale_tip = Extend(fork, 3, 1);
    SetTip(stale_tip);
    {
        TestIndex index(DbPath());
        StartSynced(index);
    }
    // While the node was down the chain moved to another branch.
    CBlockIndex* tip = Extend(fork, 5, 2);
    SetTip(tip);
    TestIndex index(DbPath());
    StartSynced(index);
    index.Stop();
    EXPECT_EQ(index.Written(), Range(5, 9));
    EXPECT_EQ(index.BestBlock(), tip);
}

TEST_F(BaseIndexTest, ReorganisationWhileCatchingUpRewindsToTheForkAndFollows) {
    CBlockIndex* fork = Extend(AddBlock(nullptr), 3);
    CBlockIndex* old_tip = Extend(fork, 4, 1);
    CBlockIndex* new_tip = Extend(fork, 6, 2);
    SetTip(old_tip);
    TestIndex index(DbPath());
    index.on_write = [&](const CBlockIndex* block) {
        if (block->nHeight == 5) SetTip(new_tip);  // the index stands at 5 of the old branch
        return true;
    };
    StartSynced(index);
    index.Stop();
    EXPECT_EQ(index.Written(), (std::vector<int>{0, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(index.Rewinds(), (std::vector<std::pair<int, int>>{{5, 3}}));
    EXPECT_EQ(index.BestBlock(), new_tip);
}

TEST_F(BaseIndexTest, InterruptCommitsThePositionAndALaterStartResumes) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 8);
    SetTip(tip);
    LogCapture log;
    {
        TestIndex index(DbPath());
        index.on_write = [&](const CBlockIndex* block) {
            if (block->nHeight == 3) index.RequestInterrupt();
            return true;
        };
        index.Start();
        index.Stop();
        EXPECT_FALSE(index.IsSynced());
        EXPECT_EQ(index.Written(), Range(0, 3));
        CBlockLocator stored;
        ASSERT_TRUE(index.StoredLocator(stored));
        EXPECT_EQ(stored.vHave.front(), tip->GetAncestor(3)->GetBlockHash());
    }
    EXPECT_EQ(log.NewText().find("is enabled"), std::string::npos);

    TestIndex index(DbPath());
    StartSynced(index);
    index.Stop();
    EXPECT_EQ(index.Written(), Range(4, 8));
}

TEST_F(BaseIndexTest, SyncedIndexFollowsConnectedBlocks) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 4);
    SetTip(tip);
    TestIndex index(DbPath());
    StartSynced(index);

    // A block on the tip extends the index.
    CBlockIndex* next = AddBlock(tip);
    SetTip(next);
    Connect(next);
    EXPECT_EQ(index.BestBlock(), next);

    // A notification queued before the sync ended, for the best block
    // itself: rewound to its parent and written again.
    Connect(next);
    EXPECT_EQ(index.Rewinds(), (std::vector<std::pair<int, int>>{{5, 4}}));
    EXPECT_EQ(index.BestBlock(), next);

    // A block of another branch: the index rewinds to the fork first.
    CBlockIndex* other = AddBlock(tip->GetAncestor(2), {}, 9);
    Connect(other);
    EXPECT_EQ(index.Rewinds().back(), std::make_pair(5, 2));
    EXPECT_EQ(index.BestBlock(), other);

    // A block whose parent is not on the index's chain is ignored.
    LogCapture log;
    CBlockIndex* stray = AddBlock(next, {}, 11);
    Connect(stray);
    EXPECT_EQ(index.BestBlock(), other);
    EXPECT_NE(log.NewText().find("BlockConnected: WARNING: Block " + stray->GetBlockHash().ToHex() +
                                 " does not connect to an ancestor of known best chain (tip=" +
                                 other->GetBlockHash().ToHex() + "); not updating index\n"),
              std::string::npos);
    // Nor does another genesis block.
    CBlockIndex* other_genesis = AddBlock(nullptr, {}, 13);
    Connect(other_genesis);
    EXPECT_EQ(index.BestBlock(), other);
    EXPECT_EQ(index.Written(), (std::vector<int>{0, 1, 2, 3, 4, 5, 5, 3}));
    EXPECT_FALSE(IsShutdownPending());
}

TEST_F(BaseIndexTest, ChainStateFlushedCommitsOnlyWhenSyncedAndOnTheIndexChain) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 4);
    SetTip(tip);
    {
        // Not started: unsynced, so a flush writes nothing.
        TestIndex index(DbPath());
        RegisterValidationInterface(&index);
        Flush(TipLocator());
        CBlockLocator stored;
        EXPECT_FALSE(index.StoredLocator(stored));
    }

    TestIndex index(DbPath());
    StartSynced(index);
    CBlockIndex* next = AddBlock(tip);
    SetTip(next);
    Connect(next);
    CBlockLocator stored;
    ASSERT_TRUE(index.StoredLocator(stored));
    EXPECT_EQ(stored.vHave.front(), tip->GetBlockHash());  // nothing committed yet

    // A flushed tip on the index's chain: the index's own locator is written.
    Flush(CBlockLocator({tip->GetAncestor(2)->GetBlockHash()}));
    ASSERT_TRUE(index.StoredLocator(stored));
    EXPECT_EQ(stored.vHave.front(), next->GetBlockHash());

    // A flushed tip off it: a warning, nothing written.
    CBlockIndex* other = AddBlock(tip, {}, 5);
    LogCapture log;
    index.fail_commit = true;  // would log an error if it were tried
    Flush(CBlockLocator({other->GetBlockHash()}));
    const std::string text = log.NewText();
    EXPECT_NE(text.find("ChainStateFlushed: WARNING: Locator contains block (hash=" +
                        other->GetBlockHash().ToHex() + ") not on known best chain"),
              std::string::npos);
    EXPECT_EQ(text.find("Failed to commit"), std::string::npos);
    EXPECT_FALSE(IsShutdownPending());

    // An unknown block: fatal.
    LogCapture fatal_log;
    Flush(CBlockLocator({OneHash()}));
    EXPECT_TRUE(IsShutdownPending());
    EXPECT_NE(fatal_log.NewText().find("*** ChainStateFlushed: First block (hash=" +
                                       OneHash().ToHex() + ") in locator was not found\n"),
              std::string::npos);
}

TEST_F(BaseIndexTest, RewindWhoseCommitFailsKeepsTheBestBlock) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 4);
    SetTip(tip);
    TestIndex index(DbPath());
    StartSynced(index);
    index.fail_commit = true;
    LogCapture log;
    EXPECT_FALSE(index.CallRewindTo(tip, tip->GetAncestor(1)));
    EXPECT_EQ(index.BestBlock(), tip);
    EXPECT_NE(log.NewText().find("ERROR: Commit: Failed to commit latest testindex state\n"),
              std::string::npos);
    index.fail_commit = false;
    EXPECT_TRUE(index.CallRewindTo(tip, tip->GetAncestor(1)));
    EXPECT_EQ(index.BestBlock(), tip->GetAncestor(1));
}

TEST_F(BaseIndexTest, BlockUntilSyncedToCurrentChain) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 3);
    SetTip(tip);
    TestIndex index(DbPath());
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    index.on_write = [&](const CBlockIndex* block) {
        if (block->nHeight != 2) return true;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return release; });
        return true;
    };
    index.Start();
    // Catching up (held in block 2): false without waiting.
    EXPECT_FALSE(index.BlockUntilSyncedToCurrentChain());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return index.IsSynced(); }));

    // At the tip: true, without a word.
    {
        LogCapture log;
        EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());
        EXPECT_EQ(log.NewText().find("catching up"), std::string::npos);
    }
    // Behind the tip with the notification queued: waits for it.
    CBlockIndex* next = AddBlock(tip);
    SetTip(next);
    std::promise<void> hold;
    std::shared_future<void> held = hold.get_future().share();
    QueueValidationCallback([held] { held.wait(); });
    Raise(next);
    LogCapture log;
    std::thread unblock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hold.set_value();
    });
    EXPECT_TRUE(index.BlockUntilSyncedToCurrentChain());
    unblock.join();
    EXPECT_EQ(index.BestBlock(), next);
    EXPECT_NE(
        log.NewText().find(
            "BlockUntilSyncedToCurrentChain: testindex is catching up on block notifications\n"),
        std::string::npos);
}

TEST_F(BaseIndexTest, FailuresWhileCatchingUpTakeTheFatalPath) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 4);
    SetTip(tip);
    LogCapture log;
    TestIndex index(DbPath());
    index.on_write = [](const CBlockIndex* block) { return block->nHeight != 2; };
    index.Start();
    index.Stop();
    EXPECT_TRUE(IsShutdownPending());
    EXPECT_FALSE(index.IsSynced());
    EXPECT_NE(
        log.NewText().find("*** ThreadSync: Failed to write block " +
                           tip->GetAncestor(2)->GetBlockHash().ToHex() + " to index database\n"),
        std::string::npos);
}

// A store failure inside the index, on the sync thread or on the signal
// thread, takes the fatal path (warning, "***" line, shutdown request)
// instead of ending the process; the next start resumes from the last
// committed locator.
TEST_F(BaseIndexTest, StoreFailuresOnTheIndexThreadsTakeTheFatalPath) {
    CBlockIndex* tip = Extend(AddBlock(nullptr), 4);
    SetTip(tip);
    testlib::LevelDBFaultEnv env;
    {
        LogCapture log;
        TestIndex index(DbPath(), &env);
        // Armed on the sync thread: the record of block 1 fails, after the
        // commit of block 0.
        index.on_write = [&](const CBlockIndex* block) {
            if (block->nHeight == 1) env.Arm(testlib::LevelDBFaultEnv::Point::APPEND, 1);
            return true;
        };
        index.Start();
        index.Stop();
        EXPECT_TRUE(env.Failed());
        EXPECT_TRUE(IsShutdownPending());
        EXPECT_FALSE(index.IsSynced());
        EXPECT_NE(log.NewText().find("*** ThreadSync: Failed to sync testindex: "),
                  std::string::npos);
    }
    CancelShutdownRequest();
    env.Disarm();
    {
        TestIndex index(DbPath(), &env);
        StartSynced(index);
        // Resumed after block 0, the last commit.
        EXPECT_EQ(index.Written(), Range(1, 4));

        // On the signal thread: the block's record write fails.
        LogCapture log;
        CBlockIndex* next = AddBlock(tip);
        SetTip(next);
        index.on_write = [&](const CBlockIndex*) {
            env.Arm(testlib::LevelDBFaultEnv::Point::APPEND, 1);
            return true;
        };
        Connect(next);
        EXPECT_TRUE(env.Failed());
        EXPECT_TRUE(IsShutdownPending());
        EXPECT_EQ(index.BestBlock(), tip);
        EXPECT_NE(log.NewText().find("*** BlockConnected: Failed to write block " +
                                     next->GetBlockHash().ToHex() + " to index: "),
                  std::string::npos);
    }
}

}  // namespace
