/*
 * Keeps a wallet's key and value records in one SQLite table, from opening the file to backing it
 * up. A database object first takes a counted share of the process-wide library, then opens its
 * single connection, locks the file and makes the table if it is absent; the last share given back
 * shuts the library down. Batches work through that one connection with statements prepared up
 * front, so they share its one possible transaction, and a flag in the batch records which of them
 * began it. Failures while opening are thrown as runtime errors, which the opening function at the
 * end turns into a status and message; later operations mostly return false.
 */
#include <chainparams.h>
#include <lockedpool.h>
#include <logging.h>
#include <malloc.h>
#include <sqlite3.h>
#include <util/files.h>
#include <wallet/sqlite.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace {

// Held while the library is set up or shut down (its process-wide state,
// which the library itself does not serialize), which logs.
Mutex g_sqlite_setup_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
// Counts the databases holding a share of the library. Going from 0 to 1 configures it, going back
// to 0 shuts it down, so each successful AcquireLibrary must be matched by exactly one decrement.
int g_sqlite_instances GUARDED_BY(g_sqlite_setup_mutex) = 0;

// The library keeps the rows it reads and writes in blocks of its own: its
// page cache, its statements' cells and record buffers, the connection's
// slab of small blocks. A wallet's plain keys were there, and went back to
// malloc with them, also once the wallet was encrypted. Every block it gives
// back is wiped first. The library takes an allocator only before it is
// initialized, so these are installed when this unit is loaded, before any
// code of the process can open a database; the library calls its
// allocator's init when it starts, which is how a start with them is known.
std::atomic<bool> g_wiping_allocator_started{false};

void* LibraryMalloc(int size) { return std::malloc(static_cast<size_t>(size)); }
// Plain realloc may move a block and hand the old copy back to malloc as it is, so growth has to
// go through the wiping variant as well as frees.
void* LibraryRealloc(void* block, int size) {
    return ReallocWiped(block, static_cast<size_t>(size));
}
// The library needs the true size of every block it holds: it grows
// buffers into a block's slack.
int LibrarySize(void* block) { return static_cast<int>(malloc_usable_size(block)); }
// Rounds up to the next multiple of 8: 13 becomes 20 and, with the low three bits cleared, 16,
// while 16 becomes 23 and then 16 again.
int LibraryRoundup(int size) { return (size + 7) & ~7; }
// Runs inside sqlite3_initialize when this allocator is the installed one, and its shutdown
// partner runs inside sqlite3_shutdown. The flag therefore follows the library's running state,
// not just the fact that the allocator was offered.
int LibraryInit(void*) {
    g_wiping_allocator_started = true;
    return SQLITE_OK;
}
void LibraryShutdown(void*) { g_wiping_allocator_started = false; }

// The order is fixed by the library's struct: malloc, free, realloc, size, roundup, init,
// shutdown, and last the pointer handed to init and shutdown, which both ignore.
const sqlite3_mem_methods WIPING_ALLOCATOR = {LibraryMalloc,   FreeWiped,      LibraryRealloc,
                                              LibrarySize,     LibraryRoundup, LibraryInit,
                                              LibraryShutdown, nullptr};

// The variable exists for its initializer, which makes the call during static initialization. Its
// result is not read: if the library turns the allocator down, LibraryInit never runs and the
// started flag stays false, which AcquireLibrary reports.
[[maybe_unused]] const int g_wiping_allocator_installed =
    sqlite3_config(SQLITE_CONFIG_MALLOC, &WIPING_ALLOCATOR);

// The context is the null pointer given when AcquireLibrary registers this callback.
void SQLiteLogCallback(void* context, int code, const char* message) {
    assert(context == nullptr);
    LogPrintf("SQLite Error. Code: %d. Message: %s\n", code, message);
}

int32_t ApplicationId() {
    const auto& start = ActiveChainParams().MessageStart();
    const uint32_t id = (uint32_t{start[0]} << 24) | (uint32_t{start[1]} << 16) |
                        (uint32_t{start[2]} << 8) | uint32_t{start[3]};
    return static_cast<int32_t>(id);
}

// Drops the result code; callers that need the reason ask the connection with sqlite3_errmsg
// before doing anything else on it.
bool Execute(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

int ExecuteCode(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

[[noreturn]] void Throw(const std::string& message) { throw std::runtime_error(message); }

// Binds without copying: SQLITE_STATIC makes the library keep the caller's pointer. The stream
// must stay alive and unchanged until ResetStatement, which is why the callers reset before they
// return. Parameter indexes start at 1.
bool BindBlob(sqlite3_stmt* stmt, int index, const CDataStream& data) {
    // A null pointer would bind NULL, which the table refuses: an empty
    // blob needs a non-null address.
    static const unsigned char empty = 0;
    const void* bytes = data.empty() ? &empty : data.data();
    return sqlite3_bind_blob(stmt, index, bytes, static_cast<int>(data.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

// Both calls are needed. A reset alone keeps the bindings, which would leave pointers into a
// caller's stream that may be gone; clearing alone would leave the statement in mid-run, holding
// its read open.
void ResetStatement(sqlite3_stmt* stmt) {
    sqlite3_clear_bindings(stmt);
    sqlite3_reset(stmt);
}

// Appends to the stream without clearing it. The blob pointer belongs to the statement and is
// valid until its next step or reset, so this has to run before ResetStatement. A zero-length blob
// comes back as a null pointer and adds nothing.
void AppendColumn(sqlite3_stmt* stmt, int column, CDataStream& out) {
    const void* blob = sqlite3_column_blob(stmt, column);
    const int size = sqlite3_column_bytes(stmt, column);
    if (blob && size > 0) out.write(blob, static_cast<size_t>(size));
}

// Takes this database's share of the library, setting it up for the first.
// The lock holds the library's process-wide configuration and start.
void AcquireLibrary(const std::string& dir) REQUIRES(!g_sqlite_setup_mutex) {
    LOCK(g_sqlite_setup_mutex);
    LogPrintf("Using SQLite Version %s\n", SQLiteLibraryVersion());
    LogPrintf("Using wallet %s\n", dir);
    // The library takes its configuration only before it is initialized:
    // when another user in this process initialized it first (misuse),
    // its defaults stay (this build's default mode is serialized, and
    // every connection here is full-mutex anyway).
    if (g_sqlite_instances++ == 0) {
        int ret = sqlite3_config(SQLITE_CONFIG_LOG, SQLiteLogCallback, nullptr);
        if (ret == SQLITE_MISUSE) {
            LogPrintf(
                "SQLiteDatabase: SQLite was initialized elsewhere; its error log is not "
                "captured\n");
        } else if (ret != SQLITE_OK) {
            // A throw from here leaves the constructor before its try block, so nothing else would
            // give the share back. The count is undone on each failing path of this function.
            --g_sqlite_instances;
            Throw(StringFormat("SQLiteDatabase: Failed to setup error log: %s\n",
                               sqlite3_errstr(ret)));
        }
        // After a misuse result the library is already running, so the threading mode is not
        // attempted and the result is treated as success.
        ret = ret == SQLITE_MISUSE ? SQLITE_OK : sqlite3_config(SQLITE_CONFIG_SERIALIZED);
        if (ret != SQLITE_OK) {
            --g_sqlite_instances;
            Throw(
                StringFormat("SQLiteDatabase: Failed to configure serialized threading mode: %s\n",
                             sqlite3_errstr(ret)));
        }
    }
    // Called for every database, not just the first; it does nothing when the library is already
    // running.
    const int ret = sqlite3_initialize();
    if (ret != SQLITE_OK) {
        --g_sqlite_instances;
        Throw(
            StringFormat("SQLiteDatabase: Failed to initialize SQLite: %s\n", sqlite3_errstr(ret)));
    }
    // Meaningful only after sqlite3_initialize, since that is what runs LibraryInit. A missing
    // wiping allocator is logged but does not stop the wallet from opening.
    if (!SQLiteFreesWiped()) {
        LogPrintf(
            "SQLiteDatabase: SQLite was set up elsewhere first and runs without the "
            "allocator that wipes the memory it frees: keys of this wallet may stay there\n");
    }
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(const fs::path& dir, const fs::path& file, bool in_memory,
                               bool read_only)
    : m_in_memory(in_memory),
      m_read_only(read_only),
      m_dir(fs::PathToString(dir)),
      m_file(fs::PathToString(file)) {
    // Stays outside the try block: when it throws it has already undone its own count, and
    // releasing again would take away another database's share.
    AcquireLibrary(m_dir);
    try {
        Open();
    } catch (const std::runtime_error&) {
        // A constructor that throws does not get its destructor run, so a half-open connection,
        // the file's registration and the library share are given back here.
        CloseAndRelease();
        throw;
    }
}

SQLiteDatabase::~SQLiteDatabase() { CloseAndRelease(); }

// Batches here do not keep a user count on the database, so this call and the next one are treated
// as programming errors.
void SQLiteDatabase::AddUser() { assert(false && "AddUser is never sent to SQLite"); }

void SQLiteDatabase::RemoveUser() { assert(false && "RemoveUser is never sent to SQLite"); }

void SQLiteDatabase::Open() {
    if (m_read_only) {
        OpenReadOnly();
        return;
    }
    if (m_db == nullptr) {
        // The full-mutex flag has the library serialize calls on this connection, which the
        // batches share. It does not make a check followed by an action atomic; m_txn_mutex is for
        // that.
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        if (m_in_memory) {
            // An in-memory database touches no disk: no directory or file is made, and the file is
            // not registered further down.
            flags |= SQLITE_OPEN_MEMORY;
        } else {
            CreateDirectoriesSafely(fs::PathFromString(m_dir));
            // Keys live in this file: nobody but the owner may read it. The
            // library gives its journal the same mode.
            if (!CreatePrivateFile(fs::PathFromString(m_file))) {
                Throw(StringFormat("SQLiteDatabase: Failed to open database: %s\n",
                                   std::strerror(errno)));
            }
        }
        sqlite3* db = nullptr;
        const int ret = sqlite3_open_v2(m_file.c_str(), &db, flags, nullptr);
        // The library usually hands out a handle even when the open fails, and it must be closed
        // to free it. Closing a null handle is harmless.
        if (ret != SQLITE_OK) {
            sqlite3_close_v2(db);
            Throw(
                StringFormat("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        // Stored before the registration so that cleanup finds the handle whatever happens next.
        m_db = db;
        if (!m_in_memory) {
            RegisterDataFile(fs::PathFromString(m_file));
            // Remembered so that the registration is undone once, by either Close or
            // CloseAndRelease, and not at all for an in-memory database.
            m_registered = true;
        }
    }

    // Opening a write-protected file read-write can succeed, with the library quietly falling back
    // to read-only, so the outcome has to be asked for. The answer is 1 for read-only and -1 for
    // an unknown database name; both are refused.
    if (sqlite3_db_readonly(m_db, "main") != 0) {
        Throw(
            "SQLiteDatabase: Database opened in readonly mode but read-write permissions are "
            "needed");
    }
    // This takes no lock yet. It tells the connection to keep whatever file lock it gets next
    // instead of dropping it when a transaction ends, so it must come before the transaction
    // below.
    int ret = ExecuteCode(m_db, "PRAGMA locking_mode = exclusive");
    if (ret != SQLITE_OK) {
        Throw(StringFormat(
            "SQLiteDatabase: Unable to change database locking mode to exclusive: %s\n",
            sqlite3_errstr(ret)));
    }
    // Takes the exclusive file lock at once instead of at the first write, so a second process is
    // noticed while opening. The transaction holds no work; after its COMMIT the lock stays
    // because of the locking mode set above.
    ret = ExecuteCode(m_db, "BEGIN EXCLUSIVE TRANSACTION");
    // Only "busy" means another connection holds the file; any other
    // failure here is the file itself (a damaged header reads as "not a
    // database" or "malformed").
    if ((ret & 0xff) == SQLITE_BUSY || (ret & 0xff) == SQLITE_LOCKED) Throw(LOCKED_TEXT);
    if (ret != SQLITE_OK) {
        Throw(StringFormat("SQLiteDatabase: The file is not a readable wallet: %s\n",
                           sqlite3_errstr(ret)));
    }
    ret = ExecuteCode(m_db, "COMMIT");
    if (ret != SQLITE_OK) {
        Throw(StringFormat("SQLiteDatabase: Unable to end exclusive lock transaction: %s\n",
                           sqlite3_errstr(ret)));
    }
    // Matters on macOS, where a plain fsync may leave data in the drive's cache; elsewhere the
    // setting has no effect.
    ret = ExecuteCode(m_db, "PRAGMA fullfsync = true");
    if (ret != SQLITE_OK) {
        Throw(
            StringFormat("SQLiteDatabase: Failed to enable fullfsync: %s\n", sqlite3_errstr(ret)));
    }
    // Makes the library overwrite deleted content with zeros, so erased or replaced records do not
    // linger in free parts of the file. It is a setting of the connection and is made anew on each
    // open.
    ret = ExecuteCode(m_db, "PRAGMA secure_delete = ON");
    if (ret != SQLITE_OK) {
        Throw(StringFormat("SQLiteDatabase: Failed to enable secure delete: %s\n",
                           sqlite3_errstr(ret)));
    }

    sqlite3_stmt* check = nullptr;
    ret = sqlite3_prepare_v2(m_db,
                             "SELECT name FROM sqlite_master WHERE type='table' AND name='main'",
                             -1, &check, nullptr);
    if (ret != SQLITE_OK) {
        Throw(StringFormat(
            "SQLiteDatabase: Failed to prepare statement to check table existence: %s\n",
            sqlite3_errstr(ret)));
    }
    // This result is kept across the finalize, because it decides below between an existing table
    // (a row), a new file (done) and an error.
    ret = sqlite3_step(check);
    if (sqlite3_finalize(check) != SQLITE_OK) {
        Throw(StringFormat(
            "SQLiteDatabase: Failed to finalize statement checking table existence: %s\n",
            sqlite3_errstr(ret)));
    }
    // An existing table ends the work here. Its application id and schema version are not looked
    // at; VerifyContents does that.
    if (ret == SQLITE_ROW) return;
    if (ret != SQLITE_DONE) {
        Throw(StringFormat(
            "SQLiteDatabase: Failed to execute statement to check table existence: %s\n",
            sqlite3_errstr(ret)));
    }
    // The table and the header values are made in one transaction: a
    // creation that fails or is cut off part way leaves a file without the
    // table, which the next open makes anew, never a table without its
    // header (which verification would refuse for good).
    const auto fail_creating = [&](const char* message, int code) {
        (void)Execute(m_db, "ROLLBACK");
        // Uses the code passed in, since the rollback above has by now replaced the connection's
        // own last error.
        Throw(StringFormat(message, sqlite3_errstr(code)));
    };
    ret = ExecuteCode(m_db, "BEGIN TRANSACTION");
    if (ret != SQLITE_OK) fail_creating("SQLiteDatabase: Failed to create new database: %s\n", ret);
    ret =
        ExecuteCode(m_db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    if (ret != SQLITE_OK) fail_creating("SQLiteDatabase: Failed to create new database: %s\n", ret);
    ret = ExecuteCode(m_db, StringFormat("PRAGMA application_id = %d", ApplicationId()));
    if (ret != SQLITE_OK) {
        fail_creating("SQLiteDatabase: Failed to set the application id: %s\n", ret);
    }
    ret = ExecuteCode(m_db, StringFormat("PRAGMA user_version = %d", SQLITE_WALLET_SCHEMA_VERSION));
    if (ret != SQLITE_OK) {
        fail_creating("SQLiteDatabase: Failed to set the wallet schema version: %s\n", ret);
    }
    ret = ExecuteCode(m_db, "COMMIT");
    if (ret != SQLITE_OK) fail_creating("SQLiteDatabase: Failed to create new database: %s\n", ret);
}

void SQLiteDatabase::OpenReadOnly() {
    if (m_db == nullptr) {
        sqlite3* db = nullptr;
        const int ret = sqlite3_open_v2(m_file.c_str(), &db,
                                        SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (ret != SQLITE_OK) {
            sqlite3_close_v2(db);
            Throw(
                StringFormat("SQLiteDatabase: Failed to open database: %s\n", sqlite3_errstr(ret)));
        }
        m_db = db;
        RegisterDataFile(fs::PathFromString(m_file));
        m_registered = true;
    }
    int ret = ExecuteCode(m_db, "PRAGMA locking_mode = exclusive");
    if (ret != SQLITE_OK) {
        Throw(StringFormat("SQLiteDatabase: Unable to change database locking mode: %s\n",
                           sqlite3_errstr(ret)));
    }
    // The first read takes the shared lock, which the exclusive locking mode
    // keeps after the read ends.
    sqlite3_stmt* check = nullptr;
    // Preparing already reads the schema from the file, so a lock held elsewhere or a damaged
    // header can show up here as well as in the step; both places test for them.
    ret = sqlite3_prepare_v2(m_db,
                             "SELECT name FROM sqlite_master WHERE type='table' AND name='main'",
                             -1, &check, nullptr);
    // The mask reduces an extended result code to its primary one: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    if ((ret & 0xff) == SQLITE_BUSY || (ret & 0xff) == SQLITE_LOCKED) {
        sqlite3_finalize(check);
        Throw(LOCKED_TEXT);
    }
    if (ret != SQLITE_OK) {
        sqlite3_finalize(check);
        Throw(StringFormat("SQLiteDatabase: The file is not a readable wallet: %s\n",
                           sqlite3_errstr(ret)));
    }
    ret = sqlite3_step(check);
    sqlite3_finalize(check);
    if ((ret & 0xff) == SQLITE_BUSY || (ret & 0xff) == SQLITE_LOCKED) Throw(LOCKED_TEXT);
    if (ret == SQLITE_DONE) Throw("SQLiteDatabase: The file holds no wallet table\n");
    if (ret != SQLITE_ROW) {
        Throw(StringFormat("SQLiteDatabase: The file is not a readable wallet: %s\n",
                           sqlite3_errstr(ret)));
    }
}

// Checks the network's id first, then the schema version, then the structure of the whole file,
// and stops at the first that fails with the reason in error. The database must be open. On
// success error is left empty.
bool SQLiteDatabase::VerifyContents(bilingual_str& error) {
    assert(m_db);
    const auto read_int = [&](const char* sql, const char* prepare_error, const char* step_error,
                              int32_t& out) {
        sqlite3_stmt* stmt = nullptr;
        int ret = sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr);
        if (ret != SQLITE_OK) {
            sqlite3_finalize(stmt);
            error = TranslateAndFormat(prepare_error, sqlite3_errstr(ret));
            return false;
        }
        ret = sqlite3_step(stmt);
        if (ret != SQLITE_ROW) {
            sqlite3_finalize(stmt);
            error = TranslateAndFormat(step_error, sqlite3_errstr(ret));
            return false;
        }
        out = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        return true;
    };

    int32_t app_id = 0;
    if (!read_int("PRAGMA application_id",
                  "SQLiteDatabase: Failed to prepare the statement to fetch the application id: %s",
                  "SQLiteDatabase: Failed to fetch the application id: %s", app_id)) {
        return false;
    }
    // A wallet made for another network fails here, since the id comes from the active chain's
    // message start. The message shows both ids unsigned, so one with its top bit set does not
    // print as negative.
    if (app_id != ApplicationId()) {
        error = TranslateAndFormat("SQLiteDatabase: Unexpected application id. Expected %u, got %u",
                                   static_cast<uint32_t>(ApplicationId()),
                                   static_cast<uint32_t>(app_id));
        return false;
    }
    int32_t user_version = 0;
    if (!read_int("PRAGMA user_version",
                  "SQLiteDatabase: Failed to prepare the statement to fetch sqlite wallet schema "
                  "version: %s",
                  "SQLiteDatabase: Failed to fetch sqlite wallet schema version: %s",
                  user_version)) {
        return false;
    }
    // The match is exact: older and newer versions are both refused.
    if (user_version != SQLITE_WALLET_SCHEMA_VERSION) {
        error = TranslateAndFormat(
            "SQLiteDatabase: Unknown sqlite wallet schema version %d. Only version %d is "
            "supported",
            user_version, SQLITE_WALLET_SCHEMA_VERSION);
        return false;
    }

    sqlite3_stmt* stmt = nullptr;
    int ret = sqlite3_prepare_v2(m_db, "PRAGMA integrity_check", -1, &stmt, nullptr);
    if (ret != SQLITE_OK) {
        sqlite3_finalize(stmt);
        error =
            TranslateAndFormat("SQLiteDatabase: Failed to prepare statement to verify database: %s",
                               sqlite3_errstr(ret));
        return false;
    }
    // Emptied because the loop collects problems in it and the return value is simply whether it
    // stayed empty.
    error = bilingual_str{};
    while (true) {
        // A sound file yields the single row "ok"; otherwise there is a row for each problem
        // found. Two problem rows give the heading once, followed by both lines.
        ret = sqlite3_step(stmt);
        if (ret == SQLITE_DONE) break;
        if (ret != SQLITE_ROW) {
            error = TranslateAndFormat(
                "SQLiteDatabase: Failed to execute statement to verify database: %s",
                sqlite3_errstr(ret));
            break;
        }
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // Null here can mean the library ran out of memory while converting the text, so it counts
        // as a failure and replaces whatever was collected.
        if (!text) {
            error =
                TranslateAndFormat("SQLiteDatabase: Failed to read database verification error: %s",
                                   sqlite3_errstr(ret));
            break;
        }
        const std::string line(text);
        if (line == "ok") continue;
        if (error.empty())
            error = ConcatBilingual(_("Failed to verify database"), bilingual_str{"\n", "\n"});
        error = ConcatBilingual(error, bilingual_str{line + "\n", line + "\n"});
    }
    sqlite3_finalize(stmt);
    return error.empty();
}

// Copies into a temporary file and renames it over the destination at the end, so a failed copy
// does not damage an earlier backup. Every failure returns false, and those after the temporary
// file is opened also remove it.
bool SQLiteDatabase::Backup(const std::string& destination) {
    const fs::path dest =
        BackupFilePath(fs::PathFromString(destination), fs::PathFromString(m_file));
    // With an error code the file calls below do not throw; comparing with a destination that does
    // not exist yet simply gives false.
    std::error_code ec;
    if (IsLoadedDataFile(dest) ||
        (!m_in_memory && fs::equivalent(dest, fs::PathFromString(m_file), ec))) {
        LogPrintf("%s: refusing to overwrite the data file of a loaded wallet: %s\n", "Backup",
                  fs::PathToString(dest));
        return false;
    }
    if (!BackupMayReplace(dest)) return false;
    // External: SQLite's state: no transaction of the connection is open while it copies.
    LOCK(m_txn_mutex);
    if (m_db == nullptr) return false;
    // Autocommit is 0 while a transaction is open. The copy goes through this same connection, and
    // the library answers SQLITE_LOCKED while it is writing, so the request is turned away before
    // any temporary file is made.
    if (sqlite3_get_autocommit(m_db) == 0) {
        LogPrintf("%s: a transaction is active; try again after it ends\n", "Backup");
        return false;
    }
    const fs::path temporary = BackupTemporaryPath(dest);
    if (!CreateBackupFile(temporary)) {
        LogPrintf("%s: cannot create %s: %s\n", "Backup", fs::PathToString(temporary),
                  std::strerror(errno));
        return false;
    }
    sqlite3* dest_db = nullptr;
    if (sqlite3_open(fs::PathToString(temporary).c_str(), &dest_db) != SQLITE_OK) {
        sqlite3_close(dest_db);
        fs::remove(temporary, ec);
        return false;
    }
    // Must run after sqlite3_backup_finish once a backup has begun: sqlite3_close refuses a
    // connection that still has an unfinished backup, and the handle would leak.
    const auto give_up = [&] {
        sqlite3_close(dest_db);
        fs::remove(temporary, ec);
        return false;
    };
    sqlite3_backup* backup = sqlite3_backup_init(dest_db, "main", m_db, "main");
    if (!backup) {
        LogPrintf("%s: Unable to begin backup: %s\n", "Backup", sqlite3_errmsg(m_db));
        return give_up();
    }
    // A page count of -1 copies everything in one step, so done is the one good result.
    const int step = sqlite3_backup_step(backup, -1);
    if (step != SQLITE_DONE) {
        LogPrintf("%s: Unable to backup: %s\n", "Backup", sqlite3_errstr(step));
        sqlite3_backup_finish(backup);
        return give_up();
    }
    // Finishing can report an error of its own, so the copy is not accepted until this returns OK.
    const int finish = sqlite3_backup_finish(backup);
    if (finish != SQLITE_OK) {
        LogPrintf("%s: Unable to backup: %s\n", "Backup", sqlite3_errstr(finish));
        return give_up();
    }
    if (sqlite3_close(dest_db) != SQLITE_OK) {
        dest_db = nullptr;
        fs::remove(temporary, ec);
        return false;
    }
    return CommitFileByRename(temporary, dest);
}

// VACUUM rebuilds the file from its live records, which drops free pages and shrinks it. The
// parameter is ignored. A closed database, or a transaction open on the connection, gives false.
bool SQLiteDatabase::RewriteCompacted(const char*) {
    // External: SQLite's state: VACUUM fails inside the connection's open transaction.
    LOCK(m_txn_mutex);
    return m_db != nullptr && Execute(m_db, "VACUUM");
}

// sqlite3_close refuses while statements are alive, so batches have to be closed first; on that
// failure m_db and the registration stay as they were. The library share is kept, and
// CloseAndRelease gives it back later. Calling this twice is harmless, as closing a null handle
// succeeds.
void SQLiteDatabase::Close() {
    const int ret = sqlite3_close(m_db);
    if (ret != SQLITE_OK) {
        Throw(StringFormat("SQLiteDatabase: Failed to close database: %s\n", sqlite3_errstr(ret)));
    }
    m_db = nullptr;
    if (m_registered) {
        UnregisterDataFile(fs::PathFromString(m_file));
        m_registered = false;
    }
}

// Reached from the destructor and from a failed constructor. The m_released flag makes the second
// call do nothing, which keeps the instance count right.
void SQLiteDatabase::CloseAndRelease() noexcept REQUIRES(!g_sqlite_setup_mutex) {
    if (m_released) return;
    m_released = true;
    // close_v2 always releases the handle; with statements still alive it
    // ends the connection once they are finalized.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
    if (m_registered) {
        UnregisterDataFile(fs::PathFromString(m_file));
        m_registered = false;
    }
    LOCK(g_sqlite_setup_mutex);
    // Shutting down also runs LibraryShutdown when the wiping allocator is in use, clearing its
    // flag. The next database then counts from 0 again and repeats the configuration.
    if (--g_sqlite_instances == 0) {
        const int ret = sqlite3_shutdown();
        if (ret != SQLITE_OK)
            LogPrintf("SQLiteDatabase: Failed to shutdown SQLite: %s\n", sqlite3_errstr(ret));
    }
}

// The batch works on this object's connection and mutex, so the database must outlive it. The
// argument has no effect.
std::unique_ptr<DatabaseBatch> SQLiteDatabase::NewBatch(bool) {
    return std::make_unique<SQLiteBatch>(*this);
}

// ---------------------------------------------------------------------------

SQLiteBatch::SQLiteBatch(SQLiteDatabase& database) : m_database(database) {
    if (m_database.m_db == nullptr) Throw("SQLiteBatch: the database is closed");
    // Pairs the address of each statement member with its SQL so that one loop can prepare them.
    // The plain insert fails on an existing key and the replacing one does not; WriteKey picks
    // between them.
    const struct {
        sqlite3_stmt** stmt;
        const char* sql;
    } statements[] = {
        {&m_read_stmt, "SELECT value FROM main WHERE key = ?"},
        {&m_insert_stmt, "INSERT INTO main VALUES(?, ?)"},
        {&m_overwrite_stmt, "INSERT or REPLACE into main values(?, ?)"},
        {&m_delete_stmt, "DELETE FROM main WHERE key = ?"},
        {&m_cursor_stmt, "SELECT key, value FROM main"},
    };
    for (const auto& s : statements) {
        if (*s.stmt) continue;
        const int ret = sqlite3_prepare_v2(m_database.m_db, s.sql, -1, s.stmt, nullptr);
        if (ret != SQLITE_OK) {
            const std::string message = StringFormat(
                s.stmt == &m_cursor_stmt ? "SQLiteDatabase: Failed to setup SQL statements : %s\n"
                                         : "SQLiteDatabase: Failed to setup SQL statements: %s\n",
                sqlite3_errstr(ret));
            // The destructor does not run when the constructor throws, so the statements prepared
            // so far are finalized here.
            Close();
            Throw(message);
        }
    }
}

// Rolls back a transaction this batch began and left open; one begun by another batch is left
// alone. AbortTransaction takes m_txn_mutex, so the caller must not hold it. Closing again is
// harmless, since the statements are null by then.
void SQLiteBatch::Close() {
    if (m_database.m_db && m_txn_owner && sqlite3_get_autocommit(m_database.m_db) == 0) {
        if (AbortTransaction()) {
            LogPrintf(
                "SQLiteBatch: Batch closed unexpectedly without the transaction being explicitly "
                "committed "
                "or aborted\n");
        } else {
            LogPrintf("SQLiteBatch: Batch closed and failed to abort transaction\n");
        }
    }
    m_txn_owner = false;
    const struct {
        sqlite3_stmt** stmt;
        const char* name;
    } statements[] = {{&m_read_stmt, "read"},
                      {&m_insert_stmt, "insert"},
                      {&m_overwrite_stmt, "overwrite"},
                      {&m_delete_stmt, "delete"},
                      {&m_cursor_stmt, "cursor"}};
    for (const auto& s : statements) {
        if (!*s.stmt) continue;
        // The code returned is the error of the statement's last run, not a failure to free it.
        // The statement is gone either way, so the pointer is cleared after an error too.
        const int ret = sqlite3_finalize(*s.stmt);
        if (ret != SQLITE_OK) {
            LogPrintf("SQLiteBatch: Batch closed but could not finalize %s statement: %s\n", s.name,
                      sqlite3_errstr(ret));
        }
        *s.stmt = nullptr;
    }
    m_cursor_init = false;
}

// Returns false both for an absent key and for a failure; NoteRefusal is called only for the
// failure, which is how the two can be told apart. The value is appended to the stream. The key is
// the primary key, so one step is enough.
bool SQLiteBatch::ReadKey(CDataStream& key, CDataStream& value) {
    if (!m_database.m_db) return false;
    if (!BindBlob(m_read_stmt, 1, key)) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("%s: Unable to bind statement: %s\n", "ReadKey", LastRefusal());
        ResetStatement(m_read_stmt);
        return false;
    }
    const int ret = sqlite3_step(m_read_stmt);
    // The row has to be copied out before the reset below, which invalidates the column's memory.
    if (ret == SQLITE_ROW) AppendColumn(m_read_stmt, 0, value);
    if (ret != SQLITE_ROW && ret != SQLITE_DONE) {
        NoteRefusal(sqlite3_errstr(ret));
        LogPrintf("%s: Unable to execute statement: %s\n", "ReadKey", LastRefusal());
    }
    ResetStatement(m_read_stmt);
    return ret == SQLITE_ROW;
}

bool SQLiteBatch::WriteKey(CDataStream& key, CDataStream& value, bool overwrite) {
    if (!m_database.m_db) return false;
    sqlite3_stmt* stmt = overwrite ? m_overwrite_stmt : m_insert_stmt;
    if (!BindBlob(stmt, 1, key)) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("%s: Unable to bind key to statement: %s\n", "WriteKey", LastRefusal());
        ResetStatement(stmt);
        return false;
    }
    if (!BindBlob(stmt, 2, value)) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("%s: Unable to bind value to statement: %s\n", "WriteKey", LastRefusal());
        ResetStatement(stmt);
        return false;
    }
    // Without overwrite, a taken key gives a constraint error, possibly in extended form: 1555 &
    // 0xFF is 19, SQLITE_CONSTRAINT. It is logged and returned as false, but no refusal is noted.
    const int ret = sqlite3_step(stmt);
    ResetStatement(stmt);
    // Without overwrite an existing key is an answer, not a refusal.
    if (ret != SQLITE_DONE && !((ret & 0xFF) == SQLITE_CONSTRAINT && !overwrite)) {
        NoteRefusal(sqlite3_errstr(ret));
    }
    if (ret != SQLITE_DONE)
        LogPrintf("%s: Unable to execute statement: %s\n", "WriteKey", sqlite3_errstr(ret));
    return ret == SQLITE_DONE;
}

// Deleting a key that is not there also ends with done, so true means the key is absent now, not
// that it was present before.
bool SQLiteBatch::EraseKey(CDataStream& key) {
    if (!m_database.m_db) return false;
    if (!BindBlob(m_delete_stmt, 1, key)) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("%s: Unable to bind statement: %s\n", "EraseKey", LastRefusal());
        ResetStatement(m_delete_stmt);
        return false;
    }
    const int ret = sqlite3_step(m_delete_stmt);
    ResetStatement(m_delete_stmt);
    if (ret != SQLITE_DONE) {
        NoteRefusal(sqlite3_errstr(ret));
        LogPrintf("%s: Unable to execute statement: %s\n", "EraseKey", LastRefusal());
    }
    return ret == SQLITE_DONE;
}

// Shares the read statement with ReadKey, so it has to be reset even when binding fails. An error
// is neither logged nor noted and looks the same as an absent key.
bool SQLiteBatch::KeyExists(CDataStream& key) {
    if (!m_database.m_db) return false;
    bool found = false;
    if (BindBlob(m_read_stmt, 1, key)) found = sqlite3_step(m_read_stmt) == SQLITE_ROW;
    ResetStatement(m_read_stmt);
    return found;
}

// Runs no SQL; the first ReadAtCursor starts the query. A batch has one cursor statement, hence
// the assertion that none is open already.
bool SQLiteBatch::OpenCursor() {
    assert(!m_cursor_init);
    if (!m_database.m_db) return false;
    m_cursor_init = true;
    return true;
}

// Has three outcomes: true with a record, true with complete set at the end, and false when no
// cursor is open or the step failed. The caller must stop at complete, because stepping a finished
// statement starts the query over. The query names no order, so none may be relied on.
bool SQLiteBatch::ReadAtCursor(CDataStream& key, CDataStream& value, bool& complete) {
    complete = false;
    if (!m_cursor_init) return false;
    const int ret = sqlite3_step(m_cursor_stmt);
    if (ret == SQLITE_DONE) {
        complete = true;
        return true;
    }
    if (ret != SQLITE_ROW) {
        NoteRefusal(sqlite3_errstr(ret));
        LogPrintf("SQLiteBatch::ReadAtCursor: Unable to execute cursor step: %s\n", LastRefusal());
        return false;
    }
    // Both columns are appended, so the caller should pass empty streams for each record.
    AppendColumn(m_cursor_stmt, 0, key);
    AppendColumn(m_cursor_stmt, 1, value);
    return true;
}

// The reset rewinds the query, so the next cursor starts at the first row, and it ends the read
// that a half-finished scan keeps open. The statement is null if Close has already run.
void SQLiteBatch::CloseCursor() {
    if (m_cursor_stmt) sqlite3_reset(m_cursor_stmt);
    m_cursor_init = false;
}

bool SQLiteBatch::BeginTransaction() {
    if (!m_database.m_db) return false;
    // External: SQLite's state: the connection's one transaction, checked then begun.
    LOCK(m_database.m_txn_mutex);
    // Nonzero means autocommit, that is, no open transaction. The connection can have just one, so
    // this refuses when any batch on this database has begun one.
    if (sqlite3_get_autocommit(m_database.m_db) == 0) return false;
    if (!Execute(m_database.m_db, "BEGIN TRANSACTION")) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("SQLiteBatch: Failed to begin the transaction\n");
        return false;
    }
    m_txn_owner = true;
    return true;
}

// Ends only a transaction this batch began. The result says whether the commit took effect; after
// a false one the batch may still own an open transaction.
bool SQLiteBatch::CommitTransaction() {
    if (!m_database.m_db || !m_txn_owner) return false;
    // External: SQLite's state: the connection's open transaction, checked then ended.
    LOCK(m_database.m_txn_mutex);
    // The library can roll a transaction back by itself, for example when the disk is full. There
    // is nothing left to commit then, so ownership is dropped and false tells the caller that the
    // writes are lost.
    if (sqlite3_get_autocommit(m_database.m_db) != 0) {
        m_txn_owner = false;
        return false;
    }
    const bool ok = Execute(m_database.m_db, "COMMIT TRANSACTION");
    if (!ok) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("SQLiteBatch: Failed to commit the transaction\n");
    }
    // A failed commit may have rolled back already; then nothing is ours.
    if (sqlite3_get_autocommit(m_database.m_db) != 0) m_txn_owner = false;
    return ok;
}

bool SQLiteBatch::AbortTransaction() {
    if (!m_database.m_db || !m_txn_owner) return false;
    // External: SQLite's state: the connection's open transaction, checked then ended.
    LOCK(m_database.m_txn_mutex);
    // Also false when the library has already rolled back: the changes are gone, but not through
    // this call.
    if (sqlite3_get_autocommit(m_database.m_db) != 0) {
        m_txn_owner = false;
        return false;
    }
    const bool ok = Execute(m_database.m_db, "ROLLBACK TRANSACTION");
    if (!ok) {
        NoteRefusal(sqlite3_errmsg(m_database.m_db));
        LogPrintf("SQLiteBatch: Failed to abort the transaction\n");
    }
    if (sqlite3_get_autocommit(m_database.m_db) != 0) m_txn_owner = false;
    return ok;
}

// ---------------------------------------------------------------------------

bool IsSQLiteFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    // When the size cannot be read, the largest value stands in for it, so the size test passes
    // and the header bytes decide.
    uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        LogPrintf("%s: %s %s\n", "IsSQLiteFile", ec.message(), fs::PathToString(file));
        size = std::numeric_limits<uintmax_t>::max();
    }
    // The smallest page size SQLite allows is 512 bytes, so a shorter file, including an empty one
    // just created, is not a database yet.
    if (size < 512) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) return false;
    char magic[16] = {};
    in.read(magic, sizeof(magic));
    // The header keeps the application id in the four bytes at offset 68.
    in.seekg(68);
    unsigned char app_id[4] = {};
    in.read(reinterpret_cast<char*>(app_id), sizeof(app_id));
    // A short read or failed seek leaves the stream in a failed state, so this one test covers
    // both reads.
    if (!in) return false;
    // Fifteen characters and the terminating zero fill the 16 bytes, and the zero is part of the
    // file's signature.
    static const char expected[16] = "SQLite format 3";
    const auto& start = ActiveChainParams().MessageStart();
    return std::memcmp(magic, expected, sizeof(expected)) == 0 &&
           std::memcmp(app_id, start.data(), start.size()) == 0;
}

bool IsSQLiteWalletPath(const fs::path& dir) {
    const fs::path file = dir / "wallet.dat";
    std::error_code ec;
    return fs::symlink_status(file, ec).type() == fs::file_type::regular && IsSQLiteFile(file);
}

std::unique_ptr<WalletDatabase> OpenSQLiteDatabase(const fs::path& dir,
                                                   const DatabaseOpenOptions& options,
                                                   DatabaseOpenStatus& status,
                                                   bilingual_str& error) {
    std::unique_ptr<SQLiteDatabase> db;
    // Turns the constructor's exceptions into a status and message; the text goes untranslated
    // into both halves of the message.
    try {
        db = std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat");
    } catch (const std::runtime_error& e) {
        status = DatabaseOpenStatus::DB_OPEN_LOAD_FAILED;
        error = bilingual_str{e.what(), e.what()};
        return nullptr;
    }
    // Verification is optional. When it fails, VerifyContents has filled in error, and returning
    // destroys the database object, which closes the file and releases its lock.
    if (options.verify_on_open && !db->VerifyContents(error)) {
        status = DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED;
        return nullptr;
    }
    status = DatabaseOpenStatus::DB_OPEN_OK;
    return db;
}

std::string SQLiteLibraryVersion() { return sqlite3_libversion(); }

// False before the library's first start and after its shutdown, as well as when it runs with
// another allocator, so the answer is useful while a database is open.
bool SQLiteFreesWiped() { return g_wiping_allocator_started.load(); }
