// Arbitrary bytes as an SQLite wallet file ("wallet.dat" in a directory of
// this process's own), opened as loadwallet opens a wallet path (header and
// integrity checks, verification) and, when it opens, loaded and used as in
// test/lib/fuzz_wallet_load.h. Only the SQLite format is asked for: another
// file is refused by the opening, as a wrong format.
#include <fs.h>
#include <lib/fuzz_scratch_dir.h>
#include <lib/fuzz_wallet_load.h>
#include <wallet/database_interface.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

extern "C" void TarnvaleFuzzSetUp() {
    testlib::FuzzWalletLoadSetUp();
    (void)testlib::FuzzScratchDir();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path dir = testlib::FreshFuzzDir("w");
    {
        std::ofstream out(dir / "wallet.dat", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) std::abort();
    }
    testlib::FuzzOpenAndLoadWallet(dir, DatabaseFormatKind::FORMAT_SQLITE);
    return 0;
}
