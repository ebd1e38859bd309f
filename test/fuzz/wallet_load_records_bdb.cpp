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
#include <fs.h>
#include <lib/fuzz_bdb_records.h>
#include <lib/fuzz_scratch_dir.h>
#include <lib/fuzz_wallet_load.h>
#include <wallet/database_interface.h>

#include <cstdint>

extern "C" void TarnvaleFuzzSetUp() {
    testlib::FuzzWalletLoadSetUp();
    (void)testlib::FuzzScratchDir();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path dir = testlib::FreshFuzzDir("w");
    testlib::WriteFuzzRecordsToBdbFile(dir / "wallet.dat", data, size);
    testlib::FuzzOpenAndLoadWallet(dir, DatabaseFormatKind::FORMAT_BDB);
    return 0;
}
