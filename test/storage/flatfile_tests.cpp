#include <fcntl.h>
#include <flatfile.h>
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace {

// Whether any extent of `file` is reserved but unwritten; nothing where the
// file system does not report extents.
std::optional<bool> HasUnwrittenExtents(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    constexpr unsigned int MAX_EXTENTS = 64;
    std::vector<char> buffer(sizeof(fiemap) + MAX_EXTENTS * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    map->fm_start = 0;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = MAX_EXTENTS;
    const int result = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (result != 0 || map->fm_mapped_extents == 0) return std::nullopt;
    for (unsigned int i = 0; i < map->fm_mapped_extents; ++i) {
        if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) return true;
    }
    return false;
}

}  // namespace

TEST(FlatFile, NamesFiles) {
    const FlatFileSet blocks = BlockFileSequence("/b");
    EXPECT_EQ(blocks.FileName(FlatFilePos(0, 0)), fs::path("/b/blk00000.dat"));
    EXPECT_EQ(blocks.FileName(FlatFilePos(42, 7)), fs::path("/b/blk00042.dat"));
    EXPECT_EQ(blocks.FileName(FlatFilePos(100000, 0)), fs::path("/b/blk100000.dat"));
    EXPECT_EQ(UndoFileSequence("/b").FileName(FlatFilePos(7, 0)), fs::path("/b/rev00007.dat"));
    EXPECT_EQ(FlatFilePos(3, 9).ToString(), "FlatFilePos(nFile=3, nPos=9)");
    EXPECT_TRUE(FlatFilePos().IsNull());
}

TEST(FlatFile, ZeroChunkSizeIsRefused) {
    EXPECT_EQ(testlib::WhatOf<std::invalid_argument>([] { FlatFileSet("/b", "blk", 0); }),
              "chunk_size must be positive");
    EXPECT_NO_THROW(FlatFileSet("/b", "blk", 1));
}

TEST(FlatFile, OpenCreatesForWritingOnly) {
    ScratchDir dir;
    const FlatFileSet set(dir.Path() / "blocks", "blk", 1024);
    {
        LogCapture capture;
        EXPECT_EQ(set.Open(FlatFilePos()), nullptr);
        EXPECT_EQ(capture.NewText(), "");
    }
    {
        LogCapture capture;
        EXPECT_EQ(set.Open(FlatFilePos(0, 0), true), nullptr);
        EXPECT_EQ(capture.NewText(),
                  "Unable to open file " + (dir.Path() / "blocks/blk00000.dat").string() + "\n");
    }
    FILE* file = set.Open(FlatFilePos(0, 5));
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(std::ftell(file), 5);
    std::fclose(file);
    EXPECT_TRUE(fs::exists(dir.Path() / "blocks/blk00000.dat"));
}

TEST(FlatFile, AllocateGrowsInWholeChunks) {
    struct Case {
        unsigned int pos;
        size_t add;
        size_t grown;
        uintmax_t file_size;
    };
    const Case cases[] = {
        {0, 1, 16777216, 16777216},
        {1000, 1000, 0, 0},
        {16777000, 1000, 16777432, 33554432},
        {0, 0, 0, 0},
        {16777216, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        const FlatFileSet set = BlockFileSequence(dir.Path());
        bool out_of_space = true;
        EXPECT_EQ(set.Allocate(FlatFilePos(0, c.pos), c.add, out_of_space), c.grown) << c.pos;
        EXPECT_FALSE(out_of_space);
        const fs::path file = dir.Path() / "blk00000.dat";
        EXPECT_EQ(fs::exists(file) ? fs::file_size(file) : 0, c.file_size) << c.pos;
    }
}

// On a 1 MiB tmpfs in a private mount namespace, no chunk fits beside the
// 50 MiB reserve: the allocation is refused and nothing is created.
TEST(FlatFile, AllocateRefusesWhenTheDiskIsFull) {
    ScratchDir dir;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=1m") != 0) _exit(77);
        const FlatFileSet set = UndoFileSequence(dir.Path());
        bool out_of_space = false;
        const size_t grown = set.Allocate(FlatFilePos(0, 0), 10, out_of_space);
        _exit(grown == 0 && out_of_space && !fs::exists(dir.Path() / "rev00000.dat") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FlatFile, FlushFinalizesByCuttingThePreallocatedTail) {
    ScratchDir dir;
    const FlatFileSet real(dir.Path(), "rev", 4096);
    bool out_of_space;
    ASSERT_EQ(real.Allocate(FlatFilePos(3, 0), 100, out_of_space), 4096u);
    const fs::path file = dir.Path() / "rev00003.dat";
    EXPECT_TRUE(real.Flush(FlatFilePos(3, 100)));
    EXPECT_EQ(fs::file_size(file), 4096u);
    EXPECT_TRUE(real.Flush(FlatFilePos(3, 100), true));
    EXPECT_EQ(fs::file_size(file), 100u);
    // A missing file is created empty by the flush.
    EXPECT_TRUE(real.Flush(FlatFilePos(4, 0)));
    EXPECT_EQ(fs::file_size(dir.Path() / "rev00004.dat"), 0u);
}

TEST(FlatFile, FlushReportsWhatFailed) {
    ScratchDir dir;
    // A directory where the file should be: nothing opens.
    const FlatFileSet set(dir.Path(), "blk", 4096);
    fs::create_directory(dir.Path() / "blk00007.dat");
    LogCapture capture;
    EXPECT_FALSE(set.Flush(FlatFilePos(7, 0)));
    EXPECT_NE(capture.NewText().find("ERROR: Flush: failed to open file 7\n"), std::string::npos);
}

// The finisher cuts and commits handed-over files off the caller's thread;
// Wait is the barrier, and a failure stays reported until Forget.
TEST(FlatFile, FinisherCutsCommitsAndKeepsAFailure) {
    ScratchDir dir;
    const FlatFileSet set(dir.Path(), "blk", 4096);
    bool out_of_space;
    for (int n = 0; n < 3; ++n) {
        ASSERT_EQ(set.Allocate(FlatFilePos(n, 0), 100, out_of_space), 4096u);
    }
    const auto size = [&](int n) { return fs::file_size(set.FileName(FlatFilePos(n, 0))); };
    FlatFileFinisher finisher("test");
    EXPECT_TRUE(finisher.Wait());  // Nothing handed over.
    for (int n = 0; n < 2; ++n)
        finisher.Finish(set.Open(FlatFilePos(n, 0)), FlatFilePos(n, 10 + n));
    EXPECT_TRUE(finisher.Wait());
    EXPECT_EQ(size(0), 10u);
    EXPECT_EQ(size(1), 11u);

    {
        LogCapture capture;
        // A read-only stream cannot be cut.
        finisher.Finish(set.Open(FlatFilePos(2, 0), true), FlatFilePos(2, 5));
        EXPECT_FALSE(finisher.Wait());
        EXPECT_NE(capture.NewText().find("ERROR: Flush: failed to truncate file 2\n"),
                  std::string::npos);
    }
    EXPECT_EQ(size(2), 4096u);
    // A later success does not hide it.
    finisher.Finish(set.Open(FlatFilePos(2, 0)), FlatFilePos(2, 5));
    EXPECT_FALSE(finisher.Wait());
    EXPECT_EQ(size(2), 5u);
    finisher.Forget();
    EXPECT_TRUE(finisher.Wait());

    // Stop finishes what is queued; a later file starts the thread again.
    finisher.Finish(set.Open(FlatFilePos(0, 0)), FlatFilePos(0, 3));
    finisher.Stop();
    EXPECT_EQ(size(0), 3u);
    finisher.Finish(set.Open(FlatFilePos(1, 0)), FlatFilePos(1, 4));
    EXPECT_TRUE(finisher.Wait());
    EXPECT_EQ(size(1), 4u);
}

// Undo files take their chunks written out: the bytes a commit makes
// durable then land in blocks the file already owns on the disk, with no
// extent left to convert (checked where the file system reports extents).
// Block files keep reserved chunks.
TEST(FlatFile, UndoChunksAreWrittenOutAndBlockChunksReserved) {
    struct Case {
        const char* name;
        bool undo;
        unsigned int pos;
        size_t add;
        uintmax_t file_size;
    };
    const Case cases[] = {
        {"first undo chunk", true, 0, 10, 1048576},
        {"undo chunk after data", true, 1048500, 100, 2097152},
        {"first block chunk", false, 0, 10, 16777216},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const FlatFileSet set = c.undo ? UndoFileSequence(dir.Path()) : BlockFileSequence(dir.Path());
        const fs::path file = dir.Path() / (c.undo ? "rev00000.dat" : "blk00000.dat");
        const std::string data(c.pos, 'u');
        if (c.pos != 0) std::ofstream(file, std::ios::binary) << data;
        bool out_of_space = true;
        EXPECT_EQ(set.Allocate(FlatFilePos(0, c.pos), c.add, out_of_space), c.file_size - c.pos);
        EXPECT_FALSE(out_of_space);
        ASSERT_EQ(fs::file_size(file), c.file_size);
        std::ifstream in(file, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all.substr(0, c.pos), data) << "the bytes before the chunk changed";
        EXPECT_EQ(all.find_first_not_of('\0', c.pos), std::string::npos);
        const std::optional<bool> unwritten = HasUnwrittenExtents(file);
        if (unwritten) {
            EXPECT_EQ(*unwritten, !c.undo);
        }
    }
}

// A file already at the chunk's end is sized as a reserved one is: the
// undo sequence writes nothing into it.
TEST(FlatFile, AnUndoFilePastTheChunkIsSizedAsBefore) {
    ScratchDir dir;
    const fs::path file = dir.Path() / "rev00000.dat";
    std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'u');
    bool out_of_space = true;
    EXPECT_EQ(UndoFileSequence(dir.Path()).Allocate(FlatFilePos(0, 100), 1048576, out_of_space),
              2097052u);
    EXPECT_EQ(fs::file_size(file), 2097152u);
}
