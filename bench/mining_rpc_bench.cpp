// The mining commands through the command table on a regtest chain state
// (test/lib/regtest_fixture.h), as the HTTP door runs them.
//
// - TemplateRebuild and TemplateCached: "getblocktemplate" on a pool of
//   5,000 transactions, every call rebuilding the template (the pool
//   changed and the clock moved 6 s) against every call answered from the
//   cache. Target: the cached time at most 1/10 of the rebuild's.
// - GenerateToAddress and SubmitPresolvedBlocks: 100 blocks on an empty
//   pool, mined inside the node against the same number of blocks solved
//   beforehand and handed over by "submitblock"; items_per_second is
//   blocks per second. Target: generation at least 0.5 of the submission
//   rate.
// - LongPollWakeUp and WaitForNewBlockWakeUp: from handing a block to
//   validation until a waiting "getblocktemplate" long poll (with its new
//   template) or a "waitfornewblock" returns (manual time per block).
//   Target: the long poll at most 1.5 times the waiter.
// Compare the pairs within one run.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <lib/block_factory.h>
#include <lib/block_hex.h>
#include <lib/node_rpc_tables.h>
#include <lib/regtest_fixture.h>
#include <net.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <script/standard.h>
#include <streams.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

using testlib::BlockHex;

void RegisterOnce() {
    static const bool done = [] {
        StartBenchKeyContexts();
        testlib::RegisterNodeRpcTablesOnce();
        return true;
    }();
    (void)done;
}

// The fixture's chain with a node context around it: the fixture's pool
// is not the context's, so templates draw on a pool of the bench's own.
class MiningNode {
public:
    MiningNode() {
        RegisterOnce();
        m_node.connman = std::make_unique<CConnman>(1, 2);
        m_node.mempool = std::make_unique<CTxMemPool>();
        m_node.chainman = &g_chainman;
        // As on a regtest node: the anyone-can-spend outputs are not
        // standard.
        g_require_standard = false;
    }
    ~MiningNode() {
        g_require_standard = true;
        m_node.chainman = nullptr;
    }

    UniValue Call(const std::string& method, UniValue params) {
        JSONRPCRequest request(m_context);
        request.strMethodName = method;
        request.params = std::move(params);
        return g_rpcCommandTable.Execute(request);
    }
    UniValue Call(const std::string& method, const std::string& params_json) {
        UniValue params;
        if (!params.read(params_json)) throw std::runtime_error("bad params " + params_json);
        return Call(method, std::move(params));
    }
    void Admit(const CTransactionRef& tx) {
        TxCheckState state;
        LOCK(cs_main);
        if (!AcceptToMemoryPool(*m_node.mempool, state, tx, nullptr, false, false)) {
            throw std::runtime_error("refused by the pool: " + state.ToString());
        }
    }

    testlib::RegtestFixture chain;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

const char* const TEMPLATE_REQUEST = R"([{"rules": ["segwit", "mweb"]}])";
constexpr int POOL_TXS = 5000;

// A pool of POOL_TXS one-input transactions, each spending an output of one
// confirmed fan-out transaction.
void FillPool(MiningNode& node) {
    node.chain.MineBlocks(101);
    const CAmount each = node.chain.CoinbaseValue(1) / (POOL_TXS + 1);
    const CTransactionRef fan = testlib::RegtestFixture::Spend(
        {node.chain.CoinbaseOutput(1)}, std::vector<CAmount>(POOL_TXS, each));
    node.chain.MineBlock(std::vector<CTransactionRef>{fan});
    for (int i = 0; i < POOL_TXS; ++i) {
        node.Admit(
            testlib::RegtestFixture::Spend({COutPoint(fan->GetHash(), i)}, {each - 1000 - i}));
    }
}

void TemplateRebuild(benchmark::State& state) {
    MiningNode node;
    FillPool(node);
    const UniValue request = [] {
        UniValue v;
        v.read(TEMPLATE_REQUEST);
        return v;
    }();
    for (auto _ : state) {
        state.PauseTiming();
        node.m_node.mempool->BumpUpdateCounter(1);
        SetMockTimeSeconds(GetMockTimeSeconds() + 6);
        state.ResumeTiming();
        UniValue result = node.Call("getblocktemplate", request);
        if (result["transactions"].size() != POOL_TXS) state.SkipWithError("pool not listed");
        benchmark::DoNotOptimize(result);
    }
}

void TemplateCached(benchmark::State& state) {
    MiningNode node;
    FillPool(node);
    UniValue request;
    request.read(TEMPLATE_REQUEST);
    node.Call("getblocktemplate", request);
    for (auto _ : state) {
        UniValue result = node.Call("getblocktemplate", request);
        benchmark::DoNotOptimize(result);
    }
}

constexpr int GENERATED_BLOCKS = 100;

std::string RegtestAddress() {
    CKey key;
    key.GenerateRandom(true);
    return DestinationToAddressText(WitnessV0KeyHash(key.DerivePubKey()));
}

void GenerateToAddress(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<MiningNode>();
        SetMockTimeSeconds(GetMockTimeSeconds() + 150 * GENERATED_BLOCKS);
        const std::string params =
            "[" + std::to_string(GENERATED_BLOCKS) + ", \"" + RegtestAddress() + "\"]";
        state.ResumeTiming();
        const UniValue hashes = node->Call("generatetoaddress", params);
        state.PauseTiming();
        if (hashes.size() != GENERATED_BLOCKS) state.SkipWithError("fewer blocks generated");
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * GENERATED_BLOCKS);
}

void SubmitPresolvedBlocks(benchmark::State& state) {
    std::vector<std::string> blocks;
    {
        MiningNode miner;
        for (const auto& block : miner.chain.MineBlocks(GENERATED_BLOCKS)) {
            blocks.push_back(BlockHex(*block));
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<MiningNode>();
        SetMockTimeSeconds(GetMockTimeSeconds() + 150 * GENERATED_BLOCKS);
        state.ResumeTiming();
        for (const std::string& hex : blocks) {
            UniValue params(UniValue::VARR);
            params.push_back(hex);
            if (!node->Call("submitblock", std::move(params)).isNull()) {
                state.SkipWithError("a block was refused");
            }
        }
        state.PauseTiming();
        if (node->chain.Height() != GENERATED_BLOCKS) state.SkipWithError("blocks not connected");
        node.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * GENERATED_BLOCKS);
}

// Per block: a waiter on another thread calls `method` with `params_of()`,
// the block is made, and the clock runs from handing it to validation
// until the waiter's call returns.
template <typename ParamsOf>
void WakeUps(benchmark::State& state, const std::string& method, ParamsOf params_of) {
    MiningNode node;
    // As the node does while its server runs: tips reach the waiters.
    boost::signals2::scoped_connection tips = g_node_ui_signals.ConnectBlockTip(
        [](SynchronizationState, const CBlockIndex* tip) { RecordLatestBlockForWaiters(tip); });
    // The waiters' record starts at this chain's tip: a chain made afresh
    // repeats the blocks of the one before, and a record left at the same
    // block would never change.
    RecordLatestBlockForWaiters(node.chain.Tip());
    // Running for the waiters, stopped again when the benchmark ends (after
    // the last waiter returned), as a process starts without it.
    const bool started = !IsRPCRunning();
    if (started) StartRpcServer();
    for (auto _ : state) {
        const std::string params = params_of(node);
        std::atomic<bool> called{false};
        std::chrono::steady_clock::time_point returned;
        std::thread waiter([&] {
            called = true;
            node.Call(method, params);
            returned = std::chrono::steady_clock::now();
        });
        while (!called) std::this_thread::yield();
        // Long enough for the call to reach its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::shared_ptr<const CBlock> block = node.chain.MakeBlock();
        const auto start = std::chrono::steady_clock::now();
        if (!node.chain.Process(block)) state.SkipWithError("block refused");
        waiter.join();
        state.SetIterationTime(std::chrono::duration<double>(returned - start).count());
    }
    if (started) {
        InterruptRPC();
        StopRPC();
    }
}

void LongPollWakeUp(benchmark::State& state) {
    WakeUps(state, "getblocktemplate", [](MiningNode& node) {
        const UniValue tmpl = node.Call("getblocktemplate", std::string(TEMPLATE_REQUEST));
        return R"([{"rules": ["segwit", "mweb"], "longpollid": ")" + tmpl["longpollid"].get_str() +
               R"("}])";
    });
}

void WaitForNewBlockWakeUp(benchmark::State& state) {
    WakeUps(state, "waitfornewblock", [](MiningNode&) { return std::string("[]"); });
}

}  // namespace

BENCHMARK(TemplateRebuild)->Unit(benchmark::kMillisecond);
BENCHMARK(TemplateCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(GenerateToAddress)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(SubmitPresolvedBlocks)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(LongPollWakeUp)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchutil::Count(50));
BENCHMARK(WaitForNewBlockWakeUp)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchutil::Count(50));
