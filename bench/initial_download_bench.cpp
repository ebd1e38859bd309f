// What the index write before each reported tip costs: 1,000 regtest blocks
// (a coinbase and 20 spends each) handed one by one to ProcessNewBlock on a
// fresh node, once held in initial download, where each tip's entries reach
// the kernel without a sync, and once outside it, where each tip is synced.
// Items are blocks per second.
#include <benchmark/benchmark.h>
#include <lib/regtest_fixture.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

constexpr int BLOCKS = 1000;
constexpr int SPENDS_PER_BLOCK = 20;

// Mined once per process: 100 blocks for the coinbases to mature, then
// blocks that spend them, as a synced chain carries transactions.
const std::vector<std::shared_ptr<const CBlock>>& Blocks() {
    static const std::vector<std::shared_ptr<const CBlock>> blocks = [] {
        StartBenchKeyContexts();
        testlib::RegtestFixture node;
        std::vector<std::shared_ptr<const CBlock>> out = node.MineBlocks(100);
        for (int b = 100; b < BLOCKS; ++b) {
            // The coinbase 100 blocks down splits, and its parts are spent;
            // the coinbase leaves the fees alone.
            const int mature = b - 99;
            const CAmount part = (node.CoinbaseValue(mature) - 1000) / SPENDS_PER_BLOCK;
            const CTransactionRef split = testlib::RegtestFixture::Spend(
                {node.CoinbaseOutput(mature)}, std::vector<CAmount>(SPENDS_PER_BLOCK, part));
            testlib::BlockContents contents;
            contents.txs = {split};
            for (int s = 1; s < SPENDS_PER_BLOCK; ++s) {
                contents.txs.push_back(testlib::RegtestFixture::Spend(
                    {COutPoint(split->GetHash(), static_cast<uint32_t>(s))}, {part - 1000}));
            }
            out.push_back(node.MineBlock(contents));
        }
        return out;
    }();
    return blocks;
}

void ProcessBlocks(benchmark::State& state, bool initial_download) {
    const auto& blocks = Blocks();
    for (auto _ : state) {
        testlib::RegtestFixtureOptions options;
        options.initial_download = initial_download;
        testlib::RegtestFixture node(options);
        const auto start = std::chrono::steady_clock::now();
        for (const auto& block : blocks) {
            if (!node.Process(block)) {
                state.SkipWithError("a block was refused");
                return;
            }
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (node.Height() != BLOCKS) state.SkipWithError("the blocks did not connect");
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}

void ProcessThousandBlocksInInitialDownload(benchmark::State& state) { ProcessBlocks(state, true); }
void ProcessThousandBlocksAfterInitialDownload(benchmark::State& state) {
    ProcessBlocks(state, false);
}

BENCHMARK(ProcessThousandBlocksInInitialDownload)
    ->Iterations(benchutil::Count(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessThousandBlocksAfterInitialDownload)
    ->Iterations(benchutil::Count(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
