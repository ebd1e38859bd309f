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
#include <lib/http_client.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "http_load.h"
#include "regtest_node.h"

namespace {

const char* const AUTH = benchhttp::NODE_AUTH;

benchhttp::RegtestNode& Node() {
    static benchhttp::RegtestNode node;
    return node;
}

void TipRpcGetBlockCount(benchmark::State& state) {
    benchhttp::MeasureValidLoad(state, Node().port, AUTH, "getblockcount");
}

}  // namespace

BENCHMARK(TipRpcGetBlockCount)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
