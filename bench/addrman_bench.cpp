// The address manager: adding and selecting as the table fills, collecting
// a "getaddr" answer, and loading "peers.dat" beside adding its addresses.
#include <addrman.h>
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <lib/addrman_payload.h>
#include <peerfiles.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/scratch_dir.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

// Measures a CAddrMan at chosen fill levels. PayloadFor builds a serialized table once per pair of
// counts, Loaded turns it into a fresh manager, and the benchmarks add to it, select from it,
// collect from it or pass it through a PeersFile. Each benchmark calls StartBenchNetwork before it
// makes a manager. The managers get a clock that returns NOW, and FreshRecords stamps its records
// from the same value, so their ages do not depend on when the benchmark runs.
constexpr int64_t NOW = 1700000000;

// The bytes run from 0x30 to 0x4f. Being fixed, the key gives FullTablePayload the same input on
// every run.
uint256 Key() {
    uint256 key;
    for (int i = 0; i < 32; ++i) key.data()[i] = static_cast<uint8_t>(0x30 + i);
    return key;
}

// Payloads by (new, tried) entry counts, built once each.
const std::vector<uint8_t>& PayloadFor(size_t new_count, size_t tried_count) {
    // References into a std::map stay valid when other elements are inserted, so the one returned
    // for a pair outlives the building of the next. The library may call a benchmark function
    // several times while it settles on an iteration count; the later calls find their payload
    // here.
    static std::map<std::pair<size_t, size_t>, std::vector<uint8_t>> cache;
    auto it = cache.find({new_count, tried_count});
    if (it == cache.end()) {
        // FullTablePayload runs on a miss only. Its callers here load before their timed loop or
        // while timing is paused, so the cost stays out of the figures.
        it = cache
                 .emplace(std::make_pair(new_count, tried_count),
                          testlib::FullTablePayload(Key(), new_count, tried_count, NOW))
                 .first;
    }
    return it->second;
}

// Each call reads the shared payload into a new manager, which the caller owns and may change
// without spoiling later loads.
std::unique_ptr<CAddrMan> Loaded(size_t new_count, size_t tried_count) {
    auto addrman = std::make_unique<CAddrMan>(true, [] { return NOW; });
    CDataStream s(PayloadFor(new_count, tried_count), SERIALIZE_TYPE_DISK, 210300);
    addrman->ReadFromStream(s);
    return addrman;
}

// Fresh routable addresses, each from its own source group.
std::vector<std::pair<PeerAddressRecord, CNetAddress>> FreshRecords(size_t n) {
    std::vector<std::pair<PeerAddressRecord, CNetAddress>> out;
    for (size_t i = 0; i < n; ++i) {
        // The index is split over two 16-bit groups so that addresses stay distinct past 65,536: i
        // = 70000 gives 4464 and 1.
        const CService svc =
            testlib::V6(0x2a04, static_cast<uint16_t>(i % 65536), static_cast<uint16_t>(i / 65536));
        // The source repeats after 4096 records. AddrManAdd asks for 2000, so no two of its
        // records share one.
        const CService source = testlib::V6(0x2a05, static_cast<uint16_t>(i % 4096), 7);
        out.emplace_back(PeerAddressRecord(svc, SERVICE_NETWORK, NOW - 60), source);
    }
    return out;
}

// Adding one address to a table of range(0) entries (new ones, one per slot).
void AddrManAdd(benchmark::State& state) {
    StartBenchNetwork();
    const size_t entries = static_cast<size_t>(state.range(0));
    constexpr size_t BATCH = 2000;
    const auto records = FreshRecords(BATCH);
    for (auto _ : state) {
        state.PauseTiming();
        // Adding changes the table, so each iteration starts from a newly loaded one; otherwise
        // the second pass would offer addresses the table had already been given.
        auto addrman = Loaded(entries, 0);
        state.ResumeTiming();
        // One call per record, because the source is an argument of the whole call and differs
        // between records.
        for (const auto& [record, source] : records) addrman->AddAddresses({record}, source);
        state.PauseTiming();
        // Freed while paused, or tearing down the table would count as adding.
        addrman.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
}

// Selecting from a table of range(0) entries; range(1) of them tried.
void AddrManSelect(benchmark::State& state) {
    StartBenchNetwork();
    // range(0) is the total, so the new entries are the remainder: 81920 and 16384 load 65536 new
    // and 16384 tried.
    auto addrman = Loaded(static_cast<size_t>(state.range(0) - state.range(1)),
                          static_cast<size_t>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(addrman->SelectAddress());
    state.SetItemsProcessed(state.iterations());
}

// As AddrManSelect, but each selection meets a cold cache, as in the node,
// where much other work runs between two outbound connection attempts.
void AddrManSelectColdCache(benchmark::State& state) {
    StartBenchNetwork();
    auto addrman = Loaded(static_cast<size_t>(state.range(0) - state.range(1)),
                          static_cast<size_t>(state.range(1)));
    std::vector<uint64_t> evictor(64 << 17);  // 64 MiB, twice the last-level cache
    uint64_t sink = 0;
    for (auto _ : state) {
        // Steps of eight 8-byte values write once to each 64-byte stretch, 1,048,576 writes per
        // pass. Handing the sum to DoNotOptimize after the loop keeps the sweep from being dropped
        // as dead code.
        for (size_t i = 0; i < evictor.size(); i += 8) sink += ++evictor[i];
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(addrman->SelectAddress());
        const auto stop = std::chrono::steady_clock::now();
        // Only the selection is reported. The library takes this value because the registration
        // says UseManualTime; its own clock would cover the sweep too.
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
}

// A "getaddr" answer from a full table: 1000 addresses, at most 23 %.
void AddrManCollectFromFullTable(benchmark::State& state) {
    StartBenchNetwork();
    auto addrman = Loaded(65536, 16384);
    // Of 81,920 entries 23 % is about 18,800, so the limit of 1000 is the one that binds, and the
    // items are counted as 1000 per call.
    for (auto _ : state) benchmark::DoNotOptimize(addrman->CollectAddresses(1000, 23));
    state.SetItemsProcessed(state.iterations() * 1000);
}

// A thousand selections from the same full table, for comparison.
void AddrManThousandSelectsFromFullTable(benchmark::State& state) {
    StartBenchNetwork();
    auto addrman = Loaded(65536, 16384);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(addrman->SelectAddress());
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

// Reading a full "peers.dat" from disk.
void AddrManLoadFullPeersFile(benchmark::State& state) {
    StartBenchNetwork();
    const ScratchDir dir;
    const PeersFile file(dir.Path());
    {
        // The scope frees this table before the loop. An error reported here, ahead of the loop,
        // makes the library skip the loop body.
        auto full = Loaded(65536, 16384);
        if (!file.Write(*full)) state.SkipWithError("cannot write peers.dat");
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto addrman = std::make_unique<CAddrMan>(true, [] { return NOW; });
        state.ResumeTiming();
        if (!file.Read(*addrman)) state.SkipWithError("cannot read peers.dat");
        state.PauseTiming();
        addrman.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 81920);
}

// Adding the same 81,920 addresses (with their sources) to an empty table.
void AddrManAddFullTableAddresses(benchmark::State& state) {
    StartBenchNetwork();
    auto full = Loaded(65536, 16384);
    std::vector<std::pair<PeerAddressRecord, CNetAddress>> records;
    {
        // The entries are taken off the stream one by one, without ReadFromStream, and the stream
        // itself carries SERIALIZE_ADDRV2 for them.
        CDataStream s(PayloadFor(65536, 16384), SERIALIZE_TYPE_DISK, 210300 | SERIALIZE_ADDRV2);
        // The entries begin 46 bytes into the payload; a wrong offset would misread them.
        s.ignore(46);
        // The count is the sum of the two arguments above, 65536 + 16384, and has to change with
        // them.
        for (int i = 0; i < 81920; ++i) {
            CAddrEntry e;
            s >> e;
            records.emplace_back(e, e.sourceAddr);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto addrman = std::make_unique<CAddrMan>(true, [] { return NOW; });
        state.ResumeTiming();
        for (const auto& [record, source] : records) addrman->AddAddresses({record}, source);
        state.PauseTiming();
        addrman.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * records.size());
}

}  // namespace

// The set count bounds the whole run: the library sizes its runs by measured time and would not
// see the paused reload that each iteration brings.
BENCHMARK(AddrManAdd)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(65536)
    ->Iterations(benchutil::Count(20))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(AddrManSelect)
    ->Args({16, 0})
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Args({65536, 0})
    ->Args({81920, 16384})
    ->Unit(benchmark::kNanosecond);
// UseManualTime must stay paired with SetIterationTime in the body. The iteration count is set as
// well, since one chosen from the short manual times would repeat the 64 MiB sweep far more often.
BENCHMARK(AddrManSelectColdCache)
    ->Args({16, 0})
    ->Args({1000, 0})
    ->Args({20000, 0})
    ->Args({65536, 0})
    ->Args({81920, 16384})
    ->UseManualTime()
    ->Iterations(benchutil::Count(3000))
    ->Unit(benchmark::kNanosecond);
BENCHMARK(AddrManCollectFromFullTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddrManThousandSelectsFromFullTable)->Unit(benchmark::kMicrosecond);
BENCHMARK(AddrManLoadFullPeersFile)->Iterations(benchutil::Count(5))->Unit(benchmark::kMillisecond);
BENCHMARK(AddrManAddFullTableAddresses)
    ->Iterations(benchutil::Count(5))
    ->Unit(benchmark::kMillisecond);
