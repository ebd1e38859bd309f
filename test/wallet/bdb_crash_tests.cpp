// Berkeley DB wallets after crashes and on a full disk: a rewrite killed
// after each of its steps, and writes and rewrites on a full tmpfs. (The
// writer killed at random moments, in both formats: crash_tests.cpp.)
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <lib/file_bytes.h>
#include <sys/wait.h>
#include <util/scratch_dir.h>
#include <wallet/bdb_test_util.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

namespace {

using bdbtest::OpenWallet;
using walletcrash::Bytes;
using walletcrash::Records;
using walletcrash::TipOf;
using wallettest::Contents;

TEST(BdbCrash, KillAfterEachRewriteStepLeavesOneWholeWallet) {
    const Records records = bdbtest::PoolWallet();
    const Records rewritten = bdbtest::WithoutPool(records);
    const int steps = static_cast<int>(RewriteStep::DIRECTORY_SYNCED) + 1;
    for (int step = -1; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        ScratchDir dir;
        {
            auto db = OpenWallet(dir.Path());
            wallettest::WriteAll(*db, records);
        }
        testlib::ChildProcess child({TARNVALE_WALLET_DB_CHILD, "rewrite",
                                     fs::PathToString(dir.Path()), std::to_string(step)});
        const int status = child.Wait();
        if (step < 0) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(child.Output(), "rewritten 1\n");
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        auto db = OpenWallet(dir.Path(), /*verify=*/true);
        ASSERT_TRUE(db);
        // Up to the rename the old file is the wallet, from then the new.
        const bool renamed = step < 0 || step >= static_cast<int>(RewriteStep::RENAMED);
        EXPECT_EQ(Contents(*db), renamed ? rewritten : records);
        // What the crash left does not stop the next rewrite.
        ASSERT_TRUE(db->RewriteCompacted(walletcrash::POOL_PREFIX));
        EXPECT_EQ(Contents(*db), rewritten);
    }
}

// ---------------------------------------------------------------------------
// Full disk: a small tmpfs in a private mount namespace.

TEST(BdbFullDisk, WritesAndRewritesFailCleanly) {
    wallettest::RunInsideSmallTmpfs("BdbFullDisk.DISABLED_InsideSmallTmpfs", "4m");
}

TEST(BdbFullDisk, DISABLED_InsideSmallTmpfs) {
    const fs::path root = wallettest::TmpfsDir();
    ASSERT_FALSE(root.empty());
    const fs::path wallet = root / "w";
    const fs::path ballast = root / "ballast";
    const uint64_t seed = 7;
    Records expected = bdbtest::PoolWallet();

    // Writes: transactions until the disk refuses one; nothing breaks.
    int committed = 0;
    {
        auto db = OpenWallet(wallet);
        wallettest::WriteAll(*db, expected);
        auto batch = db->NewBatch();
        // Room for a few transactions.
        ASSERT_TRUE(wallettest::FillVolume(ballast, 256 << 10));
        for (int t = 1; t <= 2000; ++t) {
            if (!batch->BeginTransaction()) break;
            if (!walletcrash::WriteTransaction(*batch, seed, t)) break;
            if (!batch->CommitTransaction()) break;
            committed = t;
        }
        EXPECT_LT(committed, 2000);
        EXPECT_GT(committed, 0);
    }
    fs::remove(ballast);
    {
        auto db = OpenWallet(wallet, /*verify=*/true);
        ASSERT_TRUE(db);
        Records records = Contents(*db);
        const int tip = TipOf(records);
        // The refused transaction is wholly there or wholly missing.
        EXPECT_TRUE(tip == committed || tip == committed + 1) << tip << " " << committed;
        Records with_tip = walletcrash::Expected(seed, tip);
        with_tip.insert(expected.begin(), expected.end());
        EXPECT_EQ(records, with_tip);
        expected = with_tip;
    }

    // A rewrite on the full disk fails and leaves the old file.
    {
        auto db = OpenWallet(wallet);
        (void)Contents(*db);
        // Room for part of the copy.
        ASSERT_TRUE(wallettest::FillVolume(ballast, 16 << 10));
        EXPECT_FALSE(db->RewriteCompacted(walletcrash::POOL_PREFIX));
    }
    fs::remove(ballast);
    auto db = OpenWallet(wallet, /*verify=*/true);
    ASSERT_TRUE(db);
    EXPECT_EQ(Contents(*db), expected);
    // With room again it goes through.
    EXPECT_TRUE(db->RewriteCompacted(walletcrash::POOL_PREFIX));
    EXPECT_EQ(Contents(*db), bdbtest::WithoutPool(expected));
}

}  // namespace
