// A tip is durable once it is connected: the block index names it on disk
// before the main lock is released, while the coins wait for the usual
// flushes. A copy of the data directory taken while the node still runs
// (what a SIGKILL leaves behind) reopens at the same tip, also during
// initial download, when the index reaches the kernel without a sync.
#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <validation.h>
#include <validationinterface.h>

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

// Copies the data directory when a tip notification names one of the
// chosen heights: the image a SIGKILL right after the notification leaves.
class TipImages final : public CValidationInterface {
public:
    // Signals queued before are not seen.
    TipImages(RegtestFixture& node, fs::path images, std::set<int> heights)
        : m_data_dir(node.DataDir()), m_images(std::move(images)), m_heights(std::move(heights)) {
        node.SyncSignals();
        RegisterValidationInterface(this);
    }
    ~TipImages() { RemoveValidationInterface(this); }

    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*,
                         bool initial_download) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!initial_download) m_left_initial_download = true;
        if (!m_heights.contains(tip->nHeight)) return;
        const fs::path image = m_images / std::to_string(tip->nHeight);
        std::filesystem::copy(m_data_dir, image, std::filesystem::copy_options::recursive);
        m_taken[tip->nHeight] = image;
    }

    std::map<int, fs::path> Taken() {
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
    std::map<int, fs::path> m_taken;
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

}  // namespace
