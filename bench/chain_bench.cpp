// Chain primitives against their plain forms: the skip-list ancestor search
// beside a walk through parents on a 1,000,000-entry chain, version-bits
// states with a cold and a warm cache, and the script-check queue at 1 to
// all cores beside the same checks in a plain loop on one thread.
#include <benchmark/benchmark.h>
#include <chain.h>
#include <chainparams.h>
#include <checkqueue.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <lib/p2wpkh_spends.h>
#include <random.h>
#include <script/sigcache.h>
#include <versionbits.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench_contexts.h"

namespace {

constexpr int LONG_CHAIN = 1000000;

CBlockIndex* LongChainTip() {
    static testlib::IndexTree* tree = new testlib::IndexTree;
    static CBlockIndex* tip = tree->Extend(nullptr, LONG_CHAIN + 1, 1700000000);
    return tip;
}

// Start and target pairs `depth` apart, the starts spread over the upper
// part of the chain.
std::vector<std::pair<const CBlockIndex*, int>> AncestorQueries(int depth) {
    const CBlockIndex* tip = LongChainTip();
    FastRng rng(true);
    std::vector<std::pair<const CBlockIndex*, int>> queries;
    for (int i = 0; i < 256; ++i) {
        const int start = depth + static_cast<int>(rng.NextBelow(LONG_CHAIN - depth + 1));
        queries.emplace_back(tip->GetAncestor(start), start - depth);
    }
    return queries;
}

void GetAncestorAtDepth(benchmark::State& state) {
    const auto queries = AncestorQueries(static_cast<int>(state.range(0)));
    size_t i = 0;
    for (auto _ : state) {
        const auto& [from, height] = queries[i++ % queries.size()];
        benchmark::DoNotOptimize(from->GetAncestor(height));
    }
}
BENCHMARK(GetAncestorAtDepth)->Arg(10000)->Arg(1000000);

void ParentWalkAtDepth(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const auto queries = AncestorQueries(depth);
    size_t i = 0;
    for (auto _ : state) {
        const CBlockIndex* walk = queries[i++ % queries.size()].first;
        for (int step = 0; step < depth; ++step) walk = walk->pprev;
        benchmark::DoNotOptimize(walk);
    }
}
BENCHMARK(ParentWalkAtDepth)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// 100,000 regtest blocks, all signalling the extension block.
struct VersionBitsChain {
    std::unique_ptr<const CChainParams> params;
    testlib::IndexTree tree;
    CBlockIndex* tip;
    VersionBitsChain() {
        params = testlib::NetworkParams("regtest");
        tip = tree.Extend(nullptr, 100000, 1700000000, 150, 0x207fffff, 0x20000010);
    }
};

VersionBitsChain& GetVersionBitsChain() {
    static VersionBitsChain* chain = new VersionBitsChain;
    return *chain;
}

void VersionBitsStateCold(benchmark::State& state) {
    VersionBitsChain& chain = GetVersionBitsChain();
    for (auto _ : state) {
        DeploymentCacheSet caches;
        benchmark::DoNotOptimize(DeploymentThresholdState(chain.tip, chain.params->GetConsensus(),
                                                          Consensus::DEPLOYMENT_MWEB, caches));
    }
}
BENCHMARK(VersionBitsStateCold)->Unit(benchmark::kMicrosecond);

void VersionBitsStateWarm(benchmark::State& state) {
    VersionBitsChain& chain = GetVersionBitsChain();
    DeploymentCacheSet caches;
    DeploymentThresholdState(chain.tip, chain.params->GetConsensus(), Consensus::DEPLOYMENT_MWEB,
                             caches);
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeploymentThresholdState(chain.tip, chain.params->GetConsensus(),
                                                          Consensus::DEPLOYMENT_MWEB, caches));
    }
}
BENCHMARK(VersionBitsStateWarm);

// 50,000 input checks: 1,000 signed inputs, each checked 50 times. Nothing
// is stored in the signature cache, so every check verifies its signature.
constexpr int CHECKS = 50000;

const testlib::P2wpkhSpends& Spends() {
    static const testlib::P2wpkhSpends* spends = [] {
        StartBenchKeyContexts();
        GetSignatureCache().Resize(size_t{1} << 16);
        return new testlib::P2wpkhSpends(1000);
    }();
    return *spends;
}

void ScriptChecksPlainLoop(benchmark::State& state) {
    const testlib::P2wpkhSpends& spends = Spends();
    for (auto _ : state) {
        bool ok = true;
        // Built per transaction like the queue's batches, then run in order.
        for (int tx = 0; tx < CHECKS / 1000; ++tx) {
            std::vector<ScriptCheck> checks;
            checks.reserve(1000);
            for (size_t i = 0; i < 1000; ++i) checks.push_back(spends.Check(i));
            for (ScriptCheck& check : checks) ok = check.Run() && ok;
        }
        if (!ok) state.SkipWithError("a check failed");
    }
    state.SetItemsProcessed(state.iterations() * CHECKS);
}
BENCHMARK(ScriptChecksPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// `threads` in all: the validating thread and threads - 1 workers.
void ScriptChecksQueue(benchmark::State& state) {
    const testlib::P2wpkhSpends& spends = Spends();
    const int threads = static_cast<int>(state.range(0));
    ScriptCheckQueue<ScriptCheck> queue(SCRIPT_CHECK_BATCH_SIZE);
    queue.StartWorkerThreads(threads - 1);
    for (auto _ : state) {
        ScriptCheckControl<ScriptCheck> control(&queue);
        // Fed per transaction of 1,000 inputs, as block connection does.
        for (int tx = 0; tx < CHECKS / 1000; ++tx) {
            std::vector<ScriptCheck> checks;
            checks.reserve(1000);
            for (size_t i = 0; i < 1000; ++i) checks.push_back(spends.Check(i));
            control.Add(checks);
        }
        if (!control.Wait()) state.SkipWithError("a check failed");
    }
    queue.StopWorkerThreads();
    state.SetItemsProcessed(state.iterations() * CHECKS);
}
BENCHMARK(ScriptChecksQueue)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(static_cast<int>(std::max(1U, std::thread::hardware_concurrency())))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
