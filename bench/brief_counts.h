// Fixed counts of iterations and repetitions as the benchmarks register
// them, or one of each (a small count where the count of runs is an
// argument) when the environment variable TARNVALE_BENCH_BRIEF is set (read
// at registration, before main): a run that only shows that every benchmark
// works, such as the CI run of the whole suite with a very short minimum
// time, then takes minutes rather than hours. The figures of such a run
// mean nothing.
#ifndef TARNVALE_BENCH_BRIEF_COUNTS_H
#define TARNVALE_BENCH_BRIEF_COUNTS_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace benchutil {

inline bool BriefRun() {
    static const bool brief = std::getenv("TARNVALE_BENCH_BRIEF") != nullptr;
    return brief;
}

// How long the suite waits for a process of its own: a child's work to
// answer, a program it started to end once asked to. Well beyond the
// longest full-length work (the sync benchmarks' children stop waiting for
// the tip after ten minutes), less in a brief run, whose works are small,
// yet with room for a machine busy with other builds.
inline std::chrono::milliseconds ChildLimit() {
    return BriefRun() ? std::chrono::minutes(5) : std::chrono::minutes(20);
}

// `count`, or `brief` in a brief run.
inline int64_t Count(int64_t count, int64_t brief = 1) { return BriefRun() ? brief : count; }

// Each of `args` as an argument of `bench`, or the first alone in a brief
// run (the larger sizes of a benchmark cost most and show nothing more).
inline void ArgsOrFirst(benchmark::internal::Benchmark* bench,
                        std::initializer_list<int64_t> args) {
    for (const int64_t arg : args) {
        bench->Arg(arg);
        if (BriefRun()) return;
    }
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_BRIEF_COUNTS_H
