// A tip is durable once it is connected: the block index names its blocks
// on disk before the main lock is released, while the coins (and what
// connecting the blocks changed in the index) wait for the usual writes.
// A copy of the data directory taken while the node still runs (what a
// SIGKILL leaves behind) reopens at the same tip, also during initial
// download, when the index reaches the kernel without a sync.
#include <gtest/gtest.h>
#include <lib/leveldb_fault_env.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using testlib::RegtestFixture;
using testlib::RegtestFixtureOptions;

TEST(TipDurability, ConnectedBlocksSurviveWithoutAFlush) {
    ScratchDir copy;
    const fs::path image = copy.Path() / "image";
    std::vector<uint256> mined;
    {
        RegtestFixture node;
        for (const auto& block : node.MineBlocks(5)) mined.push_back(block->GetHash());
        {
            LOCK(cs_main);
            ASSERT_FALSE(node.State().InInitialBlockDownload());
            EXPECT_TRUE(g_dirty_block_index.empty()) << "the index waits for a flush";
            EXPECT_NE(node.State().CoinsDB().GetBestBlock(), node.Tip()->GetBlockHash())
                << "every block wrote the coins";
            std::filesystem::copy(node.DataDir(), image, std::filesystem::copy_options::recursive);
        }
    }
    RegtestFixtureOptions options;
    options.reopen = image;
    RegtestFixture reopened(options);
    ASSERT_EQ(reopened.Height(), 5);
    for (int height = 1; height <= 5; ++height) {
        LOCK(cs_main);
        EXPECT_EQ(reopened.State().m_chain.AtHeight(height)->GetBlockHash(), mined[height - 1])
            << height;
    }
}

// Copies the data directory, under the main lock, when a tip
// notification names one of the chosen heights: the image a SIGKILL leaves
// while a client sees the tip the copy records (above the notified one
// when the activation went on meanwhile).
class TipImages final : public CValidationInterface {
public:
    struct Image {
        fs::path path;
        uint256 tip;
        size_t unwritten = 0;  // index entries not yet written at the copy
    };

    // Signals queued before are not seen.
    TipImages(RegtestFixture& node, fs::path images, std::set<int> heights)
        : m_data_dir(node.DataDir()), m_images(std::move(images)), m_heights(std::move(heights)) {
        node.SyncSignals();
        RegisterValidationInterface(this);
    }
    ~TipImages() { RemoveValidationInterface(this); }

    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*,
                         bool initial_download) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!initial_download) m_left_initial_download = true;
        }
        if (!m_heights.contains(tip->nHeight)) return;
        LOCK(cs_main);
        Image image{m_images / std::to_string(tip->nHeight), ChainActive().Tip()->GetBlockHash(),
                    g_dirty_block_index.size()};
        std::filesystem::copy(m_data_dir, image.path, std::filesystem::copy_options::recursive);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_taken[tip->nHeight] = image;
    }

    // By notified height.
    std::map<int, Image> Taken() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_taken;
    }
    bool LeftInitialDownload() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_left_initial_download;
    }

private:
    const fs::path m_data_dir;
    const fs::path m_images;
    const std::set<int> m_heights;
    std::mutex m_mutex;
    std::map<int, Image> m_taken;
    bool m_left_initial_download = false;
};

TEST(TipDurability, TipsReportedDuringInitialDownloadSurviveAKill) {
    // Within the hourly index write (24 blocks 150 s apart) and past it.
    const std::set<int> heights = {1, 2, 17, 30, 40};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::map<int, testlib::ChainStateSnapshot> clean;
    {
        RegtestFixture miner;
        for (int height = 1; height <= 40; ++height) {
            blocks.push_back(miner.MineBlock());
            if (heights.contains(height)) clean[height] = miner.Snapshot();
        }
    }

    ScratchDir copies;
    {
        RegtestFixtureOptions options;
        options.initial_download = true;
        RegtestFixture node(options);
        TipImages images(node, copies.Path(), heights);
        for (const auto& block : blocks) {
            ASSERT_TRUE(node.Process(block));
            // Nothing runs while the image is taken.
            node.SyncSignals();
        }
        ASSERT_EQ(node.Height(), 40);
        EXPECT_FALSE(images.LeftInitialDownload());
        ASSERT_EQ(images.Taken().size(), heights.size());
        {
            LOCK(cs_main);
            EXPECT_TRUE(g_dirty_block_index.empty()) << "the index waits for a flush";
            EXPECT_NE(node.State().CoinsDB().GetBestBlock(), node.Tip()->GetBlockHash());
        }
    }

    // Each image replays its blocks above the coins' best block and holds
    // what the miner held at that height.
    for (const int height : heights) {
        SCOPED_TRACE(height);
        RegtestFixtureOptions options;
        options.reopen = copies.Path() / std::to_string(height);
        RegtestFixture reopened(options);
        ASSERT_EQ(reopened.Height(), height);
        EXPECT_EQ(reopened.Snapshot(), clean[height]);
    }
}

// Stores `blocks` without connecting them, as blocks that arrive ahead of
// their parent are.
void StoreBlocks(RegtestFixture& node, const std::vector<std::shared_ptr<const CBlock>>& blocks) {
    SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), blocks.back()->nTime));
    LOCK(cs_main);
    for (const auto& block : blocks) {
        BlockCheckState state;
        ASSERT_TRUE(node.State().AcceptBlock(block, state, RegtestFixture::Params(), nullptr, true,
                                             nullptr, nullptr))
            << state.ToString();
    }
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Blocks stored ahead connect one per activation step; only the first
// step writes (the stored blocks' entries and data), the later ones leave
// what connecting changed to the next write. Every tip a client could see
// is still on the chain of the reopened node, which connects all stored
// blocks again from the coins' best block and holds what a node that
// connected them holds.
TEST(TipDurability, StoredBlocksShareOneSyncedWriteAndEveryTipSurvives) {
    constexpr int BLOCKS = 20;
    std::vector<std::shared_ptr<const CBlock>> blocks;
    testlib::ChainStateSnapshot clean;
    {
        RegtestFixture miner;
        blocks = miner.MineBlocks(BLOCKS);
        clean = miner.Snapshot();
    }

    ScratchDir copies;
    std::map<int, TipImages::Image> taken;
    {
        RegtestFixture node;
        StoreBlocks(node, blocks);
        TipImages images(node, copies.Path(), {1, 2, 9, BLOCKS});
        GetDebugLogger().EnableCategory(LogCategory::BENCH);
        std::string text;
        {
            LogCapture log;
            BlockCheckState state;
            ASSERT_TRUE(node.State().ActivateBestChain(state, RegtestFixture::Params()));
            node.SyncSignals();
            text = log.NewText();
        }
        GetDebugLogger().DisableCategory(LogCategory::BENCH);
        ASSERT_EQ(node.Height(), BLOCKS);
        EXPECT_EQ(Occurrences(text, "write block index to disk started"), 1u) << text;
        taken = images.Taken();
    }

    ASSERT_EQ(taken.size(), 4u);
    for (const auto& [height, image] : taken) {
        SCOPED_TRACE(height);
        RegtestFixtureOptions options;
        options.reopen = image.path;
        RegtestFixture reopened(options);
        const CBlockIndex* seen = reopened.Lookup(image.tip);
        ASSERT_NE(seen, nullptr);
        // Past the first step the connections' changes were not written.
        EXPECT_EQ(image.unwritten > 0, seen->nHeight > 1);
        ASSERT_EQ(reopened.Height(), BLOCKS);
        {
            LOCK(cs_main);
            EXPECT_TRUE(reopened.State().m_chain.Contains(seen));
        }
        EXPECT_EQ(reopened.Snapshot(), clean);
    }
}

// Failure marks are no connection's changes: invalidating a block of a
// chain whose connections were not written, then moving to a stored branch
// of less work, writes the marks before the branch's tip is shown, so that
// a restart does not go back to the heavier, invalidated chain.
TEST(TipDurability, InvalidatedBlocksAreWrittenBeforeTheNextTipIsShown) {
    constexpr int BLOCKS = 20;
    constexpr int FORK = 14;
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::vector<std::shared_ptr<const CBlock>> branch;
    {
        RegtestFixture miner;
        blocks = miner.MineBlocks(BLOCKS);
        testlib::BlockContents contents;
        contents.coinbase_tag = 1;
        const CBlockIndex* prev = miner.Lookup(blocks[FORK - 1]->GetHash());
        for (int i = 0; i < 2; ++i) {
            branch.push_back(miner.MakeBlock(contents, prev));
            ASSERT_TRUE(miner.Process(branch.back()));
            prev = miner.Lookup(branch.back()->GetHash());
            ASSERT_NE(prev, nullptr);
        }
        ASSERT_EQ(miner.Height(), BLOCKS);
    }
    testlib::ChainStateSnapshot branch_state;
    {
        RegtestFixture clean;
        for (int i = 0; i < FORK; ++i) ASSERT_TRUE(clean.Process(blocks[i]));
        for (const auto& block : branch) ASSERT_TRUE(clean.Process(block));
        ASSERT_EQ(clean.Height(), FORK + 2);
        branch_state = clean.Snapshot();
    }

    ScratchDir copies;
    std::map<int, TipImages::Image> taken;
    {
        RegtestFixture node;
        StoreBlocks(node, blocks);
        StoreBlocks(node, branch);
        BlockCheckState state;
        ASSERT_TRUE(node.State().ActivateBestChain(state, RegtestFixture::Params()));
        ASSERT_EQ(node.Height(), BLOCKS);
        TipImages images(node, copies.Path(), {FORK + 2});
        ASSERT_TRUE(
            InvalidateBlock(state, RegtestFixture::Params(), node.Lookup(blocks[FORK]->GetHash())));
        ASSERT_TRUE(node.State().ActivateBestChain(state, RegtestFixture::Params()));
        ASSERT_EQ(node.Tip()->GetBlockHash(), branch.back()->GetHash());
        node.SyncSignals();
        taken = images.Taken();
    }

    ASSERT_EQ(taken.size(), 1u);
    RegtestFixtureOptions options;
    options.reopen = taken.begin()->second.path;
    RegtestFixture reopened(options);
    EXPECT_EQ(reopened.Tip()->GetBlockHash(), branch.back()->GetHash());
    EXPECT_EQ(reopened.Snapshot(), branch_state);
}

// Records, for each block a BlockConnected notification names, how many
// syncs of the block index had completed when it was delivered.
class ConnectedAfterSyncs final : public CValidationInterface {
public:
    explicit ConnectedAfterSyncs(const testlib::LevelDBFaultEnv& env) : m_env(env) {
        RegisterValidationInterface(this);
    }
    ~ConnectedAfterSyncs() { RemoveValidationInterface(this); }

    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex*,
                        const BlockFilePositions&) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_syncs[block->GetHash()] = m_env.CompletedSyncs();
    }
    std::map<uint256, int> Syncs() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_syncs;
    }

private:
    const testlib::LevelDBFaultEnv& m_env;
    std::mutex m_mutex;
    std::map<uint256, int> m_syncs;
};

// Listeners (the wallet, ZeroMQ, the indexes) run on the scheduler thread
// as soon as a signal is queued: a block is announced to them only once
// the synchronous index write that names it has ended. Each sync of the
// index here takes 50 ms, long enough for a notification queued before
// the write to be delivered during it.
TEST(TipDurability, ListenersHearOfABlockOnlyAfterItsWriteIsDurable) {
    testlib::LevelDBFaultEnv env;
    ScratchDir dir;
    RegtestFixture node;
    node.MineBlocks(2);
    node.SyncSignals();
    {
        LOCK(cs_main);
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(dir.Path() / "index", 1 << 20, false, false, &env);
    }
    env.DelaySyncs(std::chrono::milliseconds(50));
    ConnectedAfterSyncs heard(env);
    std::vector<std::pair<uint256, int>> mined;
    for (int i = 0; i < 3; ++i) {
        const int before = env.CompletedSyncs();
        mined.emplace_back(node.MineBlock()->GetHash(), before);
    }
    node.SyncSignals();
    env.DelaySyncs(std::chrono::milliseconds(0));
    const std::map<uint256, int> syncs = heard.Syncs();
    for (const auto& [hash, before] : mined) {
        ASSERT_TRUE(syncs.contains(hash));
        EXPECT_GT(syncs.at(hash), before) << "announced before the index was synced";
    }
}

}  // namespace
