// Feature versions, the wallet directory and its listing, and opening a
// wallet path.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/sqlite.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A file that passes the Berkeley DB test: the B-tree magic at offset 12.
void WriteBdbLookalike(const fs::path& file, size_t size = 8192) {
    // `size` must be at least 16, since the four magic bytes are copied to offsets 12 to 15. All
    // other bytes stay zero, so the file can be recognized by its header but is not a database
    // that opens.
    std::vector<uint8_t> bytes(size, 0);
    const uint8_t magic[4] = {0x62, 0x31, 0x05, 0x00};
    std::copy(magic, magic + 4, bytes.begin() + 12);
    fs::create_directories(file.parent_path());
    testlib::WriteFileBytes(file, bytes);
}

void MakeSQLiteWallet(const fs::path& dir) {
    wallettest::MakeWallet(dir, DatabaseFormatKind::FORMAT_SQLITE);
}

// A closed Berkeley DB wallet holding one record in `dir`/"wallet.dat".
void MakeBdbWallet(const fs::path& dir) {
    // The type string alone is the record's key; these tests look at files and statuses and do not
    // read the record back.
    wallettest::MakeWallet(dir, DatabaseFormatKind::FORMAT_BDB,
                           {{walletcrash::Key(std::string("name")), {1, 2, 3}}});
}

// Forces -walletdir for the lifetime of the object. The setting is process-wide, so it has to be a
// named local: a temporary would clear it again at the end of its own statement.
class WalletDirOption {
public:
    explicit WalletDirOption(const std::string& value) { gArgs.ForceOption("-walletdir", value); }
    ~WalletDirOption() { gArgs.ClearForcedOption("-walletdir"); }
};

}  // namespace

TEST(WalletUtil, FeatureVersions) {
    // The limit is inclusive: 139900 has the feature and 139899 does not.
    EXPECT_TRUE(WalletVersionAtLeast(139900, FEATURE_HD_SPLIT));
    EXPECT_FALSE(WalletVersionAtLeast(139899, FEATURE_HD_SPLIT));
    // A version maps to the highest feature version not above it: 60001 gives 60000 and 999999
    // gives the last one, 210000. Below the first, 10500, the answer is 0, for negative versions
    // too.
    const std::pair<int32_t, int32_t> cases[] = {
        {169899, 159900}, {210000, 210000}, {999999, 210000}, {10499, 0},
        {10500, 10500},   {139900, 139900}, {-5, 0},          {60001, 60000}};
    for (const auto& [version, closest] : cases)
        EXPECT_EQ(ClosestWalletFeature(version), closest) << version;
}

TEST(WalletUtil, ResolveWalletDirectory) {
    ScratchDir dir;
    {
        WalletDirOption option(fs::PathToString(dir.Path() / "missing"));
        // A configured directory that does not exist gives an empty path; there is no fallback to
        // the data directory. The listing is then empty rather than an error.
        EXPECT_EQ(ResolveWalletDirectory(), fs::path());
        EXPECT_TRUE(ListWalletDir().empty());
    }
    // An existing path that is a regular file is treated like a missing one.
    testlib::WriteFileBytes(dir.Path() / "file", {1});
    {
        WalletDirOption option(fs::PathToString(dir.Path() / "file"));
        EXPECT_EQ(ResolveWalletDirectory(), fs::path());
    }
    {
        WalletDirOption option(fs::PathToString(dir.Path()));
        EXPECT_EQ(ResolveWalletDirectory(), dir.Path());
    }
    gArgs.ForceOption("-datadir", fs::PathToString(dir.Path()));
    // The data directory is cached, so a changed -datadir is not seen until the cache is cleared.
    ClearDataDirectoryCache();
    // The -walletdir guards above have gone out of scope, so the default applies: the data
    // directory itself until it has a "wallets" subdirectory, and that subdirectory from then on.
    EXPECT_EQ(ResolveWalletDirectory(), GetDataDirectory());
    fs::create_directories(GetDataDirectory() / "wallets");
    EXPECT_EQ(ResolveWalletDirectory(), GetDataDirectory() / "wallets");
    gArgs.ClearForcedOption("-datadir");
    // Cleared a second time, after the option is gone; otherwise later tests in this process would
    // still be given the scratch directory.
    ClearDataDirectoryCache();
}

TEST(WalletUtil, ListWalletDirTree) {
    ScratchDir dir;
    const fs::path& root = dir.Path();
    WriteBdbLookalike(root / "wallet.dat");
    WriteBdbLookalike(root / "w1" / "wallet.dat");
    MakeSQLiteWallet(root / "w2");
    {
        // w3 is created while another network is selected and must be missing from the listing for
        // main. The selection is global, so it is put back before anything else is made.
        SelectNetwork("test");
        MakeSQLiteWallet(root / "w3");
        SelectNetwork("main");
    }
    WriteBdbLookalike(root / "other.dat");
    // One byte short of 4096: the magic is in place, but the file is too small to be listed.
    WriteBdbLookalike(root / "small.dat", 4095);
    MakeSQLiteWallet(root / "sq");
    // A valid SQLite wallet lying loose in the root. Unlike the Berkeley DB file other.dat it must
    // not be listed; SQLite wallets are expected as wallet.dat in a directory.
    fs::copy_file(root / "sq" / "wallet.dat", root / "top.sqlite");
    MakeSQLiteWallet(root / "nest" / "deeper");

    WalletDirOption option(fs::PathToString(root));
    std::vector<fs::path> listed = ListWalletDir();
    // The order of a directory walk is not fixed, so both lists are sorted before they are
    // compared.
    std::sort(listed.begin(), listed.end());
    // Paths are relative to the root, and the empty one stands for the root's own wallet.dat. Left
    // out are w3, small.dat and top.sqlite.
    std::vector<fs::path> expected{"nest/deeper", "sq", "w2", "", "other.dat", "w1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST(OpenDatabaseAtPath, StatusesAndTexts) {
    ScratchDir dir;
    const fs::path sqlite_dir = dir.Path() / "sq";
    MakeSQLiteWallet(sqlite_dir);
    const fs::path bdb_dir = dir.Path() / "bdb";
    MakeBdbWallet(bdb_dir);
    // A closed data file moves (it is detached from its log): one under its
    // own name, given directly.
    const fs::path bdb_file = dir.Path() / "files" / "named.dat";
    MakeBdbWallet(dir.Path() / "made");
    fs::create_directories(bdb_file.parent_path());
    fs::rename(dir.Path() / "made" / "wallet.dat", bdb_file);
    const fs::path empty_dir = dir.Path() / "empty";
    fs::create_directories(empty_dir);
    // Held open for the whole table.
    const fs::path loaded_dir = dir.Path() / "loaded";
    MakeBdbWallet(loaded_dir);
    DatabaseOpenStatus held_status;
    bilingual_str held_error;
    // Must stay alive until the loop is done, because the "already loaded" row depends on this
    // handle being open.
    const auto held = OpenBerkeleyDatabase(loaded_dir, {}, held_status, held_error);
    ASSERT_TRUE(held) << held_error.m_original;
    // The meta page stays, the pages behind it do not.
    const fs::path corrupt_dir = dir.Path() / "corrupt";
    MakeBdbWallet(corrupt_dir);
    {
        std::vector<uint8_t> bytes = testlib::ReadFileBytes(corrupt_dir / "wallet.dat");
        // Makes sure there is something behind the first 4096 bytes to overwrite; otherwise the
        // file would stay intact and the corrupt row would test nothing.
        ASSERT_GT(bytes.size(), 4096u);
        // The first page is kept so that the file is still recognized as Berkeley DB. The open
        // then gets as far as verification and does not stop at the format check.
        for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
        testlib::WriteFileBytes(corrupt_dir / "wallet.dat", bytes);
    }
    const auto text = [](const fs::path& p) { return fs::PathToString(p); };
    // Left empty: no format is required, and the one found on disk decides.
    const std::optional<DatabaseFormatKind> any;
    const auto BDB = DatabaseFormatKind::FORMAT_BDB;
    const auto SQLITE = DatabaseFormatKind::FORMAT_SQLITE;
    const auto OK = DatabaseOpenStatus::DB_OPEN_OK;

    // Rows are filled by position, and two bools stand side by side, so a new field or a changed
    // order affects every row. A failure row leaves the last two columns empty and a success row
    // leaves the error empty.
    struct Case {
        const char* what;
        fs::path path;
        bool must_exist, must_create;
        std::optional<DatabaseFormatKind> format;
        DatabaseOpenStatus status;
        // The error of a failure; the format and data file of a success.
        std::string error;
        std::string opened_format;
        fs::path data_file;
    };
    // Order matters: a later row creates a database in empty_dir, so the row that expects no
    // wallet there must come before it. "nope" can be used twice because its rows fail without
    // creating it.
    const Case cases[] = {
        {"missing, must exist",
         dir.Path() / "nope",
         true,
         false,
         any,
         DatabaseOpenStatus::DB_OPEN_NOT_FOUND,
         "Failed to load database path '" + text(dir.Path() / "nope") + "'. Path does not exist.",
         "",
         {}},
        {"missing, must exist and create",
         dir.Path() / "nope",
         true,
         true,
         any,
         DatabaseOpenStatus::DB_OPEN_NOT_FOUND,
         "Failed to load database path '" + text(dir.Path() / "nope") + "'. Path does not exist.",
         "",
         {}},
        {"no wallet, must exist",
         empty_dir,
         true,
         false,
         any,
         DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
         "Failed to load database path '" + text(empty_dir) +
             "'. Data is not in recognized format.",
         "",
         {}},
        {"SQLite wallet, must create",
         sqlite_dir,
         false,
         true,
         any,
         DatabaseOpenStatus::DB_OPEN_ALREADY_EXISTS,
         "Failed to create database path '" + text(sqlite_dir) + "'. Database already exists.",
         "",
         {}},
        {"BDB wallet, must create",
         bdb_dir,
         false,
         true,
         any,
         DatabaseOpenStatus::DB_OPEN_ALREADY_EXISTS,
         "Failed to create database path '" + text(bdb_dir) + "'. Database already exists.",
         "",
         {}},
        {"BDB file given directly, must create",
         bdb_file,
         false,
         true,
         any,
         DatabaseOpenStatus::DB_OPEN_ALREADY_EXISTS,
         "Failed to create database path '" + text(bdb_file) + "'. Database already exists.",
         "",
         {}},
        {"SQLite wallet, BDB required",
         sqlite_dir,
         true,
         false,
         BDB,
         DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
         "Failed to load database path '" + text(sqlite_dir) + "'. Data is not in required format.",
         "",
         {}},
        {"BDB wallet, SQLite required",
         bdb_dir,
         true,
         false,
         SQLITE,
         DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
         "Failed to load database path '" + text(bdb_dir) + "'. Data is not in required format.",
         "",
         {}},
        {"BDB wallet already loaded",
         loaded_dir,
         true,
         false,
         any,
         DatabaseOpenStatus::DB_OPEN_ALREADY_LOADED,
         "Refusing to load database. Data file '" + text(loaded_dir / "wallet.dat") +
             "' is already loaded.",
         "",
         {}},
        {"corrupt BDB wallet",
         corrupt_dir,
         true,
         false,
         any,
         DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED,
         StringFormat("%s corrupt. Try using the wallet tool tarnvale-wallet to salvage or "
                      "restoring a backup.",
                      corrupt_dir / "wallet.dat"),
         "",
         {}},
        {"SQLite wallet", sqlite_dir, true, false, any, OK, "", "sqlite",
         sqlite_dir / "wallet.dat"},
        {"new SQLite by requirement", dir.Path() / "fresh", false, true, SQLITE, OK, "", "sqlite",
         dir.Path() / "fresh" / "wallet.dat"},
        {"BDB wallet", bdb_dir, true, false, any, OK, "", "bdb", bdb_dir / "wallet.dat"},
        {"a BDB file given directly is recognized", bdb_file, true, false, any, OK, "", "bdb",
         bdb_file},
        {"a path without a wallet gets a new BDB database", empty_dir, false, false, any, OK, "",
         "bdb", empty_dir / "wallet.dat"},
        {"a missing path gets a new BDB database", dir.Path() / "new", false, true, any, OK, "",
         "bdb", dir.Path() / "new" / "wallet.dat"},
    };
    for (const Case& c : cases) {
        DatabaseOpenOptions options;
        options.must_exist = c.must_exist;
        options.must_create = c.must_create;
        options.required_format = c.format;
        // Needed for the corrupt wallet row, whose expected status is a failed verification.
        options.verify_on_open = true;
        DatabaseOpenStatus status;
        bilingual_str error;
        // The database is closed at the end of each round, so a later row can open the same path
        // without being told that it is already loaded.
        const auto db = OpenDatabaseAtPath(c.path, options, status, error);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(db != nullptr, c.status == OK) << c.what;
        if (db) {
            EXPECT_EQ(db->FormatName(), c.opened_format) << c.what;
            EXPECT_EQ(db->DataFileName(), text(c.data_file)) << c.what;
            // A database that opened takes a batch.
            EXPECT_NO_THROW(db->NewBatch()) << c.what;
        } else {
            EXPECT_EQ(error.m_original, c.error) << c.what;
            // Both texts must be equal, so these errors are expected without a translation.
            EXPECT_EQ(error.m_translated, c.error) << c.what;
        }
    }

    // An unreadable parent: examining the path fails.
    const fs::path locked = dir.Path() / "locked";
    fs::create_directories(locked / "inner");
    fs::permissions(locked, fs::perms::none);
    // The superuser is not held back by directory permissions, so the open would not fail that way
    // and the checks are skipped.
    if (getuid() != 0) {
        DatabaseOpenStatus status;
        bilingual_str error;
        EXPECT_EQ(OpenDatabaseAtPath(locked / "inner", {}, status, error), nullptr);
        EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_BAD_PATH);
        // rfind with position 0 tests for a prefix; the rest of the message is left open.
        EXPECT_EQ(error.m_original.rfind("Failed to access database path '", 0), 0u);
    }
    // Access is given back outside the `if`, so it happens for the superuser as well. Without it
    // the directory's contents could not be listed or removed afterwards.
    fs::permissions(locked, fs::perms::owner_all);
}
