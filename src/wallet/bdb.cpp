/*
 * Keeps wallet records in Berkeley DB files and controls when those files are open, logged,
 * flushed and replaced. Databases in one directory share an environment, found through a registry
 * of weak pointers and kept alive by its databases. A batch counts itself as a user of its
 * database, borrows the raw library handles and reads or writes through them. Flush, backup and
 * rewrite touch a file once its user count is zero or less: they close it, checkpoint, then detach
 * it from the log, in that order. One recursive lock covers the registry, the environments and the
 * counts.
 */
#include <db_cxx.h>
#include <fcntl.h>
#include <lockedpool.h>
#include <logging.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/bdb.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

// Recursive because locked methods call one another: Reload holds it while Flush takes it again,
// and LeaveEnvironment may run the environment's destructor under it. A condition wait gives up
// one level of the lock, so code that waits on it must be entered without the lock held.
RecursiveMutex cs_berkeley_db;

namespace {

// Keyed by the text of the directory path. The pointers are weak, so the registry keeps no
// environment alive; an expired entry marks one whose destructor has yet to remove it.
std::map<std::string, std::weak_ptr<BerkeleyEnvironment>> g_berkeley_environments
    GUARDED_BY(cs_berkeley_db);
// Notified when an environment leaves the registry.
std::condition_variable_any g_environment_gone;

// The tests' hook, with its lock.
class RewriteHook {
public:
    void Set(std::function<void(RewriteStep)> hook) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_hook = std::move(hook);
    }
    // Returns a copy, so the caller can run the hook after the lock is released and a concurrent
    // Set cannot destroy it in the middle of a call.
    std::function<void(RewriteStep)> Get() const REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_hook;
    }

private:
    mutable Mutex m_mutex;
    std::function<void(RewriteStep)> m_hook GUARDED_BY(m_mutex);
};
RewriteHook g_rewrite_hook;

// Called by RewriteCompacted after each durable stage. The hook runs on the rewriting thread while
// cs_berkeley_db is held, so it must not wait for another thread that needs that lock.
void ReachedRewriteStep(RewriteStep step) {
    // Run outside the lock: a hook may set another.
    const std::function<void(RewriteStep)> hook = g_rewrite_hook.Get();
    if (hook) hook(step);
}

// The library keeps records where it allocated them: its cache's pages, its
// log buffer, the items it returns. Every block it gives back is wiped, so
// that no page of plain keys is left in freed memory once a wallet is
// encrypted and its environment closed. The library also fills only the
// used part of a new page and writes the rest of it as its memory held it
// before: every block it takes is handed out zeroed. Installed for the
// whole process before the library is used.
void* ZeroedMalloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

// The initializer runs for its side effect during static initialization; its value records whether
// the library accepted the three functions. They belong together: a block from the allocating one
// is later resized or released by the other two.
const bool g_library_memory_wiped = [] {
    return db_env_set_func_malloc(ZeroedMalloc) == 0 &&
           db_env_set_func_realloc(ReallocWiped) == 0 && db_env_set_func_free(FreeWiped) == 0;
}();

constexpr const char* LOCK_FILE = ".walletlock";
constexpr const char* LOG_DIRECTORY = "database";
constexpr const char* ERROR_FILE = "db.log";
constexpr const char* DEFAULT_DATA_FILE = "wallet.dat";
// Owner read and write only: the files hold keys.
constexpr int PRIVATE_MODE = S_IRUSR | S_IWUSR;

// A library data item over a stream's unread bytes, or (default) one the
// library allocates. Its bytes are wiped when it goes away, and freed when
// the library allocated them.
class ScrubbedDbt {
public:
    // Environments here are opened with DB_THREAD, and the library then refuses to return data in
    // memory of its own. The flag makes it allocate a separate block for the result, which the
    // destructor must release.
    ScrubbedDbt() { m_dbt.set_flags(DB_DBT_MALLOC); }
    // Borrows the stream's buffer without copying. The stream must outlive the item and must not
    // grow meanwhile, and its unread bytes are zero afterwards, so a key stream serves for one
    // library call.
    explicit ScrubbedDbt(CDataStream& stream) {
        m_dbt.set_data(stream.data());
        m_dbt.set_size(static_cast<u_int32_t>(stream.size()));
    }
    ~ScrubbedDbt() {
        void* data = m_dbt.get_data();
        if (data == nullptr) return;
        CleanseMemory(data, m_dbt.get_size());
        // Memory borrowed from a stream carries no DB_DBT_MALLOC flag and is left for the stream
        // to free. Plain free fits the other case, because the library's blocks come from calloc.
        if (m_dbt.get_flags() & DB_DBT_MALLOC) std::free(data);
    }
    ScrubbedDbt(const ScrubbedDbt&) = delete;
    ScrubbedDbt& operator=(const ScrubbedDbt&) = delete;

    Dbt* get() { return &m_dbt; }
    const void* data() const { return m_dbt.get_data(); }
    size_t size() const { return m_dbt.get_size(); }

private:
    Dbt m_dbt;
};

bilingual_str EnvironmentError(const fs::path& dir) {
    return TranslateAndFormat("Error initializing wallet database environment %s!", dir);
}

// fsync of a whole file by name.
bool SyncFileByName(const fs::path& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogPrintf("%s: cannot open %s: %s\n", "SyncFileByName", fs::PathToString(file),
                  std::strerror(errno));
        return false;
    }
    const bool synced = fsync(fd) == 0;
    if (!synced) {
        LogPrintf("%s: fsync of %s failed: %s\n", "SyncFileByName", fs::PathToString(file),
                  std::strerror(errno));
    }
    close(fd);
    return synced;
}

// Copies the bytes of `source` into the existing file `destination`.
// Returns: false with `reason` set on any failure.
bool CopyFileBytes(const fs::path& source, const fs::path& destination, std::string& reason) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        reason = std::strerror(errno);
        return false;
    }
    // There is no O_CREAT, so the destination has to exist already and keeps the permissions it
    // was created with. O_NOFOLLOW makes the open fail when the last path component is a symbolic
    // link.
    const int out = open(destination.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        reason = std::strerror(errno);
        close(in);
        return false;
    }
    std::vector<unsigned char> buffer(1 << 16);
    bool ok = true;
    while (ok) {
        const ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        // A write may take fewer bytes than offered. With n = 65536 and a first write of 40000,
        // done becomes 40000 and the next write offers the remaining 25536. A failure leaves this
        // loop, and ok = false then ends the outer one.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                reason = w < 0 ? std::strerror(errno) : "short write";
                ok = false;
                break;
            }
            done += w;
        }
    }
    // The buffer has held raw wallet pages, so it is wiped on the failure path as well as after
    // success.
    CleanseMemory(buffer.data(), buffer.size());
    // Some file systems report a delayed write error first at close, so this result counts too. An
    // earlier reason is kept in preference to a later one.
    if (close(out) != 0 && ok) {
        reason = std::strerror(errno);
        ok = false;
    }
    close(in);
    return ok;
}

// Matches the serialized form of the string: one length byte, 7, followed by the seven letters.
// CopyForRewrite uses it to recognize the record whose value it replaces.
bool IsVersionKey(const CDataStream& key) {
    static constexpr unsigned char VERSION_KEY[] = {7, 'v', 'e', 'r', 's', 'i', 'o', 'n'};
    return key.size() >= sizeof(VERSION_KEY) &&
           std::memcmp(key.data(), VERSION_KEY, sizeof(VERSION_KEY)) == 0;
}

// A null prefix means that nothing is skipped. The comparison is on raw serialized bytes, so a
// prefix has to include the length byte of the string it is meant to match.
bool HasSkipPrefix(const CDataStream& key, const char* skip_prefix) {
    if (skip_prefix == nullptr) return false;
    const size_t n = std::min(std::strlen(skip_prefix), key.size());
    return std::memcmp(key.data(), skip_prefix, n) == 0;
}

}  // namespace

// An empty function removes the hook, since ReachedRewriteStep tests it before the call.
void SetRewriteStepHook(std::function<void(RewriteStep)> hook) {
    g_rewrite_hook.Set(std::move(hook));
}

// An existing regular file is split into directory and name: "w/a.dat" gives "w" and "a.dat", and
// a bare "a.dat" gives "." and "a.dat". Whatever else is passed, a path that does not exist
// included, is taken as a wallet directory holding the default data file.
std::pair<fs::path, std::string> SplitWalletFilePath(const fs::path& wallet_path) {
    std::error_code ec;
    if (fs::is_regular_file(wallet_path, ec)) {
        fs::path dir = wallet_path.parent_path();
        if (dir.empty()) dir = ".";
        return {dir, fs::PathToString(wallet_path.filename())};
    }
    return {wallet_path, DEFAULT_DATA_FILE};
}

// Decides by content, without the library: the file needs at least 4096 bytes and the B-tree magic
// at offset 12. A missing, short or unreadable file gives false, and nothing is created.
bool IsBDBFile(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    if (ec) {
        LogPrintf("%s: %s %s\n", "IsBDBFile", ec.message(), fs::PathToString(file));
        // Only a regular file is opened: a pipe or device would block or
        // never end.
        if (!fs::is_regular_file(file, ec)) return false;
    } else if (size < 4096) {
        return false;
    }
    fsbridge::ifstream stream(file, std::ios_base::in | std::ios_base::binary);
    if (!stream.is_open()) return false;
    stream.seekg(12, std::ios_base::beg);
    unsigned char bytes[4] = {0, 0, 0, 0};
    uint32_t magic = 0;
    if (stream.read(reinterpret_cast<char*>(bytes), sizeof(bytes))) {
        // Assembled as little-endian whatever the host is. The bytes 62 31 05 00 give 0x00053162;
        // a file written on a big-endian machine holds 00 05 31 62, which gives 0x62310500, the
        // second value accepted below.
        magic = uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) |
                (uint32_t{bytes[3]} << 24);
    }
    // The B-tree magic in either byte order.
    return magic == 0x00053162 || magic == 0x62310500;
}

bool IsBerkeleyWalletPath(const fs::path& path) {
    const auto [dir, file_name] = SplitWalletFilePath(path);
    return IsBDBFile(dir / fs::PathFromString(file_name));
}

std::string BerkeleyDatabaseVersion() { return DbEnv::version(nullptr, nullptr, nullptr); }

bool BerkeleyDatabaseSanityCheck() {
    int major = 0;
    int minor = 0;
    DbEnv::version(&major, &minor, nullptr);
    // The major version must equal that of the headers, while the minor may be newer. An older
    // minor could lack what the headers declare, and another major may differ in its interface.
    if (major != DB_VERSION_MAJOR || minor < DB_VERSION_MINOR) {
        LogPrintf(
            "BerkeleyDB database version conflict: header version is %d.%d, library "
            "version is %d.%d\n",
            DB_VERSION_MAJOR, DB_VERSION_MINOR, major, minor);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Environment

std::shared_ptr<BerkeleyEnvironment> AcquireBerkeleyEnvironment(const fs::path& wallet_path,
                                                                std::string& file_name) {
    const auto [dir, name] = SplitWalletFilePath(wallet_path);
    file_name = name;
    const std::string key = fs::PathToString(dir);
    // Must be entered without cs_berkeley_db held: the wait below has to release it fully, or the
    // destructor it waits for could not get in. OpenBerkeleyDatabase therefore calls this before
    // it takes the lock.
    WAIT_LOCK(cs_berkeley_db, lock);
    while (true) {
        // One step both looks up and reserves the key. An existing entry is shared if its
        // environment is alive; a fresh one is filled below. After a wait the lookup starts over,
        // because another waiter may have filled the entry first.
        const auto [it, inserted] = g_berkeley_environments.try_emplace(key);
        if (!inserted) {
            if (std::shared_ptr<BerkeleyEnvironment> env = it->second.lock()) return env;
            // Its last owner let go and its destructor has not left the
            // registry yet: two environments must never share a directory.
            g_environment_gone.wait(lock);
            continue;
        }
        auto env = std::make_shared<BerkeleyEnvironment>(dir);
        it->second = env;
        return env;
    }
}

BerkeleyEnvironment::BerkeleyEnvironment(const fs::path& dir) : m_path(fs::PathToString(dir)) {
    // Only an unopened handle is prepared here. The directory is neither created nor locked until
    // Open.
    ResetHandle();
}

BerkeleyEnvironment::~BerkeleyEnvironment() { LeaveRegistryAndClose(); }

// The lock is held from the erase through Close. A thread woken in AcquireBerkeleyEnvironment
// therefore gets on only after the library handle is closed and the directory lock released, and
// can open a new environment there.
void BerkeleyEnvironment::LeaveRegistryAndClose() {
    LOCK(cs_berkeley_db);
    if (!m_path.empty()) {
        const auto it = g_berkeley_environments.find(m_path);
        // During destruction the weak pointer has expired. An entry that can still be locked
        // belongs to a live environment and must stay.
        if (it != g_berkeley_environments.end() && it->second.expired()) {
            g_berkeley_environments.erase(it);
        }
        g_environment_gone.notify_all();
    }
    Close();
}

void BerkeleyEnvironment::ResetHandle() {
    // With DB_CXX_NO_EXCEPTIONS the library reports failures as return codes, which is why the
    // calls in this file compare ret instead of catching library exceptions.
    m_env = std::make_unique<DbEnv>(DB_CXX_NO_EXCEPTIONS);
    m_is_open = false;
    m_is_mock = false;
}

// Builds an environment without a home directory: the log stays in memory and DB_PRIVATE keeps the
// shared regions in the process. Its contents are lost when it is closed. Throws if the library
// refuses to open it.
void BerkeleyEnvironment::MakeMock() {
    ResetHandle();
    LogPrint(LogCategory::WALLETDB, "BerkeleyEnvironment::MakeMock\n");
    m_env->set_cachesize(1, 0, 1);
    // For an in-memory log the library requires a log buffer larger than the log file size:
    // 41943040 bytes are 40 MiB, against the 10 MiB set on the next line.
    m_env->set_lg_bsize(41943040);
    m_env->set_lg_max(10485760);
    m_env->set_lk_max_locks(10000);
    m_env->set_lk_max_objects(10000);
    m_env->set_flags(DB_AUTO_COMMIT, 1);
    m_env->log_set_config(DB_LOG_IN_MEMORY, 1);
    const int ret = m_env->open(nullptr,
                                DB_CREATE | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL |
                                    DB_INIT_TXN | DB_PRIVATE,
                                PRIVATE_MODE);
    if (ret != 0) {
        ResetHandle();
        throw std::runtime_error(StringFormat(
            "BerkeleyEnvironment::MakeMock: Error %d opening database environment.", ret));
    }
    m_is_open = true;
    m_is_mock = true;
}

// Does nothing when already open. Otherwise the order matters: the directory must exist before its
// lock file, the lock must be held before recovery touches anything, and the handle must be
// configured before it is opened. On failure error is set and a later call may try again.
bool BerkeleyEnvironment::Open(bilingual_str& error) {
    if (m_is_open) return true;
    if (m_path.empty()) {
        // The in-memory environment after a close: a fresh, empty one.
        try {
            MakeMock();
            return true;
        } catch (const std::runtime_error& e) {
            error = bilingual_str{e.what(), e.what()};
            return false;
        }
    }
    const fs::path dir = fs::PathFromString(m_path);
    const fs::path log_dir = dir / LOG_DIRECTORY;
    const fs::path error_file = dir / ERROR_FILE;
    try {
        CreateDirectoriesSafely(dir);
    } catch (const fs::filesystem_error& e) {
        LogPrintf("BerkeleyEnvironment::Open: cannot create %s: %s\n", m_path,
                  fsbridge::DescribeFileSystemError(e));
        error = EnvironmentError(dir);
        return false;
    }
    // Made private before the lock code creates it (it would not).
    (void)CreatePrivateFile(dir / LOCK_FILE);
    // DB_RECOVER below rewrites files from the log and must not run while another process uses the
    // environment. This lock keeps such a process out until Close releases it.
    if (!LockDirectoryFile(dir, LOCK_FILE)) {
        LogPrintf(
            "Cannot obtain a lock on wallet directory %s. Another instance of pelmint may be using "
            "it.\n",
            m_path);
        error = EnvironmentError(dir);
        return false;
    }
    try {
        CreateDirectoriesSafely(log_dir);
    } catch (const fs::filesystem_error& e) {
        LogPrintf("BerkeleyEnvironment::Open: cannot create %s: %s\n", fs::PathToString(log_dir),
                  fsbridge::DescribeFileSystemError(e));
        error = EnvironmentError(dir);
        return false;
    }
    LogPrintf("BerkeleyEnvironment::Open: LogDir=%s ErrorFile=%s\n", fs::PathToString(log_dir),
              fs::PathToString(error_file));

    // DB_PRIVATE, the default, keeps the library's regions in this process's memory; with
    // -privdb=0 they become files in the directory, which Close removes.
    const u_int32_t extra_flags = gArgs.GetFlagArg("-privdb", true) ? DB_PRIVATE : 0;
    m_env->set_lg_dir(fs::PathToString(log_dir).c_str());
    // The cache is 0x100000 bytes, or 1 MiB, in one piece; the log buffer is 64 KiB and a log file
    // holds at most 1 MiB.
    m_env->set_cachesize(0, 0x100000, 1);
    m_env->set_lg_bsize(0x10000);
    m_env->set_lg_max(1048576);
    m_env->set_lk_max_locks(40000);
    m_env->set_lk_max_objects(40000);
    (void)CreatePrivateFile(error_file);
    FILE* error_stream = fsbridge::OpenCFile(error_file, "a");
    m_env->set_errfile(error_stream);
    m_env->set_flags(DB_AUTO_COMMIT, 1);
    // No DB_TXN_WRITE_NOSYNC: a commit has reached the disk when it
    // returns, and a write outside a transaction is such a commit.
    m_env->log_set_config(DB_LOG_AUTO_REMOVE, 1);
    // DB_RECOVER replays the log left by a process that did not shut down in order, before a
    // database is opened. DB_THREAD allows several threads to share the handles.
    const int ret = m_env->open(m_path.c_str(),
                                DB_CREATE | DB_RECOVER | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG |
                                    DB_INIT_MPOOL | DB_INIT_TXN | extra_flags,
                                PRIVATE_MODE);
    if (ret != 0) {
        LogPrintf("BerkeleyEnvironment::Open: Error %d opening database environment: %s\n", ret,
                  DbEnv::strerror(ret));
        // The library requires a close even after a failed open, and the handle cannot be used
        // again afterwards. The error stream is closed after it, since closing the environment may
        // still write messages there.
        const int close_ret = m_env->close(0);
        if (close_ret != 0) {
            LogPrintf(
                "BerkeleyEnvironment::Open: Error %d closing failed database environment: %s\n",
                close_ret, DbEnv::strerror(close_ret));
        }
        if (error_stream) std::fclose(error_stream);
        ResetHandle();
        error = EnvironmentError(dir);
        if (ret == DB_RUNRECOVERY) {
            error = ConcatBilingual(error, bilingual_str{" ", " "});
            error = ConcatBilingual(
                error, _("This error could occur if this wallet was not shutdown cleanly and was "
                         "last loaded using a build with a newer version of Berkeley DB. If so, "
                         "please use the software that last loaded this wallet"));
        }
        return false;
    }
    m_is_open = true;
    m_is_mock = false;
    return true;
}

// Tears down in dependency order: database handles, the environment, its region files, the error
// stream and last the directory lock. Does nothing when not open. The caller holds cs_berkeley_db
// and no batch may exist.
void BerkeleyEnvironment::Close() {
    if (!m_is_open) return;
    m_is_open = false;
    for (auto& [name, database] : m_databases) {
        // A live batch holds raw pointers to the handles closed here. Flush returns early while a
        // user remains, and Reload waits for users to leave, so that this holds.
        assert(database->m_refcount <= 0);
        if (database->m_db) {
            database->m_db->close(0);
            database->m_db.reset();
        }
    }
    FILE* error_stream = nullptr;
    // Fetched now because the environment handle is the sole holder of this pointer and cannot be
    // asked once it is closed. An in-memory environment has none set, and the pointer stays null.
    m_env->get_errfile(&error_stream);
    const int ret = m_env->close(0);
    if (ret != 0) {
        LogPrintf("BerkeleyEnvironment::Close: Error %d closing database environment: %s\n", ret,
                  DbEnv::strerror(ret));
    }
    if (!m_is_mock) {
        // Removing region files needs a handle of its own, as the closed one is spent. Flag 0
        // means no force, so regions still in use by others are left alone.
        DbEnv remover(DB_CXX_NO_EXCEPTIONS);
        remover.remove(m_path.c_str(), 0);
    }
    if (error_stream) std::fclose(error_stream);
    // Last of the steps on the directory: released earlier, another process could open the
    // environment while its region files are being removed.
    if (!m_is_mock) ReleaseDirectoryLock(fs::PathFromString(m_path), LOCK_FILE);
    // A closed library handle can never be opened again; a later Open
    // configures this one.
    const bool was_mock = m_is_mock;
    ResetHandle();
    // ResetHandle clears the flag, but IsMockEnvironment must keep its answer while closed, or
    // code such as Backup would look for a file that does not exist.
    m_is_mock = was_mock;
}

// Closing with flag 0 writes the file's cached pages to disk. Returns true if no handle is open.
// The name must belong to a registered database, and no batch may be using it.
bool BerkeleyEnvironment::CloseDatabaseFile(const std::string& file_name) {
    const auto it = m_databases.find(file_name);
    assert(it != m_databases.end());
    BerkeleyDatabase& database = *it->second;
    if (!database.m_db) return true;
    const int ret = database.m_db->close(0);
    // The library's handle is spent even when the close fails, so it is dropped before the result
    // is looked at.
    database.m_db.reset();
    if (ret != 0) {
        LogPrintf("BerkeleyEnvironment::CloseDatabaseFile: Error %d closing %s: %s\n", ret,
                  file_name, DbEnv::strerror(ret));
        return false;
    }
    return true;
}

// Expects the file to be closed already, which the callers ensure by calling CloseDatabaseFile
// first. The checkpoint brings logged changes into the data files; lsn_reset then clears the log
// positions stored in the file's pages, so it can be opened without this environment's log.
bool BerkeleyEnvironment::CheckpointAndDetachFile(const std::string& file_name) {
    int ret = m_env->txn_checkpoint(0, 0, 0);
    if (ret != 0) {
        LogPrintf("BerkeleyEnvironment: checkpoint for %s failed: %s\n", file_name,
                  DbEnv::strerror(ret));
        return false;
    }
    // An in-memory database has no file whose pages could be reset.
    if (m_is_mock) return true;
    ret = m_env->lsn_reset(file_name.c_str(), 0);
    if (ret != 0) {
        LogPrintf("BerkeleyEnvironment: detaching %s from the log failed: %s\n", file_name,
                  DbEnv::strerror(ret));
        return false;
    }
    return true;
}

// Closes and detaches the idle databases and skips those in use. With shutdown set and no users
// left it also closes the environment and deletes its log. With counts 0 and 2, the first file is
// detached, the second stays open and the environment stays up. A closed database is opened again
// by its next batch.
void BerkeleyEnvironment::Flush(bool shutdown) {
    const int64_t start = SystemTimeMillis();
    LOCK(cs_berkeley_db);
    LogPrint(LogCategory::WALLETDB, "BerkeleyEnvironment::Flush: [%s] Flush(%s)%s\n", m_path,
             shutdown ? "true" : "false", m_is_open ? "" : " database not started");
    if (!m_is_open) return;
    bool in_use = false;
    // A file that could not be checkpointed or detached still needs the
    // log: then the log stays.
    bool detached = true;
    for (auto& [name, database] : m_databases) {
        const int n = database->m_refcount;
        // A negative count means the file was already closed and detached, by FlushWhenIdle or a
        // rewrite, and has had no user since.
        if (n < 0) continue;
        LogPrint(LogCategory::WALLETDB,
                 "BerkeleyEnvironment::Flush: Flushing %s (refcount = %d)...\n", name, n);
        if (n > 0) {
            in_use = true;
            continue;
        }
        // A file is detached from the log only when all of it is known to
        // be on disk: detaching half-written pages would make recovery apply
        // the log to them a second time.
        bool written = CloseDatabaseFile(name);
        LogPrint(LogCategory::WALLETDB, "BerkeleyEnvironment::Flush: %s checkpoint\n", name);
        const int ret = m_env->txn_checkpoint(0, 0, 0);
        if (ret != 0) {
            LogPrintf("BerkeleyEnvironment::Flush: checkpoint of %s failed: %s\n", name,
                      DbEnv::strerror(ret));
            written = false;
        }
        LogPrint(LogCategory::WALLETDB, "BerkeleyEnvironment::Flush: %s detach\n", name);
        if (!written) {
            detached = false;
        } else if (!m_is_mock) {
            const int reset = m_env->lsn_reset(name.c_str(), 0);
            if (reset != 0) {
                LogPrintf("BerkeleyEnvironment::Flush: detaching %s failed: %s\n", name,
                          DbEnv::strerror(reset));
                detached = false;
            }
        }
        LogPrint(LogCategory::WALLETDB, "BerkeleyEnvironment::Flush: %s closed\n", name);
    }
    LogPrint(LogCategory::WALLETDB, "BerkeleyEnvironment::Flush: Flush(%s)%s took %15dms\n",
             shutdown ? "true" : "false", "", SystemTimeMillis() - start);
    if (!shutdown || in_use) return;
    if (detached) {
        // The library allocates the returned list and leaves it to the caller to free.
        // DB_ARCH_REMOVE deletes log files that are no longer needed.
        char** removed = nullptr;
        if (m_env->log_archive(&removed, DB_ARCH_REMOVE) == 0 && removed) std::free(removed);
    }
    const bool mock = m_is_mock;
    Close();
    // The log directory goes only if every file could do without it; otherwise the next Open
    // recovers from it. The mock test matters too: with an empty path this would name a "database"
    // directory under the working directory.
    if (!mock && detached) {
        std::error_code ec;
        fs::remove_all(fs::PathFromString(m_path) / LOG_DIRECTORY, ec);
    }
}

// Waits without a time limit for the users of every database in the environment, then closes and
// opens it anew. A thread that holds a batch here would wait for itself. The databases stay
// registered and open their files again when a batch needs them.
void BerkeleyEnvironment::Reload() {
    WAIT_LOCK(cs_berkeley_db, lock);
    if (!m_databases.empty()) {
        // The wait releases cs_berkeley_db, which batches need in order to leave; CountUser
        // notifies at each departure.
        m_db_released.wait(lock, [this]() REQUIRES(cs_berkeley_db) {
            return std::none_of(m_databases.begin(), m_databases.end(),
                                [](const auto& entry) { return entry.second->m_refcount > 0; });
        });
        std::vector<std::string> names;
        for (const auto& entry : m_databases) names.push_back(entry.first);
        for (const std::string& name : names) (void)CloseDatabaseFile(name);
    }
    Flush(true);
    Close();
    ResetHandle();
    bilingual_str ignored;
    (void)Open(ignored);
}

// ---------------------------------------------------------------------------
// Database

BerkeleyDatabase::BerkeleyDatabase(std::shared_ptr<BerkeleyEnvironment> env, std::string file_name)
    : m_environment(std::move(env)), m_file_name(std::move(file_name)) {
    EnterEnvironment();
}

BerkeleyDatabase::~BerkeleyDatabase() { LeaveEnvironment(); }

// Puts a raw pointer to this object into the environment's map, so the object must stay at its
// address until LeaveEnvironment erases it. The assertion requires that the name is not loaded
// yet; OpenBerkeleyDatabase checks that under the same lock.
void BerkeleyDatabase::EnterEnvironment() {
    LOCK(cs_berkeley_db);
    const bool inserted = m_environment->m_databases.emplace(m_file_name, this).second;
    assert(inserted);
    if (!m_environment->IsMockEnvironment() && !m_file_name.empty()) {
        RegisterDataFile(m_environment->DirectoryPath() / fs::PathFromString(m_file_name));
        // Remembered so that LeaveEnvironment undoes the registration exactly when one was made;
        // in-memory databases have none.
        m_registered = true;
    }
}

// Closes the file handle before giving up the environment, since a library database must not
// outlive its environment. A second call finds m_environment null and returns.
void BerkeleyDatabase::LeaveEnvironment() {
    if (!m_environment) return;
    LOCK(cs_berkeley_db);
    (void)m_environment->CloseDatabaseFile(m_file_name);
    assert(!m_db);
    const size_t erased = m_environment->m_databases.erase(m_file_name);
    assert(erased == 1);
    m_environment->m_file_ids.erase(m_file_name);
    if (m_registered) {
        UnregisterDataFile(m_environment->DirectoryPath() / fs::PathFromString(m_file_name));
    }
    // Given up under the lock, so that the environment leaves the registry
    // together with its last database.
    m_environment.reset();
}

// Opens the environment first, because a shutdown flush may have closed it, then the file unless
// it is open already. The new handle stays local until every check has passed, so a throw leaves
// m_db null and a later call can start over.
void BerkeleyDatabase::Open() {
    LOCK(cs_berkeley_db);
    bilingual_str ignored;
    if (!m_environment->Open(ignored)) {
        throw std::runtime_error("BerkeleyDatabase: Failed to open database environment.");
    }
    if (m_db) return;
    auto db = std::make_unique<Db>(m_environment->m_env.get(), DB_CXX_NO_EXCEPTIONS);
    int ret;
    if (m_environment->IsMockEnvironment()) {
        ret = db->get_mpf()->set_flags(DB_MPOOL_NOFILE, 1);
        if (ret != 0) {
            db->close(0);
            throw std::runtime_error(StringFormat(
                "BerkeleyDatabase: Failed to configure for no temp file backing for database %s",
                m_file_name));
        }
        // A null file name with a database name gives a named database that lives in the cache
        // alone; DB_MPOOL_NOFILE above keeps it from spilling into a temporary file.
        ret = db->open(nullptr, nullptr, m_file_name.c_str(), DB_BTREE, DB_CREATE | DB_THREAD, 0);
    } else {
        // Set before the first open: the library takes it from then on.
        if (m_unlogged) db->set_flags(DB_TXN_NOT_DURABLE);
        ret = db->open(nullptr, m_file_name.c_str(), "main", DB_BTREE, DB_CREATE | DB_THREAD,
                       PRIVATE_MODE);
    }
    if (ret != 0) {
        db->close(0);
        throw std::runtime_error(
            StringFormat("BerkeleyDatabase: Error %d, can't open database %s", ret, m_file_name));
    }
    // Recorded only once the file is accepted: a refused copy must not
    // stand in the way of the file it copies.
    BerkeleyFileId id;
    if (!m_environment->IsMockEnvironment()) {
        // The library stores this identifier in the file, so a byte copy has the same one, and it
        // tells cached pages apart by it. If b.dat is a copy of a.dat and a.dat has been opened
        // here, opening b.dat is refused, as their pages would mix.
        ret = db->get_mpf()->get_fileid(id.value.data());
        if (ret != 0) {
            db->close(0);
            throw std::runtime_error(
                StringFormat("BerkeleyDatabase: Can't open database %s (get_fileid failed with %d)",
                             m_file_name, ret));
        }
        for (const auto& [name, other] : m_environment->m_file_ids) {
            if (name != m_file_name && other == id) {
                db->close(0);
                throw std::runtime_error(StringFormat(
                    "BerkeleyDatabase: Can't open database %s (duplicates fileid %s from %s)",
                    m_file_name, BytesToHex(id.value), name));
            }
        }
    }
    m_environment->m_file_ids[m_file_name] = id;
    m_db = std::move(db);
}

// The count is positive while batches exist, 0 when idle and -1 when the file was closed and
// detached with no user since. An arrival turns -1 into 1, not 0, and 2 into 3. A departure wakes
// the waits in Reload and WaitUntilUnused. The caller holds cs_berkeley_db.
void BerkeleyDatabase::CountUser(bool arriving) {
    if (!arriving) {
        --m_refcount;
        m_environment->m_db_released.notify_all();
    } else if (m_refcount < 0) {
        m_refcount = 1;
    } else {
        ++m_refcount;
    }
}

void BerkeleyDatabase::AddUser() {
    LOCK(cs_berkeley_db);
    CountUser(true);
}

void BerkeleyDatabase::RemoveUser() {
    LOCK(cs_berkeley_db);
    CountUser(false);
}

std::string BerkeleyDatabase::DataFileName() const {
    return fs::PathToString(m_environment->DirectoryPath() / fs::PathFromString(m_file_name));
}

void BerkeleyDatabase::Flush() { m_environment->Flush(false); }

// Acts on the whole environment: the idle databases of the same directory are closed too, and
// nothing shuts down while one of them is in use.
void BerkeleyDatabase::Close() { m_environment->Flush(true); }

void BerkeleyDatabase::ReloadEnvironment() { m_environment->Reload(); }

std::unique_ptr<DatabaseBatch> BerkeleyDatabase::NewBatch(bool flush_on_close) {
    return std::make_unique<BerkeleyBatch>(*this, false, flush_on_close);
}

// Does not block: a busy lock or a user in the environment returns false at once. True means the
// file is closed and detached, or that the environment was closed already.
bool BerkeleyDatabase::FlushWhenIdle() {
    TRY_LOCK(cs_berkeley_db, locked);
    if (!locked) return false;
    for (const auto& [name, database] : m_environment->m_databases) {
        if (database->m_refcount > 0) return false;
    }
    // Nothing has used the file since it was last detached, so there is nothing to write.
    if (m_refcount < 0) return false;
    // A closed environment has closed and detached every file already.
    if (!m_environment->m_is_open) return true;
    LogPrint(LogCategory::WALLETDB, "Flushing %s\n", m_file_name);
    const int64_t start = SystemTimeMillis();
    if (!m_environment->CloseDatabaseFile(m_file_name) ||
        !m_environment->CheckpointAndDetachFile(m_file_name)) {
        return false;
    }
    // Makes further calls return early until a new batch sets the count to 1.
    m_refcount = -1;
    LogPrint(LogCategory::WALLETDB, "Flushed %s %dms\n", m_file_name, SystemTimeMillis() - start);
    return true;
}

// Releases the lock while waiting and holds it again on return. After true the count stays at zero
// or less for as long as the caller keeps the lock, since AddUser needs it. The caller must hold
// the lock exactly once, or departing batches could not take it.
bool BerkeleyDatabase::WaitUntilUnused(NamedLock<RecursiveMutex>& lock, const char* operation) {
    const auto deadline = std::chrono::steady_clock::now() + m_max_wait_for_users;
    if (m_environment->m_db_released.wait_until(lock, deadline,
                                                [this] { return m_refcount <= 0; })) {
        return true;
    }
    LogPrintf("%s: %s is still in use after %d ms; giving up\n", operation, m_file_name,
              static_cast<int64_t>(m_max_wait_for_users.count()));
    return false;
}

// Keeps cs_berkeley_db from the detach to the end of the copy, so no batch can reopen and change
// the file meanwhile. The copy is written under a temporary name and then renamed, so an older
// backup stays whole until the new one is complete.
bool BerkeleyDatabase::Backup(const std::string& destination) {
    WAIT_LOCK(cs_berkeley_db, lock);
    if (!WaitUntilUnused(lock, "Backup")) return false;
    if (m_environment->IsMockEnvironment()) {
        LogPrintf("Backup: an in-memory database has no file to copy\n");
        return false;
    }
    if (m_environment->m_is_open) {
        // The copy must not need the environment's log.
        if (!m_environment->CloseDatabaseFile(m_file_name) ||
            !m_environment->CheckpointAndDetachFile(m_file_name)) {
            return false;
        }
    }
    const fs::path source = m_environment->DirectoryPath() / fs::PathFromString(m_file_name);
    const fs::path dest = BackupFilePath(fs::PathFromString(destination), source);
    try {
        std::error_code ec;
        // The overload with an error code does not throw when the destination does not exist yet;
        // the result is then false and the backup goes on.
        if (fs::equivalent(source, dest, ec)) {
            LogPrintf("cannot backup to wallet source file %s\n", fs::PathToString(dest));
            return false;
        }
        if (IsLoadedDataFile(dest)) {
            LogPrintf("cannot backup over the data file of a loaded wallet %s\n",
                      fs::PathToString(dest));
            return false;
        }
        if (!BackupMayReplace(dest)) return false;
        const fs::path temporary = BackupTemporaryPath(dest);
        // CopyFileBytes opens without creating, so the file has to be made first.
        if (!CreateBackupFile(temporary)) {
            LogPrintf("error copying %s to %s - %s\n", m_file_name, fs::PathToString(dest),
                      std::strerror(errno));
            return false;
        }
        std::string reason;
        if (!CopyFileBytes(source, temporary, reason)) {
            fs::remove(temporary, ec);
            LogPrintf("error copying %s to %s - %s\n", m_file_name, fs::PathToString(dest), reason);
            return false;
        }
        if (!CommitFileByRename(temporary, dest)) {
            LogPrintf("error copying %s to %s - %s\n", m_file_name, fs::PathToString(dest),
                      "the copy could not be put in place");
            return false;
        }
        LogPrintf("copied %s to %s\n", m_file_name, fs::PathToString(dest));
        return true;
    } catch (const fs::filesystem_error& e) {
        LogPrintf("error copying %s to %s - %s\n", m_file_name, fs::PathToString(dest),
                  fsbridge::DescribeFileSystemError(e));
        return false;
    }
}

// Writes the records to keep into a new file, which packs them into fresh pages, then counts them
// again and closes both files. The caller holds cs_berkeley_db and has removed a leftover file of
// that name. On false the caller removes the partial copy.
bool BerkeleyDatabase::CopyForRewrite(const fs::path& temp_file, const char* skip_prefix) {
    const std::string temp_text = fs::PathToString(temp_file);
    std::unique_ptr<Db> copy;
    // Closes a copy that is still open and yields false, so that a failing step can return it
    // directly. A ret of 0 stands for a failure without a library code and is left out of the
    // message.
    const auto give_up = [&](const char* what, int ret) {
        LogPrintf("BerkeleyBatch::Rewrite: %s for %s%s%s\n", what, temp_text, ret != 0 ? ": " : "",
                  ret != 0 ? DbEnv::strerror(ret) : "");
        if (copy) copy->close(0);
        copy.reset();
        return false;
    };
    try {
        BerkeleyBatch batch(*this, /*read_only=*/true, /*flush_on_close=*/true);
        // Outside the environment: the copy has no log and its own cache,
        // so nothing of the environment (its log, its recovery, its memory
        // pool) ever refers to the file under its temporary name.
        copy = std::make_unique<Db>(nullptr, DB_CXX_NO_EXCEPTIONS);
        // DB_EXCL makes the open fail if the file exists, so records cannot be added to an older
        // copy.
        int ret = copy->open(nullptr, temp_text.c_str(), "main", DB_BTREE, DB_CREATE | DB_EXCL,
                             PRIVATE_MODE);
        if (ret != 0) {
            LogPrintf("BerkeleyBatch::Rewrite: Can't create database file %s\n",
                      fs::PathToString(temp_file.filename()));
            return give_up("create failed", ret);
        }
        if (!batch.OpenCursor()) return give_up("cannot read the data file", 0);
        size_t copied = 0;
        while (true) {
            CDataStream key = MakeRecordStream();
            CDataStream value = MakeRecordStream();
            bool complete = false;
            if (!batch.ReadAtCursor(key, value, complete)) {
                return give_up("cannot read the data file", 0);
            }
            if (complete) break;
            // Skipped records do not enter the count: of 100 records with 3 skipped, copied ends
            // at 97, and the count of the copy has to give 97 as well.
            if (HasSkipPrefix(key, skip_prefix)) continue;
            if (IsVersionKey(key)) {
                value.clear();
                value << int32_t{WALLET_DB_VERSION};
            }
            // Declared after the streams, so the items are destroyed first and wipe the buffers
            // while the streams still own them.
            ScrubbedDbt key_item(key);
            ScrubbedDbt value_item(value);
            // Keys in the source are unique, so DB_NOOVERWRITE should not meet an existing one; if
            // it does, the rewrite is given up instead of losing a record.
            ret = copy->put(nullptr, key_item.get(), value_item.get(), DB_NOOVERWRITE);
            if (ret != 0) return give_up("cannot write a record", ret);
            ++copied;
        }
        batch.CloseCursor();

        // What the copy holds, counted again from its own pages.
        Dbc* cursor = nullptr;
        ret = copy->cursor(nullptr, &cursor, 0);
        if (ret != 0) return give_up("cannot count the copy", ret);
        size_t counted = 0;
        while (true) {
            Dbt k;
            Dbt v;
            // A partial item with offset and length left at zero fetches no bytes, so the walk
            // counts records without bringing key material into memory.
            k.set_flags(DB_DBT_PARTIAL);
            v.set_flags(DB_DBT_PARTIAL);
            ret = cursor->get(&k, &v, DB_NEXT);
            if (ret != 0) break;
            ++counted;
        }
        const int close_ret = cursor->close();
        // DB_NOTFOUND is the normal end of the walk; another code means it stopped early and the
        // number proves nothing.
        if (ret != DB_NOTFOUND) return give_up("cannot count the copy", ret);
        if (close_ret != 0) return give_up("cannot count the copy", close_ret);
        if (counted != copied) {
            LogPrintf("BerkeleyBatch::Rewrite: %s holds %u records, %u were copied\n", temp_text,
                      counted, copied);
            return give_up("the copy is incomplete", 0);
        }
        // Writes every page of the copy.
        ret = copy->close(0);
        copy.reset();
        if (ret != 0) return give_up("cannot close the copy", ret);
        // The batch and then the database handle let go of the old file before the caller renames
        // over it. A handle left open would go on using the replaced file.
        batch.Close();
        if (!m_environment->CloseDatabaseFile(m_file_name)) return give_up("cannot close", 0);
        return true;
    } catch (const std::exception& e) {
        LogPrintf("BerkeleyBatch::Rewrite: %s\n", e.what());
        return give_up("cannot open the data file", 0);
    }
}

// The order is what protects the wallet: detach the old file, copy, sync the copy, rename, sync
// the directory. The lock is held throughout, so no other thread's batch can write to the old file
// after it has been copied.
bool BerkeleyDatabase::RewriteCompacted(const char* skip_prefix) {
    WAIT_LOCK(cs_berkeley_db, lock);
    if (!WaitUntilUnused(lock, "Rewrite")) return false;
    if (m_environment->IsMockEnvironment()) {
        LogPrintf("BerkeleyBatch::Rewrite: an in-memory database has no file to rewrite\n");
        return false;
    }
    // In the same directory, as a rename is atomic only within one file system: "wallet.dat" is
    // rewritten by way of "wallet.dat.rewrite".
    const std::string temp_name = m_file_name + ".rewrite";
    const fs::path dir = m_environment->DirectoryPath();
    const fs::path data_file = dir / fs::PathFromString(m_file_name);
    const fs::path temp_file = dir / fs::PathFromString(temp_name);
    const auto fail = [&] {
        std::error_code ec;
        fs::remove(temp_file, ec);
        LogPrintf("BerkeleyBatch::Rewrite: Failed to rewrite database file %s\n", temp_name);
        return false;
    };
    bool ok = true;
    if (m_environment->m_is_open) {
        ok = m_environment->CloseDatabaseFile(m_file_name) &&
             m_environment->CheckpointAndDetachFile(m_file_name);
    }
    // Marks the file as closed and detached. The batch in CopyForRewrite raises the count to 1 and
    // leaves it at 0 when it ends.
    m_refcount = -1;
    if (!ok) return fail();
    ReachedRewriteStep(RewriteStep::OLD_DETACHED);
    LogPrintf("BerkeleyBatch::Rewrite: Rewriting %s...\n", m_file_name);
    // A copy left by an interrupted rewrite is not this one.
    std::error_code ec;
    fs::remove(temp_file, ec);
    if (!CopyForRewrite(temp_file, skip_prefix)) return fail();
    ReachedRewriteStep(RewriteStep::COPIED);
    // Must come before the rename. Otherwise a power loss could keep the new name but lose the
    // data behind it, with the old file already gone.
    if (!SyncFileByName(temp_file)) return fail();
    ReachedRewriteStep(RewriteStep::COPY_SYNCED);
    // One rename over the old file: the old one or the new one is whole at
    // every moment. The old file was detached from the log, the new one
    // never was attached, so recovery needs neither.
    if (!RenameReplacing(temp_file, data_file)) {
        LogPrintf("BerkeleyBatch::Rewrite: rename of %s failed: %s\n", temp_name,
                  std::strerror(errno));
        return fail();
    }
    ReachedRewriteStep(RewriteStep::RENAMED);
    if (!SyncDirectory(dir)) {
        LogPrintf("BerkeleyBatch::Rewrite: %s is in place but its directory could not be synced\n",
                  m_file_name);
        // Does not go through fail, because the temporary name no longer exists and the new file
        // is in place. A false result therefore does not prove that the old contents are still
        // there.
        return false;
    }
    ReachedRewriteStep(RewriteStep::DIRECTORY_SYNCED);
    return true;
}

// Opens the environment, which runs recovery, and then checks the file's structure. A file that
// does not exist passes, since a new wallet has none yet. Must run before the database is opened,
// as the library wants to verify files without open handles.
bool BerkeleyDatabase::VerifyFile(bilingual_str& error) {
    const fs::path file = m_environment->DirectoryPath() / fs::PathFromString(m_file_name);
    LogPrintf("Using BerkeleyDB version %s\n", BerkeleyDatabaseVersion());
    LogPrintf("Using wallet %s\n", fs::PathToString(file));
    LOCK(cs_berkeley_db);
    if (!m_environment->Open(error)) return false;
    std::error_code ec;
    if (!m_file_name.empty() && fs::exists(file, ec)) {
        assert(m_refcount <= 0 && !m_db);
        // The handle is spent by the verification, whatever its result.
        Db* db = new Db(m_environment->m_env.get(), DB_CXX_NO_EXCEPTIONS);
        const int ret = db->verify(m_file_name.c_str(), nullptr, nullptr, 0);
        delete db;
        if (ret != 0) {
            error = TranslateAndFormat(
                "%s corrupt. Try using the wallet tool tarnvale-wallet to salvage or restoring a "
                "backup.",
                file);
            return false;
        }
    }
    return true;
}

std::unique_ptr<WalletDatabase> OpenBerkeleyDatabase(const fs::path& path,
                                                     const DatabaseOpenOptions& options,
                                                     DatabaseOpenStatus& status,
                                                     bilingual_str& error) {
    std::string file_name;
    // Taken before the lock below, because acquiring may have to wait for a dying environment to
    // finish. If the load is refused, this pointer goes away after the lock is released, and may
    // close the environment again.
    std::shared_ptr<BerkeleyEnvironment> env = AcquireBerkeleyEnvironment(path, file_name);
    std::unique_ptr<BerkeleyDatabase> database;
    {
        LOCK(cs_berkeley_db);
        const fs::path data_file = env->DirectoryPath() / fs::PathFromString(file_name);
        // Also the same file under another name (a link, another directory
        // text): two environments must never write one file.
        if (env->m_databases.count(file_name) || IsLoadedDataFile(data_file)) {
            const std::string text =
                StringFormat("Refusing to load database. Data file '%s' is already loaded.",
                             fs::PathToString(data_file));
            error = bilingual_str{text, text};
            status = DatabaseOpenStatus::DB_OPEN_ALREADY_LOADED;
            return nullptr;
        }
        // Checking and constructing happen under one lock, so two threads cannot both find the
        // same file free. The database takes over the pointer and with it keeps the environment
        // alive.
        database = std::make_unique<BerkeleyDatabase>(std::move(env), file_name);
        // Set before the first Open, which is where the value is read.
        database->m_unlogged = options.unlogged_fill;
    }
    if (options.verify_on_open && !database->VerifyFile(error)) {
        status = DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED;
        return nullptr;
    }
    status = DatabaseOpenStatus::DB_OPEN_OK;
    return database;
}

std::unique_ptr<WalletDatabase> MakeMockBerkeleyDatabase() {
    // Does not go through the registry, so two in-memory databases never share an environment
    // although both have an empty path.
    auto env = std::make_shared<BerkeleyEnvironment>(fs::path{});
    WITH_LOCK(cs_berkeley_db, env->MakeMock());
    return std::make_unique<BerkeleyDatabase>(std::move(env), "");
}

// Transactions are joined per thread: a batch of this database can find the one that another batch
// on the same thread has begun, while other threads get null. A separate mutex guards the map, so
// a lookup does not wait for a long flush or rewrite.
DbTxn* BerkeleyDatabase::JoinedTxnOfThisThread() const {
    LOCK(m_joined_mutex);
    const auto it = m_joined_txns.find(std::this_thread::get_id());
    return it == m_joined_txns.end() ? nullptr : it->second;
}

void BerkeleyDatabase::SetJoinedTxnOfThisThread(DbTxn* txn) {
    LOCK(m_joined_mutex);
    if (txn == nullptr) {
        // Erasing instead of storing null keeps the map from collecting entries of threads that
        // have ended.
        m_joined_txns.erase(std::this_thread::get_id());
    } else {
        m_joined_txns[std::this_thread::get_id()] = txn;
    }
}

// ---------------------------------------------------------------------------
// Batch

void BerkeleyDatabase::OpenForBatch(Db*& db, DbEnv*& env) {
    LOCK(cs_berkeley_db);
    // Counting the user and opening the handles happen under one lock. From here on Flush skips
    // this database and leaves the environment open, which is what keeps the raw pointers handed
    // out below valid.
    AddUser();
    try {
        Open();
    } catch (...) {
        // A batch that never was holds no user.
        RemoveUser();
        // The batch's constructor does not complete, so its destructor will not run and could not
        // take the user off again.
        throw;
    }
    db = m_db.get();
    env = m_environment->m_env.get();
}

BerkeleyBatch::BerkeleyBatch(BerkeleyDatabase& database, bool read_only, bool flush_on_close)
    : m_owner(database) {
    database.OpenForBatch(m_db_handle, m_env_handle);
    m_read_only = read_only;
    m_flush_on_close = flush_on_close;
    m_file_name = database.m_file_name;
    const std::string version_key = "version";
    // A new file gets its version record from its first batch. WriteKey asserts that the batch may
    // write, so the read-only flag is lowered for this single write and then restored.
    if (!HasValue(version_key)) {
        const bool was_read_only = m_read_only;
        m_read_only = false;
        WriteValue(version_key, int32_t{WALLET_DB_VERSION});
        m_read_only = was_read_only;
    }
}

BerkeleyBatch::~BerkeleyBatch() {
    Close();
    // After Close, because once the count drops another thread may close the library handles that
    // a transaction or cursor would still refer to.
    m_owner.RemoveUser();
}

// False covers both a missing key and a failure; only the failure is noted as a refusal. The bytes
// of key are wiped by the call.
bool BerkeleyBatch::ReadKey(CDataStream& key, CDataStream& value) {
    if (!m_db_handle) return false;
    ScrubbedDbt key_item(key);
    ScrubbedDbt value_item;
    const int ret = m_db_handle->get(Txn(), key_item.get(), value_item.get(), 0);
    if (ret == 0 && value_item.data() != nullptr) {
        value.write(value_item.data(), value_item.size());
        return true;
    }
    if (ret != 0 && ret != DB_NOTFOUND) NoteRefusal(DbEnv::strerror(ret));
    return false;
}

bool BerkeleyBatch::WriteKey(CDataStream& key, CDataStream& value, bool overwrite) {
    assert(!m_read_only);
    if (!m_db_handle) return false;
    ScrubbedDbt key_item(key);
    ScrubbedDbt value_item(value);
    const int ret =
        m_db_handle->put(Txn(), key_item.get(), value_item.get(), overwrite ? 0 : DB_NOOVERWRITE);
    // DB_KEYEXIST is the expected answer when overwrite is false and the key is present: the
    // result is false, but nothing is logged or noted. Both streams are wiped whatever the
    // outcome.
    if (ret != 0 && ret != DB_KEYEXIST) {
        NoteRefusal(DbEnv::strerror(ret));
        LogPrintf("BerkeleyBatch: writing to %s failed: %s\n", m_file_name, LastRefusal());
    }
    return ret == 0;
}

bool BerkeleyBatch::EraseKey(CDataStream& key) {
    assert(!m_read_only);
    if (!m_db_handle) return false;
    ScrubbedDbt key_item(key);
    const int ret = m_db_handle->del(Txn(), key_item.get(), 0);
    if (ret != 0 && ret != DB_NOTFOUND) {
        NoteRefusal(DbEnv::strerror(ret));
        LogPrintf("BerkeleyBatch: erasing from %s failed: %s\n", m_file_name, LastRefusal());
    }
    // Erasing a key that is not there succeeds, as the state afterwards is the one asked for.
    return ret == 0 || ret == DB_NOTFOUND;
}

bool BerkeleyBatch::KeyExists(CDataStream& key) {
    if (!m_db_handle) return false;
    ScrubbedDbt key_item(key);
    return m_db_handle->exists(Txn(), key_item.get(), 0) == 0;
}

void BerkeleyBatch::Flush() {
    // Inside a transaction there is nothing to checkpoint yet; the commit makes its writes
    // durable.
    if (Txn() != nullptr || !m_env_handle) return;
    u_int32_t kbytes = 0;
    u_int32_t minutes = 0;
    // A read-only batch asks for a checkpoint only after enough log or one minute. The default of
    // 100 gives 102400 kilobytes. The clamp to 1048576 bounds the product at 2 to the power 30,
    // which fits 32 bits. Zeros, used for a writing batch, ask for one without such a limit.
    if (m_read_only) {
        kbytes = static_cast<u_int32_t>(
            std::clamp<int64_t>(gArgs.GetIntegerArg("-dblogsize", 100), 0, 1 << 20) * 1024);
        minutes = 1;
    }
    const int ret = m_env_handle->txn_checkpoint(kbytes, minutes, 0);
    if (ret != 0) {
        LogPrintf("BerkeleyBatch: checkpoint for %s failed: %s\n", m_file_name,
                  DbEnv::strerror(ret));
    }
}

void BerkeleyBatch::Close() {
    // Makes a second call harmless, as when the destructor follows an explicit Close. With the
    // handle null, later reads and writes return false.
    if (!m_db_handle) return;
    if (m_active_txn) {
        // A transaction that was not committed is rolled back. EndOwnTxn also clears the thread's
        // entry, so a transaction still found below belongs to another batch.
        m_active_txn->abort();
        EndOwnTxn();
    }
    CloseCursor();
    m_db_handle = nullptr;
    // What this batch wrote inside a joined transaction is durable with its
    // commit; flushing or checkpointing now would sync it twice.
    if (m_owner.JoinedTxnOfThisThread() != nullptr) return;
    // Whatever this batch wrote is on disk before it is reported closed.
    const int ret = m_env_handle->log_flush(nullptr);
    if (ret != 0) {
        LogPrintf("BerkeleyBatch: flushing the log for %s failed: %s\n", m_file_name,
                  DbEnv::strerror(ret));
    }
    if (m_flush_on_close) Flush();
}

bool BerkeleyBatch::OpenCursor() {
    assert(!m_cursor);
    if (!m_db_handle) return false;
    const int ret = m_db_handle->cursor(Txn(), &m_cursor, 0);
    if (ret != 0) {
        NoteRefusal(DbEnv::strerror(ret));
        m_cursor = nullptr;
        return false;
    }
    return true;
}

// There are three outcomes: true with a record, true with complete set at the end, and false on an
// error or without an open cursor. Records come in key order, one for each call.
bool BerkeleyBatch::ReadAtCursor(CDataStream& key, CDataStream& value, bool& complete) {
    complete = false;
    if (!m_cursor) return false;
    while (true) {
        Dbt key_item;
        // DB_DBT_USERMEM has the library copy into buffers that the batch keeps between calls, so
        // key bytes are not scattered over a new allocation for each record.
        key_item.set_data(m_cursor_key.data());
        key_item.set_ulen(static_cast<u_int32_t>(m_cursor_key.size()));
        key_item.set_flags(DB_DBT_USERMEM);
        Dbt value_item;
        value_item.set_data(m_cursor_value.data());
        value_item.set_ulen(static_cast<u_int32_t>(m_cursor_value.size()));
        value_item.set_flags(DB_DBT_USERMEM);
        const int ret = m_cursor->get(&key_item, &value_item, DB_NEXT);
        if (ret == DB_BUFFER_SMALL) {
            // The cursor has not moved: the same pair again, into room for
            // it (the old buffers are wiped as they go).
            m_cursor_key.resize(std::max<size_t>(m_cursor_key.size(), key_item.get_size()));
            m_cursor_value.resize(std::max<size_t>(m_cursor_value.size(), value_item.get_size()));
            continue;
        }
        if (ret == DB_NOTFOUND) {
            complete = true;
            return true;
        }
        if (ret != 0) {
            NoteRefusal(DbEnv::strerror(ret));
            return false;
        }
        // A pair without bytes on either side is no record.
        if (key_item.get_size() == 0 || value_item.get_size() == 0) return false;
        key.clear();
        key.write(m_cursor_key.data(), key_item.get_size());
        value.clear();
        value.write(m_cursor_value.data(), value_item.get_size());
        return true;
    }
}

void BerkeleyBatch::CloseCursor() {
    if (!m_cursor) return;
    m_cursor->close();
    m_cursor = nullptr;
    // The buffers still hold the last record read and perhaps the tail of a longer one before it,
    // so they are wiped over their full size.
    CleanseMemory(m_cursor_key.data(), m_cursor_key.size());
    CleanseMemory(m_cursor_value.data(), m_cursor_value.size());
}

// Refused while this thread already has a transaction on the database, so they do not nest. Begin,
// commit and abort belong on one thread, because the joined entry is stored under the id of the
// calling thread.
bool BerkeleyBatch::BeginTransaction() {
    if (!m_db_handle || Txn() != nullptr) return false;
    DbTxn* txn = nullptr;
    // Flags 0: the commit is synchronous.
    const int ret = m_env_handle->txn_begin(nullptr, &txn, 0);
    if (ret != 0 || txn == nullptr) {
        NoteRefusal(DbEnv::strerror(ret));
        return false;
    }
    m_active_txn = txn;
    m_owner.SetJoinedTxnOfThisThread(txn);
    return true;
}

void BerkeleyBatch::EndOwnTxn() {
    m_active_txn = nullptr;
    m_owner.SetJoinedTxnOfThisThread(nullptr);
}

bool BerkeleyBatch::CommitTransaction() {
    if (!m_db_handle || !m_active_txn) return false;
    const int ret = m_active_txn->commit(0);
    // The library's handle is spent once commit returns, even after a failure, so it is forgotten
    // before the result is checked. Otherwise Close would abort a dead transaction.
    EndOwnTxn();
    if (ret != 0) {
        NoteRefusal(DbEnv::strerror(ret));
        LogPrintf("BerkeleyBatch: commit to %s failed: %s\n", m_file_name, LastRefusal());
    }
    return ret == 0;
}

bool BerkeleyBatch::AbortTransaction() {
    if (!m_db_handle || !m_active_txn) return false;
    const int ret = m_active_txn->abort();
    // As with a commit, the handle cannot be used again whatever abort returned.
    EndOwnTxn();
    if (ret != 0) NoteRefusal(DbEnv::strerror(ret));
    return ret == 0;
}
