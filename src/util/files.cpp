/*
 * File operations on top of the POSIX and Linux calls, for code that must know whether data
 * reached the disk, whether a name was already taken and which file it really opened. Most
 * functions report failure by their result, often with the cause in errno; a few throw.
 * PrivateFile owns a new file from Create until Commit or CloseAndKeep, and removes it if neither
 * happens. CopyToPrivateFile relies on that for its early returns.
 */
#include <fcntl.h>
#include <lockedpool.h>
#include <logging.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <util/files.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

bool FileCommit(FILE* file) {
    // The order matters: fflush moves the stdio buffer to the kernel, and fsync can only write out
    // what the kernel already has.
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

bool SyncDirectory(const fs::path& dir) {
    // The parent path of a bare file name is empty and stands for the working directory.
    const fs::path path = dir.empty() ? fs::path(".") : dir;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        // EINVAL comes from file systems that cannot sync a directory, and it counts as success.
        if (fsync(fd) != 0 && errno != EINVAL) error = errno;
        close(fd);
    }
    if (error == 0) return true;
    LogPrintf("Syncing %s failed: %s\n", fs::PathToString(path), std::strerror(error));
    // close and the logging may have changed errno, so the cause is put back for the caller.
    errno = error;
    return false;
}

bool RenameReplacing(const fs::path& src, const fs::path& dest) {
    return std::rename(src.c_str(), dest.c_str()) == 0;
}

bool RenameNoReplace(const fs::path& src, const fs::path& dest) {
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // These two mean that the file system or the kernel lacks the no-replace flag. Any other
    // error, such as EEXIST, is the answer itself.
    if (errno != EINVAL && errno != ENOSYS) return false;
    struct stat info {};
    if (lstat(src.c_str(), &info) != 0) return false;
    if (S_ISDIR(info.st_mode)) {
        // The empty directory made here claims the name; a rename replaces
        // an empty directory, and nothing else.
        if (mkdir(dest.c_str(), 0700) != 0) return false;
        if (std::rename(src.c_str(), dest.c_str()) == 0) return true;
        // rmdir can overwrite errno, and the caller needs the reason for the failed rename.
        const int saved = errno;
        rmdir(dest.c_str());
        errno = saved;
        return false;
    }
    // A hard link fails on an existing name just as well.
    if (link(src.c_str(), dest.c_str()) != 0) return false;
    // Until this call the file has both names; at no point is it without one.
    unlink(src.c_str());
    return true;
}

std::optional<FileIdentity> IdentityAt(int dir_fd, const char* name) {
    struct statx info {};
    // With an empty name the identity is that of `dir_fd` itself. A symbolic link is examined, not
    // followed.
    const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dir_fd, name, flags, STATX_INO | STATX_BTIME, &info) != 0) return std::nullopt;
    FileIdentity identity{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
    // Not every file system records a birth time; without one the two fields keep their initial
    // values. Where present, it tells a new file from a deleted one whose inode number was reused.
    if ((info.stx_mask & STATX_BTIME) != 0) {
        identity.birth_seconds = info.stx_btime.tv_sec;
        identity.birth_nanoseconds = info.stx_btime.tv_nsec;
    }
    return identity;
}

std::optional<FileIdentity> IdentityOf(const fs::path& path) {
    return IdentityAt(AT_FDCWD, path.c_str());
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
    // Added in 64 bits, because the sum of two unsigned ints can exceed 32 bits.
    const off_t end = static_cast<off_t>(static_cast<uint64_t>(offset) + length);
    // Bytes still in the stdio buffer would be missing from the size read below.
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
    // With 60 MiB available, a request of 10 MiB passes and one byte more fails, as 50 MiB must
    // remain.
    const uint64_t available = fs::space(dir).available;
    // Written so that a huge request cannot wrap the sum around.
    return available >= MIN_DISK_SPACE && available - MIN_DISK_SPACE >= additional_bytes;
}

int RaiseFileHandleLimit(int min_count) {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return min_count;
    // Only the soft limit is raised, never above the hard one: soft 1024, hard 4096 and a request
    // for 8192 give 4096.
    if (min_count > 0 && limit.rlim_cur < static_cast<rlim_t>(min_count)) {
        limit.rlim_cur = static_cast<rlim_t>(min_count);
        if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read again because setrlimit may have failed; the result is the limit in force.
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
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    // The open descriptor is examined rather than the path, so the check applies to the very file
    // that is returned. The caller must close it.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    if (size) *size = static_cast<uint64_t>(info.st_size);
    return fd;
}

bool RemoveFileIfPresent(const fs::path& p) {
    if (::unlink(p.c_str()) == 0) return true;
    // False tells the caller that there was nothing to remove; other failures throw.
    if (errno == ENOENT) return false;
    throw fs::filesystem_error("cannot remove file", p,
                               std::error_code(errno, std::generic_category()));
}

std::string DescribeNotRegularFile(const fs::path& path, int open_errno) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return "is a directory";
        if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "is a device, not a file";
        if (S_ISFIFO(info.st_mode)) return "is a FIFO, not a file";
        if (S_ISSOCK(info.st_mode)) return "is a socket, not a file";
        // An `open_errno` of 0 means that the open succeeded and only the file's type was refused.
        if (open_errno == 0) return "is not a regular file";
    } else if (errno == ENOENT && open_errno == 0) {
        return "does not exist";
    }
    return open_errno == ENOENT ? "does not exist" : std::strerror(open_errno);
}

PrivateFile::~PrivateFile() {
    // Commit, CloseAndKeep and Discard all set m_fd to -1, so an open descriptor here means an
    // unfinished file.
    if (m_fd < 0) return;
    close(m_fd);
    unlink(m_path.c_str());
}

bool PrivateFile::Create(const fs::path& path) {
    m_path = path;
    // O_EXCL fails on any existing name, a symbolic link included. m_fd is then negative, so the
    // destructor does not remove someone else's file.
    m_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        m_errno = errno;
        return false;
    }
    // The umask can only have narrowed 0600; a mode set by hand is certain.
    if (fchmod(m_fd, 0600) != 0) {
        m_errno = errno;
        close(m_fd);
        m_fd = -1;
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool PrivateFile::Write(std::span<const unsigned char> bytes) {
    // The first error sticks: later writes are refused and Commit fails too.
    if (m_fd < 0 || m_errno != 0) return false;
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t put = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that takes nothing counts as an I/O error; otherwise the loop could run
            // forever.
            m_errno = put < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool PrivateFile::Commit(bool sync) {
    if (m_fd < 0) return false;
    if (m_errno == 0 && sync && fsync(m_fd) != 0) m_errno = errno;
    const int fd = m_fd;
    // Given up before close, so that the destructor neither closes the descriptor again nor
    // removes a committed file.
    m_fd = -1;
    // close can report a late write error, but it does not replace an earlier one.
    if (close(fd) != 0 && m_errno == 0) m_errno = errno;
    if (m_errno != 0) {
        unlink(m_path.c_str());
        return false;
    }
    return true;
}

void PrivateFile::CloseAndKeep() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
}

void PrivateFile::Discard() {
    if (m_fd >= 0) {
        close(m_fd);
        unlink(m_path.c_str());
    }
    m_fd = -1;
    // Clearing the error as well lets the object be used for another Create.
    m_errno = 0;
    m_path.clear();
}

std::string PrivateFile::ErrorText() const { return std::strerror(m_errno); }

bool CopyToPrivateFile(const fs::path& from, const fs::path& to, std::string& error,
                       bool (*keep_going)()) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = "cannot read " + fs::PathToString(from) + ": " + std::strerror(errno);
        return false;
    }
    PrivateFile out;
    if (!out.Create(to)) {
        error = "cannot create " + fs::PathToString(to) + ": " + out.ErrorText();
        close(in);
        return false;
    }
    std::vector<unsigned char> buffer(1 << 20);
    int read_errno = 0;
    bool stopped = false;
    while (true) {
        // Asked before each block of up to 1 MiB, so a stop takes effect between blocks.
        if (keep_going && !keep_going()) {
            stopped = true;
            break;
        }
        const ssize_t got = read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) read_errno = errno;
        if (got <= 0) break;
        if (!out.Write(std::span<const unsigned char>(buffer.data(), static_cast<size_t>(got)))) {
            // The write error stays in `out`, and the Commit below fails with it.
            break;
        }
    }
    // The buffer held file content, so it is wiped before its memory is released, on every way out
    // of the loop.
    CleanseMemory(buffer.data(), buffer.size());
    close(in);
    if (stopped) {
        error = "stopped";
        // `out` is still open here, so its destructor removes the partial copy.
        return false;
    }
    if (read_errno != 0) {
        error = "copying " + fs::PathToString(from) + ": " + std::strerror(read_errno);
        return false;
    }
    if (!out.Commit(/*sync=*/false)) {
        error = "copying " + fs::PathToString(from) + ": " + out.ErrorText();
        return false;
    }
    return true;
}
