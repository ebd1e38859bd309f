// Rewriting "fee_estimates.dat" with each step of the write failing (open,
// write, flush, sync, rename) and with the writing process killed at each
// step: the old file must stay whole and readable every time, and a write
// that runs through must leave exactly the new bytes.
#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <lib/policy_tx.h>
#include <policy/fees.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/scratch_dir.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `blocks` blocks in which three transactions each confirm after one block.
void Exercise(CBlockPolicyEstimator& est, unsigned int blocks, CAmount base_fee) {
    std::vector<FeeEstimatorTx> waiting;
    uint32_t seed = static_cast<uint32_t>(base_fee);
    for (unsigned int h = est.BestSeenHeight() + 1, end = h + blocks; h < end; ++h) {
        est.RecordConnectedBlock(h, waiting);
        waiting.clear();
        for (int i = 0; i < 3; ++i) {
            const FeeEstimatorTx tx{policytest::Hash256Of(++seed), h, base_fee + 500 * i, 1000, 0};
            est.TrackPoolTx(tx, true);
            waiting.push_back(tx);
        }
    }
}

// The old file is there, unchanged, and loads.
void ExpectOldFileIntact(const fs::path& path, const Bytes& old, const std::string& what) {
    ASSERT_EQ(ReadAll(path), old) << what;
    CBlockPolicyEstimator reader;
    ASSERT_TRUE(ReadFeeEstimatesFile(reader, path)) << what;
}

const char* const STEPS[] = {"posix/stdio/oc/fopen",    "posix/stdio/rw/fwrite",
                             "posix/stdio/fflush",      "posix/io/sync/fsync",
                             "posix/io/sync/fdatasync", "posix/io/dir/rename"};

class FeeFileWriteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        Exercise(old_state, 40, 3000);
        ASSERT_TRUE(WriteFeeEstimatesFile(old_state, path));
        old_bytes = ReadAll(path);
        Exercise(new_state, 90, 7000);
    }

    // How often a write of new_state calls `point`.
    int CallsOf(const char* point) {
        ScratchDir scratch;
        faults::Arm(point, 0);
        const bool written = WriteFeeEstimatesFile(new_state, scratch.Path() / "count.dat");
        faults::Disarm(point);
        EXPECT_TRUE(written);
        return faults::g_calls;
    }

    ScratchDir dir;
    fs::path path = dir.Path() / "fee_estimates.dat";
    CBlockPolicyEstimator old_state;
    CBlockPolicyEstimator new_state;
    Bytes old_bytes;
};

TEST_F(FeeFileWriteFaults, EveryFailingStepLeavesTheOldFile) {
    ScratchDir scratch;
    ASSERT_TRUE(WriteFeeEstimatesFile(new_state, scratch.Path() / "expected.dat"));
    const Bytes new_bytes = ReadAll(scratch.Path() / "expected.dat");
    ASSERT_NE(new_bytes, old_bytes);

    for (const char* point : STEPS) {
        const int calls = CallsOf(point);
        // The file and its directory are synced; nothing uses fdatasync.
        const std::string name = point;
        if (name == "posix/io/sync/fdatasync") {
            EXPECT_EQ(calls, 0);
        } else if (name == "posix/stdio/rw/fwrite") {
            EXPECT_GT(calls, 1000);
        } else if (name == "posix/io/sync/fsync") {
            EXPECT_EQ(calls, 2);
        } else {
            EXPECT_EQ(calls, 1) << name;
        }
        // The stream writes field by field: fail a sample of its writes,
        // every call of the other steps.
        std::vector<int> nths;
        for (int n = 1; n <= calls; n = n < 4 ? n + 1 : n * 7) nths.push_back(n);
        if (calls > 0 && nths.back() != calls) nths.push_back(calls);
        for (int n : nths) {
            faults::Arm(point, n);
            const bool written = WriteFeeEstimatesFile(new_state, path);
            faults::Disarm(point);
            const std::string what = std::string(point) + " #" + std::to_string(n);
            if (written) {
                // Only the directory's own sync may fail after the rename.
                EXPECT_STREQ(point, "posix/io/sync/fsync") << what;
                EXPECT_EQ(ReadAll(path), new_bytes) << what;
                ASSERT_TRUE(WriteFeeEstimatesFile(old_state, path));
                continue;
            }
            ExpectOldFileIntact(path, old_bytes, what);
            EXPECT_FALSE(fs::exists(dir.Path() / "fee_estimates.dat.new")) << what;
        }
    }
    ASSERT_TRUE(WriteFeeEstimatesFile(new_state, path));
    EXPECT_EQ(ReadAll(path), new_bytes);
}

// The child process dies at the nth call of any step.
int g_die_at = 0;
int g_seen = 0;
int DieAtNth(const char*, int*, void**, unsigned int*) {
    if (++g_seen == g_die_at) _exit(0);
    return 0;
}

TEST_F(FeeFileWriteFaults, KilledAtEveryStepLeavesTheOldFile) {
    int calls = 0;
    for (const char* point : STEPS) calls += CallsOf(point);
    ASSERT_GT(calls, 0);
    // Every call of the opening, flushing, syncing and renaming steps comes
    // at the start or the end: kill at each of the first and last dozen
    // calls, and at a sample of the writes between.
    std::vector<int> nths;
    for (int n = 1; n <= calls; ++n) {
        if (n <= 12 || n > calls - 12 || n % 997 == 0) nths.push_back(n);
    }
    for (int n : nths) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            g_die_at = n;
            for (const char* point : STEPS) {
                fiu_enable_external(point, 1, nullptr, 0, DieAtNth);
            }
            WriteFeeEstimatesFile(new_state, path);
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the write outlived call #" << n;
        const Bytes now = ReadAll(path);
        if (now != old_bytes) {
            // Killed after the rename: the new file is whole.
            CBlockPolicyEstimator reader;
            ASSERT_TRUE(ReadFeeEstimatesFile(reader, path)) << "#" << n;
            EXPECT_GT(n, calls - 12) << "#" << n;
            ASSERT_TRUE(WriteFeeEstimatesFile(old_state, path));
            continue;
        }
        ExpectOldFileIntact(path, old_bytes, "killed at #" + std::to_string(n));
    }
}

}  // namespace
