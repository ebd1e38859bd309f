// An SQLite wallet file followed by a sequence of operations on the wallet
// it holds (test/lib/fuzz_wallet_ops.h): the file part is written as
// "wallet.dat" of the wallet directory's wallet "w", loadwallet loads it,
// and each operation is a wallet command or a chain notification, as a node
// runs them for a user of the loaded wallet.
#include <lib/fuzz_scratch_dir.h>
#include <lib/fuzz_wallet_ops.h>
#include <wallet/database_interface.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

extern "C" void TarnvaleFuzzSetUp() { testlib::FuzzWalletOpsSetUp(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const testlib::FuzzWalletInput input = testlib::SplitFuzzWalletInput(data, size);
    const fs::path dir = testlib::FreshFuzzDir(testlib::FUZZ_WALLET_NAME);
    {
        std::ofstream out(dir / "wallet.dat", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(input.file.data()),
                  static_cast<std::streamsize>(input.file.size()));
        if (!out) std::abort();
    }
    testlib::FuzzWalletFileOps(DatabaseFormatKind::FORMAT_SQLITE, input.ops);
    return 0;
}
