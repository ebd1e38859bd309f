// What the JSON-RPC benchmarks share: keep-alive loopback clients sending
// one call each in a loop, and the peer they are compared with, a minimal
// evhttp responder answering a fixed JSON reply on its own event thread.
//
// items_per_second is the rate of 200 replies; the counter "non200" counts
// the others.
#ifndef TARNVALE_BENCH_HTTP_LOAD_H
#define TARNVALE_BENCH_HTTP_LOAD_H

#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <lib/http_client.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace benchhttp {

constexpr int REQUESTS_PER_CLIENT = 200;

struct EvhttpResponder {
    uint16_t port{0};
    event_base* base{nullptr};
    evhttp* http{nullptr};
    std::thread thread;

    EvhttpResponder() {
        port = testlib::FreeLoopbackPort();
        // The stop comes from another thread: without libevent's locking
        // the loop never wakes to see it (the node's server turns it on,
        // but this may run first or alone).
        evthread_use_pthreads();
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

// One responder for the whole run.
inline EvhttpResponder& Responder() {
    static EvhttpResponder responder;
    return responder;
}

struct LoadResult {
    int64_t ok{0};
    int64_t other{0};
};

// `clients` keep-alive clients, each sending `requests` calls of `method`.
inline LoadResult RunClients(uint16_t port, const std::string& auth, const std::string& method,
                             int clients, int requests) {
    const std::string request =
        testlib::HttpPost("/", auth, "{\"method\":\"" + method + "\",\"id\":1}");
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

// The benchmark's iterations of valid calls, state.range(0) clients each.
inline void MeasureValidLoad(benchmark::State& state, uint16_t port, const std::string& auth,
                             const std::string& method) {
    LoadResult total;
    for (auto _ : state) {
        const LoadResult r =
            RunClients(port, auth, method, static_cast<int>(state.range(0)), REQUESTS_PER_CLIENT);
        total.ok += r.ok;
        total.other += r.other;
    }
    state.SetItemsProcessed(total.ok);
    state.counters["non200"] = static_cast<double>(total.other);
}

}  // namespace benchhttp

#endif  // TARNVALE_BENCH_HTTP_LOAD_H
