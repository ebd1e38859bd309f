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
#include <vector>

namespace {

constexpr int MAX_TRIES = 100;

std::string RandomSuffix() {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'a');
    for (char& c : suffix) c = LETTERS[RandomBelow(sizeof(LETTERS) - 1)];
    return suffix;
}

// Takes the entry's lock. A remover that took it first may have removed
// the entry meanwhile (a link count of 0): then false, and the caller makes
// another.
bool LockLiveEntry(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_nlink > 0;
}

void RemoveLogged(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) LogPrintf("Removing %s: %s\n", fs::PathToString(path), ec.message());
}

}  // namespace

bool IsStagingName(const fs::path& path) {
    return fs::PathToString(path.filename()).rfind(STAGING_PREFIX, 0) == 0;
}

StagedDirectory::~StagedDirectory() {
    if (!m_path.empty()) RemoveLogged(m_path);
    if (m_lock_fd >= 0) close(m_lock_fd);
}

bool StagedDirectory::Make(const fs::path& parent, std::string& error) {
    for (int attempt = 0; attempt < MAX_TRIES; ++attempt) {
        const fs::path path = parent / (std::string(STAGING_PREFIX) + RandomSuffix());
        if (mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            error = StringFormat("cannot make a directory in %s: %s", fs::PathToString(parent),
                                 std::strerror(errno));
            return false;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && LockLiveEntry(fd)) {
            m_path = path;
            m_lock_fd = fd;
            return true;
        }
        if (fd >= 0) close(fd);
    }
    error = StringFormat("cannot make a directory in %s", fs::PathToString(parent));
    return false;
}

bool StagedDirectory::MoveInto(const fs::path& dest) {
    if (m_lock_fd >= 0 && fsync(m_lock_fd) != 0) return false;
    if (!RenameNoReplace(m_path, dest)) return false;
    m_path.clear();
    (void)SyncDirectory(dest.parent_path());
    return true;
}

StagedFile::~StagedFile() = default;

bool StagedFile::Create(const fs::path& dir, std::string& error) {
    for (int attempt = 0; attempt < MAX_TRIES; ++attempt) {
        const fs::path path = dir / (std::string(STAGING_PREFIX) + RandomSuffix());
        if (!m_file.Create(path)) {
            if (m_file.Error() == EEXIST) {
                m_file.Discard();
                continue;
            }
            error = StringFormat("cannot create a file in %s: %s", fs::PathToString(dir),
                                 m_file.ErrorText());
            return false;
        }
        if (LockLiveEntry(m_file.Descriptor())) return true;
        m_file.Discard();
    }
    error = StringFormat("cannot create a file in %s", fs::PathToString(dir));
    return false;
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
    std::error_code ec;
    std::vector<fs::path> staged;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (IsStagingName(entry.path())) staged.push_back(entry.path());
    }
    for (const fs::path& path : staged) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // The lock is held while the entry goes, so that no owner can take
        // it in between and find its entry half removed.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            LogPrintf("Removing %s, left by a run that was stopped\n", fs::PathToString(path));
            RemoveLogged(path);
        }
        close(fd);
    }
}
