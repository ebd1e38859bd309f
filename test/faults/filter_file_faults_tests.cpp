// The block filter index following connected blocks and a flush with a
// system call failing at its Nth call, for every N until the run goes
// through. Run under `fiu-run -x`. The calls counted are those of the
// validation-signal thread, where the index writes its filter files and
// its database once synced; a file switch is among the steps.
//
// Every failure must end in the index's fatal path, or (a failed commit) in
// an error line with the stored position left where it was, or do no harm
// at all (a pre-allocation that could not happen); never in a silent loss. A restart from what is
// on disk must give the filters and headers a clean build gives.

#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <index/index_fixture.h>
#include <shutdown_request.h>
#include <util/log_capture.h>

#include <string>

namespace {

using indextest::IndexChain;

class FilterFileFaults : public IndexChain {
protected:
    // A new index synced at genesis, writing its next record close to the
    // end of file 0 so that the second connected block switches files.
    BlockFilterIndex& FreshIndex(CBlockIndex* genesis) {
        fs::remove_all(IndexDir());
        {
            IndexDB db(IndexDir() / "db", 1 << 20);
            const unsigned first = 32 + 1 + Expected(genesis).EncodedFilter().size();
            FlatFilePos start(0, MAX_FLTR_FILE_SIZE - first - 40);
            db.WriteKeyValue('P', StoredFilePos{start});
        }
        SetTip(genesis);
        EXPECT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
        BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
        index.Start();
        EXPECT_TRUE(WaitFor([&] { return index.IsSynced(); }));
        return index;
    }
};

TEST_F(FilterFileFaults, EveryFailedCallIsFatalOrLeavesTheCommitOld) {
    CBlockIndex* genesis = AddBlock(nullptr);
    CBlockIndex* tip = Extend(genesis, 3);
    const char* const points[] = {"posix/stdio/oc/fopen",  "posix/stdio/rw/fwrite",
                                  "posix/stdio/fflush",    "posix/io/sync/fsync",
                                  "posix/io/rw/ftruncate", "posix/io/rw/write"};
    for (const char* point : points) {
        bool ran_through = false;
        int failures = 0;
        for (int n = 1; n < 200 && !ran_through; ++n) {
            const std::string what = std::string(point) + " #" + std::to_string(n);
            SCOPED_TRACE(what);
            FreshIndex(genesis);
            SetTip(tip);
            // Log lines of the run wait in memory: the logger's own writes
            // must not take the failure.
            { LogCapture drain; }
            GetDebugLogger().DisconnectOutputs();
            QueueValidationCallback([point, n] { faults::Arm(point, n); });
            for (int h = 1; h <= tip->nHeight; ++h) {
                const CBlockIndex* entry = tip->GetAncestor(h);
                Raise(entry);
            }
            GlobalMainSignals().ChainStateFlushed(TipLocator());
            QueueValidationCallback([point] { faults::Disarm(point); });
            SyncWithValidationInterfaceQueue();
            const bool failed = faults::g_calls >= n;
            const bool fatal = IsShutdownPending();
            std::string text;
            {
                LogCapture log;
                text = log.Text();
            }
            const bool commit_failed =
                text.find(
                    "ERROR: Commit: Failed to commit latest basic block filter index "
                    "state\n") != std::string::npos;
            if (fatal) {
                EXPECT_NE(text.find("*** "), std::string::npos) << text;
            }
            if (!failed) {
                ran_through = true;
                EXPECT_FALSE(fatal);
                EXPECT_EQ(text.find("ERROR: "), std::string::npos) << text;
            } else {
                ++failures;
            }
            if (!fatal && !commit_failed) {
                // Went through (a failed pre-allocation only costs the
                // reserved space): every filter is there and right.
                BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
                EXPECT_EQ(index.BestBlock(), tip);
                for (int h = 0; h <= tip->nHeight; ++h) ExpectFilterOf(index, tip->GetAncestor(h));
            }
            StopIndex();

            // A restart catches up from what was committed to a clean
            // build's result.
            CancelShutdownRequest();
            ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
            BlockFilterIndex& again = *FindBlockFilterIndex(BlockFilterType::Basic);
            again.Start();
            ASSERT_TRUE(WaitFor([&] { return again.IsSynced(); }));
            EXPECT_EQ(again.BestBlock(), tip);
            for (int h = 0; h <= tip->nHeight; ++h) ExpectFilterOf(again, tip->GetAncestor(h));
            EXPECT_FALSE(IsShutdownPending());
            StopIndex();
        }
        EXPECT_TRUE(ran_through) << point;
        EXPECT_GT(failures, 0) << point;
    }
}

}  // namespace
