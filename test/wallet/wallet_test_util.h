// Pieces the wallet tests of both formats share: opening a wallet path in
// a format, reading and writing whole record sets, file modes, and running
// a test again inside a small tmpfs of its own, which it can fill.
#ifndef TARNVALE_TEST_WALLET_WALLET_TEST_UTIL_H
#define TARNVALE_TEST_WALLET_WALLET_TEST_UTIL_H

#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <util/scratch_dir.h>
#include <wallet/crash_records.h>
#include <wallet/database_interface.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace wallettest {

using walletcrash::Records;

// The two formats, for tests that run in each; the name is the one the
// database reports (FormatName) and the crash child takes.
constexpr DatabaseFormatKind FORMATS[] = {DatabaseFormatKind::FORMAT_BDB,
                                          DatabaseFormatKind::FORMAT_SQLITE};
inline std::string FormatText(DatabaseFormatKind format) {
    return format == DatabaseFormatKind::FORMAT_BDB ? "bdb" : "sqlite";
}
// For INSTANTIATE_TEST_SUITE_P: the cases are named by format.
inline std::string FormatParamName(const testing::TestParamInfo<DatabaseFormatKind>& info) {
    return FormatText(info.param);
}

// The wallet at `path` in `format` (a new one when the path holds none),
// or null with the status and error given back. `must_exist` also asks
// that the path hold a wallet that is recognized.
inline std::unique_ptr<WalletDatabase> OpenWalletAt(const fs::path& path, DatabaseFormatKind format,
                                                    bool verify, bool must_exist,
                                                    DatabaseOpenStatus& status,
                                                    bilingual_str& error) {
    DatabaseOpenOptions options;
    options.required_format = format;
    options.verify_on_open = verify;
    options.must_exist = must_exist;
    return OpenDatabaseAtPath(path, options, status, error);
}

// Every record but Berkeley DB's "version".
inline Records Contents(WalletDatabase& db) {
    std::unique_ptr<DatabaseBatch> batch = db.NewBatch();
    Records records;
    EXPECT_TRUE(walletcrash::ReadAll(*batch, records));
    records.erase(walletcrash::VersionKey());
    return records;
}

// Writes `records` in one transaction.
inline void WriteAll(WalletDatabase& db, const Records& records) {
    std::unique_ptr<DatabaseBatch> batch = db.NewBatch();
    ASSERT_TRUE(batch->BeginTransaction());
    for (const auto& [key, value] : records) {
        ASSERT_TRUE(walletcrash::WriteRaw(*batch, key, value));
    }
    ASSERT_TRUE(batch->CommitTransaction());
}

// A closed wallet of `format` in `dir` holding `records` (nothing but
// Berkeley DB's "version" when empty); returns its data file. A closed
// Berkeley DB file is detached from its log, so it may move.
inline fs::path MakeWallet(const fs::path& dir, DatabaseFormatKind format,
                           const Records& records = {}) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db =
        OpenWalletAt(dir, format, /*verify=*/false, /*must_exist=*/false, status, error);
    EXPECT_TRUE(db) << error.m_original;
    if (!db) return {};
    // The first batch makes the file.
    db->NewBatch().reset();
    if (!records.empty()) WriteAll(*db, records);
    db->Close();
    return dir / "wallet.dat";
}

// The permission bits of `file` (0 when it cannot be examined).
inline unsigned FileMode(const fs::path& file) {
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Runs the DISABLED_ test `inner` of this binary again inside a private
// mount namespace with a tmpfs of `size` (as mount takes it, "2m") at a
// scratch directory, which the inner test finds in TmpfsDir(). Skips where
// such namespaces are not allowed.
inline void RunInsideSmallTmpfs(const std::string& inner, const std::string& size) {
    ScratchDir dir;
    const std::string script = "mount -t tmpfs -o size=" + size +
                               " tmpfs \"$0\" || exit 77; "
                               "TARNVALE_WALLET_TMPFS=\"$0\" exec \"$1\" "
                               "--gtest_also_run_disabled_tests --gtest_filter=" +
                               inner;
    const fs::path out_file = fs::PathFromString(fs::PathToString(dir.Path()) + ".out");
    const std::string command = "unshare -rm sh -c '" + script + "' " +
                                fs::PathToString(dir.Path()) + " " +
                                fs::PathToString(fs::read_symlink("/proc/self/exe")) + " > " +
                                fs::PathToString(out_file) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::vector<uint8_t> bytes = testlib::ReadFileBytes(out_file);
    const std::string out(bytes.begin(), bytes.end());
    fs::remove(out_file);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 ||
        out.find("unshare: ") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << out;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Takes the rest of the volume but `leave` bytes with `file`; false when
// nothing could be written.
inline bool FillVolume(const fs::path& file, size_t leave) {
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

// Inside RunInsideSmallTmpfs: the tmpfs (empty outside).
inline fs::path TmpfsDir() {
    const char* dir = std::getenv("TARNVALE_WALLET_TMPFS");
    return dir ? fs::PathFromString(dir) : fs::path();
}

}  // namespace wallettest

#endif  // TARNVALE_TEST_WALLET_WALLET_TEST_UTIL_H
