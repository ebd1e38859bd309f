// Small statistics for benchmarks that report their own figures: a loaded
// machine delays the odd iteration, so they report medians, not means.
#ifndef TARNVALE_BENCH_BENCH_STATS_H
#define TARNVALE_BENCH_BENCH_STATS_H

#include <algorithm>
#include <vector>

// The middle value (the mean of the two middle ones for an even count);
// `values` must not be empty.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

#endif  // TARNVALE_BENCH_BENCH_STATS_H
