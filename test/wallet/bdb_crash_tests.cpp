// Berkeley DB wallets after crashes and on a full disk: a child writing
// transactions killed at random moments, a rewrite killed after each of its
// steps, and writes and rewrites on a full tmpfs.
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

using bdbcrash::Bytes;
using bdbcrash::Records;
using bdbtest::Contents;
using bdbtest::OpenWallet;

// The default run kills 20 children; the soak label 500.
int KillRuns() { return std::getenv("TARNVALE_TEST_SOAK") ? 500 : 20; }

// The tip a wallet holds: the last transaction in it (0 for none).
int TipOf(const Records& records) {
    const auto it = records.find(bdbcrash::TipKey());
    if (it == records.end()) return 0;
    CDataStream stream(it->second, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    int32_t tip = 0;
    stream >> tip;
    return tip;
}

struct Reported {
    int committing{0};
    int committed{0};
    void Take(const std::string& line) {
        int n = 0;
        if (std::sscanf(line.c_str(), "committing %d", &n) == 1) committing = n;
        if (std::sscanf(line.c_str(), "committed %d", &n) == 1) committed = n;
    }
};

TEST(BdbCrash, RandomKillsKeepExactlyTheReportedCommits) {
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
            testlib::ChildProcess child({TARNVALE_BDB_CRASH_CHILD, "commits", fs::PathToString(dir),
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
        auto db = OpenWallet(dir, /*verify=*/true);
        ASSERT_TRUE(db);
        const Records records = Contents(*db);
        const int tip = TipOf(records);
        // Every reported commit is there; one more only if it was under way.
        EXPECT_TRUE(tip == reported.committed ||
                    (tip == reported.committed + 1 && reported.committing == tip))
            << "tip " << tip << ", reported " << reported.committed << " of "
            << reported.committing;
        EXPECT_EQ(records, bdbcrash::Expected(seed, tip));
        db->Close();
        db.reset();
        fs::remove_all(dir);
    }
}

TEST(BdbCrash, KillAfterEachRewriteStepLeavesOneWholeWallet) {
    const Records records = bdbtest::PoolWallet();
    const Records rewritten = bdbtest::WithoutPool(records);
    const int steps = static_cast<int>(RewriteStep::DIRECTORY_SYNCED) + 1;
    for (int step = -1; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        ScratchDir dir;
        {
            auto db = OpenWallet(dir.Path());
            bdbtest::WriteAll(*db, records);
        }
        testlib::ChildProcess child({TARNVALE_BDB_CRASH_CHILD, "rewrite",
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
        ASSERT_TRUE(db->RewriteCompacted(bdbcrash::POOL_PREFIX));
        EXPECT_EQ(Contents(*db), rewritten);
    }
}

// ---------------------------------------------------------------------------
// Full disk: a small tmpfs in a private mount namespace.

TEST(BdbFullDisk, WritesAndRewritesFailCleanly) {
    ScratchDir dir;
    const std::string script =
        "mount -t tmpfs -o size=4m tmpfs \"$0\" || exit 77; "
        "TARNVALE_FULL_DISK_DIR=\"$0\" exec \"$1\" --gtest_also_run_disabled_tests "
        "--gtest_filter=BdbFullDisk.DISABLED_InsideSmallTmpfs";
    const std::string out = fs::PathToString(dir.Path()) + ".out";
    const std::string command =
        "unshare -rm sh -c '" + script + "' " + fs::PathToString(dir.Path()) + " " +
        fs::PathToString(fs::read_symlink("/proc/self/exe")) + " > " + out + " 2>&1";
    const int status = std::system(command.c_str());
    const std::vector<uint8_t> bytes = testlib::ReadFileBytes(out);
    const std::string text(bytes.begin(), bytes.end());
    fs::remove(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 ||
        text.find("unshare: ") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << text;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

// Takes the rest of the volume but `leave` bytes; false when nothing could
// be written.
bool FillVolume(const fs::path& file, size_t leave) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return false;
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::vector<char> chunk(1 << 16, 'x');
    size_t written = 0;
    for (size_t size = chunk.size(); size > 0; size /= 2) {
        while (std::fwrite(chunk.data(), 1, size, f) == size) written += size;
        std::clearerr(f);
    }
    std::fclose(f);
    if (written <= leave) return false;
    fs::resize_file(file, written - leave);
    return true;
}

TEST(BdbFullDisk, DISABLED_InsideSmallTmpfs) {
    const char* root = std::getenv("TARNVALE_FULL_DISK_DIR");
    ASSERT_NE(root, nullptr);
    const fs::path wallet = fs::path(root) / "w";
    const fs::path ballast = fs::path(root) / "ballast";
    const uint64_t seed = 7;
    Records expected = bdbtest::PoolWallet();

    // Writes: transactions until the disk refuses one; nothing breaks.
    int committed = 0;
    {
        auto db = OpenWallet(wallet);
        bdbtest::WriteAll(*db, expected);
        auto batch = db->NewBatch();
        // Room for a few transactions.
        ASSERT_TRUE(FillVolume(ballast, 256 << 10));
        for (int t = 1; t <= 2000; ++t) {
            if (!batch->BeginTransaction()) break;
            if (!bdbcrash::WriteTransaction(*batch, seed, t)) break;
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
        Records with_tip = bdbcrash::Expected(seed, tip);
        with_tip.insert(expected.begin(), expected.end());
        EXPECT_EQ(records, with_tip);
        expected = with_tip;
    }

    // A rewrite on the full disk fails and leaves the old file.
    {
        auto db = OpenWallet(wallet);
        (void)Contents(*db);
        // Room for part of the copy.
        ASSERT_TRUE(FillVolume(ballast, 16 << 10));
        EXPECT_FALSE(db->RewriteCompacted(bdbcrash::POOL_PREFIX));
    }
    fs::remove(ballast);
    auto db = OpenWallet(wallet, /*verify=*/true);
    ASSERT_TRUE(db);
    EXPECT_EQ(Contents(*db), expected);
    // With room again it goes through.
    EXPECT_TRUE(db->RewriteCompacted(bdbcrash::POOL_PREFIX));
    EXPECT_EQ(Contents(*db), bdbtest::WithoutPool(expected));
}

}  // namespace
