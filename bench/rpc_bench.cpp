// JSON-RPC over loopback: "uptime" with the cookie from 1, 8 and 32
// keep-alive clients against the node's HTTP server (default 4 workers,
// queue of 16), beside a minimal evhttp responder that answers on its event
// thread; and the same valid load while 32 clients send wrong passwords.
//
// items_per_second is the rate of 200 replies; the counter "non200" counts
// other replies (none may come while requests in flight stay within
// workers + queue depth, so none at 1 and 8 clients). Compare
// RpcUptime/8 with EvhttpResponder/8, and RpcUptimeUnderBadLogins/8 with
// RpcUptime/8. On a shared machine compare the medians of one run of
// repetitions with --benchmark_enable_random_interleaving=true, so that all
// sides see the same load.
#include <benchmark/benchmark.h>
#include <lib/http_client.h>
#include <lib/loopback_rpc_server.h>
#include <rpc/server.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_load.h"
#include "kept_for_run.h"

namespace {

using benchhttp::MeasureValidLoad;
using benchhttp::Responder;

// The node's servers with their defaults, started for the benchmark that
// runs now and stopped once it has run: while they run, the command table
// refuses the rows a later benchmark adds.
testlib::LoopbackRpcServer& Node() {
    static std::weak_ptr<testlib::LoopbackRpcServer> held;
    if (const std::shared_ptr<testlib::LoopbackRpcServer> running = held.lock()) return *running;
    const auto server = std::make_shared<testlib::LoopbackRpcServer>(
        std::vector<std::pair<std::string, std::string>>{});
    // Another benchmark of the run may have ended the warm-up.
    if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
    held = benchutil::HoldWhileBenchmarkRuns(server);
    return *server;
}

void RpcUptime(benchmark::State& state) {
    MeasureValidLoad(state, Node().port, Node().cookie, "uptime");
}

void EvhttpResponderUptime(benchmark::State& state) {
    MeasureValidLoad(state, Responder().port, "", "uptime");
}

// Valid clients while 32 others send wrong passwords without pause.
void RpcUptimeUnderBadLogins(benchmark::State& state) {
    const uint16_t port = Node().port;
    std::atomic<bool> attacking{true};
    std::vector<std::thread> attackers;
    const std::string bad = testlib::HttpPost("/", "__cookie__:wrong", R"({"method":"uptime"})");
    for (int a = 0; a < 32; ++a) {
        attackers.emplace_back([&] {
            auto conn = std::make_unique<testlib::HttpConnection>(port);
            while (attacking) {
                if (conn->Exchange(bad).status != 401) {
                    conn = std::make_unique<testlib::HttpConnection>(port);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    MeasureValidLoad(state, port, Node().cookie, "uptime");
    attacking = false;
    for (std::thread& t : attackers) t.join();
}

}  // namespace

BENCHMARK(RpcUptime)->Arg(1)->Arg(8)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EvhttpResponderUptime)
    ->Name("EvhttpResponder")
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RpcUptimeUnderBadLogins)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
