// The abstract database's typed operations, the dummy database and the
// periodic flush of idle databases.
#include <gtest/gtest.h>
#include <util/time.h>
#include <wallet/database_interface.h>

#include <map>
#include <string>
#include <vector>

namespace {

// An in-memory batch over a map, so the typed operations and the flush task
// are seen against real stored bytes.
class MapBatch final : public DatabaseBatch {
public:
    explicit MapBatch(std::map<std::vector<unsigned char>, std::vector<unsigned char>>& store)
        : m_store(store) {}
    bool ReadKey(CDataStream& key, CDataStream& value) override {
        const auto it = m_store.find({key.begin(), key.end()});
        if (it == m_store.end()) return false;
        value.write(it->second.data(), it->second.size());
        return true;
    }
    bool WriteKey(CDataStream& key, CDataStream& value, bool overwrite) override {
        std::vector<unsigned char> k(key.begin(), key.end());
        if (!overwrite && m_store.count(k)) return false;
        m_store[k].assign(value.begin(), value.end());
        return true;
    }
    bool EraseKey(CDataStream& key) override {
        m_store.erase({key.begin(), key.end()});
        return true;
    }
    bool KeyExists(CDataStream& key) override {
        return m_store.count({key.begin(), key.end()}) > 0;
    }
    void Flush() override {}
    void Close() override {}
    bool OpenCursor() override { return false; }
    bool ReadAtCursor(CDataStream&, CDataStream&, bool&) override { return false; }
    void CloseCursor() override {}
    bool BeginTransaction() override { return false; }
    bool CommitTransaction() override { return false; }
    bool AbortTransaction() override { return false; }

private:
    std::map<std::vector<unsigned char>, std::vector<unsigned char>>& m_store;
};

// Counts idle flushes; answers as told.
class CountingDatabase final : public WalletDatabase {
public:
    void Open() override {}
    void AddUser() override {}
    void RemoveUser() override {}
    bool RewriteCompacted(const char*) override { return true; }
    bool Backup(const std::string&) override { return true; }
    void Flush() override {}
    void Close() override {}
    bool FlushWhenIdle() override {
        ++flushes;
        if (during_flush) during_flush();
        return answer;
    }
    void ReloadEnvironment() override {}
    std::string DataFileName() const override { return "counting"; }
    std::string FormatName() const override { return "counting"; }
    std::unique_ptr<DatabaseBatch> NewBatch(bool) override { return nullptr; }

    int flushes{0};
    bool answer{true};
    std::function<void()> during_flush;
};

class MockTime {
public:
    explicit MockTime(int64_t t) { SetMockTimeSeconds(t); }
    ~MockTime() { SetMockTimeSeconds(0); }
    void Set(int64_t t) { SetMockTimeSeconds(t); }
};

}  // namespace

TEST(DatabaseInterface, TypedOperationsUseRecordStreams) {
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> store;
    MapBatch batch(store);
    ASSERT_TRUE(batch.WriteValue(std::string("minversion"), int32_t{210300}));
    // Key: compact size and name; value: int32 little-endian.
    const std::vector<unsigned char> key{10, 'm', 'i', 'n', 'v', 'e', 'r', 's', 'i', 'o', 'n'};
    ASSERT_EQ(store.count(key), 1u);
    EXPECT_EQ(store[key], (std::vector<unsigned char>{0x7c, 0x35, 0x03, 0x00}));

    EXPECT_FALSE(batch.WriteValue(std::string("minversion"), int32_t{1}, /*overwrite=*/false));
    EXPECT_TRUE(batch.HasValue(std::string("minversion")));

    // Extra bytes after a value are ignored; a short value is a failed read.
    store[key].push_back(0xAB);
    int32_t v = 0;
    EXPECT_TRUE(batch.ReadValue(std::string("minversion"), v));
    EXPECT_EQ(v, 210300);
    int64_t wide = 0;
    EXPECT_FALSE(batch.ReadValue(std::string("minversion"), wide));
    EXPECT_FALSE(batch.ReadValue(std::string("absent"), v));

    EXPECT_TRUE(batch.EraseValue(std::string("minversion")));
    EXPECT_FALSE(batch.HasValue(std::string("minversion")));
}

TEST(DatabaseInterface, DummyStoresNothingAndSucceeds) {
    const auto db = CreateDummyDatabase();
    EXPECT_EQ(db->FormatName(), "dummy");
    EXPECT_EQ(db->DataFileName(), "dummy");
    EXPECT_TRUE(db->FlushWhenIdle());
    EXPECT_TRUE(db->Backup("/nonexistent/x"));
    EXPECT_TRUE(db->RewriteCompacted("\x04pool"));
    db->MarkUpdated();
    EXPECT_EQ(db->m_update_count, 1u);

    const auto batch = db->NewBatch(true);
    ASSERT_TRUE(batch->WriteValue(std::string("name"), std::string("x")));
    CDataStream key = MakeRecordStream();
    key << std::string("name");
    CDataStream value = MakeRecordStream();
    EXPECT_TRUE(batch->ReadKey(key, value));
    EXPECT_TRUE(value.empty());
    bool complete = false;
    EXPECT_TRUE(batch->OpenCursor());
    EXPECT_TRUE(batch->ReadAtCursor(key, value, complete));
    EXPECT_FALSE(complete);
    EXPECT_TRUE(batch->BeginTransaction());
    EXPECT_TRUE(batch->CommitTransaction());
    EXPECT_TRUE(batch->AbortTransaction());
}

TEST(DatabaseInterface, FlushIdleWalletsAfterTwoQuietSeconds) {
    MockTime clock(1000);
    CountingDatabase db;
    WalletDatabase* const list[] = {&db};

    db.MarkUpdated();
    FlushIdleWallets(list);  // sees the change at 1000
    EXPECT_EQ(db.flushes, 0);
    clock.Set(1001);
    FlushIdleWallets(list);  // one second: not yet
    EXPECT_EQ(db.flushes, 0);
    clock.Set(1002);
    FlushIdleWallets(list);
    EXPECT_EQ(db.flushes, 1);
    EXPECT_EQ(db.m_flushed_count, 1u);
    FlushIdleWallets(list);  // nothing new
    EXPECT_EQ(db.flushes, 1);

    // A database that changes before every run is never flushed.
    for (int t = 1003; t < 1010; ++t) {
        db.MarkUpdated();
        clock.Set(t);
        FlushIdleWallets(list);
    }
    EXPECT_EQ(db.flushes, 1);

    // A refused flush (SQLite's answer) leaves the counter behind: tried again.
    db.answer = false;
    clock.Set(1020);
    FlushIdleWallets(list);
    FlushIdleWallets(list);
    EXPECT_EQ(db.flushes, 3);
    EXPECT_EQ(db.m_flushed_count, 1u);
}

TEST(DatabaseInterface, FlushIdleWalletsRunsOneAtATime) {
    MockTime clock(5000);
    CountingDatabase outer, inner;
    WalletDatabase* const outer_list[] = {&outer};
    WalletDatabase* const inner_list[] = {&inner};
    outer.MarkUpdated();
    inner.MarkUpdated();
    FlushIdleWallets(outer_list);
    FlushIdleWallets(inner_list);
    clock.Set(5010);
    // A run started while another runs returns at once and changes nothing.
    unsigned int seen_before = inner.m_seen_count;
    inner.MarkUpdated();
    outer.during_flush = [&] { FlushIdleWallets(inner_list); };
    FlushIdleWallets(outer_list);
    EXPECT_EQ(outer.flushes, 1);
    EXPECT_EQ(inner.flushes, 0);
    EXPECT_EQ(inner.m_seen_count, seen_before);
}
