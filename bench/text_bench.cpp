/*
 * Times log-line formatting and the hex and Base64 conversions on fixed inputs, which are built
 * before each timing loop so that only the conversions are measured.
 */
#include <benchmark/benchmark.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> SampleBytes(size_t n) {
    std::vector<unsigned char> bytes(n);
    // 131 is odd, so the bytes (7, 138, 13, ...) take all 256 values before the pattern repeats.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + 7);
    return bytes;
}

void BM_StringFormatLogLine(benchmark::State& state) {
    const std::string peer = "203.0.113.7:8333";
    for (auto _ : state) {
        benchmark::DoNotOptimize(StringFormat("received: %s (%u bytes) peer=%d from %s, %.3f ms\n",
                                              "headers", 162003u, 42, peer, 1.2345));
    }
}
BENCHMARK(BM_StringFormatLogLine);

void BM_BytesToHex(benchmark::State& state) {
    const std::vector<unsigned char> bytes = SampleBytes(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(BytesToHex(bytes));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BytesToHex)->Arg(32)->Arg(4096);

void BM_HexToBytes(benchmark::State& state) {
    const std::string hex = BytesToHex(SampleBytes(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(HexToBytes(hex.c_str()));
    // Counts decoded bytes, not hex digits: 4096 here means 8192 characters parsed, which keeps
    // the rate comparable with BM_BytesToHex.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HexToBytes)->Arg(32)->Arg(4096);

void BM_Base64RoundTrip(benchmark::State& state) {
    const std::vector<unsigned char> bytes = SampleBytes(state.range(0));
    for (auto _ : state) {
        const std::string text = ToBase64(bytes);
        benchmark::DoNotOptimize(FromBase64Bytes(text.c_str()));
    }
    // Each byte counts once though it is both encoded and decoded.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Neither size divides by 3 (65 leaves 2, 4096 leaves 1), so both runs include a partial final
// group.
BENCHMARK(BM_Base64RoundTrip)->Arg(65)->Arg(4096);

}  // namespace
