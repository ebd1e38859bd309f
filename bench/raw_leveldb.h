// Raw LevelDB for benchmarks that compare the store with it: a database
// opened with the options the store derives from the same cache budget, and
// a writer that masks values with a fixed key and writes them in batches of
// about a given size, as the store's callers do.
#ifndef TARNVALE_BENCH_RAW_LEVELDB_H
#define TARNVALE_BENCH_RAW_LEVELDB_H

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

class RawLevelDB {
public:
    RawLevelDB(const std::filesystem::path& path, size_t cache_bytes)
        : m_filter(leveldb::NewBloomFilterPolicy(10)),
          m_cache(leveldb::NewLRUCache(cache_bytes / 2)) {
        leveldb::Options options;
        options.create_if_missing = true;
        options.block_cache = m_cache.get();
        options.write_buffer_size = cache_bytes / 4;
        options.filter_policy = m_filter.get();
        options.compression = leveldb::kNoCompression;
        options.paranoid_checks = true;
        leveldb::DB* db = nullptr;
        leveldb::DB::Open(options, path.string(), &db);
        m_db.reset(db);
    }

    leveldb::DB& Get() { return *m_db; }

private:
    std::unique_ptr<const leveldb::FilterPolicy> m_filter;
    std::unique_ptr<leveldb::Cache> m_cache;
    std::unique_ptr<leveldb::DB> m_db;
};

// Masks each value with an 8-byte key and commits a batch whenever it holds
// more than `batch_bytes` (counted as the store counts them).
class MaskedBatchWriter {
public:
    MaskedBatchWriter(leveldb::DB& db, size_t batch_bytes) : m_db(db), m_limit(batch_bytes) {}

    void Put(const leveldb::Slice& key, const uint8_t* value, size_t size) {
        m_value.assign(reinterpret_cast<const char*>(value), size);
        for (size_t b = 0; b < size; ++b) m_value[b] ^= MASK[b % 8];
        m_batch.Put(key, m_value);
        m_bytes += 3 + key.size() + size;
        if (m_bytes > m_limit) Commit();
    }
    void Commit() {
        m_db.Write(leveldb::WriteOptions(), &m_batch);
        m_batch.Clear();
        m_bytes = 0;
    }

private:
    static constexpr uint8_t MASK[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

    leveldb::DB& m_db;
    size_t m_limit;
    leveldb::WriteBatch m_batch;
    std::string m_value;
    size_t m_bytes = 0;
};

#endif  // TARNVALE_BENCH_RAW_LEVELDB_H
