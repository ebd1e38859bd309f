// Database: the extension-block library's table store over a DBWrapper. A
// table is a one-character key prefix; a record's key is the prefix and its
// key text, its value the record's serialization.
//
// Made for one task (a read, a list of writes, one flush step) over the
// store and, optionally, an open batch. With a batch, every write and erase
// joins it, and the store remembers what it wrote (its PendingValueMap), so
// its own later reads see those records before the batch is committed.
// Without a batch, each Put commits one batch of its own, and each Delete
// one per key.
//
// Records are decoded with the disk serialization type and version 70017;
// bytes after a record are ignored.
// Errors: Put of an empty list is a programming error (assert
// "!entries.empty()"); a stored value that does not decode is a damaged
// store, not an absent record: dbwrapper_error "Corrupt extension-block
// record <key>: <the stream's error>" (such as "CDataStream::read(): end of
// data"); store failures pass through from the DBWrapper.
// Thread safety: one thread at a time; the store object holds no lock.

#ifndef TARNVALE_MW_DB_DATABASE_H
#define TARNVALE_MW_DB_DATABASE_H

#include <mw/common/Serialize.h>
#include <mw/db/DBWrapper.h>
#include <mw/traits/Serializable.h>
#include <streams.h>
#include <util/dbwrapper_error.h>

#include <cassert>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Records of a table are read back through this type; see Database::Get.
template <typename T>
concept DatabaseRecord = std::is_base_of_v<Traits::ISerializable, T> &&
    requires(T t, CDataStream s) {
    t.ReadFromStream(s);
};

class Database {
public:
    template <typename T>
    using Entry = std::pair<std::string, std::shared_ptr<const T>>;

    explicit Database(mw::DBWrapper* db, mw::DBBatch* batch = nullptr) : m_db(db), m_batch(batch) {}

    template <typename T>
    void Put(char prefix, const std::vector<Entry<T>>& entries) {
        assert(!entries.empty());
        if (m_batch) {
            for (const auto& entry : entries) WriteEntry(*m_batch, m_pending, prefix, entry);
            return;
        }
        std::unique_ptr<mw::DBBatch> batch = m_db->CreateBatch();
        PendingValueMap pending;
        for (const auto& entry : entries) WriteEntry(*batch, pending, prefix, entry);
        batch->Commit();
    }

    // The record, or null when absent. A record this store wrote through
    // its batch is returned as the very object written.
    template <DatabaseRecord T>
    std::shared_ptr<const T> Get(char prefix, const std::string& key) const {
        const std::string full_key = prefix + key;
        if (m_batch) {
            auto it = m_pending.find(full_key);
            if (it != m_pending.end() && !it->second.empty()) {
                if (auto pending = std::dynamic_pointer_cast<const T>(it->second.back())) {
                    return pending;
                }
            }
        }
        std::vector<uint8_t> bytes;
        if (!m_db->Read(full_key, bytes)) return nullptr;
        CDataStream stream(bytes, SERIALIZE_TYPE_DISK, mw::ser::SER_VERSION);
        auto record = std::make_shared<T>();
        try {
            record->ReadFromStream(stream);
        } catch (const std::exception& e) {
            throw dbwrapper_error("Corrupt extension-block record " + full_key + ": " + e.what());
        }
        return record;
    }

    void Delete(char prefix, const std::vector<std::string>& keys);

private:
    using PendingValueMap =
        std::map<std::string, std::vector<std::shared_ptr<const Traits::ISerializable>>>;

    template <typename T>
    static void WriteEntry(mw::DBBatch& batch, PendingValueMap& pending, char prefix,
                           const Entry<T>& entry) {
        const std::string full_key = prefix + entry.first;
        batch.Write(full_key, entry.second->Serialized());
        pending[full_key].push_back(entry.second);
    }

    mw::DBWrapper* m_db;
    mw::DBBatch* m_batch;
    PendingValueMap m_pending;
};

#endif  // TARNVALE_MW_DB_DATABASE_H
