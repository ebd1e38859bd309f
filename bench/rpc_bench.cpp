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
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <lib/http_client.h>
#include <lib/loopback_rpc_server.h>
#include <rpc/server.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int REQUESTS_PER_CLIENT = 200;

// The node's servers with their defaults, started once for the whole run.
// Destroyed at exit, before the option registry it reads.
testlib::LoopbackRpcServer& Node() {
    static testlib::LoopbackRpcServer server({});
    static const bool warm = (EndRpcWarmup(), true);
    (void)warm;
    return server;
}

// The peer compared with: evhttp answering a fixed JSON reply on its own
// event thread.
struct EvhttpResponder {
    uint16_t port{0};
    event_base* base{nullptr};
    evhttp* http{nullptr};
    std::thread thread;

    EvhttpResponder() {
        port = testlib::FreeLoopbackPort();
        base = event_base_new();
        http = evhttp_new(base);
        evhttp_set_gencb(
            http,
            [](evhttp_request* req, void*) {
                static const char reply[] = "{\"result\":1,\"error\":null,\"id\":1}\n";
                evbuffer_add(evhttp_request_get_output_buffer(req), reply, sizeof(reply) - 1);
                evhttp_send_reply(req, 200, "OK", nullptr);
            },
            nullptr);
        if (evhttp_bind_socket(http, "127.0.0.1", port) != 0) std::abort();
        thread = std::thread([this] { event_base_dispatch(base); });
    }
    ~EvhttpResponder() {
        event_base_loopbreak(base);
        thread.join();
        evhttp_free(http);
        event_base_free(base);
    }
};

EvhttpResponder& Responder() {
    static EvhttpResponder responder;
    return responder;
}

struct LoadResult {
    int64_t ok{0};
    int64_t other{0};
};

// `clients` keep-alive clients, each sending `requests` calls.
LoadResult RunClients(uint16_t port, const std::string& auth, int clients, int requests) {
    const std::string request = testlib::HttpPost("/", auth, R"({"method":"uptime","id":1})");
    std::atomic<int64_t> ok{0};
    std::atomic<int64_t> other{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            auto conn = std::make_unique<testlib::HttpConnection>(port);
            for (int i = 0; i < requests; ++i) {
                const testlib::HttpReply reply = conn->Exchange(request);
                if (reply.status == 200) {
                    ++ok;
                } else {
                    ++other;
                    // A refused request may close the connection.
                    conn = std::make_unique<testlib::HttpConnection>(port);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return {ok.load(), other.load()};
}

// Runs the benchmark's iterations of valid calls and reports them.
void MeasureValidLoad(benchmark::State& state, uint16_t port, const std::string& auth) {
    LoadResult total;
    for (auto _ : state) {
        const LoadResult r =
            RunClients(port, auth, static_cast<int>(state.range(0)), REQUESTS_PER_CLIENT);
        total.ok += r.ok;
        total.other += r.other;
    }
    state.SetItemsProcessed(total.ok);
    state.counters["non200"] = static_cast<double>(total.other);
}

void RpcUptime(benchmark::State& state) { MeasureValidLoad(state, Node().port, Node().cookie); }

void EvhttpResponderUptime(benchmark::State& state) {
    MeasureValidLoad(state, Responder().port, "");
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
    MeasureValidLoad(state, port, Node().cookie);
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
