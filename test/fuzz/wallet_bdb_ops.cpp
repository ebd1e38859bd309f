// A Berkeley DB wallet followed by a sequence of operations on it
// (test/lib/fuzz_wallet_ops.h): the file part is a list of records as
// wallet_load_records_bdb reads one (a key length byte and the key, a value
// length in two bytes little-endian and the value, repeated), written into
// "wallet.dat" of the wallet directory's wallet "w" as that target writes
// it (test/lib/fuzz_bdb_records.h); loadwallet loads it, and each operation is a
// wallet command or a chain notification, as a node runs them for a user of
// the loaded wallet.
#include <lib/fuzz_bdb_records.h>
#include <lib/fuzz_scratch_dir.h>
#include <lib/fuzz_wallet_ops.h>
#include <wallet/database_interface.h>

#include <cstdint>

extern "C" void TarnvaleFuzzSetUp() { testlib::FuzzWalletOpsSetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const testlib::FuzzWalletInput input = testlib::SplitFuzzWalletInput(data, size);
    const fs::path dir = testlib::FreshFuzzDir(testlib::FUZZ_WALLET_NAME);
    testlib::WriteFuzzRecordsToBdbFile(dir / "wallet.dat", input.file.data(), input.file.size());
    testlib::FuzzWalletFileOps(DatabaseFormatKind::FORMAT_BDB, input.ops);
    return 0;
}
