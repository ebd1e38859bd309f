// Storing and connecting a new block, then flushing the chain state, with
// a system call failing at its Nth call, for every N until the block goes
// through. Run under `fiu-run -x`.
//
// A failed write, sync or rename must never pass for a success: the block
// is refused or the flush fails, and either way the node reports a fatal
// error and asks to shut down.
#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <shutdown_request.h>
#include <util/log_capture.h>
#include <validation.h>

#include <memory>
#include <string>

namespace {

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
        // A block and a flush make far fewer calls than this bound.
        for (int n = 1; n < 500 && !ran_through; ++n) {
            const std::string what = std::string(point) + " #" + std::to_string(n);
            SCOPED_TRACE(what);
            testlib::RegtestFixture node;
            node.MineBlocks(3);
            const std::shared_ptr<const CBlock> block = node.MakeBlock();

            bool processed = false;
            bool flushed = false;
            bool failed_a_call = false;
            std::string log_text;
            {
                LogCapture log;
                faults::Arm(point, n);
                processed = node.Process(block);
                BlockCheckState state;
                flushed = node.State().FlushStateToDisk(testlib::RegtestFixture::Params(), state,
                                                        FlushMode::Always);
                failed_a_call = faults::g_calls >= n;
                faults::Disarm(point);
                log_text = log.NewText();
            }
            if (!failed_a_call) {
                ran_through = true;
                EXPECT_TRUE(processed && flushed);
                EXPECT_EQ(node.Tip()->GetBlockHash(), block->GetHash());
                EXPECT_FALSE(IsShutdownPending());
            } else {
                ++failures;
                EXPECT_FALSE(processed && flushed) << "a failed call passed for a success";
                EXPECT_TRUE(IsShutdownPending());
                EXPECT_NE(log_text.find("*** "), std::string::npos) << log_text;
            }
            CancelShutdownRequest();
        }
        EXPECT_TRUE(ran_through) << point;
        EXPECT_EQ(failures > 0, reached) << point << ": " << failures << " failing calls";
    }
}

}  // namespace
