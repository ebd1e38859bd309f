#include <random.h>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <numeric>
#include <vector>

namespace {

// The fast level makes no system call: one SHA-512 over the pool.
void RandomBytesFast(benchmark::State& state)
{
    InitHardwareRandomness();
    unsigned char buf[32];
    for (auto _ : state) {
        GetRandomBytes(buf, 32);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(RandomBytesFast);

// The slow level adds 32 bytes from the operating system.
void RandomBytesStrong(benchmark::State& state)
{
    InitHardwareRandomness();
    unsigned char buf[32];
    for (auto _ : state) {
        GetStrongRandomBytes(buf, 32);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(RandomBytesStrong);

// OpenSSL's generator for the same 32 bytes, for comparison.
void RandomBytesOpenSsl(benchmark::State& state)
{
    unsigned char buf[32];
    for (auto _ : state) {
        if (RAND_bytes(buf, 32) != 1) {
            state.SkipWithError("RAND_bytes failed");
            return;
        }
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(RandomBytesOpenSsl);

void FastRngU64(benchmark::State& state)
{
    FastRng rng(true);
    for (auto _ : state) benchmark::DoNotOptimize(rng.NextU64());
}
BENCHMARK(FastRngU64);

void FastRngBelow(benchmark::State& state)
{
    FastRng rng(true);
    uint64_t range = 1000;
    for (auto _ : state) benchmark::DoNotOptimize(rng.NextBelow(range));
}
BENCHMARK(FastRngBelow);

void FastRngBytes(benchmark::State& state)
{
    FastRng rng(true);
    for (auto _ : state) benchmark::DoNotOptimize(rng.NextBytes(1024));
    state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(FastRngBytes);

// The size of the largest list the message handler shuffles.
void Shuffle1000(benchmark::State& state)
{
    FastRng rng(true);
    std::vector<int> v(1000);
    std::iota(v.begin(), v.end(), 0);
    for (auto _ : state) {
        ShuffleWithRng(v.begin(), v.end(), rng);
        benchmark::DoNotOptimize(v.data());
    }
}
BENCHMARK(Shuffle1000);

} // namespace
