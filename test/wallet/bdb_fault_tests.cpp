// The wallet databases with system calls failing. A new wallet of either
// format whose creation fails at any one call can be created again. In
// Berkeley DB a failing log sync fails the commit, and a rewrite or backup
// with any one call failing leaves one whole wallet and the old backup.
// Run under `fiu-run -x` (ctest wallet.faults); the cases are disabled
// otherwise.
#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <util/scratch_dir.h>
#include <wallet/bdb_test_util.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using bdbtest::OpenWallet;
using walletcrash::Bytes;
using walletcrash::Records;
using wallettest::Contents;

bool FaultsAvailable() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "fiu") != nullptr;
}

#define REQUIRE_FAULTS()                                                     \
    do {                                                                     \
        if (!FaultsAvailable()) GTEST_SKIP() << "not running under fiu-run"; \
    } while (0)

TEST(BdbFaults, DISABLED_FailingLogSyncFailsTheCommit) {
    REQUIRE_FAULTS();
    ScratchDir dir;
    const uint64_t seed = 3;
    {
        auto db = OpenWallet(dir.Path());
        auto batch = db->NewBatch();
        ASSERT_TRUE(batch->BeginTransaction());
        ASSERT_TRUE(walletcrash::WriteTransaction(*batch, seed, 1));
        ASSERT_TRUE(batch->CommitTransaction());
        ASSERT_TRUE(batch->BeginTransaction());
        ASSERT_TRUE(walletcrash::WriteTransaction(*batch, seed, 2));
        for (const char* point : {"posix/io/sync/fdatasync", "posix/io/sync/fsync"}) {
            ASSERT_EQ(fiu_enable(point, 1, reinterpret_cast<void*>(EIO), 0), 0);
        }
        // Not on disk, so not reported as committed, and the library's cause
        // is kept for the messages that give it.
        EXPECT_FALSE(batch->CommitTransaction());
        EXPECT_FALSE(batch->LastRefusal().empty());
        // Nor a write outside a transaction.
        EXPECT_FALSE(walletcrash::WriteRaw(*batch, walletcrash::RecordKey(9, 9), Bytes(10, 9)));
        for (const char* point : {"posix/io/sync/fdatasync", "posix/io/sync/fsync"}) {
            fiu_disable(point);
        }
    }
    auto db = OpenWallet(dir.Path(), /*verify=*/true);
    ASSERT_TRUE(db);
    const Records records = Contents(*db);
    // The reported commit is there; the refused one wholly or not at all.
    EXPECT_TRUE(records == walletcrash::Expected(seed, 1) ||
                records == walletcrash::Expected(seed, 2));
}

// Each of these calls failing at its nth call in a rewrite, for every n
// the rewrite reaches.
const char* const REWRITE_POINTS[] = {"posix/io/sync/fsync", "posix/io/sync/fdatasync",
                                      "posix/io/dir/rename", "posix/io/rw/write",
                                      "posix/io/rw/pwrite",  "posix/io/rw/pread"};

TEST(BdbFaults, DISABLED_FailedCallInARewriteLeavesOneWholeWallet) {
    REQUIRE_FAULTS();
    // Some hundred records over many pages, so that the copy takes many
    // writes.
    Records records = walletcrash::Expected(11, 8);
    records.merge(bdbtest::PoolWallet());
    const Records rewritten = bdbtest::WithoutPool(records);
    for (const char* point : REWRITE_POINTS) {
        int reached = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(point) + " call " + std::to_string(n));
            ScratchDir dir;
            bool ok;
            int calls;
            {
                auto db = OpenWallet(dir.Path());
                wallettest::WriteAll(*db, records);
                faults::Arm(point, n);
                ok = db->RewriteCompacted(walletcrash::POOL_PREFIX);
                calls = faults::g_calls;
                faults::Disarm(point);
            }
            auto db = OpenWallet(dir.Path(), /*verify=*/true);
            ASSERT_TRUE(db);
            const Records after = Contents(*db);
            if (ok) {
                EXPECT_EQ(after, rewritten);
            } else {
                EXPECT_TRUE(after == records || after == rewritten);
            }
            // The nth call never came: every call of the rewrite has failed
            // once.
            if (calls < n) {
                EXPECT_TRUE(ok);
                break;
            }
            reached = n;
        }
        // The rewrite makes such calls (else the loop tested nothing).
        EXPECT_GT(reached, 0) << point;
    }
}

// Like faults::Arm, but every call from the nth on fails (a disk that
// stopped taking writes).
int FailFromNth(const char*, int*, void**, unsigned int*) {
    if (std::this_thread::get_id() != faults::g_thread) return 0;
    return ++faults::g_calls >= faults::g_fail_at ? 1 : 0;
}

void ArmFrom(const char* point, int n) {
    faults::g_thread = std::this_thread::get_id();
    faults::g_calls = 0;
    faults::g_fail_at = n;
    ASSERT_EQ(fiu_enable_external(point, 1, reinterpret_cast<void*>(EIO), 0, FailFromNth), 0);
}

// A clean close checkpoints, detaches the files and removes the log; when
// those writes stop working from some call on, the log stays and the
// commits with it.
TEST(BdbFaults, DISABLED_FailedWritesInACloseKeepTheCommits) {
    REQUIRE_FAULTS();
    const Records records = walletcrash::Expected(13, 6);
    for (const char* point : {"posix/io/rw/pwrite", "posix/io/sync/fdatasync"}) {
        int reached = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(point) + " call " + std::to_string(n));
            ScratchDir dir;
            int calls;
            {
                auto db = OpenWallet(dir.Path());
                {
                    // Committed, but (no checkpoint at the batch's end) not
                    // yet in the data file.
                    auto batch = db->NewBatch(/*flush_on_close=*/false);
                    ASSERT_TRUE(batch->BeginTransaction());
                    for (const auto& [key, value] : records) {
                        ASSERT_TRUE(walletcrash::WriteRaw(*batch, key, value));
                    }
                    ASSERT_TRUE(batch->CommitTransaction());
                }
                ArmFrom(point, n);
                db->Close();
                calls = faults::g_calls;
                faults::Disarm(point);
            }
            auto db = OpenWallet(dir.Path(), /*verify=*/true);
            ASSERT_TRUE(db);
            EXPECT_EQ(Contents(*db), records);
            if (calls < n) break;
            reached = n;
        }
        EXPECT_GT(reached, 0) << point;
    }
}

TEST(BdbFaults, DISABLED_FailedBackupKeepsTheOldCopy) {
    REQUIRE_FAULTS();
    for (const char* point : {"posix/io/rw/write", "posix/io/sync/fsync", "posix/io/dir/rename"}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(point) + " call " + std::to_string(n));
            ScratchDir dir;
            ScratchDir out;
            auto db = OpenWallet(dir.Path());
            wallettest::WriteAll(*db, bdbtest::PoolWallet());
            ASSERT_TRUE(db->Backup(fs::PathToString(out.Path())));
            const std::vector<uint8_t> old_copy = testlib::ReadFileBytes(out.Path() / "wallet.dat");
            wallettest::WriteAll(*db, walletcrash::Expected(5, 40));
            faults::Arm(point, n);
            const bool ok = db->Backup(fs::PathToString(out.Path()));
            const int calls = faults::g_calls;
            faults::Disarm(point);
            size_t files = 0;
            for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out.Path())) ++files;
            EXPECT_EQ(files, 1u);
            const std::vector<uint8_t> copy = testlib::ReadFileBytes(out.Path() / "wallet.dat");
            const std::vector<uint8_t> source = testlib::ReadFileBytes(dir.Path() / "wallet.dat");
            if (ok) {
                EXPECT_EQ(copy, source);
            } else {
                // The old copy, or (the directory sync failing after the
                // rename) the whole new one.
                EXPECT_TRUE(copy == old_copy || copy == source);
            }
            EXPECT_NE(old_copy, source);
            if (calls < n) {
                EXPECT_TRUE(ok);
                break;
            }
        }
    }
}

// Calls that making a new wallet file takes (some in one format, some in
// the other).
const char* const CREATE_POINTS[] = {"posix/io/rw/write", "posix/io/rw/pwrite",
                                     "posix/io/sync/fsync", "posix/io/sync/fdatasync"};

class WalletFaults : public testing::TestWithParam<DatabaseFormatKind> {};

// A creation that fails part way (or, the call having failed silently,
// goes through) leaves no half-made wallet that could never open again: the
// path opens, verifies and takes the first record.
TEST_P(WalletFaults, DISABLED_FailedCallWhileCreatingLeavesAPathThatOpens) {
    REQUIRE_FAULTS();
    const DatabaseFormatKind format = GetParam();
    const Records records{{walletcrash::Key(std::string("name")), Bytes{1, 2, 3}}};
    // Calls that failed once, over all points (each format uses some).
    int reached = 0;
    for (const char* point : CREATE_POINTS) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string(point) + " call " + std::to_string(n));
            ScratchDir dir;
            int calls;
            faults::Arm(point, n);
            try {
                DatabaseOpenStatus status;
                bilingual_str error;
                auto db = wallettest::OpenWalletAt(dir.Path(), format, /*verify=*/false,
                                                   /*must_exist=*/false, status, error);
                if (db) {
                    auto batch = db->NewBatch();
                    (void)walletcrash::WriteRaw(*batch, records.begin()->first,
                                                records.begin()->second);
                }
            } catch (const std::exception&) {
                // The creation failed: what it leaves is the point.
            }
            calls = faults::g_calls;
            faults::Disarm(point);
            DatabaseOpenStatus status;
            bilingual_str error;
            auto db = wallettest::OpenWalletAt(dir.Path(), format, /*verify=*/true,
                                               /*must_exist=*/false, status, error);
            ASSERT_TRUE(db) << error.m_original;
            wallettest::WriteAll(*db, records);
            EXPECT_EQ(Contents(*db), records);
            db->Close();
            db.reset();
            DatabaseOpenOptions must_exist;
            must_exist.must_exist = true;
            must_exist.verify_on_open = true;
            EXPECT_TRUE(OpenDatabaseAtPath(dir.Path(), must_exist, status, error))
                << error.m_original;
            if (calls < n) break;
            ++reached;
        }
    }
    EXPECT_GT(reached, 0);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, WalletFaults, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

}  // namespace
