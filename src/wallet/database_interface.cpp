/*
 * Opens wallet databases in the right format, drives the periodic flush of idle ones, and supplies
 * the file steps behind data-file creation and backups. Opening looks at what lies on disk,
 * settles the format from that and the options, and hands over to one back end's maker. The backup
 * helpers are separate steps for a back end to combine: judge the target, choose the names, create
 * a temporary file beside the target and rename it into place. The loaded data files are kept in
 * one mutex-guarded map, which is searched by device and inode.
 */
#include <fcntl.h>
#include <logging.h>
#include <random.h>
#include <sync.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/files.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/database_interface.h>

#include <cerrno>
#include <cstring>
#include <map>

std::unique_ptr<WalletDatabase> CreateDummyDatabase() { return std::make_unique<DummyDatabase>(); }

void FlushIdleWallets(std::span<WalletDatabase* const> databases) {
    static std::atomic<bool> running{false};
    // The exchange tests and claims the flag in one atomic step, so of two threads arriving
    // together just one goes on, and the plain counters below need no lock.
    if (running.exchange(true)) return;
    for (WalletDatabase* db : databases) {
        const unsigned int n = db->m_update_count.load();
        // A count that moved since the last run restarts the quiet period. If 5 updates are first
        // seen at second 100, runs at 100 and 101 do nothing and one at 102 flushes.
        if (db->m_seen_count != n) {
            db->m_seen_count = n;
            db->m_last_change_time = CurrentTimeSeconds();
        }
        if (db->m_flushed_count != n && CurrentTimeSeconds() - db->m_last_change_time > 1) {
            // n was read before the flush, so an update made meanwhile leaves the counts unequal
            // and earns another flush. A database still in use keeps its old m_flushed_count and
            // is tried again by the next run.
            if (db->FlushWhenIdle()) db->m_flushed_count = n;
        }
    }
    running.store(false);
}

std::unique_ptr<WalletDatabase> OpenDatabaseAtPath(const fs::path& path,
                                                   const DatabaseOpenOptions& options,
                                                   DatabaseOpenStatus& status,
                                                   bilingual_str& error) {
    const std::string text = fs::PathToString(path);
    const auto fail = [&](DatabaseOpenStatus s, const std::string& message) {
        status = s;
        error = bilingual_str{message, message};
        return nullptr;
    };
    bool exists;
    try {
        // symlink_status does not follow links, so a dangling link counts as existing and, with
        // must_exist, ends as an unrecognized format and not as a missing path.
        exists = fs::symlink_status(path).type() != fs::file_type::not_found;
    } catch (const fs::filesystem_error& e) {
        return fail(DatabaseOpenStatus::DB_OPEN_BAD_PATH,
                    StringFormat("Failed to access database path '%s': %s", text,
                                 fsbridge::DescribeFileSystemError(e)));
    }

    std::optional<DatabaseFormatKind> format;
    if (exists) {
        if (IsBerkeleyWalletPath(path)) {
            if (IsSQLiteWalletPath(path)) {
                return fail(
                    DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
                    StringFormat("Failed to load database path '%s'. Data is in ambiguous format.",
                                 text));
            }
            format = DatabaseFormatKind::FORMAT_BDB;
        } else if (IsSQLiteWalletPath(path)) {
            format = DatabaseFormatKind::FORMAT_SQLITE;
        }
    } else if (options.must_exist) {
        return fail(DatabaseOpenStatus::DB_OPEN_NOT_FOUND,
                    StringFormat("Failed to load database path '%s'. Path does not exist.", text));
    }

    if (!format && options.must_exist) {
        return fail(
            DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
            StringFormat("Failed to load database path '%s'. Data is not in recognized format.",
                         text));
    }
    if (format && options.must_create) {
        return fail(
            DatabaseOpenStatus::DB_OPEN_ALREADY_EXISTS,
            StringFormat("Failed to create database path '%s'. Database already exists.", text));
    }
    if (format && options.required_format && *format != *options.required_format) {
        return fail(
            DatabaseOpenStatus::DB_OPEN_BAD_FORMAT,
            StringFormat("Failed to load database path '%s'. Data is not in required format.",
                         text));
    }
    // The options choose the format only where no database was recognized; a format still unset
    // here goes to Berkeley DB below.
    if (!format && options.required_format) format = options.required_format;

    if (format == DatabaseFormatKind::FORMAT_SQLITE) {
        return OpenSQLiteDatabase(path, options, status, error);
    }
    return OpenBerkeleyDatabase(path, options, status, error);
}

std::unique_ptr<WalletDatabase> CreateMockDatabase() { return MakeMockBerkeleyDatabase(); }

// ---------------------------------------------------------------------------

bool CreatePrivateFile(const fs::path& file) {
    PrivateFile created;
    if (!created.Create(file)) {
        // A file that is already there is a good outcome here, so EEXIST yields true, and errno is
        // set for the other errors alone.
        if (created.Error() != EEXIST) errno = created.Error();
        return created.Error() == EEXIST;
    }
    created.CloseAndKeep();
    return true;
}

bool CreateBackupFile(const fs::path& file) {
    PrivateFile created;
    if (!created.Create(file)) {
        errno = created.Error();
        return false;
    }
    created.CloseAndKeep();
    return true;
}

namespace {

Mutex g_data_files_mutex;
std::map<std::string, int> g_data_files
    GUARDED_BY(g_data_files_mutex);  // path text -> registrations

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void RegisterDataFile(const fs::path& file) REQUIRES(!g_data_files_mutex) {
    LOCK(g_data_files_mutex);
    // Keys are absolute paths, so a relative and an absolute spelling meet in one count.
    ++g_data_files[fs::PathToString(fs::absolute(file))];
}

void UnregisterDataFile(const fs::path& file) REQUIRES(!g_data_files_mutex) {
    LOCK(g_data_files_mutex);
    const auto it = g_data_files.find(fs::PathToString(fs::absolute(file)));
    // After two registrations one call leaves a count of 1 and the file still loaded. An unknown
    // path is ignored.
    if (it != g_data_files.end() && --it->second == 0) g_data_files.erase(it);
}

bool IsLoadedDataFile(const fs::path& candidate) REQUIRES(!g_data_files_mutex) {
    struct stat target;
    if (stat(candidate.c_str(), &target) != 0) return false;
    LOCK(g_data_files_mutex);
    for (const auto& [path, count] : g_data_files) {
        struct stat st;
        // A registered file that cannot be examined any more is skipped, and the search goes on.
        if (stat(path.c_str(), &st) == 0 && SameFile(st, target)) return true;
    }
    return false;
}

bool BackupMayReplace(const fs::path& destination) {
    // The system calls would see the path only up to the NUL: another path.
    if (destination.native().find('\0') != std::string::npos) {
        LogPrintf("cannot backup to a path holding a NUL character\n");
        return false;
    }
    struct stat st;
    if (lstat(destination.c_str(), &st) != 0) {
        // Only ENOENT shows that nothing is there; after another error the kind of object is
        // unknown, so the backup is refused.
        if (errno == ENOENT) return true;
        LogPrintf("cannot backup to %s: %s\n", fs::PathToString(destination), std::strerror(errno));
        return false;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return true;
    LogPrintf("cannot backup over %s: it is neither a regular file nor a directory\n",
              fs::PathToString(destination));
    return false;
}

fs::path BackupFilePath(const fs::path& destination, const fs::path& data_file) {
    std::error_code ec;
    // With data file /w/wallet.dat, an existing directory /b gives /b/wallet.dat. A failed test
    // counts as "not a directory" and keeps the destination as given.
    return fs::is_directory(destination, ec) ? destination / data_file.filename() : destination;
}

fs::path BackupTemporaryPath(const fs::path& destination) {
    unsigned char nonce[8];
    GetRandomBytes(nonce, sizeof(nonce));
    fs::path temporary = destination;
    // Appending to the last path element keeps the file in the destination's directory, so the
    // later rename stays within one directory. The random part keeps backups to the same
    // destination from sharing a temporary name.
    temporary += StringFormat(".%s.tmp", BytesToHex(nonce));
    return temporary;
}

bool CommitFileByRename(const fs::path& temporary, const fs::path& destination) {
    const auto fail = [&](const char* step) {
        LogPrintf("%s: %s of %s failed: %s\n", "CommitFileByRename", step,
                  fs::PathToString(temporary), std::strerror(errno));
        std::error_code ec;
        fs::remove(temporary, ec);
        return false;
    };
    const int fd = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open");
    // The contents must be on disk before the rename, or a crash could leave the destination's
    // name on an incomplete copy.
    const bool synced = fsync(fd) == 0;
    close(fd);
    if (!synced) return fail("fsync");
    if (!RenameReplacing(temporary, destination)) return fail("rename");
    // The rename survives a crash only once the directory is synced. By now the temporary name is
    // gone, so false from here leaves the new copy at the destination.
    return SyncDirectory(destination.parent_path());
}
