// 2,000 blocks synced from a tarnvaled peer on loopback by tarnvale-qt
// (SyncByGuiProgram, offscreen, splash and main window as a user has them)
// and by tarnvaled (SyncByNodeProgram) with the same options, in one run.
// Each iteration starts the program in a fresh data directory and times it
// from its start until RPC reports the last block: tarnvale-qt must reach at
// least 0.95x tarnvaled's rate (its time at most 1/0.95 of tarnvaled's).
#include <benchmark/benchmark.h>
#include <lib/http_client.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "block_source.h"
#include "brief_counts.h"
#include "program_home.h"
#include "regtest_node.h"

namespace {

// A tenth in a brief run.
const int BLOCK_COUNT = static_cast<int>(benchutil::Count(2000, 200));

BlockSource& Source() {
    static BlockSource source(BLOCK_COUNT);
    return source;
}

// Seconds from the start of the program to its holding every block; -1 when
// it did not within ten minutes.
double SyncOnce(const std::string& program) {
    const benchutil::ProgramHome home;
    const uint16_t rpc_port = testlib::FreeLoopbackPort();
    const std::vector<std::string> args = {
        "-regtest",
        "-server",
        "-listen=0",
        "-printtoconsole=0",
        "-datadir=" + home.Data().string(),
        "-rpcport=" + std::to_string(rpc_port),
        "-rpcuser=bench",
        "-rpcpassword=bench-password",
        "-dnsseed=0",
        "-discover=0",
        "-listenonion=0",
        "-connect=127.0.0.1:" + std::to_string(Source().p2p_port)};
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = home.Spawn(benchutil::BesideBinary(program), args);
    if (pid <= 0) return -1;
    const bool synced =
        benchhttp::WaitForBlockCount(rpc_port, BLOCK_COUNT, std::chrono::milliseconds(10),
                                     std::chrono::minutes(10))
            .has_value();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    benchutil::EndAndReap(pid, benchhttp::RequestStop(rpc_port) ? 0 : SIGKILL);
    return synced ? elapsed.count() : -1;
}

void Sync(benchmark::State& state, const std::string& program) {
    double total = 0;
    for (auto _ : state) {
        const double seconds = SyncOnce(program);
        if (seconds < 0) {
            state.SkipWithError("the sync did not complete");
            return;
        }
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["blocks_per_s"] =
        total > 0 ? BLOCK_COUNT * double(state.iterations()) / total : 0;
}

void SyncByNodeProgram(benchmark::State& state) { Sync(state, "tarnvaled"); }
void SyncByGuiProgram(benchmark::State& state) { Sync(state, "tarnvale-qt"); }

}  // namespace

BENCHMARK(SyncByNodeProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncByGuiProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
