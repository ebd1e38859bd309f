// Storing and connecting a new block, then flushing the chain state, with
// a system call failing at its Nth call, for every N until the block goes
// through. Run under `fiu-run -x`.
//
// A failed write, sync or rename must never pass for a success: the block
// is refused or the flush fails, and either way the node reports a fatal
// error and asks to shut down. Restarted on its data directory, the node
// reaches the last committed state: the parent's tip or the block's, with
// the coins and extension-block state of a clean node fed the same blocks
// up to that tip.
#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <shutdown_request.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <validation.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using BlockRef = std::shared_ptr<const CBlock>;

// The state of a clean node fed `blocks`, by tip: the same blocks give the
// same state, so each tip is built once.
const testlib::ChainStateSnapshot& CleanState(std::map<uint256, testlib::ChainStateSnapshot>& known,
                                              const std::vector<BlockRef>& blocks) {
    const uint256 tip = blocks.back()->GetHash();
    const auto it = known.find(tip);
    if (it != known.end()) return it->second;
    testlib::RegtestFixture clean;
    for (const BlockRef& block : blocks) EXPECT_TRUE(clean.Process(block));
    return known.emplace(tip, clean.Snapshot()).first->second;
}

TEST(BlockConnectFaults, EveryFailedCallIsFatal) {
    struct Point {
        const char* name;
        // Storing, connecting or flushing the block reaches it.
        bool reached;
    };
    const Point points[] = {
        {"posix/io/rw/write", true},
        {"posix/io/sync/fsync", true},
        {"posix/io/sync/fdatasync", true},
        {"posix/io/dir/rename", false},
    };
    for (const auto& [point, reached] : points) {
        bool ran_through = false;
        int failures = 0;
        std::map<uint256, testlib::ChainStateSnapshot> clean_states;
        // A block and a flush make far fewer calls than this bound.
        for (int n = 1; n < 500 && !ran_through; ++n) {
            const std::string what = std::string(point) + " #" + std::to_string(n);
            SCOPED_TRACE(what);
            ScratchDir dir;
            testlib::RegtestFixtureOptions reopen;
            reopen.reopen = dir.Path();
            auto node = std::make_unique<testlib::RegtestFixture>(reopen);
            std::vector<BlockRef> fed = node->MineBlocks(3);
            const BlockRef block = node->MakeBlock();
            fed.push_back(block);

            bool processed = false;
            bool flushed = false;
            bool failed_a_call = false;
            std::string log_text;
            {
                LogCapture log;
                faults::Arm(point, n);
                processed = node->Process(block);
                BlockCheckState state;
                flushed = node->State().FlushStateToDisk(testlib::RegtestFixture::Params(), state,
                                                         FlushMode::Always);
                failed_a_call = faults::g_calls >= n;
                faults::Disarm(point);
                log_text = log.NewText();
            }
            if (!failed_a_call) {
                ran_through = true;
                EXPECT_TRUE(processed && flushed);
                EXPECT_EQ(node->Tip()->GetBlockHash(), block->GetHash());
                EXPECT_FALSE(IsShutdownPending());
            } else {
                ++failures;
                EXPECT_FALSE(processed && flushed) << "a failed call passed for a success";
                EXPECT_TRUE(IsShutdownPending());
                EXPECT_NE(log_text.find("*** "), std::string::npos) << log_text;
            }
            CancelShutdownRequest();

            // The node stops as after a fatal error, and starts again.
            node.reset();
            testlib::ChainStateSnapshot restarted;
            int height = -1;
            try {
                testlib::RegtestFixture again(reopen);
                height = again.Height();
                restarted = again.Snapshot();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the restart failed: " << e.what();
                continue;
            }
            CancelShutdownRequest();
            ASSERT_GE(height, 3);
            ASSERT_LE(height, 4);
            if (!failed_a_call) EXPECT_EQ(height, 4);
            fed.resize(height);
            EXPECT_EQ(restarted, CleanState(clean_states, fed)) << "restarted at height " << height;
        }
        EXPECT_TRUE(ran_through) << point;
        EXPECT_EQ(failures > 0, reached) << point << ": " << failures << " failing calls";
    }
}

}  // namespace
