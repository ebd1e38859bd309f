// Staged names: directories beginning with STAGING_PREFIX, in which a
// program keeps a working copy of a file it reads, or builds what it moves
// into place whole once complete (a new wallet, a dump). They sit beside
// the file they stand for, in its own directory, so that a copy never has
// wider access than the original, and the final move is one rename.
//
// What is the program's own: the owner makes the directory (mode 0700),
// takes an exclusive flock on it and holds it for as long as the object
// lives, and only then writes the mark, a file STAGING_MARK inside that
// names the directory's own device and inode. A sweep
// (RemoveAbandonedStaging) removes an entry only when it is a directory,
// not a link, on the same mount as its parent, whose lock it can take (its
// owner is gone: killed, or the power failed) and which holds that mark, or
// nothing but the beginning of it (a run killed between the directory and
// its mark); what it removes it never reaches through a link nor on another
// mount. An entry with the prefix that holds anything but the mark (a
// user's own directory with a wallet in it), a file, a link or a mount
// point is never touched. The node and the wallet tool refuse a wallet name
// with a component that has the prefix (HasStagingComponent), and the
// node's wallet listing skips these names (IsStagingName).
//
// Thread safety: one owner per object. Errors: results with texts; a
// failed removal is logged.
#ifndef TARNVALE_UTIL_STAGING_H
#define TARNVALE_UTIL_STAGING_H

#include <fs.h>
#include <util/files.h>

#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view STAGING_PREFIX = ".tarnvale-staging-";
// The mark inside a staged directory.
inline constexpr std::string_view STAGING_MARK = ".tarnvale-stage-mark";

// Whether the last component of `path` is a staged name.
bool IsStagingName(const fs::path& path);
// Whether any component of `path` begins with STAGING_PREFIX.
bool HasStagingComponent(const fs::path& path);

// A new directory `parent`/STAGING_PREFIX plus six random characters,
// locked and marked, removed with everything in it when the object goes,
// unless it was moved into place.
class StagedDirectory {
public:
    StagedDirectory() = default;
    ~StagedDirectory();
    StagedDirectory(const StagedDirectory&) = delete;
    StagedDirectory& operator=(const StagedDirectory&) = delete;

    // Returns: false with `error` ("cannot make a directory in <parent>:
    // <reason>") and errno set; nothing is left then.
    [[nodiscard]] bool Make(const fs::path& parent, std::string& error);
    // The directory: staged, or where MoveInto put it.
    const fs::path& Path() const { return m_path; }
    // Renames the directory to `dest`, never over an entry there, after
    // syncing the directory and with its lock held; then removes the mark
    // and syncs `dest`'s parent. The object then removes nothing unless
    // RemoveMoved is called.
    // Returns: false with errno set (EEXIST: something is at `dest`); the
    // directory stays staged.
    [[nodiscard]] bool MoveInto(const fs::path& dest);
    // After MoveInto: removes again what the directory held at the move
    // (each entry that still is the one it held), then the directory
    // itself when nothing else is in it and `dest` still names it; for a
    // result that fails its check where it landed.
    void RemoveMoved();

private:
    struct HeldEntry {
        std::string name;
        FileIdentity identity;
    };

    fs::path m_path;
    // Open and locked while the object holds a directory.
    int m_fd{-1};
    bool m_moved{false};
    // What the directory held when it was moved.
    std::vector<HeldEntry> m_held;
};

// A new private file (util/files.h PrivateFile) inside a staged directory
// of `dir`, moved to its final name once whole.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Returns: false with `error` ("cannot create a file in <dir>:
    // <reason>").
    [[nodiscard]] bool Create(const fs::path& dir, std::string& error);
    PrivateFile& File() { return m_file; }
    // Syncs and closes the file and moves it to `dest` (never over an
    // entry there) while the staged directory's lock is still held, so
    // that no sweep takes it in between; then syncs `dest`'s directory.
    // Returns: false with errno set (EEXIST: something is at `dest`); the
    // staged file is then removed.
    [[nodiscard]] bool CommitInto(const fs::path& dest);

private:
    // Declared first: it goes last, after the file in it.
    StagedDirectory m_dir;
    PrivateFile m_file;
};

// Removes the staged entries of `dir` that prove to be abandoned (see
// above); those of live runs, and anything without the mark, are left. A
// directory that cannot be read is left as it is.
void RemoveAbandonedStaging(const fs::path& dir);

// RemoveAbandonedStaging for `root` and every directory below it, reached
// without following a link or entering another mount (the node's wallet
// directory at its start: a killed run may have staged at any depth).
void RemoveAbandonedStagingBelow(const fs::path& root);

#endif  // TARNVALE_UTIL_STAGING_H
