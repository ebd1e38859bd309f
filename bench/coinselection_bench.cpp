// One selection attempt (SelectCoinsWithFilter: eligibility, fees,
// positive-only sums, then the solver) over 10,000 and over 100,000
// single-coin groups, for branch-and-bound and for knapsack. Both sizes run
// interleaved in each iteration, so the "ratio" counter (time over 100,000
// groups divided by time over 10,000, target at most 12) compares them
// under the same load.
#include <benchmark/benchmark.h>
#include <random.h>
#include <wallet/coinselection.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "wallet/coinselection_test_util.h"

namespace {

constexpr CAmount COIN_VALUE = 100000000;

// Even values from 0.0001 to 1 coin, the same ones in every run; 68-byte
// inputs. The target is odd, so knapsack never hits it exactly and always
// runs its full 1000 rounds: both sizes do the same number of rounds.
std::vector<SelectionGroup> MakeGroups(size_t count) {
    FastRng rng(true);
    std::vector<SelectionGroup> groups;
    groups.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const CAmount value = 2 * (5000 + static_cast<CAmount>(rng.NextBelow(COIN_VALUE / 2)));
        groups.push_back(selectiontest::GroupOf(
            selectiontest::Canonical(value, static_cast<uint32_t>(i), 68), 6, true));
    }
    return groups;
}

void RunSelection(benchmark::State& state, bool branch_and_bound) {
    const std::vector<SelectionGroup> small = MakeGroups(10000);
    const std::vector<SelectionGroup> large = MakeGroups(100000);
    const SelectionParams params = selectiontest::BenchmarkParams(branch_and_bound);
    const EligibilityFilter filter{1, 6, 0, 0};
    const CAmount target = 50 * COIN_VALUE + 12345;

    using Clock = std::chrono::steady_clock;
    double small_seconds = 0, large_seconds = 0;
    bool found_small = false, found_large = false;
    for (auto _ : state) {
        SelectionCoinSet selected;
        CAmount value = 0;
        bool bnb_used = false;
        const Clock::time_point start = Clock::now();
        found_small =
            SelectCoinsWithFilter(target, filter, small, selected, value, params, bnb_used);
        benchmark::DoNotOptimize(value);
        const Clock::time_point middle = Clock::now();
        found_large =
            SelectCoinsWithFilter(target, filter, large, selected, value, params, bnb_used);
        benchmark::DoNotOptimize(value);
        const Clock::time_point end = Clock::now();
        const double small_run = std::chrono::duration<double>(middle - start).count();
        const double large_run = std::chrono::duration<double>(end - middle).count();
        small_seconds += small_run;
        large_seconds += large_run;
        state.SetIterationTime(small_run + large_run);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ms_10000"] = 1000 * small_seconds / iterations;
    state.counters["ms_100000"] = 1000 * large_seconds / iterations;
    state.counters["ratio"] = large_seconds / small_seconds;
    state.counters["found_10000"] = found_small;
    state.counters["found_100000"] = found_large;
}

void SelectBranchAndBound10kVs100k(benchmark::State& state) { RunSelection(state, true); }
void SelectKnapsack10kVs100k(benchmark::State& state) { RunSelection(state, false); }

}  // namespace

BENCHMARK(SelectBranchAndBound10kVs100k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(SelectKnapsack10kVs100k)->UseManualTime()->Unit(benchmark::kMillisecond);
