// A whole wallet's records, in the order a file gives them to the loader,
// through the load and the first use after it (test/lib/fuzz_wallet_load.h):
// the records, the pass after them (descriptor caches expanded, keys entered,
// the key pool topped up) and new addresses, unlocking and locking. The input
// is a list of records: a key length byte and the key, a value length in two
// bytes (little-endian) and the value; they are stored in an SQLite database
// in memory in that order (a repeated key keeps its first value), which its
// cursor walks.
#include <lib/fuzz_wallet_load.h>
#include <wallet/sqlite.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" void TarnvaleFuzzSetUp() { testlib::FuzzWalletLoadSetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto db = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    {
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch(false);
        for (const testlib::FuzzRecord& record : testlib::FuzzRecords(data, size)) {
            CDataStream key(record.first, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            CDataStream value(record.second, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            (void)batch->WriteKey(key, value, false);
        }
    }
    (void)testlib::FuzzLoadWallet(std::move(db));
    return 0;
}
