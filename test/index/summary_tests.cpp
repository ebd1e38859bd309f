/*
 * Checks how an index's flag and best block combine in its summary: it counts as synced only if
 * the flag is set and a best block exists.
 */
#include <chain.h>
#include <gtest/gtest.h>
#include <index/summary.h>

TEST(IndexSummaryTest, AnIndexWithoutABestBlockIsNotSyncedAndStandsAtZero) {
    CBlockIndex block;
    // A height other than 0 keeps the best block's height distinct from the value reported without
    // one.
    block.nHeight = 42;
    const struct {
        bool synced_flag;
        const CBlockIndex* best;
        bool synced;
        int height;
    } cases[] = {
        {true, &block, true, 42},
        {false, &block, false, 42},
        {true, nullptr, false, 0},
        {false, nullptr, false, 0},
    };
    for (const auto& c : cases) {
        const IndexSummary summary = SummarizeIndex("txindex", c.synced_flag, c.best);
        EXPECT_EQ(summary.name, "txindex");
        EXPECT_EQ(summary.synced, c.synced) << c.synced_flag << " " << c.best;
        EXPECT_EQ(summary.best_block_height, c.height);
    }
}
