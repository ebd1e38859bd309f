// "hashblock" latency on a real regtest tarnvaled that the benchmark starts
// with "-zmqpubhashblock" on a loopback TCP endpoint and one subscriber.
// Each round builds and solves a block on the tip (a coinbase only, time
// stamps of the last hour so that the node is out of initial download),
// then measures on one kept-alive RPC connection
// - a "getbestblockhash" round trip;
// - "submitblock" of the block, and from its return until the subscriber
//   holds the block's "hashblock" (zero when it was there first).
// The iteration's time is the hashblock latency; the counters give both
// medians and "median_ratio" = hashblock / round trip (target: at most 2).
// The chain stays below the extension block's activation.
#include <benchmark/benchmark.h>
#include <core_io.h>
#include <lib/block_factory.h>
#include <lib/block_hex.h>
#include <lib/http_client.h>
#include <lib/network_params.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <zmq/zmq_test_util.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "brief_counts.h"
#include "regtest_node.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 300;
constexpr int WARM_UP = 3;
constexpr int HALVING_INTERVAL = 150;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

class HashblockNode {
public:
    HashblockNode()
        : m_endpoint("tcp://127.0.0.1:" + std::to_string(testlib::FreeLoopbackPort())),
          m_node({"-zmqpubhashblock=" + m_endpoint}),
          m_params(testlib::NetworkParams("regtest")),
          m_rpc(m_node.port, 60),
          m_subscriber(m_endpoint),
          m_tip(m_params->GenesisBlock().GetHash()),
          m_time(static_cast<uint32_t>(std::time(nullptr)) - 3600) {}

    // The next block on the tip, solved; not yet submitted.
    CBlock NextBlock() {
        ++m_height;
        const CAmount subsidy = (50 * COIN) >> (m_height / HALVING_INTERVAL);
        CBlock block = testlib::BlockOf(m_tip, ++m_time, {testlib::CoinbaseTx(m_height, subsidy)});
        testlib::SolveBlock(block, m_params->GetConsensus());
        return block;
    }

    UniValue Call(const std::string& method, const std::string& params) {
        return benchhttp::RpcResult(m_rpc, method, params);
    }

    // Submits the block; the time from submitblock's return to its hashblock.
    Clock::duration Submit(const CBlock& block) {
        const std::string hex = testlib::BlockHex(block);
        const UniValue result = Call("submitblock", "[\"" + hex + "\"]");
        if (!result.isNull()) throw std::runtime_error("block refused: " + result.write());
        const Clock::time_point returned = Clock::now();
        const std::optional<zmqtest::Message> message = m_subscriber.Receive(10000);
        const Clock::time_point received = Clock::now();
        if (!message || message->Topic() != "hashblock") throw std::runtime_error("no hashblock");
        // The body carries the hash in display order, as ToHex writes it.
        if (BytesToHex(std::span(reinterpret_cast<const unsigned char*>(message->Body().data()),
                                 message->Body().size())) != block.GetHash().ToHex()) {
            throw std::runtime_error("hashblock of another block");
        }
        m_tip = block.GetHash();
        return received - returned;
    }

    int Height() const { return m_height; }

    // RegtestNode::Stop's answer.
    std::string Stop() { return m_node.Stop(); }

private:
    std::string m_endpoint;
    benchhttp::RegtestNode m_node;
    std::unique_ptr<const CChainParams> m_params;
    testlib::HttpConnection m_rpc;
    zmqtest::Subscriber m_subscriber;
    uint256 m_tip;
    uint32_t m_time;
    int m_height{0};
};

void ZmqHashblockAfterSubmit(benchmark::State& state) {
    std::unique_ptr<HashblockNode> node;
    try {
        node = std::make_unique<HashblockNode>();
        for (int i = 0; i < WARM_UP; ++i) node->Submit(node->NextBlock());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    std::vector<double> latencies;
    std::vector<double> round_trips;
    for (auto _ : state) {
        try {
            const CBlock block = node->NextBlock();
            const Clock::time_point start = Clock::now();
            node->Call("getbestblockhash", "[]");
            round_trips.push_back(Micros(Clock::now() - start));
            const Clock::duration latency = node->Submit(block);
            latencies.push_back(Micros(latency));
            state.SetIterationTime(std::chrono::duration<double>(latency).count());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    const std::string stop_error = node->Stop();
    if (!stop_error.empty() && !state.error_occurred()) {
        state.SkipWithError(stop_error.c_str());
        return;
    }
    if (latencies.empty()) return;
    const double latency = Median(latencies);
    const double round_trip = Median(round_trips);
    state.counters["median_hashblock_us"] = latency;
    state.counters["median_round_trip_us"] = round_trip;
    state.counters["median_ratio"] = latency / round_trip;
}
BENCHMARK(ZmqHashblockAfterSubmit)
    ->Iterations(benchutil::Count(ROUNDS))
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
