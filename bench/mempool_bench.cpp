// The memory pool at two sizes: adding and removing chains of up to 25
// entries, trimming a tenth of the pool, and a connected block's removal
// with its extension-block kernel step beside a bare walk of the container.
// Compare each benchmark's two sizes: the per-operation cost should grow
// little (ordered indexes are logarithmic; the kernel step is one pass).
#include <benchmark/benchmark.h>
#include <lib/policy_tx.h>
#include <policy/policy.h>
#include <random.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validationinterface.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "brief_counts.h"

namespace {

using namespace policytest;

constexpr int CHAIN = 25;

// Chains of CHAIN transactions, each spending the one before; the first
// spends a confirmed output named by `seed`.
std::vector<CTransactionRef> Chain(uint32_t seed) {
    std::vector<CTransactionRef> chain;
    COutPoint prev(Hash256Of(seed), 0);
    for (int i = 0; i < CHAIN; ++i) {
        CTransactionRef tx = TxBuilder().Spend(prev).Pay(50000 - i, P2pkhScript()).Build();
        prev = COutPoint(tx->GetHash(), 0);
        chain.push_back(std::move(tx));
    }
    return chain;
}

void AddChecked(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee)
    REQUIRES(pool.m_pool_lock) {
    MemPoolEntry entry(tx, fee, 0, 1, false, 0, LockPoints());
    CTxMemPool::setEntries ancestors;
    std::string error;
    if (!pool.CollectAncestors(entry, ancestors, 25, 101000, 25, 101000, error)) abort();
    pool.AddEntryUnchecked(entry, ancestors, false);
}

// Per operation: one addition through the package limits, or one removal
// of a mined entry whose descendants stay.
void PoolAddRemoveChains(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    CTxMemPool pool;
    LOCK(pool.m_pool_lock);
    FastRng rng(true);
    for (int c = 0; c < size / CHAIN; ++c) {
        for (const CTransactionRef& tx : Chain(c))
            AddChecked(pool, tx, 1000 + rng.NextBelow(100000));
    }
    std::vector<std::vector<CTransactionRef>> chains;
    for (int c = 0; c < 64; ++c) chains.push_back(Chain(10000000 + c));
    size_t next = 0;
    for (auto _ : state) {
        const std::vector<CTransactionRef>& chain = chains[next++ % chains.size()];
        for (const CTransactionRef& tx : chain) AddChecked(pool, tx, 1000 + rng.NextBelow(100000));
        for (const CTransactionRef& tx : chain) {
            pool.RemoveEntrySet({*pool.FindEntry(tx->GetHash())}, true,
                                MemPoolRemovalReason::Mined);
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * CHAIN);
}
BENCHMARK(PoolAddRemoveChains)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The dispatcher with a scheduler but no thread: removal signals queue up and
// are dropped between rounds.
struct DetachedSignals {
    CScheduler scheduler;
    DetachedSignals() { GlobalMainSignals().AttachScheduler(scheduler); }
    ~DetachedSignals() {
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
    }
};

// Independent transactions with one input and two outputs, of varied fees,
// until the pool's memory estimate reaches `bytes`.
std::vector<CTransactionRef> FillTo(CTxMemPool& pool, uint64_t bytes, std::vector<CAmount>& fees)
    REQUIRES(pool.m_pool_lock) {
    std::vector<CTransactionRef> txs;
    FastRng rng(true);
    uint32_t seed = 0;
    while (pool.EstimateMemoryUsage() < bytes) {
        CTransactionRef tx = TxBuilder()
                                 .Spend(Hash256Of(++seed), 0)
                                 .Pay(40000, P2pkhScript())
                                 .Pay(30000, P2wpkhScript())
                                 .Build();
        const CAmount fee = 1000 + static_cast<CAmount>(rng.NextBelow(200000));
        pool.AddEntryUnchecked(MemPoolEntry(tx, fee, 0, 1, false, 0, LockPoints()), false);
        txs.push_back(std::move(tx));
        fees.push_back(fee);
    }
    return txs;
}

// Writes over more memory than the caches hold, so that what a round
// touches next comes from memory at either pool size.
void EvictCaches() {
    static std::vector<unsigned char> buffer(128 << 20);
    static unsigned char value = 0;
    std::fill(buffer.begin(), buffer.end(), ++value);
    benchmark::DoNotOptimize(buffer.data());
}

// One trim of a tenth of the pool's memory; the evicted transactions come
// back between the timed rounds, and the caches are emptied, or at the small
// size the entries just put back would still be in them.
void PoolTrimTenth(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * 1000000;
    DetachedSignals signals;
    CTxMemPool pool;
    LOCK(pool.m_pool_lock);
    std::vector<CAmount> fees;
    const std::vector<CTransactionRef> txs = FillTo(pool, bytes, fees);
    for (auto _ : state) {
        pool.TrimToMemoryLimit(bytes * 9 / 10, nullptr);
        state.PauseTiming();
        GlobalMainSignals().DrainCallbackQueue();
        for (size_t i = 0; i < txs.size(); ++i) {
            if (!pool.HasTx(txs[i]->GetHash())) {
                pool.AddEntryUnchecked(MemPoolEntry(txs[i], fees[i], 0, 1, false, 0, LockPoints()),
                                       false);
            }
        }
        EvictCaches();
        state.ResumeTiming();
    }
    state.counters["entries"] = static_cast<double>(txs.size());
}
BENCHMARK(PoolTrimTenth)
    ->Arg(30)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(5));

// A pool of `size` entries, one in four with an extension-block part.
void FillMixed(CTxMemPool& pool, int size) REQUIRES(pool.m_pool_lock) {
    for (int i = 0; i < size; ++i) {
        TxBuilder b;
        b.Spend(Hash256Of(i + 1), 0).Pay(40000, P2pkhScript());
        if (i % 4 == 0) {
            b.Mweb(MwebPart({}, {}, {FeeOnlyKernel(static_cast<uint32_t>(i) + 1)}));
        }
        pool.AddEntryUnchecked(MemPoolEntry(b.Build(), 5000, 0, 1, false, 0, LockPoints()), false);
    }
}

// A block of 2000 transactions that are not in the pool, with an extension
// block of 2000 kernels none of which the pool holds: the removal walks the
// pool once for the kernels and removes nothing. Take the difference between
// the two sizes per added entry and set it beside PoolBareWalk's per-entry
// cost.
void PoolRemoveBlockTransactions(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    CTxMemPool pool;
    LOCK(pool.m_pool_lock);
    FillMixed(pool, size);
    CBlock block;
    std::vector<Kernel> kernels;
    for (uint32_t i = 0; i < 2000; ++i) {
        block.vtx.push_back(
            TxBuilder().Spend(Hash256Of(50000000 + i), 0).Pay(1000, P2pkhScript()).Build());
        kernels.push_back(FeeOnlyKernel(90000000 + i));
    }
    auto header = std::make_shared<const mw::Header>(100, MwHashOf(1), MwHashOf(2), MwHashOf(3),
                                                     BlindingFactor(FilledWith<32>(4)),
                                                     BlindingFactor(FilledWith<32>(5)), 0, 0);
    block.mweb_block =
        std::make_shared<const mw::Block>(header, TxBody({}, {}, std::move(kernels)));
    for (auto _ : state) {
        pool.RemoveBlockTransactions(block, 10, nullptr);
        if (pool.size() != static_cast<size_t>(size)) abort();
    }
    state.counters["per_entry_ns"] = benchmark::Counter(
        static_cast<double>(size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(PoolRemoveBlockTransactions)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same pool walked once, reading each entry's transaction.
void PoolBareWalk(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    CTxMemPool pool;
    LOCK(pool.m_pool_lock);
    FillMixed(pool, size);
    for (auto _ : state) {
        size_t outputs = 0;
        for (const MemPoolEntry& e : pool.Entries()) outputs += e.GetTx().vout.size();
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["per_entry_ns"] = benchmark::Counter(
        static_cast<double>(size),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(PoolBareWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
