// "getblockcount" over JSON-RPC from 8 keep-alive loopback clients against
// a real regtest tarnvaled that the benchmark starts (default 4 HTTP
// workers, queue of 16), beside the minimal evhttp responder of the RPC
// benchmarks. Compare TipRpcGetBlockCount/8 with EvhttpResponder/8 (the
// target is at least 0.4 of its rate); on a shared machine compare medians
// of repetitions with --benchmark_enable_random_interleaving=true.
//
// The node is the tarnvaled beside this benchmark's binary; it is stopped
// with "stop" at exit (and killed by its pid if it does not end).
#include <benchmark/benchmark.h>
#include <lib/child_process.h>
#include <lib/http_client.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_load.h"

namespace {

const char* const AUTH = "bench:bench-password";

class RegtestNode {
public:
    RegtestNode() {
        std::string model =
            (std::filesystem::temp_directory_path() / "tarnvale_tip_bench_XXXXXX").string();
        if (!mkdtemp(model.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = model;
        port = testlib::FreeLoopbackPort();
        const std::filesystem::path binary =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnvaled";
        m_process = std::make_unique<testlib::ChildProcess>(std::vector<std::string>{
            binary.string(), "-regtest", "-server", "-listen=0", "-printtoconsole=0",
            "-datadir=" + m_dir, "-rpcport=" + std::to_string(port), "-rpcuser=bench",
            "-rpcpassword=bench-password"});
        const std::string probe = testlib::HttpPost("/", AUTH, R"({"method":"getblockcount"})");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            testlib::HttpConnection conn(port);
            if (conn.Connected() && conn.Exchange(probe).status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("tarnvaled did not answer in time");
    }
    ~RegtestNode() {
        testlib::HttpConnection conn(port);
        if (!conn.Connected() ||
            conn.Exchange(testlib::HttpPost("/", AUTH, R"({"method":"stop"})")).status != 200) {
            m_process->Kill();
        }
        m_process->Wait();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    uint16_t port{0};

private:
    std::string m_dir;
    std::unique_ptr<testlib::ChildProcess> m_process;
};

RegtestNode& Node() {
    static RegtestNode node;
    return node;
}

void TipRpcGetBlockCount(benchmark::State& state) {
    benchhttp::MeasureValidLoad(state, Node().port, AUTH, "getblockcount");
}

}  // namespace

BENCHMARK(TipRpcGetBlockCount)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
