/*
 * Wraps a LevelDB database so that failed operations surface as dbwrapper_error and values are
 * stored XOR-masked with a key kept in the database itself. The constructor opens the store, then
 * loads or creates that key and sets the mask last. Writes collect in a CDBBatch, which masks each
 * value as it is added, and reach the database through WriteBatch; ReadRaw returns bytes as
 * stored. Bad statuses go through HandleError, which logs and throws, and LevelDB's own messages
 * go to the debug log through the logger class.
 */
#include <dbwrapper.h>
#include <leveldb/cache.h>
#include <leveldb/filter_policy.h>
#include <leveldb/helpers/memenv.h>
#include <logging.h>
#include <random.h>
#include <util/files.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

// The length is given because the first byte is NUL: 1 + 13 characters make 14. Without it the
// string would end at that NUL and be empty.
const std::string CLevelDBStore::OBFUSCATION_KEY_RECORD_KEY("\000obfuscate_key", 14);

namespace {

constexpr int LEVELDB_DEFAULT_MAX_OPEN_FILES = 1000;

}  // namespace

void CPelmintLevelDBLogger::Logv(const char* format, va_list ap) {
    if (!GetDebugLogger().IsCategoryEnabled(LogCategory::LEVELDB)) return;
    char stack_buffer[500];
    // Short messages are formatted on the stack, and only longer ones pay for the heap buffer. For
    // 600 characters vsnprintf returns 600, which reaches past the 500-byte limit, so the second
    // try formats again with 30000 bytes.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const size_t size = attempt == 0 ? sizeof(stack_buffer) : 30000;
        std::unique_ptr<char[]> heap;
        char* base = stack_buffer;
        if (attempt > 0) {
            heap = std::make_unique<char[]>(size);
            base = heap.get();
        }
        char* limit = base + size;
        va_list copy;
        // vsnprintf uses up the argument list it gets, so each try works on a copy and ap is still
        // fresh for the second.
        va_copy(copy, ap);
        const int written = vsnprintf(base, size, format, copy);
        va_end(copy);
        char* p = base + (written < 0 ? 0 : written);
        if (p >= limit) {
            if (attempt == 0) continue;
            // A message too long even for the heap buffer is cut, with the last byte kept for the
            // terminator.
            p = limit - 1;
        }
        // Testing p == base first keeps p[-1] from reading before the buffer when the text is
        // empty or formatting failed. The newline goes in only if the terminator still fits behind
        // it.
        if ((p == base || p[-1] != '\n') && p + 1 < limit) *p++ = '\n';
        *p = '\0';
        LogPrintf("leveldb: %s", base);
        break;
    }
}

namespace dbwrapper_private {

void HandleError(const leveldb::Status& status, const std::string& store) {
    // An OK status returns quietly, so callers can pass each result straight in; after the call
    // they may assume success.
    if (status.ok()) return;
    std::string message = "Fatal LevelDB error: " + status.ToString();
    if (!store.empty()) message += " (database " + store + ")";
    LogPrintf("%s\n", message);
    LogPrintf("You can use -debug=leveldb to get more complete diagnostic messages\n");
    throw dbwrapper_error(message);
}

void ReportCorruptRecord(const std::string& name, const std::string& why) {
    const std::string message = "Corrupted record in " + name + ": " + why;
    LogPrintf("%s\n", message);
    throw dbwrapper_error(message);
}

}  // namespace dbwrapper_private

void CLevelDBCursor::ThrowReadError() const {
    dbwrapper_private::HandleError(m_iterator->status(), m_store.Place());
    throw dbwrapper_error("Fatal LevelDB error in " + m_store.Name());  // not reached: not OK
}

CDBBatch::CDBBatch(const CLevelDBStore& store) : m_store(store) {
    m_scratch.reserve(DBWRAPPER_PREALLOC_KEY_SIZE + DBWRAPPER_PREALLOC_VALUE_SIZE);
}

void CDBBatch::PutScratch(size_t key_size) {
    // m_scratch must hold the serialized key followed directly by the value, with key_size marking
    // the split. Only the value is masked, in place; the key stays plain so that lookups and key
    // order work on the real bytes.
    unsigned char* bytes = m_scratch.data();
    const size_t value_size = m_scratch.size() - key_size;
    XorCopy(bytes + key_size, bytes + key_size, value_size, m_store.ObfuscationMask());
    // Put copies both slices into the batch, so m_scratch can be reused afterwards. A 33-byte key
    // with a 200-byte value adds 3 + 0 + 33 + 1 + 200 = 237 to the estimate.
    m_batch.Put(leveldb::Slice(reinterpret_cast<const char*>(bytes), key_size),
                leveldb::Slice(reinterpret_cast<const char*>(bytes + key_size), value_size));
    // LevelDB's record: a tag, then each slice behind its varint length.
    m_size_estimate += 3 + (key_size > 127) + key_size + (value_size > 127) + value_size;
}

void CDBBatch::EraseScratch() {
    const size_t key_size = m_scratch.size();
    m_batch.Delete(leveldb::Slice(reinterpret_cast<const char*>(m_scratch.data()), key_size));
    // A deletion has no value, so it counts one tag and one length byte, plus another length byte
    // for keys over 127 bytes: a 33-byte key adds 35.
    m_size_estimate += 2 + (key_size > 127) + key_size;
}

CLevelDBStore::CLevelDBStore(const fs::path& path, size_t cache_bytes, bool memory_only, bool wipe,
                             bool obfuscate, leveldb::Env* env)
    : m_cache(leveldb::NewLRUCache(cache_bytes / 2)),
      m_logger(std::make_unique<CPelmintLevelDBLogger>()),
      m_filter(leveldb::NewBloomFilterPolicy(10)),
      m_name(fs::PathToString(path.stem())),
      m_place(memory_only ? std::string() : fs::PathToString(path)) {
    m_read_options.verify_checksums = true;
    m_iter_options.verify_checksums = true;
    // Scans would otherwise push the blocks used by point reads out of the cache.
    m_iter_options.fill_cache = false;
    m_sync_options.sync = true;
    // LevelDB keeps bare pointers to the cache, filter and logger without owning them, so the
    // members that own them must outlive m_db.
    m_options.block_cache = m_cache.get();
    // LevelDB may hold two write buffers at once, so the shares add up to the budget: 8 MiB gives
    // a 4 MiB cache and two buffers of 2 MiB.
    m_options.write_buffer_size = cache_bytes / 4;
    m_options.filter_policy = m_filter.get();
    m_options.compression = leveldb::kNoCompression;
    m_options.info_log = m_logger.get();
    m_options.paranoid_checks = true;
    m_options.create_if_missing = true;
    LogPrint(LogCategory::LEVELDB, "LevelDB using max_open_files=%d (default=%d)\n",
             m_options.max_open_files, LEVELDB_DEFAULT_MAX_OPEN_FILES);
    if (memory_only) {
        // An in-memory store ignores env and wipe and creates no directory. m_env owns the
        // environment and must also outlive m_db.
        m_env.reset(leveldb::NewMemEnv(leveldb::Env::Default()));
        m_options.env = m_env.get();
    } else {
        if (env) m_options.env = env;
        // Wiping comes after the environment is chosen, because DestroyDB works through m_options,
        // and before the open, as the database must not be in use.
        if (wipe) {
            LogPrintf("Wiping LevelDB in %s\n", fs::PathToString(path));
            dbwrapper_private::HandleError(leveldb::DestroyDB(fs::PathToString(path), m_options),
                                           fs::PathToString(path));
        }
        CreateDirectoriesSafely(path);
        LogPrintf("Opening LevelDB in %s\n", fs::PathToString(path));
    }
    leveldb::DB* db = nullptr;
    const leveldb::Status status = leveldb::DB::Open(m_options, fs::PathToString(path), &db);
    // Ownership is taken before the status check, so a throw from HandleError can't leak the
    // handle.
    m_db.reset(db);
    dbwrapper_private::HandleError(status, fs::PathToString(path));
    LogPrintf("Opened LevelDB successfully\n");

    if (gArgs.GetFlagArg("-forcecompactdb", false)) {
        LogPrintf("Starting database compaction of %s\n", fs::PathToString(path));
        m_db->CompactRange(nullptr, nullptr);
        LogPrintf("Finished database compaction of %s\n", fs::PathToString(path));
    }

    m_obfuscate_key.assign(OBFUSCATION_KEY_LENGTH, 0);
    std::string raw;
    const bool key_present =
        ReadRaw(dbwrapper_private::KeySlice(OBFUSCATION_KEY_RECORD_KEY).Get(), raw);
    if (key_present) {
        // Reading masked values with a wrong key would hand out garbage as
        // if it were data; a damaged key record is a damaged database.
        std::vector<unsigned char> stored;
        const bool decoded = dbwrapper_private::DecodeSlice(raw, 0, stored);
        if (!decoded || stored.size() != OBFUSCATION_KEY_LENGTH) {
            throw dbwrapper_error("Corrupt obfuscation key record in " + fs::PathToString(path));
        }
        m_obfuscate_key = stored;
    } else if (obfuscate && IsEmpty()) {
        // A key is created only while the store has no records; values written earlier without it
        // would be misread once the mask applied.
        std::vector<unsigned char> new_key(OBFUSCATION_KEY_LENGTH);
        GetRandomBytes(new_key.data(), static_cast<int>(new_key.size()));
        WriteKeyValue(OBFUSCATION_KEY_RECORD_KEY, new_key);
        m_obfuscate_key = new_key;
        LogPrintf("Wrote new obfuscate key for %s: %s\n", fs::PathToString(path),
                  BytesToHex(m_obfuscate_key));
    }
    // Only now: the key record itself is stored plain.
    m_obfuscate_mask = KeyMask(m_obfuscate_key.data(), 0);
    LogPrintf("Using obfuscation key for %s: %s\n", fs::PathToString(path),
              BytesToHex(m_obfuscate_key));
}

CLevelDBStore::~CLevelDBStore() = default;

bool CLevelDBStore::ReadRaw(const leveldb::Slice& key, std::string& raw) const {
    const leveldb::Status status = m_db->Get(m_read_options, key, &raw);
    // A missing key is a normal answer, not an error. Other failures throw, so true means raw
    // holds the stored bytes, with any mask still on them.
    if (status.IsNotFound()) return false;
    if (!status.ok()) {
        LogPrintf("LevelDB read failure: %s\n", status.ToString());
        dbwrapper_private::HandleError(status, m_place);
    }
    return true;
}

bool CLevelDBStore::WriteBatch(CDBBatch& batch, bool sync) {
    const bool log_memory = GetDebugLogger().IsCategoryEnabled(LogCategory::LEVELDB);
    double before = 0;
    if (log_memory) before = MemoryUsage() / 1024.0 / 1024;
    // A failed write throws here, so callers learn of it by exception and never by a false return.
    dbwrapper_private::HandleError(
        m_db->Write(sync ? m_sync_options : m_write_options, &batch.m_batch), m_place);
    if (log_memory) {
        const double after = MemoryUsage() / 1024.0 / 1024;
        LogPrint(LogCategory::LEVELDB,
                 "WriteBatch memory usage: db=%s, before=%.1fMiB, after=%.1fMiB\n", m_name, before,
                 after);
    }
    return true;
}

bool CLevelDBStore::IsEmpty() {
    std::unique_ptr<CLevelDBCursor> cursor = NewCursor();
    // One seek is enough to tell, whatever the size of the database.
    cursor->SeekToFirst();
    return !cursor->IsValid();
}

size_t CLevelDBStore::MemoryUsage() const {
    std::string memory;
    if (!m_db->GetProperty("leveldb.approximate-memory-usage", &memory)) {
        LogPrint(LogCategory::LEVELDB, "Failed to get approximate-memory-usage property\n");
        return 0;
    }
    // The property is a byte count in decimal text; WriteBatch turns it into MiB, so 3145728 is
    // logged as 3.0.
    return std::stoul(memory);
}
