// Secure-memory pool: the cost of handing out and taking back small blocks
// (key-sized) once the arena exists, and of wiping a buffer.

#include <benchmark/benchmark.h>
#include <lockedpool.h>

#include <vector>

static void BM_LockedPoolAllocateRelease(benchmark::State& state) {
    LockedPool pool(std::make_unique<PosixLockedPageAllocator>());
    const size_t live = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(live);
    // Keep a set of live blocks, so release merges with real neighbours.
    for (auto& b : blocks) b = pool.Allocate(32);
    size_t i = 0;
    for (auto _ : state) {
        pool.Release(blocks[i]);
        blocks[i] = pool.Allocate(32 + (i % 4) * 16);
        benchmark::DoNotOptimize(blocks[i]);
        i = (i + 7) % live;
    }
    for (void* b : blocks) pool.Release(b);
}
BENCHMARK(BM_LockedPoolAllocateRelease)->Arg(16)->Arg(1024);

static void BM_CleanseMemory(benchmark::State& state) {
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)), 0xAA);
    for (auto _ : state) {
        CleanseMemory(buf.data(), buf.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CleanseMemory)->Arg(32)->Arg(4096);
