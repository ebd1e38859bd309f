#include <fcntl.h>
#include <logging.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/files.h>

#include <cerrno>
#include <cstdio>
#include <limits>

bool FileCommit(FILE* file) {
    if (std::fflush(file) != 0) {
        LogPrintf("%s: fflush failed: %d\n", "FileCommit", errno);
        return false;
    }
    if (fsync(fileno(file)) != 0) {
        LogPrintf("%s: fsync failed: %d\n", "FileCommit", errno);
        return false;
    }
    return true;
}

bool DirectoryCommit(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        LogPrintf("%s: open failed: %d\n", "DirectoryCommit", errno);
        return false;
    }
    const bool synced = fsync(fd) == 0;
    if (!synced) LogPrintf("%s: fsync failed: %d\n", "DirectoryCommit", errno);
    close(fd);
    return synced;
}

bool RenameReplacing(const fs::path& src, const fs::path& dest) {
    return std::rename(src.c_str(), dest.c_str()) == 0;
}

bool SyncDirectory(const fs::path& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        LogPrintf("%s: open failed: %d\n", "SyncDirectory", errno);
        return false;
    }
    const bool ok = fsync(fd) == 0;
    if (!ok) LogPrintf("%s: fsync failed: %d\n", "SyncDirectory", errno);
    close(fd);
    return ok;
}

bool CreateDirectoriesSafely(const fs::path& p) {
    try {
        return fs::create_directories(p);
    } catch (const fs::filesystem_error&) {
        // Someone else may have made it meanwhile: that is not a failure.
        if (!fs::exists(p) || !fs::is_directory(p)) throw;
    }
    return false;
}

bool TruncateOpenFile(FILE* file, unsigned int length) {
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

void SetFilePointerTo(FILE* file, unsigned int offset, unsigned int length) {
    const off_t end = static_cast<off_t>(static_cast<uint64_t>(offset) + length);
    std::fflush(file);
    const int fd = fileno(file);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size < end) {
        // Reserve real blocks, so a full disk shows now rather than on a
        // later write; a file system that cannot still gets the length.
        if (posix_fallocate(fd, 0, end) == 0) return;
    }
    (void)ftruncate(fd, end);
}

bool HasEnoughDiskSpace(const fs::path& dir, uint64_t additional_bytes) {
    constexpr uint64_t MIN_DISK_SPACE = 52428800;  // 50 MiB
    const uint64_t available = fs::space(dir).available;
    // Written so that a huge request cannot wrap the sum around.
    return available >= MIN_DISK_SPACE && available - MIN_DISK_SPACE >= additional_bytes;
}

int RaiseFileHandleLimit(int min_count) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return min_count;
    if (min_count > 0 && limit.rlim_cur < static_cast<rlim_t>(min_count)) {
        limit.rlim_cur = static_cast<rlim_t>(min_count);
        if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max())) {
        return std::numeric_limits<int>::max();
    }
    return static_cast<int>(limit.rlim_cur);
}

int OpenRegularFile(const std::string& path, uint64_t* size) {
    // A NUL would cut the name short: another file.
    if (path.find('\0') != std::string::npos) return -1;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    if (size) *size = static_cast<uint64_t>(info.st_size);
    return fd;
}

bool RemoveFileIfPresent(const fs::path& p) {
    if (::unlink(p.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    throw fs::filesystem_error("cannot remove file", p,
                               std::error_code(errno, std::generic_category()));
}
