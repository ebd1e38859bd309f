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

struct ToolWallets {
    ToolWallets() {
        SelectNetwork("regtest");
        StartBenchKeyContexts();
        gArgs.ForceOption("-keypool", benchutil::BriefRun() ? "10" : "1110");
        ToolRequest create;
        create.name = "bench";
        create.path = Path(DatabaseFormatKind::FORMAT_BDB);
        if (RunCreate(create).status != ToolStatus::OK) std::abort();
        gArgs.ClearForcedOption("-keypool");
        ToolRequest dump = create;
        dump.dumpfile = dir.Path() / "bench.dump";
        if (RunDump(dump).status != ToolStatus::OK) std::abort();
        ToolRequest copy = dump;
        copy.path = Path(DatabaseFormatKind::FORMAT_SQLITE);
        copy.format = DatabaseFormatKind::FORMAT_SQLITE;
        const ToolOutcome made = RunCreateFromDump(copy);
        if (made.status != ToolStatus::OK) std::abort();
        records = made.out.substr(made.out.find("Records: ") + 9);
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
    state.SetLabel("records: " + wallets.records.substr(0, wallets.records.find('\n')));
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

BENCHMARK(BM_WalletToolDumpBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolDumpSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolCreateFromDumpBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolCreateFromDumpSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolNodeLoadBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalletToolNodeLoadSQLite)->Unit(benchmark::kMillisecond);

}  // namespace
