// Copying a generation's file when the kernel can't copy it (another file
// system, an old kernel, no support): the copy goes through a buffer and
// gives the same bytes. When the kernel's copy fails for real, the copy is
// reported and the old generation stays as it was.

#include <faults/kernel_copy.h>
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/AppendOnlyFile.h>
#include <mw/file/File.h>
#include <util/scratch_dir.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// More than two of the fallback's 1 MiB steps, and not a whole number of
// hashes, so every partial step is met.
constexpr size_t SOURCE_SIZE = (5 << 19) + 17;
// Long enough for the copy to start writing back on a thread of its own.
constexpr size_t LONG_SOURCE_SIZE = (9 << 20) + 17;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 12) + seed);
    return bytes;
}

class KernelCopyGuard {
public:
    KernelCopyGuard(int error, uint64_t allowed) { kernel_copy::Refuse(error, allowed); }
    ~KernelCopyGuard() { kernel_copy::Allow(); }
};

}  // namespace

TEST(CopyFallback, BufferedCopyGivesTheKernelsBytes) {
    const struct {
        int error;         // 0: the kernel copies it all
        uint64_t allowed;  // bytes the kernel copies before it refuses
        size_t size;
    } cases[] = {{EXDEV, 0, SOURCE_SIZE},        {ENOSYS, 0, SOURCE_SIZE},
                 {EOPNOTSUPP, 0, SOURCE_SIZE},   {EINVAL, 0, SOURCE_SIZE},
                 {EXDEV, 4096 + 3, SOURCE_SIZE}, {EOPNOTSUPP, 1 << 20, SOURCE_SIZE},
                 {0, 0, LONG_SOURCE_SIZE},       {EXDEV, 6 << 20, LONG_SOURCE_SIZE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + " after " + std::to_string(c.allowed) +
                     " of " + std::to_string(c.size));
        ScratchDir dir;
        const FilePath root(dir.Path());
        const Bytes source = Pattern(c.size, static_cast<uint8_t>(c.error));
        const File original(root.GetChild("O000001.dat"));
        original.Write(source);

        KernelCopyGuard guard(c.error, c.allowed);
        const FilePath whole = root.GetChild("leaf000002.dat");
        original.CopyTo(whole);
        EXPECT_EQ(File(whole).ReadBytes(), source);
        EXPECT_EQ(kernel_copy::Refusals() > 0, c.error != 0);

        // A commit after a rewind: the kept prefix through the buffer, then
        // the new bytes; the old generation unchanged.
        auto file = AppendOnlyFile::Load(original.GetPath());
        const size_t kept = c.size - 1000;
        file->Rewind(kept);
        const Bytes added = Pattern(96, 0xA0);
        file->Append(added);
        const FilePath next = root.GetChild("O000002.dat");
        file->Commit(next);
        Bytes expected(source.begin(), source.begin() + kept);
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(File(next).ReadBytes(), expected);
        EXPECT_EQ(file->Read(kept - 32, 32),
                  Bytes(source.begin() + kept - 32, source.begin() + kept));
        EXPECT_EQ(original.ReadBytes(), source);
    }
}

TEST(CopyFallback, FailedCopiesAreReportedAndLeaveTheOldGeneration) {
    const struct {
        int error;
        uint64_t allowed;
    } cases[] = {{EIO, 0}, {ENOSPC, 8192}, {EBADF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::strerror(c.error));
        ScratchDir dir;
        const FilePath root(dir.Path());
        const Bytes source = Pattern(SOURCE_SIZE, 7);
        const File original(root.GetChild("O000001.dat"));
        original.Write(source);
        auto file = AppendOnlyFile::Load(original.GetPath());
        file->Append(Pattern(64, 1));
        const FilePath next = root.GetChild("O000002.dat");
        {
            KernelCopyGuard guard(c.error, c.allowed);
            EXPECT_EQ(testlib::WhatOf<FileException>([&] { file->Commit(next); }),
                      "CopyTo: Failed to copy " + original.Format() + " to " +
                          File::StagingPath(next).Format());
        }
        EXPECT_FALSE(File(next).Exists());
        EXPECT_FALSE(File(File::StagingPath(next)).Exists());
        EXPECT_EQ(original.ReadBytes(), source);
        // The same commit, once the disk works again.
        file->Commit(next);
        Bytes expected = source;
        const Bytes added = Pattern(64, 1);
        expected.insert(expected.end(), added.begin(), added.end());
        EXPECT_EQ(File(next).ReadBytes(), expected);
    }
}

TEST(CopyFallback, ASourceShorterThanTheCopyIsAnError) {
    ScratchDir dir;
    const FilePath root(dir.Path());
    const File original(root.GetChild("short.dat"));
    original.Write(Pattern(100, 3));
    const FilePath target = root.GetChild("copy.dat");
    const std::string failed =
        "CopyTo: Failed to copy " + original.Format() + " to " + File(target).Format();
    EXPECT_EQ(testlib::WhatOf<FileException>([&] { original.CopyTo(target, 101); }), failed);
    KernelCopyGuard guard(EXDEV, 0);
    EXPECT_EQ(testlib::WhatOf<FileException>([&] { original.CopyTo(target, 101); }), failed);
    original.CopyTo(target, 40);
    EXPECT_EQ(File(target).ReadBytes(), Pattern(40, 3));
}

// Blocks are reserved for the whole copy before it starts, where the file
// system can: one that can't, or says it is full (a file system sharing
// the copied blocks needs no new ones), still gets the copy.
TEST(CopyFallback, ReservingTheCopysBlocksIsOnlyAHint) {
    for (const int error : {EOPNOTSUPP, ENOSPC}) {
        SCOPED_TRACE(std::strerror(error));
        ScratchDir dir;
        const FilePath root(dir.Path());
        const Bytes source = Pattern(SOURCE_SIZE, 9);
        const File original(root.GetChild("O000001.dat"));
        original.Write(source);
        const FilePath target = root.GetChild("O000002.dat");
        kernel_copy::RefuseReservation(error);
        original.CopyTo(target);
        kernel_copy::RefuseReservation(0);
        EXPECT_EQ(File(target).ReadBytes(), source);
    }
}
