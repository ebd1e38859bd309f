// Reading wallet files no node has open, and the Berkeley DB salvage.
#include <db_cxx.h>
#include <fcntl.h>
#include <lockedpool.h>
#include <logging.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/signals.h>
#include <util/staging.h>
#include <util/strencodings.h>
#include <wallet/bdb.h>
#include <wallet/offline.h>
#include <wallet/sqlite.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

// The same name goes to LockDirectoryFile, to the fallback open in BerkeleyDirectoryLock::Acquire
// and to ReleaseDirectoryLock in the destructor; the three have to agree on it, or a lock would be
// taken on one file and released on another.
constexpr const char* LOCK_FILE = ".walletlock";

// Handed to CopyToPrivateFile as its check on whether to carry on. A copy that returns false may
// therefore have been stopped and not have failed, which is why callers ask StopRequested before
// they build an error text.
bool KeepGoing() { return !StopRequested(); }

std::string DamagedText(const fs::path& path, const std::string& why) {
    return StringFormat("%s is damaged: %s", fs::PathToString(path), why);
}

// Every record a cursor over `database` gives; STOPPED between records
// when a stop signal came, DAMAGED when a record cannot be read.
OfflineStatus ReadThroughCursor(WalletDatabase& database, WalletRecordList& records) {
    std::unique_ptr<DatabaseBatch> batch = database.NewBatch(false);
    if (!batch->OpenCursor()) return OfflineStatus::DAMAGED;
    CDataStream key = MakeRecordStream();
    CDataStream value = MakeRecordStream();
    while (true) {
        // A partial list is emptied on a stop, but a DAMAGED return further down leaves the
        // records read so far in place. Callers have to go by the status and not by whether the
        // list is empty.
        if (StopRequested()) {
            batch->CloseCursor();
            records.clear();
            return OfflineStatus::STOPPED;
        }
        key.clear();
        value.clear();
        bool complete = false;
        if (!batch->ReadAtCursor(key, value, complete)) {
            batch->CloseCursor();
            return OfflineStatus::DAMAGED;
        }
        // The end of the data is a successful read with `complete` set, so it has to be tested
        // before the push; otherwise the list would end with a record that the database does not
        // hold.
        if (complete) break;
        records.push_back(
            {WipedByteVector(key.begin(), key.end()), WipedByteVector(value.begin(), value.end())});
    }
    batch->CloseCursor();
    return OfflineStatus::OK;
}

std::string StoppedText(const fs::path& path) {
    return StringFormat("reading %s was stopped by %s", fs::PathToString(path),
                        SignalName(StopSignal()));
}

// The cursor's records, with the texts of each way it ends.
OfflineStatus ReadRecordsAt(WalletDatabase& database, const fs::path& path,
                            WalletRecordList& records, std::string& error) {
    OfflineStatus read = OfflineStatus::FAILED;
    try {
        // A runtime error thrown under way becomes FAILED, while a cursor that cannot be opened or
        // a read that returns false becomes DAMAGED. Other exception types pass through to the
        // caller.
        read = ReadThroughCursor(database, records);
    } catch (const std::runtime_error& e) {
        error = StringFormat("%s cannot be read: %s", fs::PathToString(path), e.what());
        return OfflineStatus::FAILED;
    }
    if (read == OfflineStatus::STOPPED) error = StoppedText(path);
    if (read == OfflineStatus::DAMAGED) error = DamagedText(path, "a record cannot be read");
    return read;
}

OfflineStatus ReadBerkeleyRecords(const fs::path& path, WalletRecordList& records,
                                  std::string& error) {
    const auto [dir, file_name] = SplitWalletFilePath(path);
    const fs::path data_file = dir / fs::PathFromString(file_name);
    std::error_code ec;
    // symlink_status does not follow a link, so a wallet file that is a symbolic link is answered
    // with NOT_FOUND, just like a missing file or a directory.
    if (fs::symlink_status(data_file, ec).type() != fs::file_type::regular) {
        error = StringFormat("%s holds no wallet file", fs::PathToString(path));
        return OfflineStatus::NOT_FOUND;
    }
    // Declared before the staged copy and the database, so it is destroyed after both: the
    // directory stays locked until the database is closed and the copy is gone, on every return
    // path.
    BerkeleyDirectoryLock lock;
    if (const OfflineStatus locked = lock.Acquire(dir, path, error); locked != OfflineStatus::OK) {
        // Acquire's text for FAILED is a fragment that starts with "the lock ..." and needs the
        // wallet's path in front of it. Its IN_USE text already names the wallet and is passed on
        // as it is.
        if (locked == OfflineStatus::FAILED) {
            error = StringFormat("%s cannot be read: %s", fs::PathToString(path), error);
        }
        return locked;
    }
    // What a read that was killed left beside the wallet goes first.
    RemoveAbandonedStaging(dir);
    // Made while the directory lock is held, as the clearing of abandoned staging is: another
    // reader that honours the lock cannot be in the middle of its own copy here. Berkeley DB then
    // works on this directory, so recovery writes to the copy and leaves the wallet's own data
    // file and log alone.
    StagedDirectory copy;
    std::string why;
    if (!copy.Make(dir, why) ||
        !CopyToPrivateFile(data_file, copy.Path() / data_file.filename(), why, KeepGoing)) {
        if (StopRequested()) {
            error = StoppedText(path);
            return OfflineStatus::STOPPED;
        }
        error = StringFormat("%s cannot be read: %s", fs::PathToString(path), why);
        return OfflineStatus::FAILED;
    }
    // The log holds what a node that stopped without closing the wallet
    // committed and the data file may not have yet: recovery applies it to
    // the copy.
    const fs::path log_dir = dir / "database";
    // Without a "database" directory there is no log to apply, and the data file is read as it
    // stands.
    if (fs::is_directory(log_dir, ec)) {
        const fs::path copy_log_dir = copy.Path() / "database";
        if (mkdir(copy_log_dir.c_str(), 0700) != 0) {
            error =
                StringFormat("%s cannot be read: %s", fs::PathToString(path), std::strerror(errno));
            return OfflineStatus::FAILED;
        }
        for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
            const std::string name = fs::PathToString(entry.path().filename());
            // rfind with position 0 is a prefix test: "log.0000000001" is copied, "old.log.1" is
            // not. Other entries, such as the library's "__db." region files, belong to the
            // environment that wrote them and are left out.
            if (name.rfind("log.", 0) != 0 ||
                fs::symlink_status(entry.path(), ec).type() != fs::file_type::regular) {
                continue;
            }
            if (!CopyToPrivateFile(entry.path(), copy_log_dir / entry.path().filename(), why,
                                   KeepGoing)) {
                if (StopRequested()) {
                    error = StoppedText(path);
                    return OfflineStatus::STOPPED;
                }
                error = StringFormat("%s cannot be read: %s", fs::PathToString(path), why);
                return OfflineStatus::FAILED;
            }
        }
        if (ec) {
            error = StringFormat("%s cannot be read: %s", fs::PathToString(log_dir), ec.message());
            return OfflineStatus::FAILED;
        }
    }

    DatabaseOpenOptions options;
    options.must_exist = true;
    DatabaseOpenStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database =
        OpenBerkeleyDatabase(copy.Path() / data_file.filename(), options, status, open_error);
    if (!database) {
        error =
            StringFormat("%s cannot be opened: %s", fs::PathToString(path), open_error.m_original);
        return OfflineStatus::FAILED;
    }
    // The cast is unchecked. It holds as long as OpenBerkeleyDatabase hands back a
    // BerkeleyDatabase, whose environment and VerifyFile are needed here and are not reached
    // through the WalletDatabase pointer.
    auto& berkeley = static_cast<BerkeleyDatabase&>(*database);
    bilingual_str verify_error;
    // An environment that does not open is reported as FAILED and not as DAMAGED, because it says
    // nothing yet about the data file. That verdict is left to VerifyFile below, which needs the
    // environment open.
    if (!WITH_LOCK(cs_berkeley_db, berkeley.m_environment->Open(verify_error))) {
        error = StringFormat("%s cannot be opened: %s", fs::PathToString(path),
                             verify_error.m_original);
        return OfflineStatus::FAILED;
    }
    if (!berkeley.VerifyFile(verify_error)) {
        error = DamagedText(path, "the Berkeley DB library's verification fails");
        return OfflineStatus::DAMAGED;
    }
    const OfflineStatus read = ReadRecordsAt(*database, path, records, error);
    // Closed explicitly while the staged directory still exists. On the early returns above, the
    // order of declaration gives the same result: `database` is destroyed before `copy`.
    database->Close();
    return read;
}

OfflineStatus ReadSQLiteRecords(const fs::path& path, WalletRecordList& records,
                                std::string& error) {
    const fs::path file = path / "wallet.dat";
    const fs::path journal = fs::PathFromString(fs::PathToString(file) + "-journal");
    // Declared first: the copy outlives the database opened on it.
    StagedDirectory copy;
    std::unique_ptr<SQLiteDatabase> database;
    try {
        database = std::make_unique<SQLiteDatabase>(path, file, false, true);
    } catch (const std::runtime_error& e) {
        // The locked case is told apart by the exact text of the exception, so LOCKED_TEXT and
        // what the constructor throws must stay equal. It is tested before the journal because a
        // live writer can have a journal too, and its files must not be copied halfway through a
        // transaction.
        if (std::string(e.what()) == SQLiteDatabase::LOCKED_TEXT) {
            error = StringFormat(
                "%s is in use: another connection (a running node?) holds the lock of its "
                "SQLite file",
                fs::PathToString(path));
            return OfflineStatus::IN_USE;
        }
        std::error_code ec;
        // Without a regular journal file there is nothing to roll back, so the failure to open
        // counts as damage. A journal that is a symbolic link is treated the same way.
        if (fs::symlink_status(journal, ec).type() != fs::file_type::regular) {
            error = DamagedText(path, e.what());
            if (!error.empty() && error.back() == '\n') error.pop_back();
            return OfflineStatus::DAMAGED;
        }
        // A journal a writer that died left: rolling it back is a write,
        // which a read-only connection cannot make. It is made on a copy.
        RemoveAbandonedStaging(path);
        std::string why;
        // SQLite finds a rollback journal by its name, the database's file name plus "-journal",
        // in the same directory. Both copies keep that pairing; under another name the journal
        // would be ignored and the half-written transaction would be read as data.
        if (!copy.Make(path, why) ||
            !CopyToPrivateFile(file, copy.Path() / "wallet.dat", why, KeepGoing) ||
            !CopyToPrivateFile(journal, copy.Path() / "wallet.dat-journal", why, KeepGoing)) {
            if (StopRequested()) {
                error = StoppedText(path);
                return OfflineStatus::STOPPED;
            }
            error = StringFormat("%s cannot be read: %s", fs::PathToString(path), why);
            return OfflineStatus::FAILED;
        }
        try {
            // Opened without the two extra arguments of the first attempt, as this connection has
            // to write the rollback into the copy. On success control leaves the outer handler,
            // and the verification and reading below run on the copy, while texts go on naming the
            // original path.
            database = std::make_unique<SQLiteDatabase>(copy.Path(), copy.Path() / "wallet.dat");
        } catch (const std::runtime_error& copy_error) {
            error = DamagedText(path, copy_error.what());
            if (!error.empty() && error.back() == '\n') error.pop_back();
            return OfflineStatus::DAMAGED;
        }
    }
    bilingual_str verify_error;
    if (!database->VerifyContents(verify_error)) {
        std::string why = verify_error.m_original;
        while (!why.empty() && why.back() == '\n') why.pop_back();
        error = DamagedText(path, why);
        return OfflineStatus::DAMAGED;
    }
    return ReadRecordsAt(*database, path, records, error);
}

// The library's salvage of `file` in this process: its text to `out`, its
// complaints to `complaints`; the status it ends with (for the child of
// SalvageBerkeleyFile, which ends with it at once).
int SalvageInThisProcess(const fs::path& file, uint32_t flags, FILE* out, FILE* complaints) {
    DB* db = nullptr;
    // A handle that cannot be created ends with 3, the same code the child uses when it cannot set
    // up its streams or has lost its parent.
    if (db_create(&db, nullptr, 0) != 0) return 3;
    db->set_errfile(db, complaints);
    // The handle is spent by the call, whatever its result. A damaged file
    // gives DB_VERIFY_BAD, with the pairs that could be read written out.
    const int ret = db->verify(db, file.c_str(), nullptr, out, flags);
    // The child leaves through _exit, which does not flush stdio buffers. Without this flush the
    // last part of the salvaged text would be lost, so its failure counts as an error; losing
    // complaints does not.
    if (std::fflush(out) != 0) return 3;
    std::fflush(complaints);
    // 0 means the library found nothing wrong, 1 a damaged file whose readable pairs were written,
    // 2 another library error. SalvageBerkeleyFile accepts 0 and 1 even without text, and other
    // codes when some text arrived.
    return ret == 0 ? 0 : ret == DB_VERIFY_BAD ? 1 : 2;
}

}  // namespace

// There are two ways to hold the lock and each has its own release. A descriptor in m_fd means
// Acquire took the flock itself, and closing it lets go; otherwise the lock came from
// LockDirectoryFile and goes back by directory and name.
BerkeleyDirectoryLock::~BerkeleyDirectoryLock() {
    if (m_fd >= 0) {
        close(m_fd);
    } else if (m_held) {
        ReleaseDirectoryLock(m_dir, LOCK_FILE);
    }
}

OfflineStatus BerkeleyDirectoryLock::Acquire(const fs::path& dir, const fs::path& wallet,
                                             std::string& error) {
    // One object holds the lock of one directory. A second call returns OK at once without looking
    // at `dir`, so another directory needs another object.
    if (m_held) return OfflineStatus::OK;
    const fs::path file = dir / LOCK_FILE;
    // Made private before the lock code creates it, as the node makes it.
    const int create_errno = CreatePrivateFile(file) ? 0 : errno;
    if (LockDirectoryFile(dir, LOCK_FILE)) {
        m_dir = dir;
        m_held = true;
        return OfflineStatus::OK;
    }
    // Refused: held by another, or a file that cannot be opened for
    // writing. Only the first is "in use".
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    // Saved at once, because the read-only attempt below overwrites errno and the message should
    // give the first reason.
    int open_errno = errno;
    if (fd < 0) {
        // A wallet on a read-only mount or owned by another user can still be read: flock needs an
        // open descriptor, not write permission.
        fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // ENOENT from the open says merely that the file is absent; the reason it could not be
            // made is in create_errno. In a directory without write permission the text thus ends
            // with "Permission denied" and not with "No such file or directory".
            error =
                StringFormat("the lock %s of its directory %s: %s", fs::PathToString(file),
                             open_errno == ENOENT ? "cannot be made" : "cannot be opened",
                             std::strerror(open_errno == ENOENT && create_errno != 0 ? create_errno
                                                                                     : open_errno));
            return OfflineStatus::FAILED;
        }
    }
    // LOCK_NB makes a held lock come back as EWOULDBLOCK instead of waiting for its holder. errno
    // is saved before close, which may change it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lock_errno = errno;
        close(fd);
        if (lock_errno == EWOULDBLOCK) {
            error = StringFormat(
                "%s is in use: another process (a running node?) holds the lock %s of its "
                "directory",
                fs::PathToString(wallet), fs::PathToString(file));
            return OfflineStatus::IN_USE;
        }
        error = StringFormat("the lock %s of its directory cannot be taken: %s",
                             fs::PathToString(file), std::strerror(lock_errno));
        return OfflineStatus::FAILED;
    }
    m_dir = dir;
    m_held = true;
    m_fd = fd;
    return OfflineStatus::OK;
}

// Returns true with `format` empty when the path does not exist or holds neither format. False
// means that the path could not be examined or that both formats are present, and `format` is
// empty then as well.
bool DetectWalletFormat(const fs::path& path, std::optional<DatabaseFormatKind>& format,
                        std::string& error) {
    format.reset();
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    if (type == fs::file_type::not_found) return true;
    // A missing path can set `ec` too, so this check has to come after the one for not_found, or
    // an absent wallet would be reported as an error.
    if (ec) {
        error = StringFormat("%s cannot be examined: %s", fs::PathToString(path), ec.message());
        return false;
    }
    const bool berkeley = IsBerkeleyWalletPath(path);
    const bool sqlite = IsSQLiteWalletPath(path);
    if (berkeley && sqlite) {
        error = StringFormat("%s holds wallet files of both formats", fs::PathToString(path));
        return false;
    }
    if (berkeley) format = DatabaseFormatKind::FORMAT_BDB;
    if (sqlite) format = DatabaseFormatKind::FORMAT_SQLITE;
    return true;
}

// The records are complete only when the result is OK; after DAMAGED or FAILED the list may hold
// those read before the error. Formats other than FORMAT_BDB go to the SQLite reader.
OfflineStatus ReadWalletRecords(const fs::path& path, DatabaseFormatKind format,
                                WalletRecordList& records, std::string& error) {
    records.clear();
    return format == DatabaseFormatKind::FORMAT_BDB ? ReadBerkeleyRecords(path, records, error)
                                                    : ReadSQLiteRecords(path, records, error);
}

std::chrono::milliseconds SalvageTimeLimit(const fs::path& file) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    // The shift rounds down to whole mebibytes: a file of 10.5 MiB counts as 10 and gets 60 + 2 *
    // 10 = 80 seconds. A file whose size cannot be read gets the base of 60 seconds.
    const uintmax_t mebibytes = ec ? 0 : size >> 20;
    return std::chrono::seconds(60) + std::chrono::seconds(2) * static_cast<int64_t>(mebibytes);
}

// OK means that the salvage ran to an end, not that the file is whole: `pairs` may be incomplete
// or even empty. On STOPPED and FAILED it is empty.
OfflineStatus SalvageBerkeleyFile(const fs::path& file, bool aggressive, WalletRecordList& pairs,
                                  std::string& error, std::chrono::milliseconds time_limit) {
    pairs.clear();
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) {
        error = StringFormat("%s is no file", fs::PathToString(file));
        return OfflineStatus::FAILED;
    }
    // The library loops for ever over some damaged files: it runs in a
    // child, which is ended when it takes too long, and hands its text over
    // a pipe into wiped memory.
    int text_pipe[2];
    int complaint_pipe[2];
    if (pipe2(text_pipe, O_CLOEXEC) != 0) {
        error = StringFormat("cannot start the salvage: %s", std::strerror(errno));
        return OfflineStatus::FAILED;
    }
    if (pipe2(complaint_pipe, O_CLOEXEC) != 0) {
        error = StringFormat("cannot start the salvage: %s", std::strerror(errno));
        close(text_pipe[0]);
        close(text_pipe[1]);
        return OfflineStatus::FAILED;
    }
    const uint32_t flags = DB_SALVAGE | (aggressive ? DB_AGGRESSIVE : 0);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The child dies with its parent, even one that was killed, and by
        // a write to a pipe no one reads. A parent that died before the
        // death signal was set has left the child another parent (PID 1,
        // or a subreaper); a parent that is PID 1 itself (a container's
        // entrypoint) is still its parent.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        signal(SIGPIPE, SIG_DFL);
        // Ctrl-C reaches the whole foreground process group. The child ignores the stop signals so
        // that the parent alone notices the request, ends the child with SIGKILL and reports
        // STOPPED.
        for (const int stop : {SIGINT, SIGTERM, SIGHUP}) signal(stop, SIG_IGN);
        if (getppid() != parent) _exit(3);
        close(text_pipe[0]);
        close(complaint_pipe[0]);
        FILE* out = fdopen(text_pipe[1], "w");
        FILE* complaints = fdopen(complaint_pipe[1], "w");
        // _exit skips the exit handlers, static destructors and stdio buffers that fork copied
        // from the parent; running them here would repeat the parent's cleanup on shared files.
        _exit(out && complaints ? SalvageInThisProcess(file, flags, out, complaints) : 3);
    }
    // The parent has to give up its write ends: a pipe reports its end only once every write end
    // is closed, and the reading loop waits for that.
    close(text_pipe[1]);
    close(complaint_pipe[1]);
    if (child < 0) {
        error = StringFormat("cannot start the salvage: %s", std::strerror(errno));
        close(text_pipe[0]);
        close(complaint_pipe[0]);
        return OfflineStatus::FAILED;
    }

    // The text holds wallet records, secrets among them, so it and the chunk buffer are of the
    // wiped type. The complaints go to the log and are kept in a plain string.
    WipedByteVector text;
    std::string complaints;
    WipedByteVector chunk(1 << 16);
    std::array<pollfd, 2> fds{pollfd{text_pipe[0], POLLIN, 0},
                              pollfd{complaint_pipe[0], POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    bool timed_out = false;
    bool stopped = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (StopRequested()) {
            stopped = true;
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast to milliseconds truncates, so less than one millisecond left counts as none.
        // Past this check the timeout given to poll is between 1 and 100; a negative one would
        // make poll wait without limit.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // A short wait, so that a stop signal is seen soon.
        const int ready =
            poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (pollfd& pfd : fds) {
            if (pfd.fd < 0 || pfd.revents == 0) continue;
            const ssize_t got = read(pfd.fd, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) continue;
            // A read of 0 is the pipe's end, and a read error is treated alike. Setting fd to -1
            // makes poll skip the entry, ends the outer loop once both are -1, and keeps the
            // cleanup below from closing the descriptor twice.
            if (got <= 0) {
                close(pfd.fd);
                pfd.fd = -1;
                continue;
            }
            if (pfd.fd == text_pipe[0]) {
                text.insert(text.end(), chunk.begin(), chunk.begin() + got);
            } else if (complaints.size() < (1 << 20)) {
                // The limit of 1 MiB is tested before a chunk of up to 64 KiB is added, so the
                // string can exceed it by less than one chunk. Later complaints are still read and
                // dropped; left in the pipe, they would fill it and block the child.
                complaints.append(reinterpret_cast<const char*>(chunk.data()),
                                  static_cast<size_t>(got));
            }
        }
    }
    for (const pollfd& pfd : fds) {
        if (pfd.fd >= 0) close(pfd.fd);
    }
    // The kill has to come before waitpid, which would otherwise wait for a child that may be
    // looping. waitpid then reaps it in either case, so no zombie remains.
    if (timed_out || stopped) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    for (size_t start = 0; start < complaints.size();) {
        size_t end = complaints.find('\n', start);
        if (end == std::string::npos) end = complaints.size();
        LogPrint(LogCategory::WALLETDB, "Berkeley DB salvage: %s\n",
                 complaints.substr(start, end - start));
        start = end + 1;
    }
    if (stopped) {
        pairs.clear();
        error = StringFormat("the salvage of %s was stopped by %s", fs::PathToString(file),
                             SignalName(StopSignal()));
        return OfflineStatus::STOPPED;
    }
    if (timed_out) {
        error = StringFormat(
            "the Berkeley DB library's salvage of %s did not end within %d seconds (the damage "
            "makes it loop); it was stopped",
            fs::PathToString(file), time_limit.count() / 1000);
        return OfflineStatus::FAILED;
    }
    // A child ended by a signal has no exit status and is given -1. If it had already sent text,
    // for example before a crash in the library, that text is still parsed below.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    LogPrint(LogCategory::WALLETDB, "Berkeley DB salvage of %s%s ended with %d\n",
             fs::PathToString(file), aggressive ? " (aggressive)" : "", code);
    if (code != 0 && code != 1 && text.empty()) {
        error = StringFormat("the Berkeley DB library reads nothing of %s", fs::PathToString(file));
        return OfflineStatus::FAILED;
    }
    // The view reads the wiped buffer in place, so the salvaged text gets no second copy in
    // ordinary memory.
    pairs =
        ParseSalvageText(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    return OfflineStatus::OK;
}

// Lines that start with a space are hex items, taken in turn as key and value: " 6b6579" followed
// by " 01" gives the key "key" with the one-byte value 0x01. A last line without a newline is
// still read, as a killed child can leave one.
WalletRecordList ParseSalvageText(std::string_view text) {
    static const unsigned char MAIN[] = {'m', 'a', 'i', 'n'};
    WalletRecordList pairs;
    std::optional<WipedByteVector> key;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] != ' ') {
            // A header line or the end of a section: a key without its value
            // has none.
            key.reset();
            continue;
        }
        const std::string_view hex = line.substr(1);
        WipedByteVector item(hex.size() / 2);
        if (!DecodeHexDigits(hex, item)) {
            // The pair the item belonged to is lost; the next item starts a
            // new one.
            key.reset();
            continue;
        }
        if (!key) {
            key = std::move(item);
            continue;
        }
        // Drops the entry by which the file's own tree names the wallet's tree: " 6d61696e" is
        // "main", and its value is a four-byte page number. A key "main" with a value of another
        // length is kept as a record.
        const bool master_entry = key->size() == sizeof(MAIN) &&
                                  std::memcmp(key->data(), MAIN, sizeof(MAIN)) == 0 &&
                                  item.size() == 4;
        if (!master_entry) pairs.push_back({std::move(*key), std::move(item)});
        key.reset();
    }
    return pairs;
}

namespace {

// Berkeley DB's page header and metadata page: the fields read here.
constexpr size_t PAGE_NUMBER_OFFSET = 8;
constexpr size_t PAGE_ENTRIES_OFFSET = 20;
constexpr size_t META_MAGIC_OFFSET = 12;
constexpr size_t META_PAGE_SIZE_OFFSET = 20;
constexpr size_t META_LAST_PAGE_OFFSET = 32;
constexpr size_t META_ROOT_OFFSET = 88;
constexpr size_t PAGE_TYPE_OFFSET = 25;
// Up to and including the type byte at offset 25, which is as far as the page loop of
// CountBerkeleyPages looks into each page.
constexpr size_t HEADER_SIZE = 26;
constexpr uint32_t BTREE_MAGIC = 0x053162;
constexpr uint8_t LAST_PAGE_TYPE = 16;
constexpr uint8_t BTREE_LEAF_PAGE = 5;

// The bytes are put together as little-endian whatever the host's own order is, so `swapped` means
// that the file is big-endian. The magic stored as 62 31 05 00 reads as 0x053162 directly; stored
// as 00 05 31 62 it reads as 0x62310500 and needs the swap.
uint32_t Read32(const unsigned char* p, bool swapped) {
    const uint32_t little =
        uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    return swapped ? __builtin_bswap32(little) : little;
}

}  // namespace

// Compares what the metadata page promises with what the file holds, without the library, so it
// also works on files the library cannot open. `known` is set once the magic and the page size
// have passed; on the returns before that, the count keeps its defaults.
BerkeleyPageCount CountBerkeleyPages(const fs::path& file) {
    BerkeleyPageCount count;
    uint64_t size = 0;
    const int fd = OpenRegularFile(fs::PathToString(file), &size);
    if (fd < 0) return count;
    std::vector<unsigned char> page(512);
    if (pread(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) {
        close(fd);
        return count;
    }
    bool swapped = false;
    if (Read32(page.data() + META_MAGIC_OFFSET, false) != BTREE_MAGIC) {
        swapped = true;
        if (Read32(page.data() + META_MAGIC_OFFSET, true) != BTREE_MAGIC) {
            close(fd);
            return count;
        }
    }
    const uint32_t page_size = Read32(page.data() + META_PAGE_SIZE_OFFSET, swapped);
    // The library's page sizes: powers of two from 512 bytes to 64 KiB.
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
        close(fd);
        return count;
    }
    count.known = true;
    count.page_size = page_size;
    // Pages are numbered from 0, so a last page of 9 means 10 pages. Widening before the addition
    // keeps a damaged value of 0xFFFFFFFF from wrapping round to 0.
    count.expected = uint64_t{Read32(page.data() + META_LAST_PAGE_OFFSET, swapped)} + 1;
    // The file's own tree, whose leaf names the wallet's tree "main": its
    // entry is no record of the wallet.
    const uint32_t master_root = Read32(page.data() + META_ROOT_OFFSET, swapped);
    // Whole pages only: 41060 bytes at 4096 a page give 10, and the 100 bytes left over are not
    // counted. The check of the page size above has already ruled out a division by zero.
    count.present = size / page_size;
    page.resize(page_size);
    for (uint64_t number = 0; number < count.present; ++number) {
        const ssize_t got =
            pread(fd, page.data(), HEADER_SIZE, static_cast<off_t>(number * page_size));
        if (got != static_cast<ssize_t>(HEADER_SIZE)) break;
        const uint8_t type = page[PAGE_TYPE_OFFSET];
        // Each page carries its own number, so a page that was zeroed or written to the wrong
        // place shows: a zeroed page at position 5 says 0 and is not counted as sound. A bad page
        // is passed over and the count goes on with the next.
        if (Read32(page.data() + PAGE_NUMBER_OFFSET, swapped) != number || type > LAST_PAGE_TYPE) {
            continue;
        }
        ++count.sound;
        if (type == BTREE_LEAF_PAGE && number != master_root) {
            ++count.leaf_pages;
            // A leaf's entries are its keys and its values, one each a record.
            const unsigned char* entries = page.data() + PAGE_ENTRIES_OFFSET;
            const uint16_t items = swapped ? static_cast<uint16_t>(entries[0] << 8 | entries[1])
                                           : static_cast<uint16_t>(entries[1] << 8 | entries[0]);
            // The division rounds down: a leaf with 7 entries counts as 3 records.
            count.leaf_records += items / 2;
        }
    }
    close(fd);
    return count;
}
