// wallet_load_records over a Berkeley DB file: the same input (a key length
// byte and the key, a value length in two bytes little-endian and the
// value, repeated) written into the B-tree "main" of a new file
// "wallet.dat" in a directory of this process's own (a repeated key keeps
// its first value), which is then opened as loadwallet opens a legacy
// wallet's path (the library's verification, the environment, the batch's
// "version" record) and loaded and used as in test/lib/fuzz_wallet_load.h.
// What only a Berkeley DB file gets: its cursor walks the records in key
// order, its batch reads them through the library's buffers, and a wallet
// the loader asks to be rewritten (encrypted by a version that left its key
// pool in plain text) is copied and renamed over itself before the load
// fails, as the node does.
#include <db_cxx.h>
#include <fs.h>
#include <lib/fuzz_scratch_dir.h>
#include <lib/fuzz_wallet_load.h>
#include <wallet/database_interface.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" void TarnvaleFuzzSetUp() {
    testlib::FuzzWalletLoadSetUp();
    (void)testlib::FuzzScratchDir();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path dir = testlib::FreshFuzzDir("w");
    {
        // Written as the rewrite writes its copy: outside any environment,
        // so no log refers to the file.
        Db db(nullptr, DB_CXX_NO_EXCEPTIONS);
        const fs::path file = dir / "wallet.dat";
        if (db.open(nullptr, file.c_str(), "main", DB_BTREE, DB_CREATE | DB_EXCL, 0600) != 0) {
            std::abort();
        }
        testlib::ForEachFuzzRecord(
            data, size, [&](std::vector<unsigned char> key, std::vector<unsigned char> value) {
                Dbt key_item(key.data(), static_cast<uint32_t>(key.size()));
                Dbt value_item(value.data(), static_cast<uint32_t>(value.size()));
                (void)db.put(nullptr, &key_item, &value_item, DB_NOOVERWRITE);
            });
        if (db.close(0) != 0) std::abort();
    }
    testlib::FuzzOpenAndLoadWallet(dir, DatabaseFormatKind::FORMAT_BDB);
    return 0;
}
