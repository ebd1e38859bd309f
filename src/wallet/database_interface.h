// The wallet database: one key/value store per wallet, whatever its format.
//
// Map of this header:
//   WalletDatabase, DatabaseBatch   the abstract store and its short-lived batch
//   ReadValue ... HasValue          typed operations: keys and values serialized
//                                   into record streams (disk type, version 210300)
//   DummyDatabase, DummyBatch       a store that keeps nothing
//   DatabaseFormatKind, DatabaseOpenOptions, DatabaseOpenStatus
//                                   what opening asks for and how it ended
//   OpenDatabaseAtPath              the one way the wallet core opens a wallet path
//   FlushIdleWallets                the periodic flush of idle databases
//   the back ends' makers and file tests (wallet/sqlite.cpp, wallet/bdb.cpp)
//   data-file safety shared by both back ends: private files, loaded data
//   files by device and inode, committing a copy by fsync and rename
//
// Ownership: a wallet owns its WalletDatabase for its whole life. A batch
// comes from NewBatch, is owned by its caller and must be destroyed before
// its database; destroying it closes it (an open transaction is aborted).
//
// Thread safety: a WalletDatabase may be used from several threads (each
// back end says how it serializes); a batch is used by one thread at a time.
// The counters below are written as documented at each.
//
// Errors: batch operations report failure as false plus a debug-log line,
// and the library's text of the failure by LastRefusal; they never throw. Open and batch
// construction throw std::runtime_error whose text is the message. Opening a path reports a
// DatabaseOpenStatus and a bilingual_str. Typed reads report an absent key and an undecodable value
// alike as false.
#ifndef TARNVALE_WALLET_DATABASE_INTERFACE_H
#define TARNVALE_WALLET_DATABASE_INTERFACE_H

#include <fs.h>
#include <lockedpool.h>
#include <serialize.h>
#include <streams.h>
#include <util/translation.h>
#include <wallet/crypter.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Version of every record stream; 210300 carries neither the no-witness nor
// the no-extension-block bit, so stored transactions keep both parts.
constexpr int WALLET_DB_VERSION = 210300;

// A fresh record stream of the disk type and WALLET_DB_VERSION.
inline CDataStream MakeRecordStream() {
    return CDataStream(SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
}

// A handle through which pairs are read, written, erased and scanned. Keys
// and values are CDataStream objects; "the key" is the bytes of the key
// stream from its read position to its end. Implementations may overwrite
// the unread bytes of the streams they are given (Berkeley DB wipes them).
class DatabaseBatch {
public:
    DatabaseBatch() = default;
    DatabaseBatch(const DatabaseBatch&) = delete;
    DatabaseBatch& operator=(const DatabaseBatch&) = delete;

    // Appends the stored value's bytes to `value`; false when absent or on
    // error.
    virtual bool ReadKey(CDataStream& key, CDataStream& value) = 0;
    // Stores the pair; without overwrite an existing key makes it fail.
    virtual bool WriteKey(CDataStream& key, CDataStream& value, bool overwrite) = 0;
    // Removes the pair; erasing an absent key succeeds.
    virtual bool EraseKey(CDataStream& key) = 0;
    virtual bool KeyExists(CDataStream& key) = 0;

    // Performs Close.
    virtual ~DatabaseBatch() = default;
    // Makes this batch's writes durable.
    virtual void Flush() = 0;
    // Ends the batch: an open transaction is aborted, handles released.
    virtual void Close() = 0;

    // Starts a scan over every stored pair; one scan per batch at a time.
    virtual bool OpenCursor() = 0;
    // Appends the next pair to the two streams and returns true; at the end
    // sets `complete` and returns true; on error false with `complete` clear.
    virtual bool ReadAtCursor(CDataStream& key, CDataStream& value, bool& complete) = 0;
    virtual void CloseCursor() = 0;

    // False when a transaction is active (Begin) or none is (Commit, Abort),
    // and on failure.
    virtual bool BeginTransaction() = 0;
    virtual bool CommitTransaction() = 0;
    virtual bool AbortTransaction() = 0;

    // The library's own text for the last operation of this batch that it
    // refused ("Cannot allocate memory", "database or disk is full"), so
    // that a message can give the cause; empty while it refused none. (An
    // absent key, an existing key without overwrite and the end of a scan
    // are answers, not refusals.)
    const std::string& LastRefusal() const { return m_last_refusal; }

    // Typed operations: K and T are anything serialize.h can write (or read).
    // Key streams reserve 1000 bytes, value streams for writing 10000. A read
    // whose value fails to decode is false; bytes left over are ignored.
    template <typename K, typename T>
    bool ReadValue(const K& key, T& value) {
        CDataStream key_stream = MakeRecordStream();
        key_stream.reserve(1000);
        key_stream << key;
        CDataStream value_stream = MakeRecordStream();
        if (!ReadKey(key_stream, value_stream)) return false;
        try {
            value_stream >> value;
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    template <typename K, typename T>
    bool WriteValue(const K& key, const T& value, bool overwrite = true) {
        CDataStream key_stream = MakeRecordStream();
        key_stream.reserve(1000);
        key_stream << key;
        CDataStream value_stream = MakeRecordStream();
        value_stream.reserve(10000);
        value_stream << value;
        return WriteKey(key_stream, value_stream, overwrite);
    }

    template <typename K>
    bool EraseValue(const K& key) {
        CDataStream key_stream = MakeRecordStream();
        key_stream.reserve(1000);
        key_stream << key;
        return EraseKey(key_stream);
    }

    template <typename K>
    bool HasValue(const K& key) {
        CDataStream key_stream = MakeRecordStream();
        key_stream.reserve(1000);
        key_stream << key;
        return KeyExists(key_stream);
    }

protected:
    // The back ends note each refusal of their library here.
    void NoteRefusal(std::string text) { m_last_refusal = std::move(text); }

private:
    std::string m_last_refusal;
};

// The abstract store of one wallet. Counters drive the periodic flush
// (FlushIdleWallets); they start at 0 and are never reset.
class WalletDatabase {
public:
    WalletDatabase() = default;
    WalletDatabase(const WalletDatabase&) = delete;
    WalletDatabase& operator=(const WalletDatabase&) = delete;
    virtual ~WalletDatabase() = default;

    // Opens or reopens the store so that batches can be made.
    // Throws: std::runtime_error with the message.
    virtual void Open() = 0;
    // One user more / fewer of the data file (Berkeley DB). Never sent to
    // SQLite (an assertion there).
    virtual void AddUser() = 0;
    virtual void RemoveUser() = 0;
    // Rewrites the store without its free space; keys that begin with
    // `skip_prefix` (NUL-terminated, or null for none) are left out
    // (Berkeley DB only; SQLite ignores it). The old file or the new one is
    // whole at every moment.
    virtual bool RewriteCompacted(const char* skip_prefix = nullptr) = 0;
    // Writes a complete copy to `destination` (a file, or for Berkeley DB a
    // directory to put a file of the data file's name in). The copy is made
    // beside the destination and renamed over it; the source and the data
    // file of any loaded wallet are refused (IsLoadedDataFile).
    virtual bool Backup(const std::string& destination) = 0;
    // Makes written data durable without closing.
    virtual void Flush() = 0;
    virtual void Close() = 0;
    // For FlushIdleWallets: when no user holds the data file, flush it and
    // return true; otherwise false.
    virtual bool FlushWhenIdle() = 0;
    // One more successful record write or erase; atomic.
    virtual void MarkUpdated() { ++m_update_count; }
    // Closes and reopens the Berkeley DB environment; nothing elsewhere.
    virtual void ReloadEnvironment() = 0;
    // The path of the data file.
    virtual std::string DataFileName() const = 0;
    // "bdb", "sqlite" or "dummy".
    virtual std::string FormatName() const = 0;
    // A new batch over this database; only Berkeley DB uses the flag.
    // Throws: std::runtime_error when the store cannot be opened.
    virtual std::unique_ptr<DatabaseBatch> NewBatch(bool flush_on_close = true) = 0;

    // Users holding the data file open (Berkeley DB; -1 once its idle flush
    // closed the file). Changed under the back end's lock.
    std::atomic<int> m_refcount{0};
    // Successful record writes and erasures (MarkUpdated).
    std::atomic<unsigned int> m_update_count{0};
    // Written only inside a FlushIdleWallets run.
    unsigned int m_seen_count{0};
    unsigned int m_flushed_count{0};
    int64_t m_last_change_time{0};
};

// Stores nothing; every operation succeeds.
class DummyBatch final : public DatabaseBatch {
public:
    bool ReadKey(CDataStream&, CDataStream&) override { return true; }
    bool WriteKey(CDataStream&, CDataStream&, bool) override { return true; }
    bool EraseKey(CDataStream&) override { return true; }
    bool KeyExists(CDataStream&) override { return true; }
    void Flush() override {}
    void Close() override {}
    bool OpenCursor() override { return true; }
    // Never reports the end: nothing scans a dummy database.
    bool ReadAtCursor(CDataStream&, CDataStream&, bool&) override { return true; }
    void CloseCursor() override {}
    bool BeginTransaction() override { return true; }
    bool CommitTransaction() override { return true; }
    bool AbortTransaction() override { return true; }
};

// For callers that need a wallet without a data file.
class DummyDatabase final : public WalletDatabase {
public:
    void Open() override {}
    void AddUser() override {}
    void RemoveUser() override {}
    bool RewriteCompacted(const char*) override { return true; }
    bool Backup(const std::string&) override { return true; }
    void Flush() override {}
    void Close() override {}
    bool FlushWhenIdle() override { return true; }
    void ReloadEnvironment() override {}
    std::string DataFileName() const override { return "dummy"; }
    std::string FormatName() const override { return "dummy"; }
    std::unique_ptr<DatabaseBatch> NewBatch(bool) override {
        return std::make_unique<DummyBatch>();
    }
};

std::unique_ptr<WalletDatabase> CreateDummyDatabase();

// ---------------------------------------------------------------------------
// Opening

enum class DatabaseFormatKind { FORMAT_BDB = 0, FORMAT_SQLITE = 1 };

struct DatabaseOpenOptions {
    bool must_exist{false};   // an existing database is required
    bool must_create{false};  // a new database must be created
    std::optional<DatabaseFormatKind> required_format;
    uint64_t create_flags{0};            // wallet flags of a new wallet
    SecurePassphrase create_passphrase;  // of a new wallet
    bool verify_on_open{false};
    // A new database that its one user fills, closes and syncs before any
    // other reads it (the offline tool's staged wallet, discarded when the
    // fill fails): Berkeley DB writes no log of its changes, which halves
    // the bytes a large fill writes and spares a log file's sync per MiB.
    // Its transactions still end whole in memory, and its close writes
    // every page. SQLite ignores it. The node never sets it: its wallets'
    // commits must survive a crash.
    bool unlogged_fill{false};
};

enum class DatabaseOpenStatus : int32_t {
    DB_OPEN_OK = 0,
    DB_OPEN_BAD_PATH = 1,        // examining the path failed
    DB_OPEN_BAD_FORMAT = 2,      // ambiguous, unrecognized or unwanted format
    DB_OPEN_ALREADY_LOADED = 3,  // the Berkeley DB data file is in use
    DB_OPEN_ALREADY_EXISTS = 4,  // a new database was demanded but one exists
    DB_OPEN_NOT_FOUND = 5,       // an existing one was demanded, the path is missing
    DB_OPEN_CREATE_FAILED = 6,   // set by wallet creation
    DB_OPEN_LOAD_FAILED = 7,     // opening failed
    DB_OPEN_VERIFY_FAILED = 8,   // verification failed
    DB_OPEN_ENCRYPT_FAILED = 9,  // set by wallet creation
};

// Opens the wallet database at `path` in the format it holds; a path that
// holds no wallet receives a new Berkeley DB database unless
// options.required_format says SQLite.
// Returns: the database with status DB_OPEN_OK, or null with status and
// error set. Never throws.
std::unique_ptr<WalletDatabase> OpenDatabaseAtPath(const fs::path& path,
                                                   const DatabaseOpenOptions& options,
                                                   DatabaseOpenStatus& status,
                                                   bilingual_str& error);

// A Berkeley DB database that lives in memory only.
// Throws: std::runtime_error when the in-memory environment cannot be made.
std::unique_ptr<WalletDatabase> CreateMockDatabase();

// The periodic task (every 500 ms with "-flushwallet"): flushes databases
// that have not changed for two whole clock seconds. At most one run at a
// time; a run that starts during another returns at once. The caller passes
// the loaded wallets' databases and keeps them alive during the call.
void FlushIdleWallets(std::span<WalletDatabase* const> databases);

// ---------------------------------------------------------------------------
// SQLite back end (wallet/sqlite.cpp)

// True when `file` is at least 512 bytes, starts with "SQLite format 3\0"
// and carries the active network's message start as its application id.
bool IsSQLiteFile(const fs::path& file);
// True when dir/"wallet.dat" is a regular file (a link is not followed) and
// an SQLite wallet file.
bool IsSQLiteWalletPath(const fs::path& dir);
// The maker: "wallet.dat" inside `dir`. Status DB_OPEN_LOAD_FAILED (error:
// the open's message) or DB_OPEN_VERIFY_FAILED; DB_OPEN_OK on success.
std::unique_ptr<WalletDatabase> OpenSQLiteDatabase(const fs::path& dir,
                                                   const DatabaseOpenOptions& options,
                                                   DatabaseOpenStatus& status,
                                                   bilingual_str& error);
std::string SQLiteLibraryVersion();
// Whether the library runs with the allocator that wipes every block it
// frees: installed before the process can use it, and in effect from its
// start (sqlite3_initialize, or the first open) to its shutdown. False
// before it starts, and where it was set up another way first.
bool SQLiteFreesWiped();

// ---------------------------------------------------------------------------
// Berkeley DB back end (wallet/bdb.cpp)

// True when `file` is at least 4096 bytes and holds the B-tree magic
// 0x00053162 at offset 12 in either byte order.
bool IsBDBFile(const fs::path& file);
// The data file is `path` itself when it names a regular file, else
// path/"wallet.dat"; true when that is a Berkeley DB file.
bool IsBerkeleyWalletPath(const fs::path& path);
// The maker (its environment is the directory's, see wallet/bdb.h). Status
// DB_OPEN_ALREADY_LOADED, DB_OPEN_VERIFY_FAILED or DB_OPEN_OK.
std::unique_ptr<WalletDatabase> OpenBerkeleyDatabase(const fs::path& path,
                                                     const DatabaseOpenOptions& options,
                                                     DatabaseOpenStatus& status,
                                                     bilingual_str& error);
// A database over the in-memory environment, with an empty data-file name.
// Throws: std::runtime_error when the environment cannot be opened.
std::unique_ptr<WalletDatabase> MakeMockBerkeleyDatabase();
// The library's version text.
std::string BerkeleyDatabaseVersion();
// Start-up check: the library linked at run time is the one built against.
bool BerkeleyDatabaseSanityCheck();

// ---------------------------------------------------------------------------
// Data-file safety shared by both back ends

// Creates `file` with mode 0600 when it does not exist yet (the back ends
// call it before their library creates the file); an existing file is left
// as it is.
// Returns: false, with errno set, when it does not exist and cannot be
// created. Logs nothing.
[[nodiscard]] bool CreatePrivateFile(const fs::path& file);

// Creates the temporary file of a backup: a new file (never an existing
// one, nor through a symbolic link planted at its name) with mode 0600
// whatever the umask, so that the copy of a wallet is never readable by
// others and never written into a file someone else prepared.
// Returns: false, with errno set, when it cannot be created so.
[[nodiscard]] bool CreateBackupFile(const fs::path& file);

// The data files of the databases open in this process. A back end
// registers its data file when it opens it and unregisters it when it
// closes; registrations nest (a count per path).
void RegisterDataFile(const fs::path& file);
void UnregisterDataFile(const fs::path& file);
// True when `candidate` exists and is, by device and inode at the time of
// the call, a registered data file (links and hard links included).
bool IsLoadedDataFile(const fs::path& candidate);

// Whether a backup may be put at `destination`: nothing is there, or a
// regular file, a directory (see BackupFilePath) or a symbolic link (the
// link is replaced, never its target). A device, FIFO or socket is never
// replaced by a copy of a wallet.
// Returns: false, after logging why, for any other object, when its kind
// cannot be read, and for a path holding a NUL character.
[[nodiscard]] bool BackupMayReplace(const fs::path& destination);

// The file a backup to `destination` writes, in either format: an existing
// directory receives the data file under the data file's own name (the last
// element of `data_file`); any other destination is that file itself.
fs::path BackupFilePath(const fs::path& destination, const fs::path& data_file);

// Where a backup to `destination` is written before it is renamed over it:
// a name beside it in the same directory.
fs::path BackupTemporaryPath(const fs::path& destination);
// Puts a finished copy in place: fsync `temporary`, rename(2) it over
// `destination`, fsync the directory. On failure `temporary` is removed.
// Returns: false, after logging why, on any failure.
[[nodiscard]] bool CommitFileByRename(const fs::path& temporary, const fs::path& destination);

#endif  // TARNVALE_WALLET_DATABASE_INTERFACE_H
