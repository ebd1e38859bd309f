/*
 * Exercises the file helpers on real files in scratch directories: flushing, replacing, creating
 * directories, setting lengths, checking free space, raising the handle limit and opening only
 * regular files. Results are checked by other means than the helper itself, such as a second
 * stream, the file size or a system call.
 */
#include <fs.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/files.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "scratch_dir.h"

namespace {
// The stream is closed on return, so the text is in the file before the caller goes on.
void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}
// A file that cannot be opened reads as an empty string, so only a comparison with non-empty text
// proves that the file is there.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(FileHelpersTest, FileCommitFlushesToTheFile) {
    ScratchDir dir;
    const fs::path p = dir.Path() / "commit.dat";
    FILE* f = fsbridge::OpenCFile(p, "wb");
    ASSERT_NE(f, nullptr);
    // So short a text stays in the stream's buffer; without the flush in FileCommit the second
    // handle would read an empty file.
    std::fputs("payload", f);
    EXPECT_TRUE(FileCommit(f));
    // Visible through another handle before the stream is closed.
    EXPECT_EQ(ReadText(p), "payload");
    std::fclose(f);
}

TEST(FileHelpersTest, RenameReplacingReplacesTheDestination) {
    ScratchDir dir;
    const fs::path src = dir.Path() / "new.tmp";
    const fs::path dest = dir.Path() / "peers.dat";
    WriteText(src, "new");
    WriteText(dest, "old");
    EXPECT_TRUE(RenameReplacing(src, dest));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(ReadText(dest), "new");
    // A missing source fails and leaves the destination alone.
    EXPECT_FALSE(RenameReplacing(src, dest));
    EXPECT_EQ(ReadText(dest), "new");
}

TEST(FileHelpersTest, CreateDirectoriesSafely) {
    ScratchDir dir;
    const fs::path deep = dir.Path() / "a" / "b" / "c";
    EXPECT_TRUE(CreateDirectoriesSafely(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // False means that nothing had to be created, which is not a failure.
    EXPECT_FALSE(CreateDirectoriesSafely(deep));
    // A file in the way is an error, not "nothing to do".
    WriteText(dir.Path() / "file", "x");
    EXPECT_THROW(CreateDirectoriesSafely(dir.Path() / "file"), fs::filesystem_error);
    EXPECT_THROW(CreateDirectoriesSafely(dir.Path() / "file" / "sub"), fs::filesystem_error);
}

TEST(FileHelpersTest, TruncateAndPreallocateSetTheLength) {
    ScratchDir dir;
    const fs::path p = dir.Path() / "blk.dat";
    FILE* f = fsbridge::OpenCFile(p, "wb+");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);
    // Puts the ten bytes into the file first. Still buffered, they would be written after the
    // truncation and spoil the lengths checked below.
    std::fflush(f);
    EXPECT_TRUE(TruncateOpenFile(f, 4));
    EXPECT_EQ(fs::file_size(p), 4u);
    EXPECT_TRUE(TruncateOpenFile(f, 100));
    EXPECT_EQ(fs::file_size(p), 100u);

    // The length becomes offset plus size: 1000 + 24 = 1024, then 0 + 512 = 512, so the second
    // call shortens the file.
    SetFilePointerTo(f, 1000, 24);
    EXPECT_EQ(fs::file_size(p), 1024u);
    SetFilePointerTo(f, 0, 512);
    EXPECT_EQ(fs::file_size(p), 512u);
    std::fclose(f);
    // The first four bytes survived the cut to 4 and every later change of length.
    EXPECT_EQ(ReadText(p).substr(0, 4), "0123");
}

TEST(FileHelpersTest, HasEnoughDiskSpaceKeepsFiftyMebibytesSpare) {
    ScratchDir dir;
    const uint64_t available = fs::space(dir.Path()).available;
    // 50 * 1024 * 1024 bytes.
    constexpr uint64_t spare = 52428800;
    EXPECT_EQ(HasEnoughDiskSpace(dir.Path(), 0), available >= spare);
    EXPECT_FALSE(HasEnoughDiskSpace(dir.Path(), std::numeric_limits<uint64_t>::max()));
    // Adding the spare to this request gives exactly 2^64, which wraps to 0 in 64 bits; a plain
    // sum would then report enough space.
    EXPECT_FALSE(HasEnoughDiskSpace(dir.Path(), std::numeric_limits<uint64_t>::max() - spare + 1));
    // Keeps the subtraction from wrapping below zero. Asking for two spares less than is free
    // leaves one as a margin for other programs that write to the disk meanwhile.
    if (available > 2 * spare) {
        EXPECT_TRUE(HasEnoughDiskSpace(dir.Path(), available - 2 * spare));
    }
    EXPECT_THROW(HasEnoughDiskSpace(dir.Path() / "missing"), fs::filesystem_error);
}

TEST(FileHelpersTest, RaiseFileHandleLimitReportsTheSoftLimit) {
    rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    const int got = RaiseFileHandleLimit(64);
    EXPECT_GE(got, 64);
    rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    // The returned number is the limit now in force, which may be well above the 64 asked for.
    EXPECT_EQ(static_cast<rlim_t>(got), after.rlim_cur);
}

TEST(FileHelpersTest, OpenRegularFileRefusesAllButRegularFilesWithoutWaiting) {
    ScratchDir dir;
    const fs::path file = dir.Path() / "psbt.bin";
    WriteText(file, std::string(1000, 'x'));
    const fs::path fifo = dir.Path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const fs::path link_to_file = dir.Path() / "link";
    fs::create_symlink(file, link_to_file);
    const fs::path link_to_device = dir.Path() / "zero";
    fs::create_symlink("/dev/zero", link_to_device);
    struct Case {
        fs::path path;
        bool opens;
        uint64_t size;
    };
    // The FIFO has no writer: a blocking open would never return.
    for (const Case& c : {Case{file, true, 1000}, Case{link_to_file, true, 1000},
                          Case{fifo, false, 0}, Case{link_to_device, false, 0},
                          Case{dir.Path(), false, 0}, Case{dir.Path() / "none", false, 0}}) {
        // 7 is no case's size, so a refused open that still wrote to `size` would show up below.
        uint64_t size = 7;
        const int fd = OpenRegularFile(c.path.string(), &size);
        EXPECT_EQ(fd >= 0, c.opens) << c.path;
        if (fd >= 0) {
            EXPECT_EQ(size, c.size) << c.path;
            // Reading a byte shows that the descriptor is usable and stands at the start of the
            // data.
            char byte = 0;
            EXPECT_EQ(read(fd, &byte, 1), 1);
            EXPECT_EQ(byte, 'x');
            close(fd);
        } else {
            EXPECT_EQ(size, 7u) << c.path;
        }
    }
    // A NUL ends the name the system would see: the file before it is not
    // the one named.
    EXPECT_EQ(OpenRegularFile(file.string() + std::string(1, '\0') + "x"), -1);
}
