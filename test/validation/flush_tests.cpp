// The chain-state flush: what each flush mode writes on the index and coins
// intervals and at each cache load, the load thresholds, a null best block,
// and pruning (automatic and manual) with the files it deletes.
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/file_bytes.h>
#include <lib/leveldb_fault_env.h>
#include <node/ui_interface.h>
#include <scheduler.h>
#include <shutdown_request.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using blockstoragetest::BlockStorage;
using blockstoragetest::TIME;

// Counts the chain-state-flushed signals.
class FlushListener : public CValidationInterface {
public:
    int flushed{0};
    void ChainStateFlushed(const CBlockLocator&) override { ++flushed; }
};

// A block-tree database and a chainstate with a coins database and cache;
// the signal queue is drained by the test itself.
class Flushing : public BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        GlobalMainSignals().AttachScheduler(m_scheduler);
        RegisterValidationInterface(&m_listener);
        OpenChainDatabases();
    }
    void TearDown() override {
        GlobalMainSignals().DrainCallbackQueue();
        UnregisterEveryValidationInterface();
        GlobalMainSignals().DetachScheduler();
        {
            LOCK(cs_main);
            chaintest::GlobalChainGuard::Reset();
        }
        g_block_tree_db.reset();
        fPruneMode = false;
        g_prune_target_bytes = 0;
        gArgs.ForceOption("-maxmempool", "300");
        BlockStorage::TearDown();
    }

    static Chainstate& State() { return g_chainman.GetActiveChainstate(); }

    // A new dirty header and a new coin in the cache, which stands at a new
    // best block; returns the coin's outpoint.
    COutPoint Change() {
        LOCK(cs_main);
        ++m_changes;
        const CBlockIndex* header =
            g_chainman.m_blockman.AddHeaderToIndex(chaintest::HeaderOn(uint256(), TIME, m_changes));
        const COutPoint outpoint = testlib::FakeOutPoint(m_changes);
        State().CoinsTip().PutCoin(
            outpoint, Coin(CTxOut(COIN, testlib::TrueScript()), 1, false, false), false);
        State().CoinsTip().SetBestBlock(header->GetBlockHash());
        return outpoint;
    }

    static bool IndexWritten() {
        LOCK(cs_main);
        return g_dirty_block_index.empty();
    }
    static bool CoinWritten(const COutPoint& outpoint) {
        Coin coin;
        return WITH_LOCK(cs_main, &State().CoinsDB())->LookupCoin(outpoint, coin);
    }
    static bool FlushIn(FlushMode mode) {
        BlockCheckState state;
        const bool flushed = State().FlushStateToDisk(ActiveChainParams(), state, mode);
        EXPECT_TRUE(state.IsValid()) << state.ToString();
        return flushed;
    }

    // Signals raised so far.
    int Flushed() {
        GlobalMainSignals().DrainCallbackQueue();
        return m_listener.flushed;
    }

    uint32_t m_changes{0};
    CScheduler m_scheduler;
    FlushListener m_listener;
};

TEST_F(Flushing, ModesAndIntervals) {
    struct Step {
        FlushMode mode;
        int64_t at;  // seconds after the first flush
        bool index;
        bool coins;
    };
    const Step steps[] = {
        // The first flush starts both intervals.
        {FlushMode::Periodic, 0, false, false},    {FlushMode::None, 10, false, false},
        {FlushMode::Periodic, 3600, false, false}, {FlushMode::Periodic, 3601, true, false},
        {FlushMode::IfNeeded, 3700, false, false}, {FlushMode::Periodic, 86400, true, false},
        {FlushMode::Periodic, 86401, true, true},  {FlushMode::Always, 86402, true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        SetMockTimeSeconds(TIME + step.at);
        const COutPoint coin = Change();
        const int signals = Flushed();
        ASSERT_TRUE(FlushIn(step.mode));
        EXPECT_EQ(IndexWritten(), step.index);
        EXPECT_EQ(CoinWritten(coin), step.coins);
        // Only a coins write is announced.
        EXPECT_EQ(Flushed(), signals + (step.coins ? 1 : 0));
        // What was written is not written again; what was not stays marked.
        if (step.index) {
            int last = -1;
            EXPECT_TRUE(g_block_tree_db->ReadLastBlockFile(last));
        }
    }
}

TEST_F(Flushing, CacheLoadThresholds) {
    struct Case {
        int64_t usage;
        int64_t spare;
        CoinsCacheLoad load;
    };
    const Case cases[] = {
        {90000000, 0, CoinsCacheLoad::Normal},     {90000001, 0, CoinsCacheLoad::Large},
        {100000000, 0, CoinsCacheLoad::Large},     {100000001, 0, CoinsCacheLoad::Critical},
        {100000001, -5, CoinsCacheLoad::Critical}, {100000001, 20000000, CoinsCacheLoad::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        EXPECT_EQ(CoinsCacheLoadOf(c.usage, 100000000, c.spare), c.load);
    }
    // Above 100 MiB, 10 MiB below the total is the higher mark.
    const int64_t mib = 1024 * 1024;
    EXPECT_EQ(CoinsCacheLoadOf(185 * mib, 200 * mib, 0), CoinsCacheLoad::Normal);
    EXPECT_EQ(CoinsCacheLoadOf(190 * mib, 200 * mib, 0), CoinsCacheLoad::Normal);
    EXPECT_EQ(CoinsCacheLoadOf(190 * mib + 1, 200 * mib, 0), CoinsCacheLoad::Large);
}

// IfNeeded writes the coins only when the cache is critical; Periodic
// already when it is large.
TEST_F(Flushing, CoinsFollowTheCacheLoad) {
    gArgs.ForceOption("-maxmempool", "0");
    SetMockTimeSeconds(TIME);
    COutPoint coin = Change();
    const auto usage = static_cast<int64_t>(WITH_LOCK(cs_main, State().CoinsTip().MemoryUsage()));

    State().m_coinstip_cache_bytes = static_cast<uint64_t>(usage);  // large
    EXPECT_EQ(WITH_LOCK(cs_main, State().CoinsCacheLoadState()), CoinsCacheLoad::Large);
    ASSERT_TRUE(FlushIn(FlushMode::IfNeeded));
    EXPECT_FALSE(CoinWritten(coin));
    ASSERT_TRUE(FlushIn(FlushMode::Periodic));
    EXPECT_TRUE(CoinWritten(coin));

    coin = Change();
    State().m_coinstip_cache_bytes = 0;  // critical
    {
        LogCapture log;
        EXPECT_EQ(WITH_LOCK(cs_main, State().CoinsCacheLoadState()), CoinsCacheLoad::Critical);
        EXPECT_NE(log.NewText().find("exceeds total space (0)"), std::string::npos);
    }
    ASSERT_TRUE(FlushIn(FlushMode::IfNeeded));
    EXPECT_TRUE(CoinWritten(coin));
}

TEST_F(Flushing, NullBestBlockIsNeverWritten) {
    const COutPoint coin = Change();
    {
        LOCK(cs_main);
        State().CoinsTip().SetBestBlock(uint256());
    }
    LogCapture log;
    ASSERT_TRUE(FlushIn(FlushMode::Always));
    EXPECT_TRUE(IndexWritten());
    EXPECT_FALSE(CoinWritten(coin));
    EXPECT_EQ(log.NewText().find("write coins cache to disk"), std::string::npos);
    EXPECT_EQ(Flushed(), 0);
}

// A failed index batch keeps the dirty marks: the next flush writes them.
TEST_F(Flushing, FailedIndexWriteKeepsWhatWasNotWritten) {
    testlib::LevelDBFaultEnv env;
    g_block_tree_db =
        std::make_unique<CBlockTreeDB>(m_dir.Path() / "faulty", 1 << 20, false, false, &env);
    const COutPoint coin = Change();
    size_t dirty = 0;
    {
        LOCK(cs_main);
        dirty = g_dirty_block_index.size();
    }
    ASSERT_GT(dirty, 0u);
    env.Arm(testlib::LevelDBFaultEnv::Point::SYNC, 1);
    BlockCheckState state;
    std::vector<std::string> boxes;
    {
        boost::signals2::scoped_connection box = g_node_ui_signals.ConnectMessageBox(
            [&](const bilingual_str& message, const std::string&, unsigned int) {
                boxes.push_back(message.m_original);
                return true;
            });
        LogCapture log;
        EXPECT_FALSE(State().FlushStateToDisk(ActiveChainParams(), state, FlushMode::Always));
        EXPECT_NE(log.NewText().find("*** System error while flushing: "), std::string::npos);
    }
    // The user is told the store's error, which names the store.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].rfind("System error while flushing: Fatal LevelDB error: ", 0), 0u)
        << boxes[0];
    EXPECT_NE(boxes[0].find("(database " + fs::PathToString(m_dir.Path() / "faulty") + ")"),
              std::string::npos)
        << boxes[0];
    env.Disarm();
    EXPECT_TRUE(env.Failed());
    EXPECT_TRUE(state.IsError());
    EXPECT_TRUE(IsShutdownPending());
    // Nothing after the index: the coins were not written either.
    EXPECT_FALSE(CoinWritten(coin));
    {
        LOCK(cs_main);
        EXPECT_EQ(g_dirty_block_index.size(), dirty);
        EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_dirty_file_infos.size()), 0u);
    }
    CancelShutdownRequest();

    // A sound database takes what the failed one did not.
    g_block_tree_db =
        std::make_unique<CBlockTreeDB>(m_dir.Path() / "index2", 1 << 20, false, false);
    ASSERT_TRUE(FlushIn(FlushMode::Always));
    EXPECT_TRUE(IndexWritten());
    EXPECT_TRUE(CoinWritten(coin));
    LOCK(cs_main);
    std::vector<uint256> stored;
    ASSERT_TRUE(g_block_tree_db->LoadBlockIndexGuts(
        ActiveChainParams().GetConsensus(), [&](const uint256& hash) -> CBlockIndex* {
            LOCK(cs_main);
            stored.push_back(hash);
            return g_chainman.m_blockman.EntryForHash(hash);
        }));
    EXPECT_FALSE(stored.empty());
}

// Resizing: unchanged sizes do nothing; a larger coins tip flushes only if
// needed, a smaller (or equal) one flushes everything and releases the
// cache's memory; the database is reopened at its new size either way, and
// a failed flush is reported with the new sizes kept.
TEST_F(Flushing, ResizingTheCaches) {
    struct Case {
        const char* name;
        size_t tip_bytes;
        size_t db_bytes;
        bool resized;
        bool coin_written;
    };
    const Case cases[] = {
        {"unchanged", 1 << 20, 1 << 20, false, false},
        {"larger tip", 2 << 20, 1 << 19, true, false},
        {"smaller tip", 1 << 19, 3 << 19, true, true},
        {"tip kept, database larger", 1 << 20, 2 << 20, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LOCK(cs_main);
            ASSERT_TRUE(State().SetCoinsCacheSizes(1 << 20, 1 << 20));
        }
        const COutPoint coin = Change();
        LogCapture log;
        LOCK(cs_main);
        EXPECT_TRUE(State().SetCoinsCacheSizes(c.tip_bytes, c.db_bytes));
        EXPECT_EQ(State().m_coinstip_cache_bytes, c.tip_bytes);
        EXPECT_EQ(State().m_coinsdb_cache_bytes, c.db_bytes);
        EXPECT_EQ(CoinWritten(coin), c.coin_written);
        EXPECT_EQ(State().CoinsTip().CachedCoinCount() == 0, c.coin_written);
        const std::string text = log.NewText();
        const std::string prefix = "[" + State().ToString() + "] resized ";
        const size_t db_line = text.find(prefix + "coinsdb cache to " +
                                         StringFormat("%.1f", c.db_bytes / 1048576.0) + " MiB\n");
        const size_t tip_line = text.find(prefix + "coinstip cache to " +
                                          StringFormat("%.1f", c.tip_bytes / 1048576.0) + " MiB\n");
        if (!c.resized) {
            EXPECT_EQ(text.find("resized"), std::string::npos);
            continue;
        }
        ASSERT_NE(db_line, std::string::npos) << text;
        ASSERT_NE(tip_line, std::string::npos) << text;
        EXPECT_LT(db_line, tip_line);
        // The reopened database serves what the cache wrote to it.
        ASSERT_TRUE(FlushIn(FlushMode::Always));
        EXPECT_TRUE(CoinWritten(coin));
    }

    testlib::LevelDBFaultEnv env;
    g_block_tree_db =
        std::make_unique<CBlockTreeDB>(m_dir.Path() / "faulty", 1 << 20, false, false, &env);
    Change();
    env.Arm(testlib::LevelDBFaultEnv::Point::SYNC, 1);
    {
        LogCapture log;
        LOCK(cs_main);
        EXPECT_FALSE(State().SetCoinsCacheSizes(1 << 18, 1 << 18));
        EXPECT_EQ(State().m_coinstip_cache_bytes, size_t{1 << 18});
        EXPECT_EQ(State().m_coinsdb_cache_bytes, size_t{1 << 18});
    }
    env.Disarm();
    CancelShutdownRequest();
    // The coins stay in the cache for the next flush.
    EXPECT_GT(WITH_LOCK(cs_main, State().CoinsTip().CachedCoinCount()), 0u);
    g_block_tree_db.reset();
}

// The budgets go whole to a single chainstate; with two, 95 % (truncated)
// to the one still downloading and 5 % to the other, which shrinks first.
TEST_F(Flushing, RebalancingSplitsTheBudgets) {
    enum class Present { NONE, IBD, SNAPSHOT, BOTH_SNAPSHOT_DOWNLOADING, BOTH_SNAPSHOT_DONE };
    struct Case {
        Present present;
        const char* log_line;
        size_t ibd_tip, ibd_db, snapshot_tip, snapshot_db;
    };
    const Case cases[] = {
        {Present::NONE, nullptr, 0, 0, 0, 0},
        {Present::IBD, "[snapshot] allocating all cache to the IBD chainstate\n", 1000001, 3000003,
         0, 0},
        {Present::SNAPSHOT, "[snapshot] allocating all cache to the snapshot chainstate\n", 0, 0,
         1000001, 3000003},
        {Present::BOTH_SNAPSHOT_DOWNLOADING, nullptr, 50000, 150000, 950000, 2850002},
        {Present::BOTH_SNAPSHOT_DONE, nullptr, 950000, 2850002, 50000, 150000},
    };
    static CTxMemPool pool;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.present));
        chaintest::GlobalChainGuard::Reset();
        LOCK(cs_main);
        const auto make = [&](const uint256& base, const char* folder) -> Chainstate& {
            LOCK(cs_main);
            Chainstate& made = g_chainman.CreateChainstate(pool, base);
            made.OpenCoinsDatabase(1 << 16, false, true, folder, m_dir.Path());
            made.CreateCoinsCache(1 << 16);
            return made;
        };
        Chainstate* ibd = nullptr;
        Chainstate* snapshot = nullptr;
        if (c.present != Present::NONE && c.present != Present::SNAPSHOT) {
            ibd = &make(uint256(), "chainstate");
        }
        if (c.present != Present::NONE && c.present != Present::IBD) {
            snapshot = &make(testlib::FakeOutPoint(5).hash, "chainstate_snapshot");
        }
        if (c.present == Present::BOTH_SNAPSHOT_DONE) {
            // A recent tip with enough work ends the snapshot's download.
            CBlockIndex* tip = g_chainman.m_blockman.AddHeaderToIndex(
                chaintest::HeaderOn(uint256(), static_cast<uint32_t>(CurrentTimeSeconds())));
            snapshot->m_chain.SetTip(tip);
            ASSERT_FALSE(snapshot->InInitialBlockDownload());
        }
        g_chainman.m_coinstip_cache_budget = 1000001;
        g_chainman.m_coinsdb_cache_budget = 3000003;
        LogCapture log;
        g_chainman.RebalanceCoinsCaches();
        const std::string text = log.NewText();
        if (c.log_line != nullptr) {
            EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
        }
        if (ibd) {
            EXPECT_EQ(ibd->m_coinstip_cache_bytes, c.ibd_tip);
            EXPECT_EQ(ibd->m_coinsdb_cache_bytes, c.ibd_db);
        }
        if (snapshot) {
            EXPECT_EQ(snapshot->m_coinstip_cache_bytes, c.snapshot_tip);
            EXPECT_EQ(snapshot->m_coinsdb_cache_bytes, c.snapshot_db);
        }
        if (ibd && snapshot) {
            const Chainstate* small = c.ibd_tip < c.snapshot_tip ? ibd : snapshot;
            const Chainstate* large = small == ibd ? snapshot : ibd;
            const size_t small_line = text.find("[" + small->ToString() + "] resized");
            const size_t large_line = text.find("[" + large->ToString() + "] resized");
            ASSERT_NE(small_line, std::string::npos) << text;
            ASSERT_NE(large_line, std::string::npos) << text;
            EXPECT_LT(small_line, large_line);
        }
        if (c.present == Present::NONE) {
            EXPECT_EQ(text.find("resized"), std::string::npos);
        }
    }
}

// A chain of `height` + 1 headers as the active chain, and block files
// 0 .. count - 1 of `bytes` bytes each (claimed in their records), file k
// holding the blocks of heights k * per_file .. (k + 1) * per_file - 1, each
// with a small blk and rev file on disk.
class Prune : public Flushing {
protected:
    void SetUp() override {
        Flushing::SetUp();
        LOCK(cs_main);
        m_chain = chaintest::AddHeaders(g_chainman.m_blockman, nullptr, 1400);
        State().m_chain.SetTip(m_chain.back());
        fPruneMode = true;
        g_prune_target_bytes = 550ULL * 1024 * 1024;
    }

    void MakeFiles(int count, uint32_t bytes, int per_file) {
        LOCK2(cs_main, g_last_block_file_mutex);
        g_block_file_infos.assign(static_cast<size_t>(count), CBlockFileInfo());
        for (int file = 0; file < count; ++file) {
            CBlockFileInfo& info = g_block_file_infos[file];
            info.nBlockCount = static_cast<uint32_t>(per_file);
            info.nBlockBytes = bytes;
            info.nUndoBytes = bytes / 8;
            info.nFirstHeight = static_cast<uint32_t>(file * per_file);
            info.nLastHeight = static_cast<uint32_t>((file + 1) * per_file - 1);
            testlib::WriteFileBytes(BlockFile(file), {1, 2, 3});
            testlib::WriteFileBytes(UndoFile(file), {4, 5, 6});
        }
        g_last_block_file = count - 1;
        for (int height = 0; height < count * per_file && height < 1400; ++height) {
            CBlockIndex* entry = m_chain[height];
            entry->nStatus |= BLOCK_HAVE_DATA | BLOCK_UNDO_STORED;
            entry->nFile = height / per_file;
            entry->nDataPos = 8;
            entry->nUndoPos = 8;
            entry->nTx = 1;
        }
    }

    std::vector<CBlockIndex*> m_chain;
};

TEST_F(Prune, AutomaticPruningDeletesOldFilesAfterTheCoins) {
    LOCK(cs_main);
    // 10 files of 100 MiB (plus undo) over heights 0 .. 1399: the tip's last
    // 288 blocks (from 1111) lie in files 7 .. 9.
    fs::create_directories(BlocksDir());
    MakeFiles(10, 100 * 1024 * 1024, 140);
    // An empty file is never selected.
    {
        LOCK(g_last_block_file_mutex);
        g_block_file_infos[1].nBlockBytes = 0;
        g_block_file_infos[1].nUndoBytes = 0;
    }
    const COutPoint coin = Change();
    GetDebugLogger().EnableCategory(LogCategory::PRUNE);
    LogCapture log;
    State().PruneAndFlush();
    const std::string text = log.NewText();
    GetDebugLogger().DisableCategory(LogCategory::PRUNE);

    EXPECT_TRUE(CoinWritten(coin));
    EXPECT_TRUE(fHavePruned);
    bool flag = false;
    EXPECT_TRUE(g_block_tree_db->ReadNamedFlag("prunedblockfiles", flag));
    EXPECT_TRUE(flag);
    // Usage 9 x 112.5 MiB: files 0, 2, 3, 4, 5 go before it is under 550
    // MiB less the buffer.
    const std::set<int> pruned{0, 2, 3, 4, 5};
    for (int file = 0; file < 10; ++file) {
        SCOPED_TRACE(file);
        EXPECT_EQ(fs::exists(BlockFile(file)), !pruned.count(file));
        EXPECT_EQ(fs::exists(UndoFile(file)), !pruned.count(file));
        if (pruned.count(file)) {
            EXPECT_NE(
                text.find(StringFormat("Prune: UnlinkPrunedFiles deleted blk/rev (%05u)", file)),
                std::string::npos);
        }
    }
    EXPECT_NE(text.find("Prune: target=550MiB actual="), std::string::npos) << text;
    EXPECT_NE(text.find("max_prune_height=1111 removed 5 blk/rev pairs"), std::string::npos);
    // The coins are written before the first file is deleted.
    EXPECT_LT(text.find("write coins cache to disk"), text.find("UnlinkPrunedFiles deleted"));
    EXPECT_FALSE(m_chain[0]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_FALSE(m_chain[0]->nStatus & BLOCK_UNDO_STORED);
    EXPECT_TRUE(m_chain[6 * 140]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0]), CBlockFileInfo());
    // Written with the index: nothing stays dirty.
    EXPECT_TRUE(g_dirty_block_index.empty());
    EXPECT_TRUE(WITH_LOCK(g_last_block_file_mutex, g_dirty_file_infos.empty()));
}

TEST_F(Prune, ManualPruningStopsAtTheCurrentFileAndTheTipDistance) {
    LOCK(cs_main);
    fs::create_directories(BlocksDir());
    MakeFiles(10, 1024, 140);
    // Pruning only on request: the automatic choice selects nothing.
    g_prune_target_bytes = std::numeric_limits<uint64_t>::max();
    {
        GetDebugLogger().EnableCategory(LogCategory::PRUNE);
        LogCapture log;
        State().PruneAndFlush();
        GetDebugLogger().DisableCategory(LogCategory::PRUNE);
        EXPECT_NE(log.NewText().find("removed 0 blk/rev pairs"), std::string::npos);
        EXPECT_FALSE(fHavePruned);
    }
    struct Case {
        int height;
        std::set<int> left;
    };
    const Case cases[] = {
        {279, {2, 3, 4, 5, 6, 7, 8, 9}},  // files 0 and 1 end at 139 and 279
        {5000, {7, 8, 9}},                // at most 288 below the tip (1111)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        LogCapture log;
        PruneBlockFilesManual(c.height);
        for (int file = 0; file < 10; ++file) {
            EXPECT_EQ(fs::exists(BlockFile(file)), c.left.count(file) == 1) << file;
        }
        EXPECT_NE(log.NewText().find("Prune (Manual): prune_height="), std::string::npos);
    }
    EXPECT_TRUE(fHavePruned);
    // The file being written is never pruned, even when all its blocks are
    // old enough.
    {
        LOCK(g_last_block_file_mutex);
        g_block_file_infos[9].nLastHeight = 10;
        g_block_file_infos[8].nLastHeight = 10;
    }
    PruneBlockFilesManual(5000);
    EXPECT_FALSE(fs::exists(BlockFile(8)));
    EXPECT_TRUE(fs::exists(BlockFile(9)));
}

// A network that prunes below 288 blocks of height: the distance to the
// tip would be negative, and compared unsigned it would let every file go.
TEST_F(Prune, TipBelowTheKeptDistanceKeepsEveryFile) {
    fs::create_directories(BlocksDir());
    MakeFiles(10, 100 * 1024 * 1024, 10);
    std::set<int> pruned;
    LOCK(cs_main);
    LOCK(g_last_block_file_mutex);
    g_chainman.m_blockman.SelectFilesToPrune(pruned, 0, 200, false);
    EXPECT_TRUE(pruned.empty());
    EXPECT_NE(g_block_file_infos[0].nBlockBytes, 0u);
}

}  // namespace
