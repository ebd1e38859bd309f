// The abstract database's typed operations, the dummy database and the
// periodic flush of idle databases.
#include <gtest/gtest.h>
#include <util/time.h>
#include <wallet/database_interface.h>
#include <wallet/memory_db.h>

#include <map>
#include <string>
#include <vector>

namespace {

using wallettest::MemoryDatabase;

class MockTime {
public:
    explicit MockTime(int64_t t) { SetMockTimeSeconds(t); }
    ~MockTime() { SetMockTimeSeconds(0); }
    void Set(int64_t t) { SetMockTimeSeconds(t); }
};

}  // namespace

TEST(DatabaseInterface, TypedOperationsUseRecordStreams) {
    MemoryDatabase db;
    auto& store = db.store;
    const auto owned = db.NewBatch(true);
    DatabaseBatch& batch = *owned;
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
    MemoryDatabase db;
    WalletDatabase* const list[] = {&db};

    db.MarkUpdated();
    FlushIdleWallets(list);  // sees the change at 1000
    EXPECT_EQ(db.idle_flushes, 0);
    clock.Set(1001);
    FlushIdleWallets(list);  // one second: not yet
    EXPECT_EQ(db.idle_flushes, 0);
    clock.Set(1002);
    FlushIdleWallets(list);
    EXPECT_EQ(db.idle_flushes, 1);
    EXPECT_EQ(db.m_flushed_count, 1u);
    FlushIdleWallets(list);  // nothing new
    EXPECT_EQ(db.idle_flushes, 1);

    // A database that changes before every run is never flushed.
    for (int t = 1003; t < 1010; ++t) {
        db.MarkUpdated();
        clock.Set(t);
        FlushIdleWallets(list);
    }
    EXPECT_EQ(db.idle_flushes, 1);

    // A refused flush (SQLite's answer) leaves the counter behind: tried again.
    db.idle_answer = false;
    clock.Set(1020);
    FlushIdleWallets(list);
    FlushIdleWallets(list);
    EXPECT_EQ(db.idle_flushes, 3);
    EXPECT_EQ(db.m_flushed_count, 1u);
}

TEST(DatabaseInterface, FlushIdleWalletsRunsOneAtATime) {
    MockTime clock(5000);
    MemoryDatabase outer, inner;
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
    outer.during_idle_flush = [&] { FlushIdleWallets(inner_list); };
    FlushIdleWallets(outer_list);
    EXPECT_EQ(outer.idle_flushes, 1);
    EXPECT_EQ(inner.idle_flushes, 0);
    EXPECT_EQ(inner.m_seen_count, seen_before);
}
