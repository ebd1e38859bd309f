// The console's parse-only scan (the pass that makes the history copy of a
// submitted line, on the GUI thread) of one 1 MiB and one 16 MiB line, in
// one run: the scan is one pass, so the 16 MiB line should take about 16
// times as long (at most 20 times). The line is one call whose arguments mix
// plain words, single and double quotes with escapes, commas and a nested
// call, repeated to the length.
#include <benchmark/benchmark.h>
#include <qt/rpcexecutor.h>

#include <cstddef>
#include <string>

namespace {

std::string ConsoleLine(size_t bytes) {
    static const std::string piece =
        "word, 'single quoted text' \"double \\\"quoted\\\" text\" getblockhash(0) esc\\ aped ";
    std::string line = "echo(";
    while (line.size() + piece.size() + 1 < bytes) line += piece;
    line.resize(bytes - 1, ' ');
    line += ")";
    return line;
}

void BM_ConsoleParseOnlyScan(benchmark::State& state) {
    const std::string line = ConsoleLine(static_cast<size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        std::string result;
        std::string filtered;
        benchmark::DoNotOptimize(ParseConsoleCommandLine(nullptr, result, line, false, &filtered));
        benchmark::DoNotOptimize(filtered);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ConsoleParseOnlyScan)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
