// A block of about 1 MB from a real regtest tarnvaled started with "-rest":
// /rest/block/<hash>.bin beside "getblock <hash> 0" over JSON-RPC, each
// from 8 keep-alive loopback clients. Compare RestBlockBinary/8 with
// RpcGetBlockHex/8 (the target is at least 1.5 times its rate).
//
// The block holds ten transactions with one large data output each,
// spending coinbases paid to a bare OP_TRUE script (accepted with
// "-acceptnonstdtxn"). The node is the tarnvaled beside this benchmark's
// binary; it is stopped with "stop" at exit (and killed by its pid if it
// does not end).
#include <benchmark/benchmark.h>
#include <lib/http_client.h>
#include <univalue.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "regtest_node.h"

namespace {

const char* const AUTH = benchhttp::NODE_AUTH;
constexpr int REQUESTS_PER_CLIENT = 20;
constexpr size_t DATA_BYTES = 95000;

class RestNode {
public:
    RestNode() : m_node({"-rest", "-acceptnonstdtxn=1"}), port(m_node.port) { MakeLargeBlock(); }

    UniValue Call(const std::string& method, const std::string& params) {
        testlib::HttpConnection conn(port);
        return benchhttp::RpcResult(conn, method, params);
    }

private:
    benchhttp::RegtestNode m_node;

public:
    const uint16_t port;
    std::string block_hash;

private:
    void MakeLargeBlock() {
        const std::string descriptor =
            Call("getdescriptorinfo", R"x(["raw(51)"])x")["descriptor"].get_str();
        Call("generatetodescriptor", "[110,\"" + descriptor + "\"]");
        const std::string data(2 * DATA_BYTES, '0');
        for (int height = 1; height <= 10; ++height) {
            const std::string hash =
                Call("getblockhash", "[" + std::to_string(height) + "]").get_str();
            const std::string txid = Call("getblock", "[\"" + hash + "\"]")["tx"][0].get_str();
            const std::string raw =
                Call("createrawtransaction",
                     R"([[{"txid":")" + txid + R"(","vout":0}],[{"data":")" + data + "\"}]]")
                    .get_str();
            Call("sendrawtransaction", "[\"" + raw + "\",0]");
        }
        block_hash = Call("generatetodescriptor", "[1,\"" + descriptor + "\"]")[0].get_str();
        const int64_t size = Call("getblock", "[\"" + block_hash + "\"]")["size"].get_int64();
        if (size < 900000) throw std::runtime_error("the block is too small");
    }
};

RestNode& Node() {
    static RestNode node;
    return node;
}

// state.range(0) keep-alive clients, each sending `request` in a loop.
void MeasureRequests(benchmark::State& state, const std::string& request) {
    int64_t ok = 0;
    int64_t other = 0;
    for (auto _ : state) {
        std::atomic<int64_t> good{0};
        std::atomic<int64_t> bad{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < state.range(0); ++c) {
            threads.emplace_back([&] {
                testlib::HttpConnection conn(Node().port);
                for (int i = 0; i < REQUESTS_PER_CLIENT; ++i) {
                    const testlib::HttpReply reply = conn.Exchange(request);
                    ++(reply.status == 200 ? good : bad);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        ok += good.load();
        other += bad.load();
    }
    state.SetItemsProcessed(ok);
    state.counters["non200"] = static_cast<double>(other);
}

void RestBlockBinary(benchmark::State& state) {
    MeasureRequests(
        state, "GET /rest/block/" + Node().block_hash + ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

void RpcGetBlockHex(benchmark::State& state) {
    MeasureRequests(state, testlib::HttpPost("/", AUTH,
                                             R"({"method":"getblock","params":[")" +
                                                 Node().block_hash + R"(",0],"id":1})"));
}

}  // namespace

BENCHMARK(RestBlockBinary)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetBlockHex)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
