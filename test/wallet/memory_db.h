// A wallet database over a map in memory, for tests of the layers above the
// back ends: it stores what batches write, counts batches made, batch and
// idle flushes, refuses writes whose key holds `refuse_marker` and erasures
// whose key holds `refuse_erase_marker`, and answers idle flushes as told.
// An aborted transaction (or one its batch closes without committing) takes
// its writes and erasures back, as a file's does.
#ifndef TARNVALE_TEST_WALLET_MEMORY_DB_H
#define TARNVALE_TEST_WALLET_MEMORY_DB_H

#include <wallet/database_interface.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallettest {

using Bytes = std::vector<unsigned char>;

class MemoryDatabase final : public WalletDatabase {
public:
    class Batch final : public DatabaseBatch {
    public:
        explicit Batch(MemoryDatabase& db) : m_db(db) {}
        ~Batch() override { (void)AbortTransaction(); }
        bool ReadKey(CDataStream& key, CDataStream& value) override {
            const auto it = m_db.store.find(Bytes(key.begin(), key.end()));
            if (it == m_db.store.end()) return false;
            value.write(it->second.data(), it->second.size());
            return true;
        }
        bool WriteKey(CDataStream& key, CDataStream& value, bool overwrite) override {
            Bytes k(key.begin(), key.end());
            if (!m_db.refuse_marker.empty() &&
                std::string(k.begin(), k.end()).find(m_db.refuse_marker) != std::string::npos) {
                return false;
            }
            if (!overwrite && m_db.store.count(k)) return false;
            Remember(k);
            m_db.store[k] = Bytes(value.begin(), value.end());
            return true;
        }
        bool EraseKey(CDataStream& key) override {
            const Bytes k(key.begin(), key.end());
            if (!m_db.refuse_erase_marker.empty() &&
                std::string(k.begin(), k.end()).find(m_db.refuse_erase_marker) !=
                    std::string::npos) {
                return false;
            }
            Remember(k);
            m_db.store.erase(k);
            return true;
        }
        bool KeyExists(CDataStream& key) override {
            return m_db.store.count(Bytes(key.begin(), key.end())) > 0;
        }
        void Flush() override { ++m_db.batch_flushes; }
        void Close() override {}
        bool OpenCursor() override { return false; }
        bool ReadAtCursor(CDataStream&, CDataStream&, bool&) override { return false; }
        void CloseCursor() override {}
        bool BeginTransaction() override {
            if (!m_undo) m_undo.emplace();
            return true;
        }
        bool CommitTransaction() override {
            ++m_db.commits;
            m_undo.reset();
            return true;
        }
        bool AbortTransaction() override {
            if (!m_undo) return true;
            for (auto it = m_undo->rbegin(); it != m_undo->rend(); ++it) {
                if (it->second) {
                    m_db.store[it->first] = *it->second;
                } else {
                    m_db.store.erase(it->first);
                }
            }
            m_undo.reset();
            return true;
        }

    private:
        // Within a transaction: the key's value before this change, or none.
        void Remember(const Bytes& key) {
            if (!m_undo) return;
            const auto it = m_db.store.find(key);
            m_undo->emplace_back(key, it == m_db.store.end() ? std::nullopt
                                                             : std::optional<Bytes>(it->second));
        }

        MemoryDatabase& m_db;
        std::optional<std::vector<std::pair<Bytes, std::optional<Bytes>>>> m_undo;
    };

    void Open() override {}
    void AddUser() override {}
    void RemoveUser() override {}
    bool RewriteCompacted(const char*) override { return true; }
    bool Backup(const std::string&) override { return true; }
    void Flush() override {}
    void Close() override {}
    bool FlushWhenIdle() override {
        ++idle_flushes;
        if (during_idle_flush) during_idle_flush();
        return idle_answer;
    }
    void ReloadEnvironment() override {}
    std::string DataFileName() const override { return "memory"; }
    std::string FormatName() const override { return "memory"; }
    std::unique_ptr<DatabaseBatch> NewBatch(bool) override {
        ++batches;
        return std::make_unique<Batch>(*this);
    }

    std::map<Bytes, Bytes> store;
    int commits{0};
    // Batches made: each one of a real database opens it and flushes its
    // log when closed.
    int batches{0};
    std::string refuse_marker;
    // Erasures of keys holding it are refused.
    std::string refuse_erase_marker;
    int batch_flushes{0};
    int idle_flushes{0};
    bool idle_answer{true};
    std::function<void()> during_idle_flush;
};

}  // namespace wallettest

#endif  // TARNVALE_TEST_WALLET_MEMORY_DB_H
