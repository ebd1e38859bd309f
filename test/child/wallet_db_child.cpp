// A child process of the wallet database tests, so that a test can kill a
// writer at any moment or meet a second process on a wallet file.
//
// Usage: wallet_db_child write <dir>   transactions of 50 records through the
//                                      record layer, "committed <n>" after each,
//                                      until killed
//        wallet_db_child open <dir>    opens the SQLite wallet in <dir>, prints
//                                      "opened" or the error text, and exits
// Exit status 0 on success, 2 for bad arguments, 3 when a step failed.

#include <chainparams.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s write|open <dir>\n", argv[0]);
        return 2;
    }
    SelectNetwork("main");
    const std::string mode = argv[1];
    const fs::path dir = fs::PathFromString(argv[2]);
    DatabaseOpenStatus status;
    bilingual_str error;
    DatabaseOpenOptions options;
    const auto db = OpenSQLiteDatabase(dir, options, status, error);
    if (mode == "open") {
        std::printf("%s", db ? "opened" : error.m_original.c_str());
        return db ? 0 : 3;
    }
    if (mode != "write" || !db) return 2;
    for (int n = 1;; ++n) {
        WalletRecordBatch batch(*db);
        if (!batch.BeginDbTxn()) return 3;
        for (int i = 0; i < 50; ++i) {
            if (!batch.WriteDestDataRecord("commit" + std::to_string(n), std::to_string(i),
                                           std::string(100, 'v'))) {
                return 3;
            }
        }
        if (!batch.CommitDbTxn()) return 3;
        std::printf("committed %d\n", n);
        std::fflush(stdout);
    }
}
