// Blocks synced from a tarnvaled peer on loopback by tarnvale-qt (offscreen,
// splash and main window as a user has them) and by tarnvaled with the same
// options, in one run:
//   - SyncByNodeProgram, SyncByGuiProgram: 2,000 blocks into a fresh data
//     directory (mined under an old time: the initial download);
//   - SyncWalletByNodeProgram, SyncWalletByGuiProgram: 2,000 blocks after
//     the tip of a copy of the kept wallet of 10,000 transactions ("-wallet=w",
//     so the window shows its history, balances and send page; every tip is
//     announced to it).
// Each iteration starts the program with no peer and waits until it has
// started: it answers RPC and then spends at most 20 ms of CPU in 250 ms
// (the window shown and filled). Only then is the peer given to it
// ("addnode onetry"); the time is that from there to RPC reporting the last
// block. The start-up is its own counter: startup_ms, from the program's
// start until it has started, the mean of the iterations. Then the program
// is stopped over RPC; one that does not take the call, or has not ended
// within the suite's limit (ChildLimit), is killed and is the benchmark's
// error.
//
// The machine's load moves a sync's time by more than the window does, so a
// GUI benchmark runs tarnvaled just before each of its iterations, as a
// pair: node_blocks_per_s is the rate of those runs, over_node the GUI's
// rate over it, over_node_median the median of the pairs' own ratios (after
// the initial download each block is written with fsync, so the disk that
// other builds share moves single runs most). Target: over_node at least
// 0.95. The node benchmarks give
// the node's figures alone.
#include <benchmark/benchmark.h>
#include <lib/http_client.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "block_source.h"
#include "brief_counts.h"
#include "kept_wallet_node.h"
#include "kept_wallet_peer.h"
#include "program_home.h"
#include "regtest_node.h"

namespace {

// A tenth in a brief run.
const int BLOCK_COUNT = static_cast<int>(benchutil::Count(2000, 200));

BlockSource& Source() {
    static BlockSource source(BLOCK_COUNT);
    return source;
}

// What a program syncs: from where (a kept directory or nothing), from
// which peer, up to which height, how many blocks that is.
struct Chain {
    std::filesystem::path seed;
    uint16_t peer_port{0};
    int target{0};
    int blocks{0};
    std::vector<std::string> extra_args;
};

struct SyncTimes {
    double startup_seconds{-1};
    double sync_seconds{-1};
    // Why there are no times: it did not start, its sync did not complete,
    // or it did not end as asked; empty when there are.
    std::string error;
};

// The CPU time the process has used so far, in clock ticks; -1 when it
// cannot be read (it has ended).
long CpuTicks(pid_t pid) {
    std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file) return -1;
    char buffer[1024];
    const size_t read = std::fread(buffer, 1, sizeof(buffer) - 1, file);
    std::fclose(file);
    buffer[read] = '\0';
    // The name in parentheses may hold spaces; the fields after it do not.
    const char* rest = std::strrchr(buffer, ')');
    if (!rest) return -1;
    unsigned long utime = 0;
    unsigned long stime = 0;
    // Fields 3..13 skipped, then utime (14) and stime (15).
    if (std::sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                    &stime) != 2) {
        return -1;
    }
    return static_cast<long>(utime + stime);
}

// Waits until the program answers RPC and then rests (at most 20 ms of CPU
// in 250 ms); false when that does not come within two minutes.
bool WaitUntilStarted(pid_t pid, uint16_t rpc_port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    if (!benchhttp::WaitForBlockCount(rpc_port, 0, std::chrono::milliseconds(10),
                                      std::chrono::minutes(2))) {
        return false;
    }
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long resting_ticks = std::max(1L, ticks_per_second * 20 / 1000);
    long before = CpuTicks(pid);
    while (before >= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const long after = CpuTicks(pid);
        if (after >= 0 && after - before <= resting_ticks) return true;
        before = after;
    }
    return false;
}

SyncTimes SyncOnce(const std::string& program, const Chain& chain) {
    SyncTimes times;
    times.error = program + " did not start or its sync did not complete";
    const benchutil::ProgramHome home;
    if (!chain.seed.empty()) {
        std::error_code ec;
        std::filesystem::copy(chain.seed, home.Data(), std::filesystem::copy_options::recursive,
                              ec);
        if (ec) return times;
    }
    const uint16_t rpc_port = testlib::FreeLoopbackPort();
    std::vector<std::string> args = {"-regtest",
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
                                     "-connect=0"};
    args.insert(args.end(), chain.extra_args.begin(), chain.extra_args.end());
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = home.Spawn(benchutil::BesideBinary(program), args);
    if (pid <= 0) return times;
    bool synced = false;
    std::chrono::steady_clock::time_point started;
    if (WaitUntilStarted(pid, rpc_port)) {
        started = std::chrono::steady_clock::now();
        testlib::HttpConnection conn(rpc_port, 30);
        try {
            benchhttp::RpcResult(
                conn, "addnode",
                "[\"127.0.0.1:" + std::to_string(chain.peer_port) + "\", \"onetry\"]");
            synced =
                benchhttp::WaitForBlockCount(rpc_port, chain.target, std::chrono::milliseconds(10),
                                             std::chrono::minutes(10))
                    .has_value();
        } catch (const std::runtime_error&) {
            synced = false;
        }
    }
    const auto end = std::chrono::steady_clock::now();
    const std::string stop_error = benchhttp::StopAndReap(program, pid, rpc_port);
    if (!synced) {
        if (!stop_error.empty()) times.error += "; " + stop_error;
        return times;
    }
    times.error = stop_error;
    if (!times.error.empty()) return times;
    times.startup_seconds = std::chrono::duration<double>(started - start).count();
    times.sync_seconds = std::chrono::duration<double>(end - started).count();
    return times;
}

// Runs `program` over `chain` state.iterations() times; with a `partner`
// each iteration runs it first, unmeasured but for the counters.
void Sync(benchmark::State& state, const std::string& program, const Chain& chain,
          const std::string& partner = "") {
    double total = 0;
    double startup = 0;
    double partner_total = 0;
    std::vector<double> pair_ratios;
    for (auto _ : state) {
        double partner_seconds = 0;
        if (!partner.empty()) {
            state.PauseTiming();
            const SyncTimes times = SyncOnce(partner, chain);
            state.ResumeTiming();
            if (times.sync_seconds < 0) {
                state.SkipWithError(times.error.c_str());
                return;
            }
            partner_total += times.sync_seconds;
            partner_seconds = times.sync_seconds;
        }
        const SyncTimes times = SyncOnce(program, chain);
        if (times.sync_seconds < 0) {
            state.SkipWithError(times.error.c_str());
            return;
        }
        if (!partner.empty()) pair_ratios.push_back(partner_seconds / times.sync_seconds);
        total += times.sync_seconds;
        startup += times.startup_seconds;
        state.SetIterationTime(times.sync_seconds);
    }
    const double runs = double(state.iterations());
    const double rate = total > 0 ? chain.blocks * runs / total : 0;
    state.counters["blocks_per_s"] = rate;
    state.counters["startup_ms"] = 1000 * startup / runs;
    if (partner_total > 0) {
        const double partner_rate = chain.blocks * runs / partner_total;
        state.counters["node_blocks_per_s"] = partner_rate;
        state.counters["over_node"] = rate / partner_rate;
        std::sort(pair_ratios.begin(), pair_ratios.end());
        const size_t n = pair_ratios.size();
        state.counters["over_node_median"] =
            n % 2 ? pair_ratios[n / 2] : (pair_ratios[n / 2 - 1] + pair_ratios[n / 2]) / 2;
    }
}

Chain FreshChain() { return Chain{{}, Source().p2p_port, BLOCK_COUNT, BLOCK_COUNT, {}}; }

std::optional<Chain> KeptWalletChain() {
    const int target = benchnode::KeptWalletPeerHeight();
    const std::filesystem::path seed = benchnode::KeptWalletDataDir();
    if (target < 0 || seed.empty()) return std::nullopt;
    return Chain{seed,
                 benchnode::KeptWalletPeer()->p2p_port,
                 target,
                 benchnode::KEPT_PEER_BLOCKS,
                 {"-wallet=w"}};
}

void SyncByNodeProgram(benchmark::State& state) { Sync(state, "tarnvaled", FreshChain()); }
void SyncByGuiProgram(benchmark::State& state) {
    Sync(state, "tarnvale-qt", FreshChain(), "tarnvaled");
}

void SyncWallet(benchmark::State& state, const std::string& program,
                const std::string& partner = "") {
    const std::optional<Chain> chain = KeptWalletChain();
    if (!chain) {
        state.SkipWithError("the kept wallet or its peer could not be made");
        return;
    }
    Sync(state, program, *chain, partner);
}
void SyncWalletByNodeProgram(benchmark::State& state) { SyncWallet(state, "tarnvaled"); }
void SyncWalletByGuiProgram(benchmark::State& state) {
    SyncWallet(state, "tarnvale-qt", "tarnvaled");
}

}  // namespace

BENCHMARK(SyncByNodeProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncByGuiProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(5))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWalletByNodeProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWalletByGuiProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(7))
    ->Unit(benchmark::kMillisecond);
