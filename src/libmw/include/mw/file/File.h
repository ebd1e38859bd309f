// File: one file of the extension-block state, named by a FilePath, with
// whole and ranged reads, appends, positioned writes, single-byte patches,
// truncation, copying and the durable replacement of a file.
//
// Each call opens and closes its own descriptor (POSIX open, pread, pwrite,
// ftruncate, fallocate, copy_file_range, fdatasync, rename), so a File
// holds no handle and may be copied freely.
//
// Durability: a new generation of a file is written under StagingPath(),
// then CommitAs() syncs it, renames it over its final name and syncs the
// directory, so the final name only ever holds complete, synced contents.
//
// Errors: every failure throws FileException with the operation's name:
//   "GetSize"   "Failed to determine size of {}"
//   "Create"    "Failed to create file: {}"
//   "ReadBytes" "{} not found", "Failed to open {} for reading",
//               "Failed to read {} bytes from {}."
//   "Write"     "Failed to write to file: {}" (also WriteBytes, which
//               never creates the file)
//   "Truncate"  "Failed to truncate {}"
//   "CopyTo"    "Failed to copy {} to {}"
//   "Sync"      "Failed to sync {}"
//   "Rename"    "Failed to rename {} to {}"
// plus those of FilePath. An operation stops at its failing step; what
// earlier steps did stays done.
// Thread safety: as FilePath.

#ifndef TARNVALE_MW_FILE_FILE_H
#define TARNVALE_MW_FILE_FILE_H

#include <mw/file/FilePath.h>
#include <mw/traits/Printable.h>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

class File : public Traits::IPrintable {
public:
    File() = default;
    File(FilePath path) : m_path(std::move(path)) {}

    // The parent directories and an empty file, when the file is missing; an
    // existing file is never cut.
    void Create() const;
    // The path exists and is not a directory.
    bool Exists() const;
    // 0 when nothing is at the path.
    uint64_t GetSize() const;

    std::vector<uint8_t> ReadBytes() const;
    std::vector<uint8_t> ReadBytes(uint64_t start, uint64_t count) const;

    // Appends, creating the file first when missing.
    void Write(const std::vector<uint8_t>& bytes) const;
    // Writes at `start` (creating the file when missing); with `truncate`
    // the file then ends right after the bytes, also for empty `bytes`.
    void Write(uint64_t start, const std::vector<uint8_t>& bytes, bool truncate) const;
    // Sets single bytes of the existing file: offset -> value. Offsets past
    // the end extend it.
    void WriteBytes(const std::unordered_map<uint64_t, uint8_t>& changes) const;
    // Cuts or extends the existing file to `size` bytes.
    void Truncate(uint64_t size) const;
    // Replaces whatever is at `target` by a copy of this file, or of its
    // first `length` bytes (failing when the file is shorter). The copy's
    // blocks are reserved first where the file system can; the kernel
    // copies where it can, a file system that can't gets a buffered copy.
    // The copy's write-back to the disk starts while it is made (from a
    // helper thread for long copies, joined before the call returns), so a
    // Sync right after is short.
    void CopyTo(const FilePath& target, std::optional<uint64_t> length = std::nullopt) const;

    // Flushes the file's data, and the metadata needed to read it back, to
    // the disk.
    void Sync() const;
    // The name a new generation of `target` is written under before
    // CommitAs: the final name and ".tmp".
    static FilePath StagingPath(const FilePath& target);
    // Syncs this file, renames it over `target` and syncs `target`'s
    // directory. Returns the file at `target`.
    File CommitAs(const FilePath& target) const;
    // Removes the file when present, reporting nothing: for clean-up on a
    // path that is already failing.
    void RemoveQuietly() const noexcept;

    const FilePath& GetPath() const { return m_path; }
    std::string Format() const override { return m_path.Format(); }

private:
    FilePath m_path;
};

#endif  // TARNVALE_MW_FILE_FILE_H
