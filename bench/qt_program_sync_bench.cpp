// 2,000 blocks synced from a tarnvaled peer on loopback by tarnvale-qt
// (SyncByGuiProgram, offscreen, splash and main window as a user has them)
// and by tarnvaled (SyncByNodeProgram) with the same options, in one run.
// Each iteration starts the program in a fresh data directory and times it
// from its start until RPC reports the last block: tarnvale-qt must reach at
// least 0.95x tarnvaled's rate (its time at most 1/0.95 of tarnvaled's).
#include <benchmark/benchmark.h>
#include <lib/child_process.h>
#include <lib/http_client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "block_source.h"
#include "brief_counts.h"
#include "regtest_node.h"

namespace {

namespace fs = std::filesystem;

constexpr int BLOCK_COUNT = 2000;

BlockSource& Source() {
    static BlockSource source(BLOCK_COUNT);
    return source;
}

int BlockCount(uint16_t port) {
    testlib::HttpConnection conn(port, 5);
    if (!conn.Connected()) return -1;
    const testlib::HttpReply reply = conn.Exchange(
        testlib::HttpPost("/", benchhttp::NODE_AUTH, R"({"method":"getblockcount"})"));
    UniValue value;
    if (reply.status != 200 || !value.read(reply.body) || !value["result"].isNum()) return -1;
    return value["result"].get_int();
}

// Seconds from the start of the program to its holding every block; -1 when
// it did not within ten minutes.
double SyncOnce(const std::string& program, bool gui) {
    const uint16_t source_port = Source().p2p_port;
    std::string dir = (fs::temp_directory_path() / "tarnvale_program_sync_XXXXXX").string();
    if (!mkdtemp(dir.data())) return -1;
    const fs::path home(dir);
    for (const char* sub : {".config", "runtime", "tmp", "data"})
        fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    if (gui) {
        // The child takes the environment along.
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const uint16_t rpc_port = testlib::FreeLoopbackPort();
    const std::vector<std::string> argv = {
        (fs::read_symlink("/proc/self/exe").parent_path() / program).string(),
        "-regtest",
        "-server",
        "-listen=0",
        "-printtoconsole=0",
        "-datadir=" + (home / "data").string(),
        "-rpcport=" + std::to_string(rpc_port),
        "-rpcuser=bench",
        "-rpcpassword=bench-password",
        "-dnsseed=0",
        "-discover=0",
        "-listenonion=0",
        "-connect=127.0.0.1:" + std::to_string(source_port)};
    const auto start = std::chrono::steady_clock::now();
    double seconds = -1;
    {
        testlib::ChildProcess child(argv);
        while (std::chrono::steady_clock::now() - start < std::chrono::minutes(10)) {
            if (BlockCount(rpc_port) >= BLOCK_COUNT) {
                const std::chrono::duration<double> elapsed =
                    std::chrono::steady_clock::now() - start;
                seconds = elapsed.count();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        testlib::HttpConnection conn(rpc_port, 5);
        if (!conn.Connected() ||
            conn.Exchange(testlib::HttpPost("/", benchhttp::NODE_AUTH, R"({"method":"stop"})"))
                    .status != 200) {
            child.Kill();
        }
        child.Wait();
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return seconds;
}

void Sync(benchmark::State& state, const std::string& program, bool gui) {
    double total = 0;
    for (auto _ : state) {
        const double seconds = SyncOnce(program, gui);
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

void SyncByNodeProgram(benchmark::State& state) { Sync(state, "tarnvaled", false); }
void SyncByGuiProgram(benchmark::State& state) { Sync(state, "tarnvale-qt", true); }

}  // namespace

BENCHMARK(SyncByNodeProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncByGuiProgram)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
