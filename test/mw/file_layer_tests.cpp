/*
 * Exercises the file classes on real files in scratch directories, from plain reads and writes up
 * to append-only storage. File does the direct disk work, MemMap gives read access to a whole
 * file, and AppendOnlyFile holds appends and rewinds back until Commit writes the result to a new
 * path. Failures are checked by their exact message text. Steps inside a test build on each other:
 * later expectations depend on the bytes and sizes left by earlier calls.
 */
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mw/common/Logger.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/AppendOnlyFile.h>
#include <mw/file/File.h>
#include <mw/file/MemMap.h>
#include <util/scratch_dir.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::string FileError(const std::function<void()>& fn) {
    return testlib::WhatOf<FileException>(fn);
}

// Consecutive byte values starting at from, cut to eight bits, so a run passing 255 continues at
// 0. Distinct neighbours make a read at a wrong offset show up.
Bytes Range(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

}  // namespace

TEST(MwFile, SizesExistenceAndCreation) {
    ScratchDir dir;
    const FilePath root(dir.Path());
    // Neither a nor b exists yet, so Create has to make the parent directories too.
    const File missing(root.GetChild("a/b/c.dat"));
    EXPECT_EQ(missing.GetSize(), 0u);
    EXPECT_FALSE(missing.Exists());
    EXPECT_FALSE(File(root).Exists());  // a directory
    EXPECT_TRUE(root.IsDirectory());

    std::vector<std::string> lines;
    MwebLog::SetSink([&](const std::string& line) { lines.push_back(line); });
    missing.Create();
    // The sink holds a reference to lines, so it must be removed before that vector goes out of
    // scope.
    MwebLog::SetSink({});
    EXPECT_TRUE(missing.Exists());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Create("), std::string::npos);
    EXPECT_NE(lines[0].find(") - File " + missing.Format() + " does not exist. Creating it now.\n"),
              std::string::npos);

    // Creating an existing file keeps its contents.
    missing.Write(Bytes{1, 2, 3});
    missing.Create();
    EXPECT_EQ(missing.ReadBytes(), (Bytes{1, 2, 3}));

    // A bare file name has no parent to create, and the error comes from the path lookup, hence
    // the GetParent prefix.
    EXPECT_EQ(FileError([] { File(FilePath("noparent")).Create(); }),
              "GetParent: Can't find parent path for noparent");
}

TEST(MwFile, ReadsWritesAndTheirErrors) {
    ScratchDir dir;
    const File file(FilePath(dir.Path()).GetChild("f.dat"));
    EXPECT_EQ(FileError([&] { file.ReadBytes(); }), "ReadBytes: " + file.Format() + " not found");
    file.Write(Range(0, 10));
    file.Write(Range(10, 5));  // appends
    EXPECT_EQ(file.ReadBytes(), Range(0, 15));
    EXPECT_EQ(file.ReadBytes(3, 4), Range(3, 4));
    // Reading zero bytes right at the end is allowed; bytes 12 to 15 of a 15-byte file are not,
    // and no partial result is returned.
    EXPECT_EQ(file.ReadBytes(15, 0), Bytes{});
    EXPECT_EQ(FileError([&] { file.ReadBytes(12, 4); }),
              "ReadBytes: Failed to read 4 bytes from " + file.Format() + ".");

    // The last argument tells whether the file is cut after the written bytes. With false the size
    // stays 15; with true, one byte at offset 4 leaves 5.
    file.Write(2, Bytes{0xAA, 0xBB}, false);
    EXPECT_EQ(file.GetSize(), 15u);
    file.Write(4, Bytes{0xCC}, true);
    EXPECT_EQ(file.ReadBytes(), (Bytes{0, 1, 0xAA, 0xBB, 0xCC}));
    file.Write(3, Bytes{}, true);  // empty bytes only cut
    EXPECT_EQ(file.ReadBytes(), (Bytes{0, 1, 0xAA}));

    // Pairs of offset and new byte, in any order. The file has 3 bytes, so offset 5 grows it to 6,
    // offset 4 is then filled, and the untouched offset 3 reads as 0.
    file.WriteBytes({{0, 9}, {5, 7}, {4, 6}});
    EXPECT_EQ(file.ReadBytes(), (Bytes{9, 1, 0xAA, 0, 6, 7}));
    file.Truncate(2);
    EXPECT_EQ(file.ReadBytes(), (Bytes{9, 1}));

    // Patching bytes of a file that is not there fails like every write.
    const File gone(FilePath(dir.Path()).GetChild("gone.dat"));
    EXPECT_EQ(FileError([&] {
                  gone.WriteBytes({{0, 1}});
              }),
              "Write: Failed to write to file: " + gone.Format());
    EXPECT_FALSE(gone.Exists());
    EXPECT_EQ(FileError([&] { gone.Truncate(1); }),
              "Truncate: Failed to truncate " + gone.Format());

    const FilePath copy = FilePath(dir.Path()).GetChild("copy.dat");
    // Longer than the source, so the check below shows that the 20 old bytes are replaced, not
    // overwritten in part.
    File(copy).Write(Range(50, 20));
    file.CopyTo(copy);
    EXPECT_EQ(File(copy).ReadBytes(), (Bytes{9, 1}));
    EXPECT_EQ(file.ReadBytes(), (Bytes{9, 1}));
    EXPECT_EQ(FileError([&] { gone.CopyTo(copy); }),
              "CopyTo: Failed to copy " + gone.Format() + " to " + copy.Format());
}

// New content is written to a staging file next to the target and then takes the target's place,
// which leaves no staging file behind.
TEST(MwFile, CommitAsReplacesTheTargetWhole) {
    ScratchDir dir;
    const FilePath target = FilePath(dir.Path()).GetChild("leaf000001.dat");
    File(target).Write(Bytes{1});
    const File staged(File::StagingPath(target));
    EXPECT_EQ(staged.Format(), target.Format() + ".tmp");
    staged.Write(Bytes{7, 8});
    const File committed = staged.CommitAs(target);
    EXPECT_EQ(committed.ReadBytes(), (Bytes{7, 8}));
    EXPECT_FALSE(staged.Exists());
}

TEST(MwFile, MemMapMapsWholeFilesOnly) {
    ScratchDir dir;
    const File file(FilePath(dir.Path()).GetChild("m.dat"));
    file.Create();
    MemMap map(file);
    // An empty file doesn't raise an error; the map just stays unmapped with length 0.
    map.Map();
    EXPECT_FALSE(map.IsMapped());
    EXPECT_EQ(map.GetLength(), 0u);
    file.Write(Range(5, 4));
    map.Map();  // allowed again once the file has grown
    ASSERT_TRUE(map.IsMapped());
    EXPECT_EQ(map.GetLength(), 4u);
    EXPECT_EQ(map.Read(1, 2), Range(6, 2));
    EXPECT_EQ(map.ReadByte(3), 8);
    map.Unmap();
    EXPECT_EQ(map.GetLength(), 0u);
}

TEST(MwFile, AppendOnlyFile) {
    ScratchDir dir;
    const FilePath root(dir.Path());
    const FilePath first = root.GetChild("sub/O000000.dat");
    // Loading a path that doesn't exist creates the file and its directory.
    auto file = AppendOnlyFile::Load(first);
    EXPECT_TRUE(File(first).Exists());
    EXPECT_EQ(file->GetSize(), 0u);

    file->Append(Range(0, 64));
    EXPECT_EQ(file->Read(32, 32), Range(32, 32));
    // 33 + 32 is 65, one past the 64 appended bytes, which count as readable before any commit.
    EXPECT_EQ(FileError([&] { file->Read(33, 32); }),
              "Read: Tried to read past end of " + File(first).Format());
    // Rewinding to the current size is allowed and changes nothing.
    file->Rewind(64);
    EXPECT_EQ(file->GetSize(), 64u);
    EXPECT_EQ(FileError([&] { file->Rewind(65); }),
              "Rewind: Tried to rewind past end of " + File(first).Format());

    const FilePath second = root.GetChild("sub/O000001.dat");
    file->Commit(second);
    EXPECT_EQ(File(second).ReadBytes(), Range(0, 64));
    // The appended bytes went to the new path alone; the file loaded first is still empty.
    EXPECT_EQ(File(first).GetSize(), 0u);
    EXPECT_EQ(file->Read(0, 32), Range(0, 32));  // now from the mapping

    // Nothing appended: the commit still copies and maps.
    const FilePath third = root.GetChild("sub/O000002.dat");
    file->Commit(third);
    EXPECT_EQ(File(third).ReadBytes(), Range(0, 64));

    // Rewound below the committed size, then appended: the new file holds
    // the old bytes up to the rewind point and the new ones; the old file
    // keeps its content.
    file->Rewind(32);
    EXPECT_EQ(file->GetSize(), 32u);
    file->Append(Range(200, 16));
    const FilePath fourth = root.GetChild("sub/O000003.dat");
    file->Commit(fourth);
    Bytes expected = Range(0, 32);
    const Bytes added = Range(200, 16);
    expected.insert(expected.end(), added.begin(), added.end());
    EXPECT_EQ(File(fourth).ReadBytes(), expected);
    EXPECT_EQ(File(third).ReadBytes(), Range(0, 64));
    EXPECT_FALSE(File(File::StagingPath(fourth)).Exists());

    // Rewound without appending: the new file ends at the rewind point.
    file->Rewind(40);
    const FilePath fifth = root.GetChild("sub/O000004.dat");
    file->Commit(fifth);
    // 40 is past the 32 old bytes, so the result keeps those and the first 8 of the 16 added ones.
    EXPECT_EQ(File(fifth).ReadBytes(), Bytes(expected.begin(), expected.begin() + 40));
    EXPECT_EQ(File(fourth).ReadBytes(), expected);

    // Discard drops appended bytes and a rewind.
    file->Rewind(16);
    file->Append(Range(1, 3));
    file->Discard();
    // The pending state was 16 + 3 = 19 bytes; discarding returns to the 40 of the last commit.
    EXPECT_EQ(file->GetSize(), 40u);
    EXPECT_EQ(file->Read(32, 8), Bytes(added.begin(), added.begin() + 8));
}
