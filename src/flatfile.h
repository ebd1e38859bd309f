// Flat file sequences: numbered files that only grow at their end, for raw
// blocks ("blk", 16 MiB chunks) and undo records ("rev", 1 MiB chunks) in
// the blocks directory. A FlatFileSet names the files of one sequence
// ("%s%05u.dat"), opens one at a position, grows files in whole chunks ahead
// of writes after checking the free disk space, and flushes, truncates and
// commits a file to stable storage.
//
// A FlatFileSet holds no handle and no mutable state: every operation opens
// and closes its own file, except Open, whose stream goes to the caller.
// Errors: only the constructor (a zero chunk size: std::invalid_argument
// "chunk_size must be positive") and Open's directory creation
// (fs::filesystem_error) throw; other failures are a null stream, a 0 result
// with `out_of_space`, or false with an "ERROR: " log line.
// Thread safety: no lock and no shared state; callers serialise writers of
// one sequence.

#ifndef TARNVALE_FLATFILE_H
#define TARNVALE_FLATFILE_H

#include <fs.h>
#include <logging.h>
#include <sync.h>
#include <util/serial_worker.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

struct FlatFilePos {
    int nFile{-1};
    unsigned int nPos{0};

    FlatFilePos() = default;
    FlatFilePos(int file, unsigned int pos) : nFile(file), nPos(pos) {}

    bool IsNull() const { return nFile == -1; }
    void SetNull() {
        nFile = -1;
        nPos = 0;
    }
    bool operator==(const FlatFilePos& other) const = default;

    // "FlatFilePos(nFile=%i, nPos=%i)".
    std::string ToString() const;
};

class FlatFileSet {
public:
    // Throws std::invalid_argument("chunk_size must be positive") for 0.
    // With `write_chunks`, Allocate writes the new chunks out as zeros
    // instead of reserving them: a commit of bytes written into a chunk
    // already on the disk then changes no file layout, and on common file
    // systems costs about half as much.
    FlatFileSet(fs::path directory, const char* prefix, uint64_t chunk_size,
                bool write_chunks = false);

    fs::path FileName(const FlatFilePos& pos) const;
    // The file at `pos`, positioned at pos.nPos, or null (logged). Creates
    // the directories, and for writing the file.
    FILE* Open(const FlatFilePos& pos, bool read_only = false) const;
    // Grows file pos.nFile to the chunk boundary past pos.nPos + add_size
    // when the write would cross the current one. Returns the bytes added;
    // 0 with `out_of_space` set when the disk lacks the room.
    size_t Allocate(const FlatFilePos& pos, size_t add_size, bool& out_of_space) const;
    // Commits file pos.nFile to disk; with `finalize`, first cuts it to
    // pos.nPos. False (logged) on failure.
    bool Flush(const FlatFilePos& pos, bool finalize = false) const;
    // Flush's work on a file the caller opened (Open at position 0): cut to
    // pos.nPos with `finalize`, then commit. Closes `file`; false (logged)
    // on failure.
    static bool CommitOpenFile(FILE* file, const FlatFilePos& pos, bool finalize);

private:
    fs::path m_directory;
    const char* m_file_prefix;
    uint64_t m_chunk_size;
    bool m_write_chunks;
};

// Finishes files that receive no more data (cut to their used length and
// committed to disk) on a thread of its own, so that the writer leaving a
// file does not wait for the disk. Wait is the barrier: nothing may rely on
// a handed-over file being durable before it returned true.
//
// Lifecycle and thread safety: those of the SerialWorker that finishes the
// files (the thread starts with the first file; Stop, also at destruction,
// finishes what is queued and joins it).
// Errors: a failed finish is logged by the thread and makes every later
// Wait return false until Forget: once a commit failed, the data it was to
// make durable may be gone.
class FlatFileFinisher {
public:
    explicit FlatFileFinisher(std::string thread_name) : m_worker(std::move(thread_name)) {}

    // Takes `file` (from FlatFileSet::Open at position 0 of file pos.nFile):
    // it is cut to pos.nPos, committed and closed.
    void Finish(FILE* file, const FlatFilePos& pos);
    // Blocks until every file handed over is finished; false when one
    // failed since the last Forget.
    bool Wait();
    // Waits, then forgets failures.
    void Forget();
    // Finishes what is queued, then joins the thread.
    void Stop() { m_worker.Stop(); }

private:
    // Before the worker: its jobs set it until the worker is stopped.
    std::atomic<bool> m_failed{false};
    SerialWorker m_worker;
};

// Commits the files a writer keeps appending to ahead of the writer's own
// commit, on a thread of its own: a sync queued right after a write runs
// while the writer goes on with other work, and the writer's commit then
// finds the bytes it must make durable already on the disk. Commit is the
// barrier: nothing may rely on a queued sync before it returned true.
//
// Lifecycle and thread safety: those of the SerialWorker that runs the
// syncs (the thread starts with the first sync; Stop, also at destruction,
// runs what is queued and joins it).
// Errors: a failed sync is logged by the thread and makes every later Commit
// return false until Forget: a failed commit may have dropped the bytes it
// was to write, and a second commit of the file would not report that.
class FlatFileSyncAhead {
public:
    explicit FlatFileSyncAhead(std::string thread_name) : m_worker(std::move(thread_name)) {}

    // Queues a commit of file pos.nFile of `files`, whose bytes below
    // pos.nPos are written (handed to the kernel) already.
    void Sync(const FlatFileSet& files, const FlatFilePos& pos) REQUIRES(!m_mutex);
    // Makes the bytes below pos.nPos of file pos.nFile of `files` durable:
    // waits for the queued syncs and commits the file itself only when none
    // of them was queued with those bytes written. False (logged) when that
    // commit or a sync since the last Forget failed.
    bool Commit(const FlatFileSet& files, const FlatFilePos& pos) REQUIRES(!m_mutex);
    // Waits for the queued syncs, then forgets what they covered and their
    // failures (before files are removed or the directory changes).
    void Forget() REQUIRES(!m_mutex);
    void Stop() { m_worker.Stop(); }
    // Whether the calling thread is running a queued sync: its calls are
    // made for the writer (fault tests count them as the writer's).
    static bool InSync();

private:
    // An earlier failure is logged under it.
    Mutex m_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    // Per file, the end of the bytes a finished sync made durable.
    std::map<fs::path, unsigned int> m_synced GUARDED_BY(m_mutex);
    bool m_failed GUARDED_BY(m_mutex){false};
    SerialWorker m_worker;
};

// The block and undo file sequences of `blocks_dir`.
FlatFileSet BlockFileSequence(const fs::path& blocks_dir);
FlatFileSet UndoFileSequence(const fs::path& blocks_dir);

#endif  // TARNVALE_FLATFILE_H
