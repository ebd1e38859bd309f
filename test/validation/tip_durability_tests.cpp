// A tip is durable once it is connected: the block index names it on disk
// before the main lock is released, while the coins wait for the usual
// flushes. A copy of the data directory taken while the node still runs
// (what a SIGKILL leaves behind) reopens at the same tip.
#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <validation.h>

#include <filesystem>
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

}  // namespace
