// The SQLite wallet database: the file "wallet.dat" of a wallet directory,
// an SQLite 3 database with one table
//   CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)
// whose rows are the record layer's keys and values byte for byte. The
// header's application id (big-endian at offset 68) is the active network's
// message start; its user version is SQLITE_WALLET_SCHEMA_VERSION. Both are
// written only when the table is created; verification judges them later.
//
// The file is created with mode 0600, held in the exclusive locking mode for
// the connection's life (a second connection, in this process or another,
// fails to open it), and runs with secure_delete, so erased records leave
// no copies in free pages. Every block the library frees is wiped first (its
// allocator is set as the program loads, SQLiteFreesWiped), so the rows it
// held, plain keys among them, are not left in freed memory.
//
// Ownership: batches refer to their database and must be destroyed first.
//
// Thread safety: the library runs serialized and each connection is opened
// full-mutex, so one database may be used from several threads; a batch is
// used by one thread at a time. Transactions are the connection's: a batch
// commits or aborts only a transaction it began itself (m_txn_mutex orders
// the begin, commit and abort of all batches of a database). Writes through
// another batch while one is active join it.
//
// Errors: construction and Open throw std::runtime_error with the texts of
// the steps; batch operations log and return false, never throw; Close
// throws when the library refuses; the destructor never throws.
#ifndef TARNVALE_WALLET_SQLITE_H
#define TARNVALE_WALLET_SQLITE_H

#include <logging.h>
#include <sync.h>
#include <wallet/database_interface.h>

#include <string>

struct sqlite3;
struct sqlite3_stmt;

constexpr int32_t SQLITE_WALLET_SCHEMA_VERSION = 0;

class SQLiteDatabase final : public WalletDatabase {
public:
    // The message of an open refused because another connection, in this
    // process or another, holds the file.
    static constexpr const char* LOCKED_TEXT =
        "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being used "
        "by another tarnvaled?\n";

    // Sets up the library when needed and opens `file` (inside `dir`).
    // With `read_only` the file must exist and hold the table: it is opened
    // read-only, nothing is created and nothing written, and the shared
    // lock of the first read is held for the connection's life (a node's
    // exclusive open fails meanwhile, and this open fails while a node has
    // the file).
    // Throws: std::runtime_error with the message of the failing step;
    // SQLiteDatabase::LOCKED_TEXT when another connection holds the file.
    SQLiteDatabase(const fs::path& dir, const fs::path& file, bool in_memory = false,
                   bool read_only = false);
    ~SQLiteDatabase() override;

    void Open() override;
    void AddUser() override;
    void RemoveUser() override;
    // VACUUM; the prefix is ignored.
    bool RewriteCompacted(const char* skip_prefix = nullptr) override REQUIRES(!m_txn_mutex);
    // The online backup into a temporary file beside `destination`, fsynced
    // and renamed over it. Refused (false, logged) for the database's own
    // file, any loaded wallet's data file and while a transaction is active.
    bool Backup(const std::string& destination) override REQUIRES(!m_txn_mutex);
    void Flush() override {}
    // Throws: std::runtime_error "SQLiteDatabase: Failed to close
    // database: %s\n" when the library refuses (a batch still alive).
    void Close() override;
    bool FlushWhenIdle() override { return false; }
    void ReloadEnvironment() override {}
    std::string DataFileName() const override { return m_file; }
    std::string FormatName() const override { return "sqlite"; }
    std::unique_ptr<DatabaseBatch> NewBatch(bool flush_on_close = true) override;

    // Checks the application id, the schema version and the library's
    // integrity check. Requires an open database.
    // Returns: false with `error` set (translatable texts) on any finding.
    bool VerifyContents(bilingual_str& error);

    // Closes (releasing the handle even when statements are alive) and
    // gives back this database's share of the library. Never throws.
    void CloseAndRelease() noexcept;

    sqlite3* Handle() const { return m_db; }

private:
    friend class SQLiteBatch;

    // Open's part for a read-only database.
    void OpenReadOnly();

    const bool m_in_memory;
    const bool m_read_only;
    const std::string m_dir;
    const std::string m_file;
    sqlite3* m_db{nullptr};
    bool m_registered{false};
    bool m_released{false};
    // Orders transaction changes of all batches of this database (the
    // connection's state, not a member); failures are logged under it.
    Mutex m_txn_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
};

class SQLiteBatch final : public DatabaseBatch {
public:
    // Prepares the batch's statements.
    // Throws: std::runtime_error when the database is closed or a statement
    // cannot be prepared.
    explicit SQLiteBatch(SQLiteDatabase& database);
    ~SQLiteBatch() override { Close(); }

    bool ReadKey(CDataStream& key, CDataStream& value) override;
    bool WriteKey(CDataStream& key, CDataStream& value, bool overwrite) override;
    bool EraseKey(CDataStream& key) override;
    bool KeyExists(CDataStream& key) override;
    void Flush() override {}
    // Aborts a transaction this batch began (logged), finalizes the
    // statements. A second Close does nothing.
    void Close() override;
    bool OpenCursor() override;
    bool ReadAtCursor(CDataStream& key, CDataStream& value, bool& complete) override;
    void CloseCursor() override;
    // Begin fails while any transaction is active on the connection; Commit
    // and Abort fail unless this batch began the active one.
    bool BeginTransaction() override EXCLUDES(m_database.m_txn_mutex);
    bool CommitTransaction() override EXCLUDES(m_database.m_txn_mutex);
    bool AbortTransaction() override EXCLUDES(m_database.m_txn_mutex);

private:
    SQLiteDatabase& m_database;
    bool m_cursor_init{false};
    bool m_txn_owner{false};
    sqlite3_stmt* m_read_stmt{nullptr};
    sqlite3_stmt* m_insert_stmt{nullptr};
    sqlite3_stmt* m_overwrite_stmt{nullptr};
    sqlite3_stmt* m_delete_stmt{nullptr};
    sqlite3_stmt* m_cursor_stmt{nullptr};
};

#endif  // TARNVALE_WALLET_SQLITE_H
