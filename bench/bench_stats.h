// Small statistics for benchmarks that report their own figures: a loaded
// machine delays the odd iteration, so they report medians, not means; and
// the timing of a GUI call beside the wallet call it stands on, in turn.
#ifndef TARNVALE_BENCH_BENCH_STATS_H
#define TARNVALE_BENCH_BENCH_STATS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

// The middle value (the mean of the two middle ones for an even count);
// `values` must not be empty.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Times `call_alone` (a wallet call) and `call_model` (a model built over
// it and destroyed) in turn within each iteration over the same warm
// wallet, each going first every other time, so that a busy machine slows
// both alike. The counters are per-iteration medians, the ratio the median
// of the iterations' ratios; the reported time is the model's.
template <typename Alone, typename Model>
inline void TimeInTurn(benchmark::State& state, Alone call_alone, Model call_model) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [](auto& call) {
        const auto start = Clock::now();
        call();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    // Warm: the wallet's entries and the allocator's free lists.
    timed(call_alone);
    timed(call_model);
    std::vector<double> alone;
    std::vector<double> built;
    std::vector<double> ratios;
    for (auto _ : state) {
        const bool model_first = built.size() % 2;
        const double first = model_first ? timed(call_model) : timed(call_alone);
        const double second = model_first ? timed(call_alone) : timed(call_model);
        alone.push_back(model_first ? second : first);
        built.push_back(model_first ? first : second);
        ratios.push_back(built.back() / alone.back());
        state.SetIterationTime(built.back() / 1000);
    }
    state.counters["alone_ms"] = Median(alone);
    state.counters["model_ms"] = Median(built);
    state.counters["ratio"] = Median(ratios);
}

#endif  // TARNVALE_BENCH_BENCH_STATS_H
