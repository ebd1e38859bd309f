// Whole-file and directory operations shared by the storage code: committing
// a file to disk, atomic replacement and a move that never replaces,
// directory creation, truncation and pre-allocation, free space, the
// file-handle budget, opening a regular file to read, and new private files
// (PrivateFile) for copies of wallets, dumps and backups. With
// util/staging.h (staged names) and util/signals.h (stopping at a safe
// point) these are the platform pieces a program needs to stop at any
// moment and leave nothing behind.
//
// Thread safety: nothing here takes a lock; callers serialise access to a
// stream or a file.
//
// Errors: results say whether an operation worked; CreateDirectoriesSafely
// and HasEnoughDiskSpace let fs::filesystem_error through as documented.

#ifndef TARNVALE_UTIL_FILES_H
#define TARNVALE_UTIL_FILES_H

#include <fs.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

// Flushes `file` (stdio, then the system's buffers, to the disk).
// Returns: false, after logging why, when either step fails; the stream stays
// usable.
[[nodiscard]] bool FileCommit(FILE* file);

// Flushes the entries of directory `dir` (files created, renamed or removed
// in it; the empty path is the working directory) to the disk, so that a
// rename survives a crash. A file system that cannot sync a directory
// (fsync answers EINVAL) has nothing to flush: that counts as done.
// Returns: false with errno set, after logging "Syncing <dir> failed:
// <reason>", when the directory cannot be opened or synced.
[[nodiscard]] bool SyncDirectory(const fs::path& dir);

// Renames `src` to `dest`, atomically replacing an existing `dest`.
// Returns: whether it worked.
[[nodiscard]] bool RenameReplacing(const fs::path& src, const fs::path& dest);

// Moves `src` (a file or a directory) to `dest`, never over anything at
// `dest`: atomic where the file system can rename without replacing; else
// a hard link for a file, or a claimed empty directory for a directory.
// Returns: false with errno set (EEXIST when `dest` exists).
[[nodiscard]] bool RenameNoReplace(const fs::path& src, const fs::path& dest);

// Which file-system object an entry is: what a program notes of an entry it
// made, so that it later removes that one and never another that took its
// name.
// An inode number is used again once its file is gone, so the birth time
// goes with it where the file system keeps one (else 0).
struct FileIdentity {
    dev_t device{0};
    ino_t inode{0};
    int64_t birth_seconds{0};
    uint32_t birth_nanoseconds{0};
    bool operator==(const FileIdentity&) const = default;
};
// The identity of the entry `path` names (a link itself, not followed);
// none when it cannot be examined.
std::optional<FileIdentity> IdentityOf(const fs::path& path);
// The same of `name` in the open directory `dir_fd` (not followed), and,
// with an empty `name`, of the open `dir_fd` itself.
std::optional<FileIdentity> IdentityAt(int dir_fd, const char* name);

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

// What stands at `path` when a regular file was expected and none could be
// opened: "is a directory", "is a device, not a file", "is a FIFO, not a
// file", "is a socket, not a file", "does not exist", or the system's text
// for `open_errno` (the errno of the failed open).
std::string DescribeNotRegularFile(const fs::path& path, int open_errno);

// A new file only its owner may read and write (mode 0600 whatever the
// umask), never an existing file nor one reached through a link planted at
// its name: the copy of a wallet, a dump, a backup's temporary file. An
// uncommitted file is removed when the object goes, so a failure leaves
// nothing; Commit writes it to the disk and keeps it.
//
// Thread safety: one owner. Errors: results, with the errno of the first
// failure in Error(); nothing throws.
class PrivateFile {
public:
    PrivateFile() = default;
    ~PrivateFile();
    PrivateFile(const PrivateFile&) = delete;
    PrivateFile& operator=(const PrivateFile&) = delete;

    // Returns: false (with Error()) when the file cannot be created so.
    [[nodiscard]] bool Create(const fs::path& path);
    // Every byte, retried over short writes and signals.
    // Returns: false (with Error()) after a failed write; later calls fail.
    [[nodiscard]] bool Write(std::span<const unsigned char> bytes);
    // Synced to the disk (unless `sync` is false: a working copy that no
    // crash needs) and closed, then kept.
    // Returns: false (with Error()) when a write, the sync or the close
    // failed; the file is then removed.
    [[nodiscard]] bool Commit(bool sync = true);
    // Closed and kept as it stands, unsynced (a lock file, a marker).
    void CloseAndKeep();
    // Closed and removed if still uncommitted; the object may Create again.
    void Discard();

    int Descriptor() const { return m_fd; }
    const fs::path& Path() const { return m_path; }
    int Error() const { return m_errno; }
    // The system's text for Error().
    std::string ErrorText() const;

private:
    fs::path m_path;
    int m_fd{-1};
    int m_errno{0};
};

// Copies the regular file `from` into the new private file `to`, unsynced
// (a working copy); the bytes pass through a buffer that is wiped after. `keep_going` is
// asked between blocks: false stops the copy.
// Returns: false with `error` ("cannot read <from>: ...", "cannot create
// <to>: ...", "copying <from>: ...", or "stopped") and nothing left at `to`.
[[nodiscard]] bool CopyToPrivateFile(const fs::path& from, const fs::path& to, std::string& error,
                                     bool (*keep_going)() = nullptr);

#endif  // TARNVALE_UTIL_FILES_H
