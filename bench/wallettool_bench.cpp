// The offline wallet tool's dump and createfromdump of a 10,000-record
// wallet (a legacy HD wallet whose key pool holds 1,110 keys of each kind),
// in each format, beside the node's own load of the same file
// (CWallet::LoadFromDatabase, as a node loads a wallet before it scans the
// chain). Targets: dump and createfromdump under a second each.
//   - dump: the wallet read without changing it (a Berkeley DB file through
//     its private copy beside it, recovered and verified), its text written
//     under a staged name, synced and moved to its name;
//   - createfromdump: the dump read and checked, a new wallet written in
//     one transaction under a staged name and closed, read back and loaded
//     in memory, as the command proves it loads, then synced and moved into
//     place;
//   - load: the database opened and every record loaded into a wallet.
// A brief run (TARNVALE_BENCH_BRIEF) uses a key pool of 10.
//
// The restore of a large wallet apart, as it runs long: createfromdump of a
// legacy HD wallet whose three key pools hold 66,667 keys each (600,013
// records, a 150 MB file), into each format, from one dump. Target: the
// Berkeley DB restore within 1.5 times the SQLite one. Run it alone with
// --benchmark_filter=WalletToolLargeRestore: making the wallet and its dump
// takes about two minutes, each restore some tens of seconds. A brief run
// uses a key pool of 10 here too.
#include <benchmark/benchmark.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/wallet.h>
#include <wallettool/commands.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

// A legacy HD wallet with `keypool` keys in each pool at `path` (Berkeley
// DB), and its dump at `dumpfile`; the request that made it.
ToolRequest MakeWalletAndDump(const fs::path& path, const fs::path& dumpfile,
                              const std::string& keypool) {
    SelectNetwork("regtest");
    StartBenchKeyContexts();
    gArgs.ForceOption("-keypool", keypool);
    ToolRequest request;
    request.name = "bench";
    request.path = path;
    if (RunCreate(request).status != ToolStatus::OK) std::abort();
    gArgs.ClearForcedOption("-keypool");
    request.dumpfile = dumpfile;
    if (RunDump(request).status != ToolStatus::OK) std::abort();
    return request;
}

// The count of records a made wallet's summary gives.
std::string RecordsOf(const ToolOutcome& made) {
    for (const std::string& line : made.out) {
        if (line.rfind("Records: ", 0) == 0) return line.substr(9);
    }
    return "?";
}

struct ToolWallets {
    ToolWallets() {
        const ToolRequest dump =
            MakeWalletAndDump(Path(DatabaseFormatKind::FORMAT_BDB), dir.Path() / "bench.dump",
                              benchutil::BriefRun() ? "10" : "1110");
        ToolRequest copy = dump;
        copy.path = Path(DatabaseFormatKind::FORMAT_SQLITE);
        copy.format = DatabaseFormatKind::FORMAT_SQLITE;
        const ToolOutcome made = RunCreateFromDump(copy);
        if (made.status != ToolStatus::OK) std::abort();
        records = RecordsOf(made);
    }
    fs::path Path(DatabaseFormatKind format) const {
        return dir.Path() / (format == DatabaseFormatKind::FORMAT_BDB ? "bdb" : "sqlite");
    }
    ScratchDir dir;
    std::string records;
};

ToolWallets& Wallets() {
    static ToolWallets wallets;
    return wallets;
}

void Dump(benchmark::State& state, DatabaseFormatKind format) {
    ToolWallets& wallets = Wallets();
    ToolRequest request;
    request.name = "bench";
    request.path = wallets.Path(format);
    request.dumpfile = wallets.dir.Path() / "timed.dump";
    for (auto _ : state) {
        if (RunDump(request).status != ToolStatus::OK) std::abort();
        state.PauseTiming();
        fs::remove(request.dumpfile);
        state.ResumeTiming();
    }
    state.SetLabel("records: " + wallets.records);
}

void CreateFromDump(benchmark::State& state, DatabaseFormatKind format) {
    ToolWallets& wallets = Wallets();
    ToolRequest request;
    request.name = "bench";
    request.path = wallets.dir.Path() / "made";
    request.dumpfile = wallets.dir.Path() / "bench.dump";
    request.format = format;
    for (auto _ : state) {
        if (RunCreateFromDump(request).status != ToolStatus::OK) std::abort();
        state.PauseTiming();
        fs::remove_all(request.path);
        state.ResumeTiming();
    }
}

void NodeLoad(benchmark::State& state, DatabaseFormatKind format) {
    ToolWallets& wallets = Wallets();
    for (auto _ : state) {
        DatabaseOpenOptions options;
        options.must_exist = true;
        DatabaseOpenStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> database =
            OpenDatabaseAtPath(wallets.Path(format), options, status, error);
        if (!database) std::abort();
        auto wallet = std::make_shared<CWallet>(nullptr, "bench", std::move(database));
        bool first_run = false;
        if (wallet->LoadFromDatabase(first_run) != WalletLoadResult::Loaded) std::abort();
        wallet->CloseDatabase();
    }
}

struct LargeWallet {
    LargeWallet() {
        const ToolRequest made = MakeWalletAndDump(dir.Path() / "large", dir.Path() / "large.dump",
                                                   benchutil::BriefRun() ? "10" : "66667");
        fs::remove_all(made.path);
    }
    ScratchDir dir;
};

void LargeRestore(benchmark::State& state, DatabaseFormatKind format) {
    static LargeWallet wallet;
    ToolRequest request;
    request.name = "restored";
    request.path = wallet.dir.Path() / "restored";
    request.dumpfile = wallet.dir.Path() / "large.dump";
    request.format = format;
    std::string records;
    for (auto _ : state) {
        const ToolOutcome made = RunCreateFromDump(request);
        if (made.status != ToolStatus::OK) {
            state.SkipWithError(made.err.empty() ? "failed" : made.err.front().c_str());
            break;
        }
        state.PauseTiming();
        records = RecordsOf(made);
        fs::remove_all(request.path);
        state.ResumeTiming();
    }
    state.SetLabel("records: " + records);
}

void BM_WalletToolDumpBdb(benchmark::State& state) { Dump(state, DatabaseFormatKind::FORMAT_BDB); }
void BM_WalletToolDumpSQLite(benchmark::State& state) {
    Dump(state, DatabaseFormatKind::FORMAT_SQLITE);
}
void BM_WalletToolCreateFromDumpBdb(benchmark::State& state) {
    CreateFromDump(state, DatabaseFormatKind::FORMAT_BDB);
}
void BM_WalletToolCreateFromDumpSQLite(benchmark::State& state) {
    CreateFromDump(state, DatabaseFormatKind::FORMAT_SQLITE);
}
void BM_WalletToolNodeLoadBdb(benchmark::State& state) {
    NodeLoad(state, DatabaseFormatKind::FORMAT_BDB);
}
void BM_WalletToolNodeLoadSQLite(benchmark::State& state) {
    NodeLoad(state, DatabaseFormatKind::FORMAT_SQLITE);
}

void BM_WalletToolLargeRestoreBdb(benchmark::State& state) {
    LargeRestore(state, DatabaseFormatKind::FORMAT_BDB);
}
void BM_WalletToolLargeRestoreSQLite(benchmark::State& state) {
    LargeRestore(state, DatabaseFormatKind::FORMAT_SQLITE);
}

BENCHMARK(BM_WalletToolDumpBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolDumpSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolCreateFromDumpBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolCreateFromDumpSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolNodeLoadBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolNodeLoadSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolLargeRestoreBdb)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(1))
    ->Repetitions(benchutil::Count(3));
BENCHMARK(BM_WalletToolLargeRestoreSQLite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(1))
    ->Repetitions(benchutil::Count(3));

}  // namespace
