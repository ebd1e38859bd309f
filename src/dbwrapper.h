// CLevelDBStore: the one wrapper through which the node uses LevelDB. Every
// key-value database of the node (chain state, block tree, indexes) is one.
// Keys and values are serialized with the disk type and client version
// 210300; every stored value is XORed with the database's 8-byte
// obfuscation key (all zero: stored plain). Keys are never masked.
//
// The obfuscation key lives in the database itself, under the 15-byte key
// 0E 00 "obfuscate_key" as a byte vector (08 and the 8 bytes), stored plain.
// A new, empty database opened with `obfuscate` gets a random key; an
// existing one keeps what it has (none: values stay plain).
//
// CDBBatch collects writes and erases that WriteBatch commits atomically,
// with a running size estimate; CLevelDBCursor iterates in LevelDB's byte
// order of the serialized keys. CPelmintLevelDBLogger carries LevelDB's own
// log lines to the node log under the "leveldb" category.
//
// Errors: every LevelDB failure other than not-found is logged as "Fatal
// LevelDB error: <status>" with a hint line and thrown as dbwrapper_error;
// a false result never stands for an I/O error. A record that does not
// decode as the requested type reads as false (Read), or is thrown as
// dbwrapper_error "Corrupted record in <database>: <why>" (ReadIntact, for
// records whose absence means something else than their damage). The
// obfuscation key record's corruption would unmask every value wrongly:
// that throws dbwrapper_error at construction.
// Ownership: the store owns its LevelDB handle, cache, filter policy,
// logger and (memory-only) environment; batches and cursors refer to their
// store and must not outlive it.
// Thread safety: LevelDB's own: the store may be used from several threads;
// a batch or cursor from one at a time. The key is fixed at construction.

#ifndef TARNVALE_DBWRAPPER_H
#define TARNVALE_DBWRAPPER_H

#include <fs.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <serialize.h>
#include <streams.h>
#include <util/dbwrapper_error.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

static constexpr int DBWRAPPER_CLIENT_VERSION = 210300;
static constexpr size_t DBWRAPPER_PREALLOC_KEY_SIZE = 64;
static constexpr size_t DBWRAPPER_PREALLOC_VALUE_SIZE = 1024;

class CLevelDBStore;

namespace dbwrapper_private {

// Reads serialized data straight out of LevelDB's bytes, unmasking it with
// the store's key (as a mask, KeyMask; 0 for none) as it copies, so
// decoding a record copies it only once. Reads past the end throw
// "CDataStream::read(): end of data", as a memory stream would.
class SliceReader : public ObjectReader<SliceReader> {
public:
    SliceReader(const leveldb::Slice& bytes, uint64_t mask)
        : m_data(reinterpret_cast<const unsigned char*>(bytes.data())),
          m_size(bytes.size()),
          m_mask(mask) {}

    int GetType() const { return SERIALIZE_TYPE_DISK; }
    int GetVersion() const { return DBWRAPPER_CLIENT_VERSION; }

    void read(void* destination, size_t n) {
        if (n > m_size - m_pos) throw StreamFailure("CDataStream::read(): end of data");
        const uint64_t mask = std::rotr(m_mask, static_cast<int>(8 * (m_pos % 8)));
        XorCopy(static_cast<unsigned char*>(destination), m_data + m_pos, n, mask);
        m_pos += n;
    }

private:
    const unsigned char* m_data;
    size_t m_size;
    size_t m_pos = 0;
    uint64_t m_mask;
};

// Decodes `bytes` as one T; false when they don't decode.
template <typename T>
bool DecodeSlice(const leveldb::Slice& bytes, uint64_t mask, T& value) {
    SliceReader reader(bytes, mask);
    try {
        reader >> value;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Serializes keys and values into a caller's byte buffer (appending), as
// the store's disk type and client version.
template <typename Buffer>
class BufferWriter : public ObjectWriter<BufferWriter<Buffer>> {
public:
    explicit BufferWriter(Buffer& buffer) : m_buffer(buffer) {}

    int GetType() const { return SERIALIZE_TYPE_DISK; }
    int GetVersion() const { return DBWRAPPER_CLIENT_VERSION; }

    void write(const void* bytes, size_t n) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        m_buffer.insert(m_buffer.end(), p, p + n);
    }

private:
    Buffer& m_buffer;
};

// A serialized key, viewed as a slice; keys of up to 64 bytes stay on the
// stack.
class KeySlice {
public:
    template <typename K>
    explicit KeySlice(const K& key) {
        BufferWriter(m_bytes) << key;
    }
    leveldb::Slice Get() const {
        return leveldb::Slice(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size());
    }

private:
    prevector<DBWRAPPER_PREALLOC_KEY_SIZE, unsigned char> m_bytes;
};

// Throws dbwrapper_error (after logging) unless `status` is OK; with a
// `store` (its path) the text names it, for an error that LevelDB's own
// text would leave without a place (a checksum in the manifest).
void HandleError(const leveldb::Status& status, const std::string& store = {});

// Logs and throws dbwrapper_error "Corrupted record in <name>: <why>".
[[noreturn]] void ReportCorruptRecord(const std::string& name, const std::string& why);

}  // namespace dbwrapper_private

class CPelmintLevelDBLogger : public leveldb::Logger {
public:
    // Writes "leveldb: <message>" when the "leveldb" category is on; a
    // message is cut to 29999 bytes.
    void Logv(const char* format, va_list ap) override;
};

class CDBBatch {
public:
    explicit CDBBatch(const CLevelDBStore& store);
    CDBBatch(const CDBBatch&) = delete;
    CDBBatch& operator=(const CDBBatch&) = delete;

    void Clear() {
        m_batch.Clear();
        m_size_estimate = 0;
    }

    template <typename K, typename V>
    void Write(const K& key, const V& value) {
        // Cleared first: a serializer that threw last time left bytes behind.
        m_scratch.clear();
        dbwrapper_private::BufferWriter writer(m_scratch);
        writer << key;
        const size_t key_size = m_scratch.size();
        writer << value;
        PutScratch(key_size);
    }

    template <typename K>
    void Erase(const K& key) {
        m_scratch.clear();
        dbwrapper_private::BufferWriter(m_scratch) << key;
        EraseScratch();
    }

    // Bytes the batch will roughly take in LevelDB's log.
    size_t SizeEstimate() const { return m_size_estimate; }

private:
    friend class CLevelDBStore;

    // Masks the value part of m_scratch (from `key_size` on) in place and
    // hands key and value to the LevelDB batch, which copies them.
    void PutScratch(size_t key_size);
    void EraseScratch();

    const CLevelDBStore& m_store;
    leveldb::WriteBatch m_batch;
    // The serialized key, then the value, of the entry being added; its
    // storage is kept from entry to entry.
    std::vector<unsigned char> m_scratch;
    size_t m_size_estimate = 0;
};

class CLevelDBCursor {
public:
    CLevelDBCursor(const CLevelDBStore& store, leveldb::Iterator* iterator)
        : m_store(store), m_iterator(iterator) {}
    CLevelDBCursor(const CLevelDBCursor&) = delete;
    CLevelDBCursor& operator=(const CLevelDBCursor&) = delete;

    void SeekToFirst() { m_iterator->SeekToFirst(); }

    template <typename K>
    void Seek(const K& key) {
        m_iterator->Seek(dbwrapper_private::KeySlice(key).Get());
    }

    // At the first key at or past the raw bytes `key`.
    void SeekRaw(const leveldb::Slice& key) { m_iterator->Seek(key); }

    // Whether the cursor stands at a record. Throws: dbwrapper_error when
    // the walk stopped at a read error (a damaged table) instead of the
    // end: the records past it would otherwise go missing unseen.
    bool IsValid() const {
        if (m_iterator->Valid()) return true;
        if (!m_iterator->status().ok()) ThrowReadError();
        return false;
    }
    void Advance() { m_iterator->Next(); }

    // False when the current key or value does not decode as `key`/`value`.
    template <typename K>
    bool GetKey(K& key) const {
        return dbwrapper_private::DecodeSlice(m_iterator->key(), 0, key);
    }

    template <typename V>
    bool GetValue(V& value) const;

    // The raw bytes of the current record (the value still masked).
    leveldb::Slice RawKey() const { return m_iterator->key(); }
    leveldb::Slice RawValue() const { return m_iterator->value(); }
    // The store read, for decoding copied raw records later.
    const CLevelDBStore& Store() const { return m_store; }

private:
    [[noreturn]] void ThrowReadError() const;

    const CLevelDBStore& m_store;
    std::unique_ptr<leveldb::Iterator> m_iterator;
};

class CLevelDBStore {
public:
    // Opens (creating, or after wiping it) the database at `path`, or an
    // empty one in memory. `env`, when given, replaces LevelDB's default
    // environment for a store on disk (tests inject faults through it); it
    // is not owned and must outlive the store.
    CLevelDBStore(const fs::path& path, size_t cache_bytes, bool memory_only = false,
                  bool wipe = false, bool obfuscate = false, leveldb::Env* env = nullptr);
    ~CLevelDBStore();
    CLevelDBStore(const CLevelDBStore&) = delete;
    CLevelDBStore& operator=(const CLevelDBStore&) = delete;

    template <typename K, typename V>
    bool Read(const K& key, V& value) const {
        std::string raw;
        return ReadRaw(dbwrapper_private::KeySlice(key).Get(), raw) && Decode(raw, value, false);
    }

    // As Read, but a record that is there and does not decode throws
    // dbwrapper_error; false means absent, and only that.
    template <typename K, typename V>
    bool ReadIntact(const K& key, V& value) const {
        std::string raw;
        return ReadRaw(dbwrapper_private::KeySlice(key).Get(), raw) && Decode(raw, value, true);
    }

    // A byte vector under a text key, as ReadIntact reads it.
    bool ReadBytes(const std::string& key, std::vector<uint8_t>& value) const {
        return ReadIntact(key, value);
    }

    template <typename K>
    bool Exists(const K& key) const {
        std::string raw;
        return ReadRaw(dbwrapper_private::KeySlice(key).Get(), raw);
    }

    template <typename K, typename V>
    bool WriteKeyValue(const K& key, const V& value, bool sync = false) {
        CDBBatch batch(*this);
        batch.Write(key, value);
        return WriteBatch(batch, sync);
    }

    template <typename K>
    bool Erase(const K& key, bool sync = false) {
        CDBBatch batch(*this);
        batch.Erase(key);
        return WriteBatch(batch, sync);
    }

    // Commits the whole batch or nothing; with `sync` it is on the disk
    // when this returns. Always true: failures throw.
    bool WriteBatch(CDBBatch& batch, bool sync = false);

    bool IsEmpty();
    std::unique_ptr<CLevelDBCursor> NewCursor() const {
        return std::make_unique<CLevelDBCursor>(*this, m_db->NewIterator(m_iter_options));
    }

    template <typename K>
    uint64_t EstimateSize(const K& begin_key, const K& end_key) const {
        const dbwrapper_private::KeySlice begin(begin_key);
        const dbwrapper_private::KeySlice end(end_key);
        const leveldb::Range range(begin.Get(), end.Get());
        uint64_t size = 0;
        m_db->GetApproximateSizes(&range, 1, &size);
        return size;
    }

    template <typename K>
    void CompactRange(const K& begin_key, const K& end_key) const {
        const dbwrapper_private::KeySlice begin(begin_key);
        const dbwrapper_private::KeySlice end(end_key);
        const leveldb::Slice b = begin.Get(), e = end.Get();
        m_db->CompactRange(&b, &e);
    }

    size_t MemoryUsage() const;
    const std::vector<unsigned char>& ObfuscationKey() const { return m_obfuscate_key; }
    // The key as batches and cursors apply it (KeyMask at offset 0).
    uint64_t ObfuscationMask() const { return m_obfuscate_mask; }
    const std::string& Name() const { return m_name; }
    // The directory's path as opened ("" in memory), for error texts.
    const std::string& Place() const { return m_place; }

    static const std::string OBFUSCATION_KEY_RECORD_KEY;
    static constexpr size_t OBFUSCATION_KEY_LENGTH = 8;

private:
    // True with the stored bytes; false when absent; throws otherwise.
    bool ReadRaw(const leveldb::Slice& key, std::string& raw) const;

    // Unmasks and decodes a stored value; one that does not decode is false,
    // or with `corrupt_is_error` a dbwrapper_error.
    template <typename V>
    bool Decode(const std::string& raw, V& value, bool corrupt_is_error) const {
        dbwrapper_private::SliceReader reader(raw, m_obfuscate_mask);
        try {
            reader >> value;
        } catch (const std::exception& e) {
            if (corrupt_is_error) dbwrapper_private::ReportCorruptRecord(m_name, e.what());
            return false;
        }
        return true;
    }

    // Destroyed in reverse order: the database first, the environment last.
    std::unique_ptr<leveldb::Env> m_env;
    std::unique_ptr<leveldb::Cache> m_cache;
    std::unique_ptr<leveldb::Logger> m_logger;
    std::unique_ptr<const leveldb::FilterPolicy> m_filter;
    leveldb::Options m_options;
    leveldb::ReadOptions m_read_options;
    leveldb::ReadOptions m_iter_options;
    leveldb::WriteOptions m_write_options;
    leveldb::WriteOptions m_sync_options;
    std::unique_ptr<leveldb::DB> m_db;
    std::string m_name;
    std::string m_place;
    std::vector<unsigned char> m_obfuscate_key;
    uint64_t m_obfuscate_mask = 0;
};

template <typename V>
bool CLevelDBCursor::GetValue(V& value) const {
    return dbwrapper_private::DecodeSlice(m_iterator->value(), m_store.ObfuscationMask(), value);
}

#endif  // TARNVALE_DBWRAPPER_H
