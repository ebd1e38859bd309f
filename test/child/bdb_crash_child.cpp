// A child process of the Berkeley DB wallet tests, so that the parent can
// end it with SIGKILL at any moment and look at the wallet it leaves.
//
// Usage:
//   bdb_crash_child commits <dir> <seed> <transactions>
//       Writes transactions of 50 records to the wallet in <dir> (see
//       wallet/bdb_crash_records.h), printing "committing <n>" before and
//       "committed <n>" after each commit; exits when all are written.
//   bdb_crash_child rewrite <dir> <step>
//       Rewrites the wallet in <dir> without its "pool" records and kills
//       itself with SIGKILL right after rewrite step <step> (an index of
//       RewriteStep; -1 for none); prints "rewritten <0|1>".
//   bdb_crash_child open <dir>
//       Opens the wallet in <dir> with verification and prints the status
//       and the error text: "<status> <error>".
// Exit status 0 when the work ran, 2 for bad arguments, 3 when a write or
// the open failed.
#include <logging.h>
#include <wallet/bdb.h>
#include <wallet/bdb_crash_records.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

namespace {

std::unique_ptr<WalletDatabase> OpenWallet(const std::string& dir, bool verify,
                                           DatabaseOpenStatus& status, bilingual_str& error) {
    DatabaseOpenOptions options;
    options.verify_on_open = verify;
    return OpenBerkeleyDatabase(fs::PathFromString(dir), options, status, error);
}

int WriteCommits(const std::string& dir, uint64_t seed, int transactions) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenWallet(dir, false, status, error);
    if (!db) return 3;
    std::unique_ptr<DatabaseBatch> batch;
    for (int t = 1; t <= transactions; ++t) {
        // Batches end now and then: each end flushes the log and
        // checkpoints.
        if (t % 5 == 1) {
            batch.reset();
            batch = db->NewBatch();
        }
        if (!batch->BeginTransaction()) return 3;
        if (!bdbcrash::WriteTransaction(*batch, seed, t)) return 3;
        std::printf("committing %d\n", t);
        std::fflush(stdout);
        if (!batch->CommitTransaction()) return 3;
        std::printf("committed %d\n", t);
        std::fflush(stdout);
    }
    return 0;
}

int Rewrite(const std::string& dir, int step) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenWallet(dir, false, status, error);
    if (!db) return 3;
    SetRewriteStepHook([step](RewriteStep reached) {
        if (static_cast<int>(reached) == step) std::raise(SIGKILL);
    });
    const bool rewritten = db->RewriteCompacted(bdbcrash::POOL_PREFIX);
    std::printf("rewritten %d\n", rewritten ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

int Open(const std::string& dir) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenWallet(dir, true, status, error);
    std::printf("%d %s\n", static_cast<int>(status), error.m_original.c_str());
    std::fflush(stdout);
    return db ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    DebugLogger& logger = GetDebugLogger();
    logger.m_to_console = false;
    logger.m_to_file = false;
    if (!logger.OpenLogFile()) return 2;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "commits" && argc == 5) {
            return WriteCommits(argv[2], std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]));
        }
        if (mode == "rewrite" && argc == 4) return Rewrite(argv[2], std::atoi(argv[3]));
        if (mode == "open" && argc == 3) return Open(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
    std::fprintf(stderr, "usage: %s commits <dir> <seed> <n> | rewrite <dir> <step> | open <dir>\n",
                 argv[0]);
    return 2;
}
