// The temporary file of a wallet backup: made new and private whatever the
// umask, never an existing file or one reached through a planted link; a
// backup of either format under a umask that takes the owner's bits, and
// into an existing directory; and destinations that are neither files nor
// directories, left as they were.
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <util/scratch_dir.h>
#include <wallet/database_interface.h>
#include <wallet/wallet_test_util.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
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

class WalletBackupDirectory : public testing::TestWithParam<DatabaseFormatKind> {};

// An existing directory receives the data file under the data file's own
// name, replacing an older copy there, in both formats; the directory that
// holds the wallet's own data file is refused and the file left whole.
TEST_P(WalletBackupDirectory, ReceivesTheDataFileUnderItsOwnName) {
    ScratchDir dir;
    const wallettest::Records records = {{{'k', '1'}, {'v', '1'}}, {{'k', '2'}, {'v', '2'}}};
    const fs::path data_file = wallettest::MakeWallet(dir.Path() / "w", GetParam(), records);
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir.Path() / "w", GetParam(), /*verify=*/false,
                                       /*must_exist=*/true, status, error);
    ASSERT_TRUE(db) << error.m_original;
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    WriteFileBytes(out / data_file.filename(), {1, 2, 3});

    ASSERT_TRUE(db->Backup(fs::PathToString(out)));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) {
        names.push_back(fs::PathToString(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"wallet.dat"});
    EXPECT_EQ(FileMode(out / "wallet.dat"), 0600u);
    {
        auto copy = wallettest::OpenWalletAt(out, GetParam(), /*verify=*/true,
                                             /*must_exist=*/true, status, error);
        ASSERT_TRUE(copy) << error.m_original;
        EXPECT_EQ(wallettest::Contents(*copy), records);
    }

    const std::vector<uint8_t> own = ReadFileBytes(data_file);
    EXPECT_FALSE(db->Backup(fs::PathToString(dir.Path() / "w")));
    db.reset();
    EXPECT_EQ(ReadFileBytes(data_file), own);
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletBackupDirectory, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

// What sits at a backup's destination before the backup.
enum class Occupant { Fifo, CharacterDevice, Socket };

std::string OccupantName(Occupant occupant) {
    switch (occupant) {
        case Occupant::Fifo:
            return "fifo";
        case Occupant::CharacterDevice:
            return "device";
        case Occupant::Socket:
            return "socket";
    }
    return "";
}

// Makes `occupant` at `path`; false when this process may not.
bool MakeOccupant(Occupant occupant, const fs::path& path) {
    switch (occupant) {
        case Occupant::Fifo:
            return mkfifo(path.c_str(), 0600) == 0;
        case Occupant::CharacterDevice:
            // A twin of /dev/null: the device that a root node once turned
            // into a copy of its wallet.
            return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        case Occupant::Socket: {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return false;
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string text = fs::PathToString(path);
            if (text.size() >= sizeof(address.sun_path)) {
                close(fd);
                return false;
            }
            text.copy(address.sun_path, text.size());
            const bool bound =
                bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            close(fd);
            return bound;
        }
    }
    return false;
}

using OccupiedCase = std::tuple<DatabaseFormatKind, Occupant>;

class WalletBackupOccupied : public testing::TestWithParam<OccupiedCase> {};

// A destination that is neither a regular file nor a directory is refused
// and left as it was: same kind, same inode, same device numbers, and no
// temporary file beside it.
TEST_P(WalletBackupOccupied, IsRefusedAndLeftAsItWas) {
    const auto [format, occupant] = GetParam();
    ScratchDir dir;
    wallettest::MakeWallet(dir.Path() / "w", format);
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir.Path() / "w", format, /*verify=*/false,
                                       /*must_exist=*/true, status, error);
    ASSERT_TRUE(db) << error.m_original;
    const fs::path out = dir.Path() / "out";
    fs::create_directories(out);
    const fs::path destination = out / "dest";
    if (!MakeOccupant(occupant, destination)) {
        ASSERT_NE(occupant, Occupant::Fifo) << std::strerror(errno);
        GTEST_SKIP() << "cannot make a " << OccupantName(occupant)
                     << " here (a device node needs root): " << std::strerror(errno);
    }
    struct stat before;
    ASSERT_EQ(lstat(destination.c_str(), &before), 0);

    EXPECT_FALSE(db->Backup(fs::PathToString(destination)));
    struct stat after;
    ASSERT_EQ(lstat(destination.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out)) {
        names.push_back(fs::PathToString(entry.path().filename()));
    }
    EXPECT_EQ(names, std::vector<std::string>{"dest"});
    // A regular file there is still replaced.
    fs::remove(destination);
    WriteFileBytes(destination, {1, 2, 3});
    EXPECT_TRUE(db->Backup(fs::PathToString(destination)));
    EXPECT_NE(ReadFileBytes(destination), (std::vector<uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, WalletBackupOccupied,
                         testing::Combine(testing::ValuesIn(wallettest::FORMATS),
                                          testing::Values(Occupant::Fifo, Occupant::CharacterDevice,
                                                          Occupant::Socket)),
                         [](const testing::TestParamInfo<OccupiedCase>& info) {
                             return wallettest::FormatText(std::get<0>(info.param)) + "_" +
                                    OccupantName(std::get<1>(info.param));
                         });

}  // namespace
