// Staged names and the file pieces under them: a private file is new, 0600
// and never reached through a link; a move never replaces; a staged entry
// goes with its owner; a sweep removes an abandoned one (its owner killed)
// and nothing else: no live one, nothing that lacks the mark, nothing
// reached through a link or on another mount; what stands where a file was
// expected is named.
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/files.h>
#include <util/scratch_dir.h>
#include <util/staging.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using testlib::DirectoryNames;
using testlib::ReadFileText;
using testlib::WriteFileText;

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
    EXPECT_EQ(ReadFileText(dir.Path() / "a"), "secret");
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
    EXPECT_EQ(ReadFileText(dir.Path() / "a"), "secret");
}

TEST(RenameNoReplace, MovesFilesAndDirectoriesNeverOverAnEntry) {
    ScratchDir dir;
    WriteFileText(dir.Path() / "a", "a");
    WriteFileText(dir.Path() / "b", "b");
    EXPECT_FALSE(RenameNoReplace(dir.Path() / "a", dir.Path() / "b"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileText(dir.Path() / "b"), "b");
    EXPECT_TRUE(RenameNoReplace(dir.Path() / "a", dir.Path() / "c"));
    EXPECT_EQ(ReadFileText(dir.Path() / "c"), "a");
    EXPECT_FALSE(fs::exists(dir.Path() / "a"));
    fs::create_directory(dir.Path() / "d");
    fs::create_directory(dir.Path() / "empty");
    WriteFileText(dir.Path() / "d" / "f", "f");
    // Not even over an empty directory, which a plain rename replaces.
    EXPECT_FALSE(RenameNoReplace(dir.Path() / "d", dir.Path() / "empty"));
    EXPECT_TRUE(RenameNoReplace(dir.Path() / "d", dir.Path() / "e"));
    EXPECT_EQ(ReadFileText(dir.Path() / "e" / "f"), "f");
}

// Makes, in a child that then dies without cleaning up (as a killed run
// does), a staged directory in `dir` holding `file` with `text`; its path.
fs::path AbandonedStaging(const fs::path& dir, const std::string& file = "wallet.dat",
                          const std::string& text = "partial") {
    int channel[2];
    if (pipe(channel) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        auto* directory = new StagedDirectory();
        std::string error;
        if (!directory->Make(dir, error)) _exit(1);
        WriteFileText(directory->Path() / file, text);
        const std::string path = fs::PathToString(directory->Path());
        _exit(write(channel[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0
                                                                                               : 1);
    }
    close(channel[1]);
    std::string path(4096, '\0');
    const ssize_t got = read(channel[0], path.data(), path.size());
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    path.resize(static_cast<size_t>(got));
    return fs::PathFromString(path);
}

TEST(Staging, AStagedFileMovesInWholeAndNeverOverAFile) {
    ScratchDir dir;
    {
        StagedFile staged;
        std::string error;
        ASSERT_TRUE(staged.Create(dir.Path(), error)) << error;
        EXPECT_TRUE(IsStagingName(staged.File().Path().parent_path()));
        ASSERT_TRUE(staged.File().Write(Bytes("dump")));
        ASSERT_TRUE(staged.CommitInto(dir.Path() / "out"));
    }
    EXPECT_EQ(ReadFileText(dir.Path() / "out"), "dump");
    {
        StagedFile staged;
        std::string error;
        ASSERT_TRUE(staged.Create(dir.Path(), error)) << error;
        ASSERT_TRUE(staged.File().Write(Bytes("other")));
        EXPECT_FALSE(staged.CommitInto(dir.Path() / "out"));
        EXPECT_EQ(errno, EEXIST);
    }
    EXPECT_EQ(ReadFileText(dir.Path() / "out"), "dump");
    {
        StagedFile abandoned;
        std::string error;
        ASSERT_TRUE(abandoned.Create(dir.Path(), error)) << error;
    }
    EXPECT_EQ(DirectoryNames(dir.Path()), std::set<std::string>{"out"});
    std::string error;
    StagedFile nowhere;
    EXPECT_FALSE(nowhere.Create(dir.Path() / "missing", error));
    EXPECT_NE(error.find("cannot create a file in"), std::string::npos) << error;
}

// Only what proves itself a staged directory whose owner is gone is swept:
// not a live one, not a user's directory, file or link that merely has the
// prefix, not a copy of an abandoned one (its mark names another
// directory), and nothing outside that a link inside points to. A directory
// that holds nothing but the beginning of a mark (a run killed before its
// mark was whole) goes too: there is nothing in it to lose.
TEST(Staging, ASweepRemovesOnlyWhatProvesItselfAbandoned) {
    ScratchDir dir;
    WriteFileText(dir.Path() / "wallet.dat", "w");
    WriteFileText(dir.Path() / ".tarnvale-staging", "not staged: no suffix, still the prefix");
    fs::create_directory(dir.Path() / ".tarnvale-staging-savings");
    WriteFileText(dir.Path() / ".tarnvale-staging-savings" / "wallet.dat", "a user's wallet");
    WriteFileText(dir.Path() / ".tarnvale-staging-file", "a user's file");
    fs::create_directories(dir.Path() / "outside");
    WriteFileText(dir.Path() / "outside" / "keep", "outside");
    fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / ".tarnvale-staging-link");
    StagedDirectory live;
    std::string error;
    ASSERT_TRUE(live.Make(dir.Path(), error)) << error;
    WriteFileText(live.Path() / "wallet.dat", "copy");

    const fs::path abandoned = AbandonedStaging(dir.Path());
    ASSERT_FALSE(abandoned.empty());
    fs::create_directories(abandoned / "database");
    WriteFileText(abandoned / "database" / "log.0000000001", "log");
    fs::create_directory_symlink(dir.Path() / "outside", abandoned / "link");
    const fs::path copy = dir.Path() / ".tarnvale-staging-copied";
    fs::copy(abandoned, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // An abandoned staged file goes too: it stands in a staged directory.
    const fs::path abandoned_file = AbandonedStaging(dir.Path(), "file", "dump");
    ASSERT_FALSE(abandoned_file.empty());
    fs::create_directory(dir.Path() / ".tarnvale-staging-unmarked");
    fs::create_directory(dir.Path() / ".tarnvale-staging-halfmark");
    WriteFileText(dir.Path() / ".tarnvale-staging-halfmark" / ".tarnvale-stage-mark",
                  "tarnvale staged");
    fs::create_directory(dir.Path() / ".tarnvale-staging-othermark");
    WriteFileText(dir.Path() / ".tarnvale-staging-othermark" / ".tarnvale-stage-mark",
                  "another text");

    RemoveAbandonedStaging(dir.Path());
    const std::set<std::string> expected = {"wallet.dat",
                                            ".tarnvale-staging",
                                            ".tarnvale-staging-savings",
                                            ".tarnvale-staging-file",
                                            ".tarnvale-staging-link",
                                            ".tarnvale-staging-copied",
                                            ".tarnvale-staging-othermark",
                                            "outside",
                                            fs::PathToString(live.Path().filename())};
    EXPECT_EQ(DirectoryNames(dir.Path()), expected);
    EXPECT_EQ(ReadFileText(live.Path() / "wallet.dat"), "copy");
    EXPECT_EQ(ReadFileText(dir.Path() / ".tarnvale-staging-savings" / "wallet.dat"),
              "a user's wallet");
    EXPECT_EQ(ReadFileText(dir.Path() / "outside" / "keep"), "outside");
    EXPECT_EQ(ReadFileText(copy / "wallet.dat"), "partial");
}

// The node's sweep at its start walks below the wallet directory, into
// wallet directories and nested names, but never through a link.
TEST(Staging, ASweepBelowReachesEveryDepthButNoLink) {
    ScratchDir root;
    const fs::path dir = root.Path() / "wallets";
    fs::create_directories(dir / "w");
    fs::create_directories(dir / "a" / "b");
    fs::create_directories(root.Path() / "elsewhere");
    fs::create_directory_symlink(root.Path() / "elsewhere", dir / "linked");
    const fs::path top = AbandonedStaging(dir);
    const fs::path in_wallet = AbandonedStaging(dir / "w");
    const fs::path nested = AbandonedStaging(dir / "a" / "b");
    const fs::path behind_link = AbandonedStaging(root.Path() / "elsewhere");
    ASSERT_FALSE(top.empty() || in_wallet.empty() || nested.empty() || behind_link.empty());

    RemoveAbandonedStagingBelow(dir / "a");
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_TRUE(fs::exists(top));
    RemoveAbandonedStagingBelow(dir);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_FALSE(fs::exists(in_wallet));
    EXPECT_TRUE(fs::exists(behind_link));
    EXPECT_EQ(DirectoryNames(dir), (std::set<std::string>{"w", "a", "linked"}));
}

// A staged file is moved while its directory's lock is held: sweeps that
// another process runs all the while never take a dump in the middle.
TEST(Staging, ADumpBesideADumpSurvivesSweeps) {
    ScratchDir dir;
    const pid_t sweeper = fork();
    if (sweeper == 0) {
        for (;;) RemoveAbandonedStaging(dir.Path());
        _exit(0);
    }
    int made = 0;
    for (int i = 0; i < 300; ++i) {
        StagedFile staged;
        std::string error;
        const std::string text = "dump " + std::to_string(i);
        if (!staged.Create(dir.Path(), error) || !staged.File().Write(Bytes(text)) ||
            !staged.CommitInto(dir.Path() / ("d" + std::to_string(i)))) {
            ADD_FAILURE() << i << ": " << error << " " << std::strerror(errno);
            break;
        }
        made += ReadFileText(dir.Path() / ("d" + std::to_string(i))) == text;
    }
    kill(sweeper, SIGKILL);
    waitpid(sweeper, nullptr, 0);
    EXPECT_EQ(made, 300);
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
        WriteFileText(path / "wallet.dat", "w");
    }
    EXPECT_FALSE(fs::exists(path));
    {
        StagedDirectory staged;
        std::string error;
        ASSERT_TRUE(staged.Make(dir.Path(), error)) << error;
        WriteFileText(staged.Path() / "wallet.dat", "w");
        fs::create_directory(dir.Path() / "taken");
        EXPECT_FALSE(staged.MoveInto(dir.Path() / "taken"));
        ASSERT_TRUE(staged.MoveInto(dir.Path() / "new"));
        EXPECT_EQ(staged.Path(), dir.Path() / "new");
    }
    // In place, without the mark of a staged directory.
    EXPECT_EQ(DirectoryNames(dir.Path() / "new"), std::set<std::string>{"wallet.dat"});
    std::string error;
    StagedDirectory nowhere;
    EXPECT_FALSE(nowhere.Make(dir.Path() / "missing", error));
    EXPECT_NE(error.find("cannot make a directory in"), std::string::npos) << error;
}

// A result that fails its check where it landed is removed again: what it
// held, and the directory when the name still is that directory and
// nothing else was put in it; another that took its name stays.
TEST(Staging, AMovedDirectoryIsRemovedOnlyWhereItStillIs) {
    ScratchDir dir;
    {
        StagedDirectory staged;
        std::string error;
        ASSERT_TRUE(staged.Make(dir.Path(), error)) << error;
        WriteFileText(staged.Path() / "wallet.dat", "w");
        fs::create_directory(staged.Path() / "database");
        WriteFileText(staged.Path() / "database" / "log.0000000001", "log");
        ASSERT_TRUE(staged.MoveInto(dir.Path() / "r"));
        staged.RemoveMoved();
    }
    EXPECT_TRUE(DirectoryNames(dir.Path()).empty());
    {
        StagedDirectory staged;
        std::string error;
        ASSERT_TRUE(staged.Make(dir.Path(), error)) << error;
        WriteFileText(staged.Path() / "wallet.dat", "w");
        ASSERT_TRUE(staged.MoveInto(dir.Path() / "r"));
        WriteFileText(dir.Path() / "r" / "other", "put there since");
        staged.RemoveMoved();
    }
    EXPECT_EQ(DirectoryNames(dir.Path() / "r"), std::set<std::string>{"other"});
    fs::remove_all(dir.Path() / "r");
    {
        StagedDirectory staged;
        std::string error;
        ASSERT_TRUE(staged.Make(dir.Path(), error)) << error;
        ASSERT_TRUE(staged.MoveInto(dir.Path() / "r"));
        fs::rename(dir.Path() / "r", dir.Path() / "moved away");
        fs::create_directory(dir.Path() / "r");
        WriteFileText(dir.Path() / "r" / "wallet.dat", "another's");
        staged.RemoveMoved();
    }
    EXPECT_EQ(ReadFileText(dir.Path() / "r" / "wallet.dat"), "another's");
}

// A mount point is never crossed: one inside an abandoned staged directory
// (a file system of its own, a bind mount of the same one) keeps what it
// holds, and a staged name that is a mount point itself, even one whose
// mark is sound, is left. Run in a mount namespace of a child's own.
TEST(Staging, ASweepNeverCrossesAMountPoint) {
    ScratchDir dir;
    fs::create_directories(dir.Path() / "outside");
    WriteFileText(dir.Path() / "outside" / "keep", "bound");
    fs::create_directories(dir.Path() / "other");
    const fs::path abandoned = AbandonedStaging(dir.Path());
    ASSERT_FALSE(abandoned.empty());
    fs::create_directories(abandoned / "tmpfs");
    fs::create_directories(abandoned / "bound");
    fs::create_directory(dir.Path() / ".tarnvale-staging-mounted");
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const auto answer = [&](const std::string& text) {
            (void)!write(channel[1], text.data(), text.size());
            _exit(0);
        };
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            answer(std::string("skip: unshare: ") + std::strerror(errno));
        }
        if (uid != 0) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", (abandoned / "tmpfs").c_str(), "tmpfs", 0, nullptr) != 0 ||
            mount((dir.Path() / "outside").c_str(), (abandoned / "bound").c_str(), nullptr, MS_BIND,
                  nullptr) != 0 ||
            mount("none", (dir.Path() / "other").c_str(), "tmpfs", 0, nullptr) != 0) {
            answer(std::string("skip: mount: ") + std::strerror(errno));
        }
        WriteFileText(abandoned / "tmpfs" / "keep", "own file system");
        // A sound staged directory on the other file system, bound at a
        // staged name here.
        const fs::path elsewhere = AbandonedStaging(dir.Path() / "other");
        if (elsewhere.empty() ||
            mount(elsewhere.c_str(), (dir.Path() / ".tarnvale-staging-mounted").c_str(), nullptr,
                  MS_BIND, nullptr) != 0) {
            answer("fail: cannot bind the staged directory");
        }
        RemoveAbandonedStaging(dir.Path());
        std::string seen;
        seen += ReadFileText(abandoned / "tmpfs" / "keep") + "|";
        seen += ReadFileText(abandoned / "bound" / "keep") + "|";
        seen += ReadFileText(dir.Path() / ".tarnvale-staging-mounted" / "wallet.dat") + "|";
        seen += fs::exists(abandoned / "wallet.dat") ? "kept" : "emptied";
        answer(seen);
    }
    close(channel[1]);
    std::string seen(4096, '\0');
    const ssize_t got = read(channel[0], seen.data(), seen.size());
    close(channel[0]);
    waitpid(child, nullptr, 0);
    seen.resize(got > 0 ? static_cast<size_t>(got) : 0);
    if (seen.rfind("skip: ", 0) == 0) GTEST_SKIP() << seen;
    // What was not a mount point went; what the mounts held stayed.
    EXPECT_EQ(seen, "own file system|bound|partial|emptied");
    EXPECT_EQ(ReadFileText(dir.Path() / "outside" / "keep"), "bound");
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
