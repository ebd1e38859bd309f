// The fee estimator's work for one connected block with 1000 and with 4000
// tracked transactions, all confirmed by that block. Each block also decays
// every average of the three horizons, a fixed cost per block.
#include <benchmark/benchmark.h>
#include <lib/policy_tx.h>
#include <policy/fees.h>
#include <random.h>

#include <vector>

namespace {

void FeeEstimatorConnectedBlock(benchmark::State& state) {
    const int tracked = static_cast<int>(state.range(0));
    CBlockPolicyEstimator estimator;
    FastRng rng(true);
    unsigned int height = 1;
    uint32_t seed = 0;
    estimator.RecordConnectedBlock(height, {});
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<FeeEstimatorTx> block;
        block.reserve(tracked);
        for (int i = 0; i < tracked; ++i) {
            const FeeEstimatorTx tx{policytest::Hash256Of(++seed), height,
                                    static_cast<CAmount>(1000 + rng.NextBelow(1000000)), 250, 0};
            estimator.TrackPoolTx(tx, true);
            block.push_back(tx);
        }
        state.ResumeTiming();
        estimator.RecordConnectedBlock(++height, block);
    }
    state.SetItemsProcessed(state.iterations() * tracked);
}
BENCHMARK(FeeEstimatorConnectedBlock)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
