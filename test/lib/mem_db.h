// An in-memory implementation of the extension-block library's key-value
// interfaces (mw::DBWrapper, DBBatch, DBIterator) over a sorted map, for
// tests of the tables and MMRs without LevelDB. It counts reads, so a test
// can tell that an answer came without touching the store.

#ifndef TARNVALE_TEST_LIB_MEM_DB_H
#define TARNVALE_TEST_LIB_MEM_DB_H

#include <mw/db/DBWrapper.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

class MemDB : public mw::DBWrapper {
public:
    using Records = std::map<std::string, std::vector<uint8_t>>;

    bool Read(const std::string& key, std::vector<uint8_t>& value) const override {
        ++reads;
        auto it = records.find(key);
        if (it == records.end()) return false;
        value = it->second;
        return true;
    }

    std::unique_ptr<mw::DBIterator> NewIterator() override {
        return std::make_unique<Iterator>(records);
    }
    std::unique_ptr<mw::DBBatch> CreateBatch() override { return std::make_unique<Batch>(records); }

    // Every write and erase, in order; applied to `records` on Commit.
    class Batch : public mw::DBBatch {
    public:
        explicit Batch(Records& target) : m_target(target) {}
        void Write(const std::string& key, const std::vector<uint8_t>& value) override {
            ops.emplace_back(key, value);
        }
        void Erase(const std::string& key) override { ops.emplace_back(key, std::nullopt); }
        void Commit() override {
            for (const auto& [key, value] : ops) {
                if (value) {
                    m_target[key] = *value;
                } else {
                    m_target.erase(key);
                }
            }
            ++commits;
        }

        std::vector<std::pair<std::string, std::optional<std::vector<uint8_t>>>> ops;
        int commits = 0;

    private:
        Records& m_target;
    };

    Records records;
    mutable int reads = 0;

private:
    class Iterator : public mw::DBIterator {
    public:
        explicit Iterator(const Records& records) : m_records(records), m_it(records.end()) {}
        void Seek(const std::string& key) override { m_it = m_records.lower_bound(key); }
        void Next() override { ++m_it; }
        bool GetKey(std::string& key) const override {
            key = m_it->first;
            return true;
        }
        bool Valid() const override { return m_it != m_records.end(); }

    private:
        const Records& m_records;
        Records::const_iterator m_it;
    };
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_MEM_DB_H
