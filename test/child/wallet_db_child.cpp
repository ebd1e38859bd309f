// A child process of the wallet database tests, so that the parent can end
// it with SIGKILL at any moment and look at the wallet it leaves, or meet a
// second process on an open wallet. <format> is "bdb" or "sqlite".
//
// Usage:
//   wallet_db_child commits <format> <dir> <seed> <transactions>
//       Writes transactions of 50 records to the wallet in <dir> (created
//       in <format> when there is none; see wallet/crash_records.h),
//       printing "committing <n>" before and "committed <n>" after each
//       commit; exits when all are written.
//   wallet_db_child rewrite <dir> <step>
//       Rewrites the Berkeley DB wallet in <dir> without its "pool" records
//       and kills itself with SIGKILL right after rewrite step <step> (an
//       index of RewriteStep; -1 for none); prints "rewritten <0|1>".
//   wallet_db_child open <format> <dir>
//       Opens the wallet in <dir> with verification and prints the status
//       and the error text: "<status> <error>".
// Exit status 0 when the work ran, 2 for bad arguments, 3 when a write or
// the open failed.
#include <chainparams.h>
#include <logging.h>
#include <wallet/bdb.h>
#include <wallet/crash_records.h>
#include <wallet/kill_child.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace {

using killchild::FormatOf;

// The wallet in `dir`, or a new one in `format` when it holds none.
std::unique_ptr<WalletDatabase> OpenWallet(const std::string& dir, DatabaseFormatKind format,
                                           bool verify, DatabaseOpenStatus& status,
                                           bilingual_str& error) {
    DatabaseOpenOptions options;
    options.required_format = format;
    options.verify_on_open = verify;
    return OpenDatabaseAtPath(fs::PathFromString(dir), options, status, error);
}

int WriteCommits(const std::string& dir, DatabaseFormatKind format, uint64_t seed,
                 int transactions) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenWallet(dir, format, false, status, error);
    if (!db) return 3;
    std::unique_ptr<DatabaseBatch> batch;
    for (int t = 1; t <= transactions; ++t) {
        // Batches end now and then: in Berkeley DB each end flushes the log
        // and checkpoints.
        if (t % 5 == 1) {
            batch.reset();
            batch = db->NewBatch();
        }
        if (!batch->BeginTransaction()) return 3;
        if (!walletcrash::WriteTransaction(*batch, seed, t)) return 3;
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
    std::unique_ptr<WalletDatabase> db =
        OpenWallet(dir, DatabaseFormatKind::FORMAT_BDB, false, status, error);
    if (!db) return 3;
    SetRewriteStepHook([step](RewriteStep reached) {
        if (static_cast<int>(reached) == step) std::raise(SIGKILL);
    });
    const bool rewritten = db->RewriteCompacted(walletcrash::POOL_PREFIX);
    std::printf("rewritten %d\n", rewritten ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

int Open(const std::string& dir, DatabaseFormatKind format) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenWallet(dir, format, true, status, error);
    std::printf("%d %s\n", static_cast<int>(status), error.m_original.c_str());
    std::fflush(stdout);
    return db ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    if (!killchild::OpenQuietLog()) return 2;
    SelectNetwork("main");
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::optional<DatabaseFormatKind> format = FormatOf(argc > 2 ? argv[2] : "");
    try {
        if (mode == "commits" && argc == 6 && format) {
            return WriteCommits(argv[3], *format, std::strtoull(argv[4], nullptr, 10),
                                std::atoi(argv[5]));
        }
        if (mode == "rewrite" && argc == 4) return Rewrite(argv[2], std::atoi(argv[3]));
        if (mode == "open" && argc == 4 && format) return Open(argv[3], *format);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
    std::fprintf(stderr,
                 "usage: %s commits bdb|sqlite <dir> <seed> <n> | rewrite <dir> <step> | open "
                 "bdb|sqlite <dir>\n",
                 argv[0]);
    return 2;
}
