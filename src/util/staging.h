// Staged names: entries beginning with STAGING_PREFIX, under which a
// program keeps a working copy of a file it reads, or builds what it moves
// into place whole once complete (a new wallet, a dump). They sit beside
// the file they stand for, in its own directory, so that a copy never has
// wider access than the original, and the final move is one rename.
//
// The owner holds an exclusive flock on the entry for as long as the object
// lives: an entry whose lock can be taken was left by a run that was killed
// or lost its power, and RemoveAbandonedStaging removes it. The node's
// wallet listing skips these names (IsStagingName).
//
// Thread safety: one owner per object. Errors: results with texts; a
// failed removal is logged.
#ifndef TARNVALE_UTIL_STAGING_H
#define TARNVALE_UTIL_STAGING_H

#include <fs.h>
#include <util/files.h>

#include <string>
#include <string_view>

inline constexpr std::string_view STAGING_PREFIX = ".tarnvale-staging-";

// Whether the last component of `path` is a staged name.
bool IsStagingName(const fs::path& path);

// A new directory (mode 0700) `parent`/STAGING_PREFIX plus six random
// characters, removed with everything in it when the object goes, unless
// it was moved into place.
class StagedDirectory {
public:
    StagedDirectory() = default;
    ~StagedDirectory();
    StagedDirectory(const StagedDirectory&) = delete;
    StagedDirectory& operator=(const StagedDirectory&) = delete;

    // Returns: false with `error` ("cannot make a directory in <parent>:
    // <reason>").
    [[nodiscard]] bool Make(const fs::path& parent, std::string& error);
    const fs::path& Path() const { return m_path; }
    // Renames the directory to `dest`, never over an entry there, after
    // syncing the directory; then syncs `dest`'s parent. The object then
    // removes nothing.
    // Returns: false with errno set; the directory stays staged.
    [[nodiscard]] bool MoveInto(const fs::path& dest);

private:
    fs::path m_path;
    int m_lock_fd{-1};
};

// A new private file (util/files.h PrivateFile) in `dir` under a staged
// name, moved to its final name once whole.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Returns: false with `error` ("cannot create a file in <dir>: ...").
    [[nodiscard]] bool Create(const fs::path& dir, std::string& error);
    PrivateFile& File() { return m_file; }
    // Syncs the file, moves it to `dest` (never over an entry there) and
    // syncs the directory.
    // Returns: false with errno set (EEXIST: something is at `dest`); the
    // staged file is then removed.
    [[nodiscard]] bool CommitInto(const fs::path& dest);

private:
    PrivateFile m_file;
};

// Removes the staged entries of `dir` whose owner is gone; those of live
// runs are left. A directory that cannot be read is left as it is.
void RemoveAbandonedStaging(const fs::path& dir);

#endif  // TARNVALE_UTIL_STAGING_H
