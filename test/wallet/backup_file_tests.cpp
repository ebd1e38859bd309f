// The temporary file of a wallet backup: made new and private whatever the
// umask, never an existing file or one reached through a planted link; and
// a backup of either format under a umask that takes the owner's bits.
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <sys/stat.h>
#include <util/scratch_dir.h>
#include <wallet/database_interface.h>
#include <wallet/wallet_test_util.h>

#include <string>
#include <vector>

namespace {

using testlib::ReadFileBytes;
using testlib::WriteFileBytes;
using wallettest::FileMode;

// Sets the umask for one scope.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : m_old(umask(mask)) {}
    ~UmaskScope() { umask(m_old); }

private:
    mode_t m_old;
};

TEST(WalletBackupFile, OnlyANewPrivateFileIsMade) {
    ScratchDir dir;
    const std::vector<uint8_t> secret_bytes = {7, 7, 7};
    const fs::path target = dir.Path() / "target";
    WriteFileBytes(target, secret_bytes);
    fs::create_symlink(target, dir.Path() / "link");
    fs::create_symlink(dir.Path() / "nowhere", dir.Path() / "dangling");
    WriteFileBytes(dir.Path() / "existing", {1});

    const UmaskScope mask(0277);
    ASSERT_TRUE(CreateBackupFile(dir.Path() / "new"));
    EXPECT_EQ(FileMode(dir.Path() / "new"), 0600u);
    for (const char* name : {"new", "existing", "link", "dangling"}) {
        EXPECT_FALSE(CreateBackupFile(dir.Path() / name)) << name;
    }
    EXPECT_EQ(ReadFileBytes(target), secret_bytes);
    EXPECT_EQ(ReadFileBytes(dir.Path() / "existing"), std::vector<uint8_t>{1});
    EXPECT_FALSE(fs::exists(dir.Path() / "nowhere"));
}

class WalletBackupUmask : public testing::TestWithParam<DatabaseFormatKind> {};

TEST_P(WalletBackupUmask, TheCopyIsPrivateWhateverTheUmask) {
    ScratchDir dir;
    wallettest::MakeWallet(dir.Path() / "w", GetParam());
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir.Path() / "w", GetParam(), /*verify=*/false,
                                       /*must_exist=*/true, status, error);
    ASSERT_TRUE(db) << error.m_original;
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        const fs::path copy = dir.Path() / ("copy" + std::to_string(mask) + ".dat");
        const UmaskScope scope(mask);
        ASSERT_TRUE(db->Backup(fs::PathToString(copy))) << mask;
        EXPECT_EQ(FileMode(copy), 0600u) << mask;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletBackupUmask, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

}  // namespace
