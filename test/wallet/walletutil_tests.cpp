// Feature versions, the wallet directory and its listing, and opening a
// wallet path.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/sqlite.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A file that passes the Berkeley DB test: the B-tree magic at offset 12.
void WriteBdbLookalike(const fs::path& file, size_t size = 8192) {
    std::vector<uint8_t> bytes(size, 0);
    const uint8_t magic[4] = {0x62, 0x31, 0x05, 0x00};
    std::copy(magic, magic + 4, bytes.begin() + 12);
    fs::create_directories(file.parent_path());
    testlib::WriteFileBytes(file, bytes);
}

void MakeSQLiteWallet(const fs::path& dir) { SQLiteDatabase db(dir, dir / "wallet.dat"); }

bool HaveBerkeleyDb() { return !BerkeleyDatabaseVersion().empty(); }

class WalletDirOption {
public:
    explicit WalletDirOption(const std::string& value) { gArgs.ForceOption("-walletdir", value); }
    ~WalletDirOption() { gArgs.ClearForcedOption("-walletdir"); }
};

}  // namespace

TEST(WalletUtil, FeatureVersions) {
    EXPECT_TRUE(WalletVersionAtLeast(139900, FEATURE_HD_SPLIT));
    EXPECT_FALSE(WalletVersionAtLeast(139899, FEATURE_HD_SPLIT));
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
        EXPECT_EQ(ResolveWalletDirectory(), fs::path());
        EXPECT_TRUE(ListWalletDir().empty());
    }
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
    ClearDataDirectoryCache();
    EXPECT_EQ(ResolveWalletDirectory(), GetDataDirectory());
    fs::create_directories(GetDataDirectory() / "wallets");
    EXPECT_EQ(ResolveWalletDirectory(), GetDataDirectory() / "wallets");
    gArgs.ClearForcedOption("-datadir");
    ClearDataDirectoryCache();
}

TEST(WalletUtil, ListWalletDirTree) {
    ScratchDir dir;
    const fs::path& root = dir.Path();
    WriteBdbLookalike(root / "wallet.dat");
    WriteBdbLookalike(root / "w1" / "wallet.dat");
    MakeSQLiteWallet(root / "w2");
    {
        SelectNetwork("test");
        MakeSQLiteWallet(root / "w3");
        SelectNetwork("main");
    }
    WriteBdbLookalike(root / "other.dat");
    WriteBdbLookalike(root / "small.dat", 4095);
    MakeSQLiteWallet(root / "sq");
    fs::copy_file(root / "sq" / "wallet.dat", root / "top.sqlite");
    MakeSQLiteWallet(root / "nest" / "deeper");

    WalletDirOption option(fs::PathToString(root));
    std::vector<fs::path> listed = ListWalletDir();
    std::sort(listed.begin(), listed.end());
    std::vector<fs::path> expected{"nest/deeper", "sq", "w2"};
    if (HaveBerkeleyDb()) expected.insert(expected.end(), {"", "other.dat", "w1"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST(OpenDatabaseAtPath, StatusesAndTexts) {
    ScratchDir dir;
    const fs::path sqlite_dir = dir.Path() / "sq";
    MakeSQLiteWallet(sqlite_dir);
    const fs::path empty_dir = dir.Path() / "empty";
    fs::create_directories(empty_dir);
    const auto text = [](const fs::path& p) { return fs::PathToString(p); };

    struct Case {
        const char* what;
        fs::path path;
        bool must_exist, must_create;
        std::optional<DatabaseFormatKind> format;
        DatabaseOpenStatus status;
        std::string error;
    };
    const Case cases[] = {
        {"missing, must exist",
         dir.Path() / "nope",
         true,
         false,
         {},
         DatabaseOpenStatus::DB_OPEN_NOT_FOUND,
         "Failed to load database path '" + text(dir.Path() / "nope") + "'. Path does not exist."},
        {"missing, must exist and create",
         dir.Path() / "nope",
         true,
         true,
         {},
         DatabaseOpenStatus::DB_OPEN_NOT_FOUND,
         "Failed to load database path '" + text(dir.Path() / "nope") + "'. Path does not exist."},
        {"no wallet, must exist",
         empty_dir,
         true,
         false,
         {},
         DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
         "Failed to load database path '" + text(empty_dir) +
             "'. Data is not in recognized format."},
        {"wallet, must create",
         sqlite_dir,
         false,
         true,
         {},
         DatabaseOpenStatus::DB_OPEN_ALREADY_EXISTS,
         "Failed to create database path '" + text(sqlite_dir) + "'. Database already exists."},
        {"other format required", sqlite_dir, true, false, DatabaseFormatKind::FORMAT_BDB,
         DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
         "Failed to load database path '" + text(sqlite_dir) +
             "'. Data is not in required format."},
        {"SQLite wallet", sqlite_dir, true, false, {}, DatabaseOpenStatus::DB_OPEN_OK, ""},
        {"new SQLite by requirement", dir.Path() / "fresh", false, true,
         DatabaseFormatKind::FORMAT_SQLITE, DatabaseOpenStatus::DB_OPEN_OK, ""},
    };
    for (const Case& c : cases) {
        DatabaseOpenOptions options;
        options.must_exist = c.must_exist;
        options.must_create = c.must_create;
        options.required_format = c.format;
        options.verify_on_open = true;
        DatabaseOpenStatus status;
        bilingual_str error;
        const auto db = OpenDatabaseAtPath(c.path, options, status, error);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(db != nullptr, c.status == DatabaseOpenStatus::DB_OPEN_OK) << c.what;
        if (db) {
            EXPECT_EQ(db->FormatName(), "sqlite") << c.what;
        } else {
            EXPECT_EQ(error.m_original, c.error) << c.what;
            EXPECT_EQ(error.m_translated, c.error) << c.what;
        }
    }

    // An unreadable parent: examining the path fails.
    const fs::path locked = dir.Path() / "locked";
    fs::create_directories(locked / "inner");
    fs::permissions(locked, fs::perms::none);
    if (getuid() != 0) {
        DatabaseOpenStatus status;
        bilingual_str error;
        EXPECT_EQ(OpenDatabaseAtPath(locked / "inner", {}, status, error), nullptr);
        EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_BAD_PATH);
        EXPECT_EQ(error.m_original.rfind("Failed to access database path '", 0), 0u);
    }
    fs::permissions(locked, fs::perms::owner_all);
}
