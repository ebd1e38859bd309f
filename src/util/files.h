// Whole-file and directory operations shared by the storage code: committing
// a file to disk, atomic replacement, directory creation, truncation and
// pre-allocation, free space, the file-handle budget and opening a regular file
// to read.
//
// Thread safety: nothing here takes a lock; callers serialise access to a
// stream or a file.
//
// Errors: results say whether an operation worked; CreateDirectoriesSafely
// and HasEnoughDiskSpace let fs::filesystem_error through as documented.

#ifndef TARNVALE_UTIL_FILES_H
#define TARNVALE_UTIL_FILES_H

#include <fs.h>

#include <cstdint>
#include <cstdio>
#include <string>

// Flushes `file` (stdio, then the system's buffers, to the disk).
// Returns: false, after logging why, when either step fails; the stream stays
// usable.
[[nodiscard]] bool FileCommit(FILE* file);

// Flushes the entries of directory `dir` (files created, renamed or removed
// in it) to the disk, so that a rename survives a crash.
// Returns: false, after logging why, when the directory cannot be opened or
// synced.
[[nodiscard]] bool DirectoryCommit(const fs::path& dir);

// Renames `src` to `dest`, atomically replacing an existing `dest`.
// Returns: whether it worked.
[[nodiscard]] bool RenameReplacing(const fs::path& src, const fs::path& dest);

// Commits the directory's entries (a rename into it, a new file) to the
// disk.
// Returns: false, after logging why, when it cannot be opened or synced.
[[nodiscard]] bool SyncDirectory(const fs::path& dir);

// Creates the directory and its missing parents.
// Returns: true when it created something, false when nothing was needed
// (also when a racing creator made it first).
// Throws: fs::filesystem_error when it cannot be created.
bool CreateDirectoriesSafely(const fs::path& p);

// Truncates or extends the open file to `length` bytes.
// Returns: whether it worked.
[[nodiscard]] bool TruncateOpenFile(FILE* file, unsigned int length);

// Makes the open file exactly offset + length bytes long, allocating the
// space where the file system can; used to grow files in whole chunks.
// Failures are ignored: the file simply keeps its old length.
void SetFilePointerTo(FILE* file, unsigned int offset, unsigned int length);

// Whether the volume of `dir` has at least `additional_bytes` plus 50 MiB
// available to this process.
// Throws: fs::filesystem_error when the space query fails.
bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes = 0);

// Deletes the file named by `p` with one unlink call.
// Returns: false when there was no such file.
// Throws: fs::filesystem_error for any other failure.
bool RemoveFileIfPresent(const fs::path& p);

// The number of file handles the process may use, after raising the soft
// limit towards `min_count` where the hard limit allows.
int RaiseFileHandleLimit(int min_count);

// Opens the file named by `path` (narrow UTF-8 text) for reading, but only a
// regular file (a symbolic link is followed). The open never waits, so a FIFO
// without a writer or a device is refused at once instead of blocking or
// feeding the reader without end.
// Returns: a descriptor the caller closes, with `*size` (when given) set to
// the file's size; -1 when the path holds a NUL, cannot be opened or names
// anything but a regular file.
[[nodiscard]] int OpenRegularFile(const std::string& path, uint64_t* size = nullptr);

#endif  // TARNVALE_UTIL_FILES_H
