/*
 * Times three costs of logging: a call in a switched-off category on the process-wide logger, a
 * full line sent to /dev/null by a logger local to the benchmark, and the escaping of a
 * 200-character line.
 */
#include <logging.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A log call of a disabled category must cost no formatting.
void LogDisabledCategory(benchmark::State& state)
{
    GetDebugLogger().DisableCategory(LogCategory::NET);
    int i = 0;
    for (auto _ : state) {
        LogPrint(LogCategory::NET, "net: peer %d sent %s\n", ++i, "inv");
    }
}
BENCHMARK(LogDisabledCategory);

// One time-stamped line written through the unbuffered file handle.
void LogLineToFile(benchmark::State& state)
{
    DebugLogger logger;
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_file = true;
    // Arg(0) runs without microsecond stamps and Arg(1) with them, so the difference between the
    // two is their cost.
    log_settings.timestamp_micros = state.range(0) != 0;
    log_settings.file_path = "/dev/null";
    logger.ChangeSettings(log_settings);
    if (!logger.OpenLogFile()) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    const std::string line = "UpdateTip: new best height=123456 tx=7890123 date='2021-03-04'\n";
    for (auto _ : state) {
        logger.LogString(line);
    }
    // Counts the text handed in, so a stamp added by the logger is not in the byte rate.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(LogLineToFile)->Arg(0)->Arg(1);

void EscapeLine(benchmark::State& state)
{
    const std::string line(200, 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(EscapeLogText(line));
    }
}
BENCHMARK(EscapeLine);

} // namespace
