// A writer killed with SIGKILL at random moments: each file it leaves opens,
// verifies and holds whole transactions only, every one it reported
// committed. And a second process on an open wallet gets the lock text.
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <random.h>
#include <util/scratch_dir.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

int Runs() { return std::getenv("TARNVALE_TEST_SOAK") ? 500 : 20; }

// Records per transaction found in the file, by transaction number.
std::map<int, int> StoredCommits(const fs::path& dir) {
    DatabaseOpenStatus status;
    bilingual_str error;
    DatabaseOpenOptions options;
    options.must_exist = true;
    options.verify_on_open = true;
    std::map<int, int> commits;
    const auto db = OpenDatabaseAtPath(dir, options, status, error);
    EXPECT_NE(db, nullptr) << error.m_original;
    if (!db) return commits;
    const auto batch = db->NewBatch();
    EXPECT_TRUE(batch->OpenCursor());
    while (true) {
        CDataStream key = MakeRecordStream(), value = MakeRecordStream();
        bool complete = false;
        EXPECT_TRUE(batch->ReadAtCursor(key, value, complete));
        if (complete) break;
        std::string type, address;
        key >> type >> address;
        EXPECT_EQ(type, DBKeys::DESTDATA);
        ++commits[std::stoi(address.substr(6))];
    }
    return commits;
}

}  // namespace

TEST(WalletCrash, SQLiteWriterKilledAtRandomKeepsExactlyWholeCommits) {
    FastRng rng(false);
    for (int run = 0; run < Runs(); ++run) {
        ScratchDir dir;
        int reported = 0;
        {
            testlib::ChildProcess child(
                {TARNVALE_WALLET_DB_CHILD, "write", fs::PathToString(dir.Path())});
            std::string line;
            ASSERT_TRUE(child.ReadLine(line)) << "run " << run;
            ASSERT_EQ(line, "committed 1");
            reported = 1;
            std::this_thread::sleep_for(std::chrono::microseconds(rng.NextBelow(60000)));
            child.Kill();
            child.Wait();
            while (child.ReadLine(line)) {
                ASSERT_EQ(line.rfind("committed ", 0), 0u) << line;
                reported = std::stoi(line.substr(10));
            }
        }
        const std::map<int, int> commits = StoredCommits(dir.Path());
        // The kill may land after a commit and before its line.
        ASSERT_GE(static_cast<int>(commits.size()), reported) << "run " << run;
        ASSERT_LE(static_cast<int>(commits.size()), reported + 1) << "run " << run;
        int expected = 1;
        for (const auto& [n, records] : commits) {
            ASSERT_EQ(n, expected++) << "run " << run;
            ASSERT_EQ(records, 50) << "run " << run << " transaction " << n;
        }
    }
}

TEST(WalletCrash, SecondProcessGetsTheExclusiveLockText) {
    ScratchDir dir;
    SQLiteDatabase db(dir.Path(), dir.Path() / "wallet.dat");
    testlib::ChildProcess child({TARNVALE_WALLET_DB_CHILD, "open", fs::PathToString(dir.Path())});
    child.Wait();
    EXPECT_EQ(child.Output(),
              "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
              "used by another "
              "tarnvaled?\n");
}
