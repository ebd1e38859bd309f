#include <fcntl.h>
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/File.h>
#include <sync.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/files.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// A descriptor closed when it goes out of scope.
class Fd {
public:
    Fd(const FilePath& path, int flags) {
        do {
            m_fd = ::open(path.GetFSPath().c_str(), flags | O_CLOEXEC, 0644);
        } while (m_fd < 0 && errno == EINTR);
    }
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Get() const { return m_fd; }
    // Closes now; false when the close reports a failed write.
    bool Close() {
        const int fd = std::exchange(m_fd, -1);
        return ::close(fd) == 0;
    }

private:
    int m_fd = -1;
};

// Runs a positioned read or write over the whole range, resuming after
// short transfers and interruptions.
template <typename Transfer, typename Byte>
bool TransferAll(Transfer transfer, int fd, Byte* data, size_t count, uint64_t offset) {
    while (count > 0) {
        const ssize_t n = transfer(fd, data, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool PWriteAll(int fd, const uint8_t* data, size_t count, uint64_t offset) {
    return TransferAll(::pwrite, fd, data, count, offset);
}

bool PReadAll(int fd, uint8_t* data, size_t count, uint64_t offset) {
    return TransferAll(::pread, fd, data, count, offset);
}

bool WriteAll(int fd, const uint8_t* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// copy_file_range's answers that mean "not here" rather than a failed
// copy: another file system, an old kernel, a file system without support.
bool KernelCopyUnsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
}

// Bytes copied between two hints to start writing the copy back.
constexpr uint64_t COPY_STEP = 4 << 20;

// Starts writing a copy back to the disk while it is being made: a copy is
// synced right after it is made, and the sync then finds most of the bytes
// on their way instead of writing them all at once. Starting write-back
// costs the caller's CPU as much as copying, so for a copy of several steps
// a thread of its own starts it for each finished step while the copy goes
// on; the thread is joined on destruction. The hints are only hints: the
// sync that follows reports any failure.
class WriteBack {
public:
    WriteBack(int fd, uint64_t length) : m_fd(fd) {
        if (length <= 2 * COPY_STEP) return;
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the copying thread gives the hints.
        }
    }
    ~WriteBack() REQUIRES(!m_mutex) { Finish(); }
    WriteBack(const WriteBack&) = delete;
    WriteBack& operator=(const WriteBack&) = delete;

    // The bytes before `end` are copied.
    void Copied(uint64_t end) REQUIRES(!m_mutex) {
        if (!m_thread.joinable()) {
            Start(m_started, end);
            m_started = end;
            return;
        }
        {
            LOCK(m_mutex);
            m_copied = end;
        }
        m_wake.notify_one();
    }

private:
    // The destructor's: the flag is set under the lock, so that the thread
    // cannot test it, miss the notification and wait on.
    void Finish() REQUIRES(!m_mutex) {
        if (!m_thread.joinable()) return;
        {
            LOCK(m_mutex);
            m_finished = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void Start(uint64_t begin, uint64_t end) const {
        (void)::sync_file_range(m_fd, static_cast<off_t>(begin), static_cast<off_t>(end - begin),
                                SYNC_FILE_RANGE_WRITE);
    }

    void Run() REQUIRES(!m_mutex) {
        uint64_t started = 0;
        WAIT_LOCK(m_mutex, lock);
        while (true) {
            m_wake.wait(lock, [&]() REQUIRES(m_mutex) { return m_copied > started || m_finished; });
            if (m_copied == started) return;
            const uint64_t end = m_copied;
            lock.unlock();
            Start(started, end);
            started = end;
            lock.lock();
        }
    }

    const int m_fd;
    uint64_t m_started = 0;  // without the thread
    std::thread m_thread;
    Mutex m_mutex;
    std::condition_variable m_wake;
    uint64_t m_copied GUARDED_BY(m_mutex) = 0;
    bool m_finished GUARDED_BY(m_mutex) = false;
};

// Copies the first `length` bytes of `from` to the start of `to`. The kernel
// copies (or shares blocks, where the file system can) without the bytes
// passing through user space; where it can't, the rest goes through a
// buffer. False on any failure, also when `from` ends early.
bool CopyContents(int from, int to, uint64_t length) {
    // The copy's blocks at once: cheaper for the file system than finding
    // them page by page during write-back. Only a hint: a file system that
    // can't reserve, or one that shares the copied blocks instead and needs
    // no new space, still copies, and the copy reports a full disk.
    if (length > 0) (void)::fallocate(to, 0, 0, static_cast<off_t>(length));
    WriteBack write_back(to, length);
    uint64_t done = 0;
    while (done < length) {
        loff_t in = static_cast<loff_t>(done);
        loff_t out = in;
        const uint64_t step = std::min(length - done, COPY_STEP);
        const ssize_t n = ::copy_file_range(from, &in, to, &out, step, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && KernelCopyUnsupported(errno)) break;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
        write_back.Copied(done);
    }
    if (done == length) return true;
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(length - done, 1 << 20)));
    while (done < length) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, buffer.size()));
        if (!PReadAll(from, buffer.data(), chunk, done)) return false;
        if (!PWriteAll(to, buffer.data(), chunk, done)) return false;
        done += chunk;
        write_back.Copied(done);
    }
    return true;
}

void ThrowWriteFailed(const FilePath& path) {
    throw FileException(FormatPrintable("Failed to write to file: {}", path), "Write");
}

}  // namespace

void File::Create() const {
    m_path.GetParent().CreateDir();
    if (Fd(m_path, O_RDONLY).IsOpen()) return;
    const bool missing = errno == ENOENT;
    if (missing) {
        MwebLog::FormatLine(3, "Create", __LINE__,
                            FormatPrintable("File {} does not exist. Creating it now.", m_path));
    }
    // Never O_TRUNC: a file that exists but could not be opened for reading
    // (a descriptor limit, say) must not lose its contents.
    Fd fd(m_path, O_WRONLY | O_CREAT);
    if (!fd.IsOpen() || !fd.Close()) {
        throw FileException(FormatPrintable("Failed to create file: {}", m_path), "Create");
    }
}

bool File::Exists() const { return m_path.Exists() && !m_path.IsDirectory(); }

uint64_t File::GetSize() const {
    if (!m_path.Exists()) return 0;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(m_path.GetFSPath(), ec);
    if (ec)
        throw FileException(FormatPrintable("Failed to determine size of {}", *this), "GetSize");
    return size;
}

std::vector<uint8_t> File::ReadBytes() const {
    if (!m_path.Exists()) throw FileException(FormatPrintable("{} not found", *this), "ReadBytes");
    return ReadBytes(0, GetSize());
}

std::vector<uint8_t> File::ReadBytes(uint64_t start, uint64_t count) const {
    bool exists;
    try {
        exists = m_path.Exists();
    } catch (const FileException&) {
        exists = false;
    }
    if (!exists) throw FileException(FormatPrintable("{} not found", *this), "ReadBytes");
    Fd fd(m_path, O_RDONLY);
    if (!fd.IsOpen()) {
        throw FileException(FormatPrintable("Failed to open {} for reading", *this), "ReadBytes");
    }
    struct stat st;
    std::vector<uint8_t> bytes;
    if (::fstat(fd.Get(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= start + count &&
        start + count >= start) {
        bytes.resize(count);
        if (PReadAll(fd.Get(), bytes.data(), count, start)) return bytes;
    }
    throw FileException(FormatPrintable("Failed to read {} bytes from {}.", count, m_path),
                        "ReadBytes");
}

void File::Write(const std::vector<uint8_t>& bytes) const {
    if (!Exists()) Create();
    Fd fd(m_path, O_WRONLY | O_APPEND);
    if (!fd.IsOpen() || !WriteAll(fd.Get(), bytes.data(), bytes.size()) || !fd.Close()) {
        ThrowWriteFailed(m_path);
    }
}

void File::Write(uint64_t start, const std::vector<uint8_t>& bytes, bool truncate) const {
    if (!bytes.empty()) {
        Fd fd(m_path, O_WRONLY | O_CREAT);
        if (!fd.IsOpen() || !PWriteAll(fd.Get(), bytes.data(), bytes.size(), start) ||
            !fd.Close()) {
            ThrowWriteFailed(m_path);
        }
    }
    if (truncate) Truncate(start + bytes.size());
}

void File::WriteBytes(const std::unordered_map<uint64_t, uint8_t>& changes) const {
    Fd fd(m_path, O_RDWR);
    if (!fd.IsOpen()) ThrowWriteFailed(m_path);
    // Neighbouring offsets go out as one write.
    std::vector<std::pair<uint64_t, uint8_t>> sorted(changes.begin(), changes.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint8_t> run;
    for (size_t i = 0; i < sorted.size();) {
        const uint64_t start = sorted[i].first;
        run.clear();
        while (i < sorted.size() && sorted[i].first == start + run.size()) {
            run.push_back(sorted[i].second);
            ++i;
        }
        if (!PWriteAll(fd.Get(), run.data(), run.size(), start)) ThrowWriteFailed(m_path);
    }
    if (!fd.Close()) ThrowWriteFailed(m_path);
}

void File::Truncate(uint64_t size) const {
    Fd fd(m_path, O_WRONLY);
    if (!fd.IsOpen() || ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0 || !fd.Close()) {
        throw FileException(FormatPrintable("Failed to truncate {}", m_path), "Truncate");
    }
}

void File::CopyTo(const FilePath& target, std::optional<uint64_t> length) const {
    target.Remove();
    Fd from(m_path, O_RDONLY);
    Fd to(target, O_WRONLY | O_CREAT | O_TRUNC);
    bool copied = from.IsOpen() && to.IsOpen();
    if (copied && !length) {
        struct stat st;
        copied = ::fstat(from.Get(), &st) == 0;
        length = static_cast<uint64_t>(st.st_size);
    }
    copied = copied && CopyContents(from.Get(), to.Get(), *length);
    if (!copied || !to.Close()) {
        throw FileException(FormatPrintable("Failed to copy {} to {}", m_path, target), "CopyTo");
    }
}

void File::Sync() const {
    Fd fd(m_path, O_RDONLY);
    // The data and what reading it back needs (size, blocks); the times can
    // wait. The rename and the directory sync that follow are what make the
    // name durable.
    if (!fd.IsOpen() || ::fdatasync(fd.Get()) != 0) {
        throw FileException(FormatPrintable("Failed to sync {}", m_path), "Sync");
    }
}

FilePath File::StagingPath(const FilePath& target) {
    return FilePath(target.GetFSPath().string() + ".tmp");
}

File File::CommitAs(const FilePath& target) const {
    Sync();
    if (!RenameReplacing(m_path.GetFSPath(), target.GetFSPath())) {
        throw FileException(FormatPrintable("Failed to rename {} to {}", m_path, target), "Rename");
    }
    const FilePath dir = target.GetParent();
    if (!SyncDirectory(dir.GetFSPath())) {
        throw FileException(FormatPrintable("Failed to sync {}", dir), "Sync");
    }
    return File(target);
}

void File::RemoveQuietly() const noexcept { ::unlink(m_path.GetFSPath().c_str()); }
