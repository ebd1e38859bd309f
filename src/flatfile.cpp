/*
 * Turns a file number and offset into an open stream, and on top of that grows, cuts and commits
 * numbered files. Allocate and Flush both go through Open, and Flush shares its disk work with
 * FlatFileFinisher through CommitOpenFile. The two background classes queue jobs on a worker; a
 * failure flag set by a job stays set until Forget, and the waiting calls drain the queue before
 * they read any result.
 */
#include <flatfile.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/files.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t BLOCKFILE_CHUNK_SIZE = 0x1000000;  // 16 MiB
constexpr uint64_t UNDOFILE_CHUNK_SIZE = 0x100000;    // 1 MiB

// Writes zeros from the end of `file` up to `end`. False when the file
// reaches `end` already or a write failed: the caller then sizes the file
// as without the zeros (any written are past the used end, which nothing
// reads).
bool WriteZerosUpTo(FILE* file, uint64_t end) {
    static const std::vector<char> zeros(1 << 16, 0);
    // Flushed first so that the size from fstat counts bytes still in the stdio buffer.
    if (std::fflush(file) != 0) return false;
    const int fd = fileno(file);
    struct stat st;
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= end) return false;
    for (uint64_t at = static_cast<uint64_t>(st.st_size); at < end;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(zeros.size(), end - at));
        // May write less than asked; the loop then goes on from what was written. The descriptor's
        // offset does not move.
        const ssize_t written = pwrite(fd, zeros.data(), piece, static_cast<off_t>(at));
        if (written <= 0) return false;
        at += static_cast<uint64_t>(written);
    }
    return true;
}

}  // namespace

std::string FlatFilePos::ToString() const {
    return StringFormat("FlatFilePos(nFile=%i, nPos=%i)", nFile, nPos);
}

FlatFileSet::FlatFileSet(fs::path directory, const char* prefix, uint64_t chunk_size,
                         bool write_chunks)
    : m_directory(std::move(directory)),
      m_file_prefix(prefix),
      m_chunk_size(chunk_size),
      m_write_chunks(write_chunks) {
    // Allocate divides by it.
    if (chunk_size == 0) throw std::invalid_argument("chunk_size must be positive");
}

fs::path FlatFileSet::FileName(const FlatFilePos& pos) const {
    // Named at every tip's commit: without a stream formatter.
    char number[24];
    // File 7 of "blk" becomes blk00007.dat; nPos plays no part.
    const int n = std::snprintf(number, sizeof(number), "%05u.dat", static_cast<unsigned>(pos.nFile));
    std::string name = m_file_prefix;
    name.append(number, static_cast<size_t>(n));
    return m_directory / fs::PathFromString(name);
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
    // Both counts round up. With 1 MiB chunks, nPos 1000000 and add_size 100000 give 1 and 2
    // chunks: new_size is 2097152 and inc 1097152, counted from nPos and not from the old chunk's
    // end. At nPos 0 the old count is 0, so the first write to a file allocates.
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
    // Returns 0 with `out_of_space` still false, which tells this failure from a full disk.
    if (!file) return 0;
    LogPrintf("Pre-allocating up to position 0x%x in %s%05u.dat\n", new_size, m_file_prefix,
              static_cast<unsigned>(pos.nFile));
    if (!m_write_chunks || !WriteZerosUpTo(file, new_size)) {
        SetFilePointerTo(file, pos.nPos, static_cast<unsigned int>(inc));
    }
    std::fclose(file);
    return static_cast<size_t>(inc);
}

bool FlatFileSet::Flush(const FlatFilePos& pos, bool finalize) const {
    FILE* file = Open(FlatFilePos(pos.nFile, 0));
    if (!file) return LogErrorReturnFalse("%s: failed to open file %d", "Flush", pos.nFile);
    return CommitOpenFile(file, pos, finalize);
}

bool FlatFileSet::CommitOpenFile(FILE* file, const FlatFilePos& pos, bool finalize) {
    // Cut before the commit, so that the commit covers the new length too. `file` is closed on
    // every path.
    if (finalize && !TruncateOpenFile(file, pos.nPos)) {
        std::fclose(file);
        return LogErrorReturnFalse("%s: failed to truncate file %d", "Flush", pos.nFile);
    }
    const bool committed = FileCommit(file);
    std::fclose(file);
    if (!committed) return LogErrorReturnFalse("%s: failed to commit file %d", "Flush", pos.nFile);
    return true;
}

void FlatFileFinisher::Finish(FILE* file, const FlatFilePos& pos) {
    // The job owns `file` from here on. It only ever raises m_failed, so a later success cannot
    // hide an earlier failure.
    m_worker.Queue([this, file, pos] {
        if (!FlatFileSet::CommitOpenFile(file, pos, true)) m_failed = true;
    });
}

bool FlatFileFinisher::Wait() {
    m_worker.Wait();
    return !m_failed;
}

void FlatFileFinisher::Forget() {
    // Drained first: a job still running could set the flag again after the reset.
    m_worker.Wait();
    m_failed = false;
}

namespace {
// Per thread, so the writer still reads false while the worker is inside a sync.
thread_local bool t_in_sync = false;
}  // namespace

bool FlatFileSyncAhead::InSync() { return t_in_sync; }

void FlatFileSyncAhead::Sync(const FlatFileSet& files, const FlatFilePos& pos) {
    m_worker.Queue([this, files, pos] {
        t_in_sync = true;
        const bool committed = files.Flush(pos, false);
        t_in_sync = false;
        // Taken only after the disk work, so the mutex is not held during a commit.
        LOCK(m_mutex);
        if (!committed) {
            m_failed = true;
            return;
        }
        unsigned int& synced = m_synced[files.FileName(pos)];
        // A sync queued with a lower position must not pull the mark back: 500 followed by 300
        // stays 500.
        synced = std::max(synced, pos.nPos);
    });
}

bool FlatFileSyncAhead::Commit(const FlatFileSet& files, const FlatFilePos& pos) {
    // Before the lock, because the queued jobs take m_mutex themselves and could not finish while
    // it is held here.
    m_worker.Wait();
    {
        LOCK(m_mutex);
        if (m_failed) {
            return LogErrorReturnFalse("%s: an earlier commit of file %d failed", "Flush",
                                       pos.nFile);
        }
        const auto synced = m_synced.find(files.FileName(pos));
        // With a mark of 500, a commit up to 400 is done already, while one up to 600 falls
        // through to its own Flush, outside the lock.
        if (synced != m_synced.end() && synced->second >= pos.nPos) return true;
    }
    return files.Flush(pos, false);
}

void FlatFileSyncAhead::Forget() {
    m_worker.Wait();
    LOCK(m_mutex);
    // Marks are kept by path: an old one left behind would let Commit skip the disk for a new file
    // of the same name.
    m_synced.clear();
    m_failed = false;
}

FlatFileSet BlockFileSequence(const fs::path& blocks_dir) {
    // Without `write_chunks`, Allocate goes straight to SetFilePointerTo.
    return FlatFileSet(blocks_dir, "blk", BLOCKFILE_CHUNK_SIZE);
}

FlatFileSet UndoFileSequence(const fs::path& blocks_dir) {
    // Every tip outside initial download waits for its undo record's commit.
    return FlatFileSet(blocks_dir, "rev", UNDOFILE_CHUNK_SIZE, true);
}
