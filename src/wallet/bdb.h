// The Berkeley DB back end of the wallet database: the environment shared
// by the data files of one directory, the database of one data file, and
// its batch.
//
// Map of this header:
//   cs_berkeley_db, BerkeleyFileId        the layer's lock; a file's unique id
//   SplitWalletFilePath, AcquireBerkeleyEnvironment
//                                         which directory and data file a
//                                         wallet path means; one environment
//                                         per directory
//   BerkeleyEnvironment                   lock file ".walletlock", log
//                                         directory "database", error file
//                                         "db.log"; open, flush, close, reload
//   BerkeleyDatabase, BerkeleyBatch       WalletDatabase and DatabaseBatch over
//                                         the B-tree "main" of one data file
//   RewriteStep, SetRewriteStepHook       the steps of a rewrite, for tests
//   (IsBDBFile, IsBerkeleyWalletPath, OpenBerkeleyDatabase,
//    MakeMockBerkeleyDatabase and BerkeleyDatabaseVersion are declared in
//    wallet/database_interface.h.)
//
// Ownership: a BerkeleyDatabase holds its environment as a shared owner, so
// an environment lives as long as some database of its directory does; the
// registry of environments owns nothing. A batch borrows its database,
// which must outlive it.
//
// Durability: every transaction commits synchronously, a write outside a
// transaction is its own synchronous transaction, and closing a batch
// flushes the log, so a write or commit reported true survives a crash of
// the process or the machine. A rewrite replaces the data file by one
// rename(2) of a finished, synced copy; at every moment the old file or the
// new one is whole. Backups are written beside the destination and renamed
// over it. Every file the layer creates is private to the owner (0600).
//
// Transactions: while a batch's transaction is active, the reads, writes,
// erasures and scans that other batches of the same database make on the
// same thread join it (as every batch of an SQLite connection does), and a
// second begin there fails; the joined writes are durable with its commit,
// so those batches neither flush the log nor checkpoint when they close.
// Batches on other threads keep their own transactions.
//
// Thread safety: cs_berkeley_db guards the registry, every environment's
// state and maps and every database's library handle; the user counts are
// changed under it. The library handles are opened with DB_THREAD and may
// be shared: a batch takes the handles it uses under the lock when it
// becomes a user, and they are replaced only while no database of the
// environment has one. A batch is used by one thread at a time.
//
// Errors: BerkeleyDatabase::Open and the batch constructor throw
// std::runtime_error with the message; every other operation reports
// failure by its result and a log line, and never throws.
#ifndef TARNVALE_WALLET_BDB_H
#define TARNVALE_WALLET_BDB_H

#include <fs.h>
#include <logging.h>
#include <sync.h>
#include <util/translation.h>
#include <wallet/database_interface.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

class Db;
class DbEnv;
class DbTxn;
class Dbc;

// The process-wide lock of the Berkeley DB layer (recursive: operations that
// hold it call others that take it again). Failures are logged under it.
extern RecursiveMutex cs_berkeley_db ACQUIRED_BEFORE(GetDebugLogger().LogLock());

// The library's unique id of a data file.
struct BerkeleyFileId {
    std::array<unsigned char, 20> value{};
    bool operator==(const BerkeleyFileId&) const = default;
};

class BerkeleyDatabase;

// The environment directory and the data-file name a wallet path means:
// an existing regular file is itself the data file in its parent
// directory; anything else is a directory holding "wallet.dat".
std::pair<fs::path, std::string> SplitWalletFilePath(const fs::path& wallet_path);

// The environments of the directories in use: one per directory.
class BerkeleyEnvironment {
public:
    // An unopened environment for `dir`; an empty path is for MakeMock.
    explicit BerkeleyEnvironment(const fs::path& dir);
    // Under cs_berkeley_db: leaves the registry and closes.
    ~BerkeleyEnvironment();
    BerkeleyEnvironment(const BerkeleyEnvironment&) = delete;
    BerkeleyEnvironment& operator=(const BerkeleyEnvironment&) = delete;

    // Builds the in-memory environment (no directory, no files).
    // Throws: std::runtime_error "BerkeleyEnvironment::MakeMock: Error %d
    // opening database environment." when the library refuses.
    void MakeMock() REQUIRES(cs_berkeley_db);

    // Creates the directory, takes ".walletlock", opens the library with
    // recovery. True at once when already open.
    // Returns: false with `error` set ("Error initializing wallet database
    // environment %s!") when the lock is held elsewhere or the library
    // refuses; the environment stays unopened and may be opened again.
    bool Open(bilingual_str& error) REQUIRES(cs_berkeley_db);
    // Closes every data file and the library, removes the region files and
    // gives the lock back. No database of the environment may be in use.
    void Close() REQUIRES(cs_berkeley_db);
    // Checkpoints and detaches every data file not in use; with `shutdown`
    // and none in use, also closes and removes the log directory.
    void Flush(bool shutdown);
    // Waits until no database is in use, then flushes, closes and reopens.
    void Reload();
    // A new unopened library handle in place of the old one.
    void ResetHandle() REQUIRES(cs_berkeley_db);

    // Closes the library handle of the named data file, which must be one
    // of m_databases.
    // Returns: false, after logging why, when the library's close failed
    // (the handle is gone either way).
    [[nodiscard]] bool CloseDatabaseFile(const std::string& file_name) REQUIRES(cs_berkeley_db);
    // Checkpoints the log and (on disk) resets the file's log sequence
    // numbers, so that the closed file no longer needs the log.
    // Returns: false, after logging why, when the library refuses.
    [[nodiscard]] bool CheckpointAndDetachFile(const std::string& file_name)
        REQUIRES(cs_berkeley_db);

    bool IsMockEnvironment() const REQUIRES(cs_berkeley_db) { return m_is_mock; }
    fs::path DirectoryPath() const { return fs::PathFromString(m_path); }

    bool m_is_open GUARDED_BY(cs_berkeley_db){false};
    bool m_is_mock GUARDED_BY(cs_berkeley_db){false};
    const std::string m_path;  // empty for the in-memory environment
    std::unique_ptr<DbEnv> m_env GUARDED_BY(cs_berkeley_db);
    // Data-file name -> the database using it (not owned).
    std::map<std::string, BerkeleyDatabase*> m_databases GUARDED_BY(cs_berkeley_db);
    std::unordered_map<std::string, BerkeleyFileId> m_file_ids GUARDED_BY(cs_berkeley_db);
    // Notified whenever a database of the environment loses a user.
    std::condition_variable_any m_db_released;

private:
    // The destructor's work, under cs_berkeley_db: a named function, so
    // that the analysis reads the lock it takes.
    void LeaveRegistryAndClose();
};

// The environment of the wallet path's directory, shared with every other
// database there; `file_name` receives the data-file name.
std::shared_ptr<BerkeleyEnvironment> AcquireBerkeleyEnvironment(const fs::path& wallet_path,
                                                                std::string& file_name);

// One data file in an environment.
class BerkeleyDatabase final : public WalletDatabase {
public:
    // Enters the environment's m_databases, where `file_name` must not be
    // yet. An empty name is the in-memory database of the mock environment.
    BerkeleyDatabase(std::shared_ptr<BerkeleyEnvironment> env, std::string file_name);
    ~BerkeleyDatabase() override;

    // Opens the environment and the data file (created 0600 when missing).
    // Throws: std::runtime_error "BerkeleyDatabase: Failed to open database
    // environment.", "BerkeleyDatabase: Error %d, can't open database %s",
    // "BerkeleyDatabase: Can't open database %s (get_fileid failed with %d)"
    // or "BerkeleyDatabase: Can't open database %s (duplicates fileid %s
    // from %s)" (a copy or hard link of another data file of the directory).
    void Open() override;
    void AddUser() override;
    void RemoveUser() override;
    // Copies every record (without those whose key begins with
    // `skip_prefix`, with "version" set to 210300) into "<name>.rewrite",
    // a file outside the environment's log, checks the count, syncs the
    // copy and renames it over the data file, then syncs the directory.
    // Waits at most m_max_wait_for_users for the file to be free.
    // Returns: false, after logging why, on any failure; the data file is
    // then the old one, unless only the directory sync failed.
    bool RewriteCompacted(const char* skip_prefix = nullptr) override;
    // A directory destination receives a file of the data file's name. The
    // data file itself and any loaded wallet's data file are refused.
    // Waits at most m_max_wait_for_users for the file to be free.
    bool Backup(const std::string& destination) override;
    void Flush() override;
    void Close() override;
    bool FlushWhenIdle() override;
    void ReloadEnvironment() override;
    std::string DataFileName() const override;
    std::string FormatName() const override { return "bdb"; }
    std::unique_ptr<DatabaseBatch> NewBatch(bool flush_on_close = true) override;

    // Opens the environment and runs the library's verification of the
    // data file (when it exists). The database must not be in use.
    // Returns: false with `error` set ("%s corrupt. Try using the wallet
    // tool tarnvale-wallet to salvage or restoring a backup.", or the
    // environment's error).
    bool VerifyFile(bilingual_str& error);

    // The shared environment (given up under cs_berkeley_db at destruction)
    // and the data file's name in it.
    std::shared_ptr<BerkeleyEnvironment> m_environment;
    const std::string m_file_name;
    // The open library handle of the data file, or null.
    std::unique_ptr<Db> m_db GUARDED_BY(cs_berkeley_db);
    // The file's writes are kept out of the environment's log
    // (DatabaseOpenOptions::unlogged_fill); set before the first batch.
    bool m_unlogged GUARDED_BY(cs_berkeley_db){false};
    // How long Backup and RewriteCompacted wait for the batches of the file
    // to end before giving up.
    std::chrono::milliseconds m_max_wait_for_users{std::chrono::seconds{10}};

    // The active transaction of a batch of this file begun on the calling
    // thread, or null.
    DbTxn* JoinedTxnOfThisThread() const REQUIRES(!m_joined_mutex);
    // Publishes `txn` (null: none) as the calling thread's transaction.
    void SetJoinedTxnOfThisThread(DbTxn* txn) REQUIRES(!m_joined_mutex);

    // Adds a user and opens the file for a batch: the handles it uses, taken
    // under the lock. Throws as Open, with the user given back first.
    void OpenForBatch(Db*& db, DbEnv*& env);

private:
    // A user's arrival or departure: the count and the wakeup of a close
    // waiting for it (the environment's m_db_released) under the layer's
    // lock, so that a close's check and its wait see the same count.
    void CountUser(bool arriving) REQUIRES(cs_berkeley_db);
    // With `lock` held on cs_berkeley_db: waits (releasing it meanwhile)
    // until no batch uses the file, at most m_max_wait_for_users.
    bool WaitUntilUnused(NamedLock<RecursiveMutex>& lock, const char* operation)
        REQUIRES(cs_berkeley_db);
    bool CopyForRewrite(const fs::path& temp_file, const char* skip_prefix)
        REQUIRES(cs_berkeley_db);
    // The constructor's and the destructor's work, each under
    // cs_berkeley_db: named functions, so that the analysis reads the lock.
    void EnterEnvironment();
    void LeaveEnvironment();
    bool m_registered GUARDED_BY(cs_berkeley_db){false};
    // Each thread's active transaction on this file.
    mutable Mutex m_joined_mutex;
    std::map<std::thread::id, DbTxn*> m_joined_txns GUARDED_BY(m_joined_mutex);
};

// A unit of work on one BerkeleyDatabase: reads, writes, erases, scans and
// transactions. Every key and value handed to the library is wiped after
// the call, in the caller's stream too.
class BerkeleyBatch final : public DatabaseBatch {
public:
    // Adds a user and opens the database; a data file without a "version"
    // record gets one (210300), also through a read-only batch.
    // Throws: std::runtime_error as BerkeleyDatabase::Open (the user is
    // given back first).
    BerkeleyBatch(BerkeleyDatabase& database, bool read_only, bool flush_on_close = true);
    ~BerkeleyBatch() override;

    bool ReadKey(CDataStream& key, CDataStream& value) override;
    // A read-only batch must not write or erase (an assertion).
    bool WriteKey(CDataStream& key, CDataStream& value, bool overwrite) override;
    bool EraseKey(CDataStream& key) override;
    bool KeyExists(CDataStream& key) override;
    void Flush() override;
    void Close() override;
    bool OpenCursor() override;
    bool ReadAtCursor(CDataStream& key, CDataStream& value, bool& complete) override;
    void CloseCursor() override;
    bool BeginTransaction() override;
    bool CommitTransaction() override;
    bool AbortTransaction() override;

private:
    // This batch's transaction, else the one its thread's batches join.
    DbTxn* Txn() const { return m_active_txn ? m_active_txn : m_owner.JoinedTxnOfThisThread(); }
    // Ends this batch's transaction: it is no longer joined.
    void EndOwnTxn();

    // The library handles, taken when the batch became a user: they stay
    // while it is one.
    Db* m_db_handle{nullptr};
    DbEnv* m_env_handle{nullptr};
    std::string m_file_name;
    DbTxn* m_active_txn{nullptr};
    Dbc* m_cursor{nullptr};
    bool m_read_only{false};
    bool m_flush_on_close{false};
    BerkeleyDatabase& m_owner;
    // The scan's buffers, reused from pair to pair, grown as needed and
    // wiped when the scan ends (and when they grow or go away).
    WipedByteVector m_cursor_key = WipedByteVector(256);
    WipedByteVector m_cursor_value = WipedByteVector(1024);
};

// The steps of RewriteCompacted, in order, for tests that stop the process
// at each: the old file detached from the log, the copy written, counted
// and closed, the copy synced, the copy renamed over the old file, the
// directory synced.
enum class RewriteStep {
    OLD_DETACHED,
    COPIED,
    COPY_SYNCED,
    RENAMED,
    DIRECTORY_SYNCED,
};
// Tests only: called after each step of every rewrite in the process; an
// empty function removes the hook.
void SetRewriteStepHook(std::function<void(RewriteStep)> hook);

#endif  // TARNVALE_WALLET_BDB_H
