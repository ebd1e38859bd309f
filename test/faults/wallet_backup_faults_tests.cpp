// A wallet backup over an older backup with each sync and the rename
// failing in turn: no temporary file is left and the destination is one
// whole wallet, the old backup or the new one (the new one whenever the
// call reported success); a failed rename fails the call.
#include <chainparams.h>
#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <util/scratch_dir.h>
#include <wallet/sqlite.h>

#include <string>

namespace {

std::string Read(DatabaseBatch& batch, const std::string& k) {
    CDataStream key = MakeRecordStream(), value = MakeRecordStream();
    key.write(k.data(), k.size());
    if (!batch.ReadKey(key, value)) return "";
    return std::string(value.begin(), value.end());
}

void Write(DatabaseBatch& batch, const std::string& k, const std::string& v) {
    CDataStream key = MakeRecordStream(), value = MakeRecordStream();
    key.write(k.data(), k.size());
    value.write(v.data(), v.size());
    ASSERT_TRUE(batch.WriteKey(key, value, true));
}

// The label the backup at `dir`/wallet.dat holds, after it verified.
std::string BackupLabel(const fs::path& dir) {
    DatabaseOpenStatus status;
    bilingual_str error;
    DatabaseOpenOptions options;
    options.verify_on_open = true;
    const auto db = OpenSQLiteDatabase(dir, options, status, error);
    EXPECT_NE(db, nullptr) << error.m_original;
    if (!db) return "";
    const auto batch = db->NewBatch();
    return Read(*batch, "label");
}

}  // namespace

TEST(WalletBackupFaults, FailingSyncOrRenameLeavesOneWholeBackup) {
    SelectNetwork("main");
    ScratchDir dir;
    const fs::path dest_dir = dir.Path() / "backup";
    const fs::path dest = dest_dir / "wallet.dat";
    SQLiteDatabase db(dir.Path() / "w", dir.Path() / "w" / "wallet.dat");
    const auto batch = db.NewBatch();
    Write(*batch, "label", "old");
    fs::create_directories(dest_dir);
    ASSERT_TRUE(db.Backup(fs::PathToString(dest)));
    Write(*batch, "label", "new");

    for (const char* point :
         {"posix/io/sync/fsync", "posix/io/sync/fdatasync", "posix/io/dir/rename"}) {
        faults::Arm(point, 0);
        ASSERT_TRUE(db.Backup(fs::PathToString(dest)));
        const int calls = faults::g_calls;
        faults::Disarm(point);
        ASSERT_EQ(BackupLabel(dest_dir), "new");
        // Back to the old backup for the failing runs.
        Write(*batch, "label", "old");
        ASSERT_TRUE(db.Backup(fs::PathToString(dest)));
        Write(*batch, "label", "new");
        int failures = 0;
        for (int n = 1; n <= calls; ++n) {
            faults::Arm(point, n);
            const bool ok = db.Backup(fs::PathToString(dest));
            faults::Disarm(point);
            const std::string label = BackupLabel(dest_dir);
            EXPECT_TRUE(label == "old" || label == "new")
                << point << " call " << n << ": " << label;
            // The library ignores a failed sync of a directory it created a
            // journal in; every other failure fails the backup, and a backup
            // reported done is the new one.
            if (ok) {
                EXPECT_EQ(label, "new") << point << " call " << n;
            }
            if (std::string(point) == "posix/io/dir/rename") {
                EXPECT_FALSE(ok) << point << " call " << n;
            }
            failures += ok ? 0 : 1;
            for (const auto& entry : fs::directory_iterator(dest_dir)) {
                EXPECT_EQ(entry.path().filename(), "wallet.dat") << point << " call " << n;
            }
            if (label == "new") {
                // The rename went through before the failure: back to old.
                Write(*batch, "label", "old");
                ASSERT_TRUE(db.Backup(fs::PathToString(dest)));
                Write(*batch, "label", "new");
            }
        }
        if (calls > 0) {
            EXPECT_GT(failures, 0) << point;
        }
        if (faults::g_fiu_ready != 0 || calls == 0) {
            GTEST_SKIP() << "not running under fiu-run: the points never fail";
        }
    }
}
