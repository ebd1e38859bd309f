// Staged names and the file pieces under them: a private file is new, 0600
// and never reached through a link; a move never replaces; a staged entry
// goes with its owner, a live one survives a sweep and an abandoned one
// (its owner killed) does not; what stands where a file was expected is
// named.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/files.h>
#include <util/scratch_dir.h>
#include <util/staging.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

std::string Contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

const std::span<const unsigned char> Bytes(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(PrivateFile, NewOwnerOnlyAndRemovedUnlessCommitted) {
    ScratchDir dir;
    const mode_t old_mask = umask(0);
    {
        PrivateFile file;
        ASSERT_TRUE(file.Create(dir.Path() / "a"));
        ASSERT_TRUE(file.Write(Bytes("secret")));
        ASSERT_TRUE(file.Commit());
    }
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat((dir.Path() / "a").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(Contents(dir.Path() / "a"), "secret");
    {
        PrivateFile file;
        ASSERT_TRUE(file.Create(dir.Path() / "b"));
        ASSERT_TRUE(file.Write(Bytes("half")));
    }
    EXPECT_FALSE(fs::exists(dir.Path() / "b"));
    // Never an existing file, nor one a link planted at the name points to.
    PrivateFile again;
    EXPECT_FALSE(again.Create(dir.Path() / "a"));
    EXPECT_EQ(again.Error(), EEXIST);
    fs::create_symlink(dir.Path() / "target", dir.Path() / "link");
    PrivateFile through;
    EXPECT_FALSE(through.Create(dir.Path() / "link"));
    EXPECT_FALSE(fs::exists(dir.Path() / "target"));
    EXPECT_EQ(Contents(dir.Path() / "a"), "secret");
}

TEST(RenameNoReplace, MovesFilesAndDirectoriesNeverOverAnEntry) {
    ScratchDir dir;
    Put(dir.Path() / "a", "a");
    Put(dir.Path() / "b", "b");
    EXPECT_FALSE(RenameNoReplace(dir.Path() / "a", dir.Path() / "b"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Contents(dir.Path() / "b"), "b");
    EXPECT_TRUE(RenameNoReplace(dir.Path() / "a", dir.Path() / "c"));
    EXPECT_EQ(Contents(dir.Path() / "c"), "a");
    EXPECT_FALSE(fs::exists(dir.Path() / "a"));
    fs::create_directory(dir.Path() / "d");
    fs::create_directory(dir.Path() / "empty");
    Put(dir.Path() / "d" / "f", "f");
    // Not even over an empty directory, which a plain rename replaces.
    EXPECT_FALSE(RenameNoReplace(dir.Path() / "d", dir.Path() / "empty"));
    EXPECT_TRUE(RenameNoReplace(dir.Path() / "d", dir.Path() / "e"));
    EXPECT_EQ(Contents(dir.Path() / "e" / "f"), "f");
}

TEST(Staging, AStagedFileMovesInWholeAndNeverOverAFile) {
    ScratchDir dir;
    {
        StagedFile staged;
        std::string error;
        ASSERT_TRUE(staged.Create(dir.Path(), error)) << error;
        EXPECT_TRUE(IsStagingName(staged.File().Path()));
        ASSERT_TRUE(staged.File().Write(Bytes("dump")));
        ASSERT_TRUE(staged.CommitInto(dir.Path() / "out"));
    }
    EXPECT_EQ(Contents(dir.Path() / "out"), "dump");
    {
        StagedFile staged;
        std::string error;
        ASSERT_TRUE(staged.Create(dir.Path(), error)) << error;
        ASSERT_TRUE(staged.File().Write(Bytes("other")));
        EXPECT_FALSE(staged.CommitInto(dir.Path() / "out"));
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(Contents(dir.Path() / "out"), "dump");
    {
        StagedFile abandoned;
        std::string error;
        ASSERT_TRUE(abandoned.Create(dir.Path(), error)) << error;
    }
    // Only "out" is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(Staging, ASweepRemovesWhatAKilledOwnerLeftAndNothingElse) {
    ScratchDir dir;
    Put(dir.Path() / "wallet.dat", "w");
    Put(dir.Path() / ".tarnvale-staging", "not staged: no suffix, still the prefix");
    StagedDirectory live;
    std::string error;
    ASSERT_TRUE(live.Make(dir.Path(), error)) << error;
    Put(live.Path() / "wallet.dat", "copy");
    // A child that stages a directory and a file and dies without cleaning
    // up, as a killed run does.
    const pid_t child = fork();
    if (child == 0) {
        auto* directory = new StagedDirectory();
        auto* file = new StagedFile();
        std::string child_error;
        const bool made = directory->Make(dir.Path(), child_error) &&
                          file->Create(dir.Path(), child_error) &&
                          file->File().Write(Bytes("partial"));
        _exit(made ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    size_t staged = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        staged += IsStagingName(entry.path());
    EXPECT_EQ(staged, 3u);  // the live one and the child's two: the prefix alone is no staged name

    RemoveAbandonedStaging(dir.Path());
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        left.insert(fs::PathToString(entry.path().filename()));
    }
    const std::set<std::string> expected = {"wallet.dat", ".tarnvale-staging",
                                            fs::PathToString(live.Path().filename())};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(Contents(live.Path() / "wallet.dat"), "copy");
}

TEST(Staging, AStagedDirectoryGoesWithItsOwnerUnlessMovedIn) {
    ScratchDir dir;
    fs::path path;
    {
        StagedDirectory staged;
        std::string error;
        ASSERT_TRUE(staged.Make(dir.Path(), error)) << error;
        path = staged.Path();
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        Put(path / "wallet.dat", "w");
    }
    EXPECT_FALSE(fs::exists(path));
    {
        StagedDirectory staged;
        std::string error;
        ASSERT_TRUE(staged.Make(dir.Path(), error)) << error;
        Put(staged.Path() / "wallet.dat", "w");
        fs::create_directory(dir.Path() / "taken");
        EXPECT_FALSE(staged.MoveInto(dir.Path() / "taken"));
        ASSERT_TRUE(staged.MoveInto(dir.Path() / "new"));
    }
    EXPECT_EQ(Contents(dir.Path() / "new" / "wallet.dat"), "w");
    std::string error;
    StagedDirectory nowhere;
    EXPECT_FALSE(nowhere.Make(dir.Path() / "missing", error));
    EXPECT_NE(error.find("cannot make a directory in"), std::string::npos) << error;
}

TEST(DescribeNotRegularFile, Table) {
    ScratchDir dir;
    fs::create_directory(dir.Path() / "d");
    const struct {
        fs::path path;
        int open_errno;
        std::string expected;
    } cases[] = {
        {dir.Path() / "d", 0, "is a directory"},
        {"/dev/null", 0, "is a device, not a file"},
        {dir.Path() / "missing", ENOENT, "does not exist"},
        {dir.Path() / "missing", 0, "does not exist"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DescribeNotRegularFile(c.path, c.open_errno), c.expected)
            << fs::PathToString(c.path);
    }
    ASSERT_EQ(mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(DescribeNotRegularFile(dir.Path() / "fifo", 0), "is a FIFO, not a file");
}

}  // namespace
