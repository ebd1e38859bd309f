// A writer killed with SIGKILL at random moments, in each format: each file
// it leaves opens, verifies and holds every commit it reported and at most
// the one it had under way, whole. And a second process on an open SQLite
// wallet gets the lock text.
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <sys/wait.h>
#include <util/scratch_dir.h>
#include <wallet/sqlite.h>
#include <wallet/wallet_test_util.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

namespace {

using walletcrash::Records;

// The default run kills 20 children per format; the soak label 500.
int KillRuns() { return std::getenv("TARNVALE_TEST_SOAK") ? 500 : 20; }

// What the child said: the last commit it began and the last it finished.
struct Reported {
    int committing{0};
    int committed{0};
    void Take(const std::string& line) {
        int n = 0;
        if (std::sscanf(line.c_str(), "committing %d", &n) == 1) committing = n;
        if (std::sscanf(line.c_str(), "committed %d", &n) == 1) committed = n;
    }
};

class WalletCrash : public testing::TestWithParam<DatabaseFormatKind> {};

// A commit is reported only once its call returned true, so every reported
// one must be there. The kill may land after a commit reached the file and
// before its "committed" line: then the file holds one more, the one the
// child had announced with "committing" — never one it had not begun.
TEST_P(WalletCrash, RandomKillsKeepExactlyTheReportedCommits) {
    const DatabaseFormatKind format = GetParam();
    ScratchDir root;
    const uint64_t base_seed =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937_64 rng(base_seed);
    for (int run = 0; run < KillRuns(); ++run) {
        const uint64_t seed = base_seed + run;
        SCOPED_TRACE("seed " + std::to_string(seed));
        const fs::path dir = root.Path() / "wallet";
        Reported reported;
        {
            testlib::ChildProcess child({TARNVALE_WALLET_DB_CHILD, "commits",
                                         wallettest::FormatText(format), fs::PathToString(dir),
                                         std::to_string(seed), "100000"});
            // Some commits in (or none), then a kill at a random moment.
            const int lines = static_cast<int>(rng() % 60);
            std::string line;
            for (int i = 0; i < lines && child.ReadLine(line); ++i) reported.Take(line);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
            child.Kill();
            const int status = child.Wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            while (child.ReadLine(line)) reported.Take(line);
        }
        // Once a commit was reported the path must hold a recognized
        // wallet; before, the child may have died while creating it.
        DatabaseOpenStatus status;
        bilingual_str error;
        auto db = wallettest::OpenWalletAt(dir, format, /*verify=*/true,
                                           /*must_exist=*/reported.committed > 0, status, error);
        ASSERT_TRUE(db) << error.m_original;
        EXPECT_EQ(db->FormatName(), wallettest::FormatText(format));
        const Records records = wallettest::Contents(*db);
        const int tip = walletcrash::TipOf(records);
        EXPECT_TRUE(tip == reported.committed ||
                    (tip == reported.committed + 1 && reported.committing == tip))
            << "tip " << tip << ", reported " << reported.committed << " of "
            << reported.committing;
        EXPECT_EQ(records, walletcrash::Expected(seed, tip));
        db->Close();
        db.reset();
        fs::remove_all(dir);
    }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, WalletCrash, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

TEST(SQLiteDatabase, SecondProcessGetsTheExclusiveLockText) {
    ScratchDir dir;
    SQLiteDatabase db(dir.Path(), dir.Path() / "wallet.dat");
    testlib::ChildProcess child(
        {TARNVALE_WALLET_DB_CHILD, "open", "sqlite", fs::PathToString(dir.Path())});
    std::string line;
    ASSERT_TRUE(child.ReadLine(line));
    EXPECT_EQ(line,
              "7 SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
              "used by another tarnvaled?");
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

}  // namespace
