#include <flatfile.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/files.h>

#include <cerrno>
#include <stdexcept>

namespace {

constexpr uint64_t BLOCKFILE_CHUNK_SIZE = 0x1000000;  // 16 MiB
constexpr uint64_t UNDOFILE_CHUNK_SIZE = 0x100000;    // 1 MiB

}  // namespace

std::string FlatFilePos::ToString() const {
    return StringFormat("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSet::FlatFileSet(fs::path directory, const char* prefix, uint64_t chunk_size)
    : m_directory(std::move(directory)), m_file_prefix(prefix), m_chunk_size(chunk_size) {
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSet::FileName(const FlatFilePos& pos) const {
    return m_directory / fs::PathFromString(StringFormat("%s%05u.dat", m_file_prefix,
                                                         static_cast<unsigned>(pos.nFile)));
}

FILE* FlatFileSet::Open(const FlatFilePos& pos, bool read_only) const {
    if (pos.IsNull()) return nullptr;
    const fs::path path = FileName(pos);
    fs::create_directories(path.parent_path());
    FILE* file = fsbridge::OpenCFile(path, read_only ? "rb" : "rb+");
    // Only a missing file is created: "wb+" would empty one that exists
    // but failed to open for another reason.
    if (!file && !read_only && errno == ENOENT) file = fsbridge::OpenCFile(path, "wb+");
    if (!file) {
        LogPrintf("Unable to open file %s\n", fs::PathToString(path));
        return nullptr;
    }
    if (pos.nPos != 0 && std::fseek(file, pos.nPos, SEEK_SET) != 0) {
        LogPrintf("Unable to seek to position %u of %s\n", pos.nPos, fs::PathToString(path));
        std::fclose(file);
        return nullptr;
    }
    return file;
}

size_t FlatFileSet::Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const {
    out_of_space = false;
    const uint64_t old_chunks = (pos.nPos + m_chunk_size - 1) / m_chunk_size;
    const uint64_t new_chunks = (pos.nPos + add_size + m_chunk_size - 1) / m_chunk_size;
    if (static_cast<uint32_t>(new_chunks) <= static_cast<uint32_t>(old_chunks)) return 0;
    const uint64_t new_size = new_chunks * m_chunk_size;
    const uint64_t inc = new_size - pos.nPos;
    if (!HasEnoughDiskSpace(m_directory, inc)) {
        out_of_space = true;
        return 0;
    }
    FILE* file = Open(pos);
    if (!file) return 0;
    LogPrintf("Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_file_prefix,
              static_cast<unsigned>(pos.nFile));
    SetFilePointerTo(file, pos.nPos, static_cast<unsigned int>(inc));
    std::fclose(file);
    return static_cast<size_t>(inc);
}

bool FlatFileSet::Flush(const FlatFilePos& pos, bool finalize) const {
    FILE* file = Open(FlatFilePos(pos.nFile, 0));
    if (!file) return LogErrorReturnFalse("%s: failed to open file %d", "Flush", pos.nFile);
    return CommitOpenFile(file, pos, finalize);
}

bool FlatFileSet::CommitOpenFile(FILE* file, const FlatFilePos& pos, bool finalize) {
    if (finalize && !TruncateOpenFile(file, pos.nPos)) {
        std::fclose(file);
        return LogErrorReturnFalse("%s: failed to truncate file %d", "Flush", pos.nFile);
    }
    const bool committed = FileCommit(file);
    std::fclose(file);
    if (!committed) return LogErrorReturnFalse("%s: failed to commit file %d", "Flush", pos.nFile);
    return true;
}

FlatFileFinisher::FlatFileFinisher(std::string thread_name)
    : m_thread_name(std::move(thread_name)) {}

FlatFileFinisher::~FlatFileFinisher() { Stop(); }

void FlatFileFinisher::Finish(FILE* file, const FlatFilePos& pos) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.emplace_back(file, pos);
    if (!m_thread.joinable()) {
        m_stopping = false;
        m_thread =
            std::thread([this] { RunNamedThread(m_thread_name.c_str(), [this] { Run(); }); });
    }
    m_work_cv.notify_one();
}

bool FlatFileFinisher::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done_cv.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    return !m_failed;
}

void FlatFileFinisher::Forget() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done_cv.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    m_failed = false;
}

void FlatFileFinisher::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_work_cv.notify_one();
        thread = std::move(m_thread);
    }
    if (thread.joinable()) thread.join();
}

void FlatFileFinisher::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_work_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;
        const auto [file, pos] = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        const bool finished = FlatFileSet::CommitOpenFile(file, pos, true);
        lock.lock();
        m_busy = false;
        if (!finished) m_failed = true;
        m_done_cv.notify_all();
    }
}

FlatFileSet BlockFileSequence(const fs::path& blocks_dir) {
    return FlatFileSet(blocks_dir, "blk", BLOCKFILE_CHUNK_SIZE);
}

FlatFileSet UndoFileSequence(const fs::path& blocks_dir) {
    return FlatFileSet(blocks_dir, "rev", UNDOFILE_CHUNK_SIZE);
}
