#include <dirent.h>
#include <fcntl.h>
#include <logging.h>
#include <random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/staging.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr int MAX_TRIES = 100;
// A staged tree is shallow (a wallet and its log directory): what lies
// deeper is no tree of ours, and is left.
constexpr int MAX_REMOVE_DEPTH = 8;
// How deep the walk of RemoveAbandonedStagingBelow goes.
constexpr int MAX_WALK_DEPTH = 32;

std::string RandomSuffix() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'a');
    for (char& c : suffix) c = LETTERS[RandomBelow(sizeof(LETTERS) - 1)];
    return suffix;
}

bool HasPrefix(std::string_view name) { return name.rfind(STAGING_PREFIX, 0) == 0; }

// Where an open directory is: its identity and its mount. A bind mount of
// the same file system keeps the device, so the mount's own id, where the
// kernel tells it, decides.
struct Place {
    FileIdentity identity;
    std::optional<uint64_t> mount;
};

std::optional<Place> PlaceOf(int fd) {
    const std::optional<FileIdentity> identity = IdentityAt(fd, "");
    if (!identity) return std::nullopt;
    Place place{*identity, std::nullopt};
    struct statx extended {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &extended) == 0 &&
        (extended.stx_mask & STATX_MNT_ID) != 0) {
        place.mount = extended.stx_mnt_id;
    }
    return place;
}

bool SameMount(const Place& a, const Place& b) {
    if (a.identity.device != b.identity.device) return false;
    return !a.mount || !b.mount || *a.mount == *b.mount;
}

struct Entry {
    std::string name;
    unsigned char type;
};

// The entries of the open directory `fd`, from its start.
std::vector<Entry> ListEntries(int fd) {
    std::vector<Entry> entries;
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return entries;
    DIR* dir = fdopendir(copy);
    if (dir == nullptr) {
        close(copy);
        return entries;
    }
    // The copy shares the offset of `fd`, which an earlier listing moved.
    rewinddir(dir);
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back({std::string(name), entry->d_type});
    }
    closedir(dir);
    return entries;
}

// The mark names the directory itself, so that a copy of a staged
// directory, or one moved here from elsewhere, proves nothing.
std::string MarkText(const FileIdentity& identity) {
    return StringFormat("tarnvale staged directory %u:%u\n", static_cast<uint64_t>(identity.device),
                        static_cast<uint64_t>(identity.inode));
}

bool WriteMark(int dir_fd, const FileIdentity& identity) {
    const std::string mark(STAGING_MARK);
    const int fd =
        openat(dir_fd, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = MarkText(identity);
    ssize_t put;
    do {
        put = write(fd, text.data(), text.size());
    } while (put < 0 && errno == EINTR);
    // Synced: after a power loss an empty mark would prove nothing, and
    // the directory would stay for good.
    bool ok = put == static_cast<ssize_t>(text.size()) && fdatasync(fd) == 0;
    const int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok && errno == 0) errno = saved;
    return ok;
}

// The mark's text in the open directory; none when it holds no mark file
// (a link, or one too long, is none).
std::optional<std::string> ReadMark(int dir_fd) {
    const std::string mark(STAGING_MARK);
    const int fd = openat(dir_fd, mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    char text[128];
    ssize_t got = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_size < static_cast<off_t>(sizeof(text))) {
        got = read(fd, text, sizeof(text));
    }
    close(fd);
    if (got < 0) return std::nullopt;
    return std::string(text, static_cast<size_t>(got));
}

bool CarriesMark(int dir_fd, const FileIdentity& identity) {
    return ReadMark(dir_fd) == MarkText(identity);
}

// Whether the open directory holds nothing but, at most, a mark cut short:
// what a run killed between making a staged directory and marking it (or
// between removing its mark and the directory) leaves. Nothing of anyone
// is in it to lose.
bool HoldsOnlyABeginning(int dir_fd, const FileIdentity& identity) {
    const std::vector<Entry> entries = ListEntries(dir_fd);
    if (entries.empty()) return true;
    if (entries.size() != 1 || entries[0].name != STAGING_MARK) return false;
    const std::optional<std::string> text = ReadMark(dir_fd);
    return text && MarkText(identity).rfind(*text, 0) == 0;
}

// Empties the open directory `fd` of all but the mark (when `keep_mark`):
// files and links are unlinked, never followed; a directory on another
// mount than `top` (a mount point) is left with all it holds.
// Returns: whether everything went.
bool EmptyDirectory(int fd, const Place& top, int depth, bool keep_mark) {
    bool all = true;
    for (const Entry& entry : ListEntries(fd)) {
        if (keep_mark && entry.name == STAGING_MARK) continue;
        const char* name = entry.name.c_str();
        struct stat info {};
        if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            all = false;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            all = unlinkat(fd, name, 0) == 0 && all;
            continue;
        }
        const int sub = depth < MAX_REMOVE_DEPTH
                            ? openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
        const std::optional<Place> place = sub >= 0 ? PlaceOf(sub) : std::nullopt;
        if (!place || !SameMount(*place, top)) {
            if (sub >= 0) close(sub);
            all = false;
            continue;
        }
        all = EmptyDirectory(sub, top, depth + 1, false) && all;
        close(sub);
        all = unlinkat(fd, name, AT_REMOVEDIR) == 0 && all;
    }
    return all;
}

// Removes the staged (or moved) directory open as `fd`, named `name`
// relative to `parent_fd`: its contents, the mark last, so that a removal
// cut short leaves a directory the next sweep still proves its own, then
// its entry, while that still is this directory.
void RemoveOpenDirectory(int fd, int parent_fd, const char* name, const fs::path& shown) {
    const std::optional<Place> top = PlaceOf(fd);
    const std::string mark(STAGING_MARK);
    bool removed = top && EmptyDirectory(fd, *top, 0, /*keep_mark=*/true) &&
                   (unlinkat(fd, mark.c_str(), 0) == 0 || errno == ENOENT);
    removed = removed && IdentityAt(parent_fd, name) == top->identity &&
              unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
    if (!removed) {
        LogPrintf("Removing %s: not all of it could be removed (%s)\n", fs::PathToString(shown),
                  std::strerror(errno));
    }
}

void SweepOpenDirectory(int dir_fd, const fs::path& dir) {
    const std::optional<Place> parent = PlaceOf(dir_fd);
    if (!parent) return;
    for (const Entry& entry : ListEntries(dir_fd)) {
        if (!HasPrefix(entry.name)) continue;
        const char* name = entry.name.c_str();
        const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        const std::optional<Place> place = PlaceOf(fd);
        // Held while it goes, so that no owner can take it in between and
        // find its entry half removed.
        if (place && SameMount(*place, *parent) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            (CarriesMark(fd, place->identity) || HoldsOnlyABeginning(fd, place->identity))) {
            const fs::path path = dir / entry.name;
            LogPrintf("Removing %s, left by a run that was stopped\n", fs::PathToString(path));
            RemoveOpenDirectory(fd, dir_fd, name, path);
        }
        close(fd);
    }
}

void SweepTree(int dir_fd, const fs::path& dir, const Place& top, int depth) {
    SweepOpenDirectory(dir_fd, dir);
    if (depth >= MAX_WALK_DEPTH) return;
    for (const Entry& entry : ListEntries(dir_fd)) {
        if (HasPrefix(entry.name) || (entry.type != DT_DIR && entry.type != DT_UNKNOWN)) continue;
        const int sub =
            openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        const std::optional<Place> place = PlaceOf(sub);
        if (place && SameMount(*place, top)) SweepTree(sub, dir / entry.name, top, depth + 1);
        close(sub);
    }
}

}  // namespace

bool IsStagingName(const fs::path& path) { return HasPrefix(fs::PathToString(path.filename())); }

bool HasStagingComponent(const fs::path& path) {
    for (const fs::path& part : path) {
        if (HasPrefix(fs::PathToString(part))) return true;
    }
    return false;
}

StagedDirectory::~StagedDirectory() {
    if (m_fd < 0) return;
    if (!m_moved) RemoveOpenDirectory(m_fd, AT_FDCWD, m_path.c_str(), m_path);
    close(m_fd);
}

bool StagedDirectory::Make(const fs::path& parent, std::string& error) {
    const auto fail = [&]() {
        const int saved = errno;
        error = StringFormat("cannot make a directory in %s: %s", fs::PathToString(parent),
                             std::strerror(saved));
        errno = saved;
        return false;
    };
    for (int attempt = 0; attempt < MAX_TRIES; ++attempt) {
        const fs::path path = parent / (std::string(STAGING_PREFIX) + RandomSuffix());
        if (mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return fail();
        }
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return fail();
        }
        // The lock before the mark: a sweep never sees a marked directory
        // that its owner does not hold. Until it is held the directory is
        // empty, and a sweep may have taken it: then another name.
        int locked;
        do {
            locked = flock(fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        const std::optional<Place> place = PlaceOf(fd);
        if (locked == 0 && place && IdentityOf(path) != place->identity) {
            close(fd);
            continue;
        }
        // The umask can only have narrowed 0700; a mode set by hand is
        // certain.
        if (locked != 0 || !place || fchmod(fd, 0700) != 0 || !WriteMark(fd, place->identity)) {
            const int saved = errno;
            const std::string mark(STAGING_MARK);
            unlinkat(fd, mark.c_str(), 0);
            if (place && IdentityOf(path) == place->identity) rmdir(path.c_str());
            close(fd);
            errno = saved;
            return fail();
        }
        m_fd = fd;
        m_path = path;
        m_moved = false;
        return true;
    }
    error = StringFormat("cannot make a directory in %s", fs::PathToString(parent));
    return false;
}

bool StagedDirectory::MoveInto(const fs::path& dest) {
    if (m_fd < 0 || m_moved) {
        errno = EINVAL;
        return false;
    }
    if (fsync(m_fd) != 0) return false;
    std::vector<HeldEntry> held;
    for (const Entry& entry : ListEntries(m_fd)) {
        if (entry.name == STAGING_MARK) continue;
        if (const std::optional<FileIdentity> identity = IdentityAt(m_fd, entry.name.c_str())) {
            held.push_back({entry.name, *identity});
        }
    }
    if (!RenameNoReplace(m_path, dest)) return false;
    m_path = dest;
    m_moved = true;
    m_held = std::move(held);
    // In place it is no staged directory: its mark would only mislead.
    const std::string mark(STAGING_MARK);
    unlinkat(m_fd, mark.c_str(), 0);
    (void)SyncDirectory(dest.parent_path());
    return true;
}

void StagedDirectory::RemoveMoved() {
    if (m_fd < 0 || !m_moved) return;
    bool removed = false;
    if (const std::optional<Place> top = PlaceOf(m_fd)) {
        removed = true;
        for (const HeldEntry& entry : m_held) {
            const char* name = entry.name.c_str();
            if (IdentityAt(m_fd, name) != entry.identity) {
                removed = false;
                continue;
            }
            const int sub = openat(m_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                removed = unlinkat(m_fd, name, 0) == 0 && removed;
                continue;
            }
            const std::optional<Place> place = PlaceOf(sub);
            const bool emptied =
                place && SameMount(*place, *top) && EmptyDirectory(sub, *top, 1, false);
            close(sub);
            removed = emptied && unlinkat(m_fd, name, AT_REMOVEDIR) == 0 && removed;
        }
        // What another put in it since keeps it.
        removed = removed && IdentityOf(m_path) == top->identity && rmdir(m_path.c_str()) == 0;
    }
    if (!removed) {
        LogPrintf("Removing %s: what others put there since is left, with the directory\n",
                  fs::PathToString(m_path));
    }
    (void)SyncDirectory(m_path.parent_path());
    close(m_fd);
    m_fd = -1;
    m_moved = false;
    m_held.clear();
}

StagedFile::~StagedFile() = default;

bool StagedFile::Create(const fs::path& dir, std::string& error) {
    std::string why;
    if (!m_dir.Make(dir, why)) {
        error = StringFormat("cannot create a file in %s: %s", fs::PathToString(dir),
                             std::strerror(errno));
        return false;
    }
    if (!m_file.Create(m_dir.Path() / "file")) {
        error = StringFormat("cannot create a file in %s: %s", fs::PathToString(dir),
                             m_file.ErrorText());
        return false;
    }
    return true;
}

bool StagedFile::CommitInto(const fs::path& dest) {
    const fs::path staged = m_file.Path();
    if (!m_file.Commit()) {
        errno = m_file.Error();
        return false;
    }
    if (!RenameNoReplace(staged, dest)) {
        const int saved = errno;
        unlink(staged.c_str());
        errno = saved;
        return false;
    }
    (void)SyncDirectory(dest.parent_path());
    return true;
}

void RemoveAbandonedStaging(const fs::path& dir) {
    const int fd =
        open((dir.empty() ? fs::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    SweepOpenDirectory(fd, dir);
    close(fd);
}

void RemoveAbandonedStagingBelow(const fs::path& root) {
    const int fd =
        open((root.empty() ? fs::path(".") : root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (const std::optional<Place> top = PlaceOf(fd)) SweepTree(fd, root, *top, 0);
    close(fd);
}
