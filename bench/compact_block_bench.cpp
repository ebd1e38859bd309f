// Rebuilding a 2,000-transaction compact block from a 100,000-entry pool
// (every transaction found there, the block checks included), beside
// computing the short ids of the whole pool alone: the rebuild should stay
// within 1.2x of the pool's short ids.
#include <benchmark/benchmark.h>
#include <blockencodings.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <lib/block_factory.h>
#include <sync.h>
#include <txmempool.h>

#include <memory>
#include <vector>

namespace {

constexpr uint32_t POOL_TXS = 100000;
constexpr uint32_t BLOCK_TXS = 2000;

struct PoolAndBlock {
    PoolAndBlock() {
        // As start-up does: the Merkle root uses the fastest SHA-256 here.
        Sha256SelectImplementation();
        SelectNetwork("regtest");
        std::vector<CTransactionRef> in_block;
        LOCK(pool.m_pool_lock);
        for (uint32_t i = 0; i < POOL_TXS; ++i) {
            CMutableTransaction tx = testlib::SpendMutable({testlib::FakeOutPoint(i, 0x3c)},
                                                           {CTxOut(1000, testlib::TrueScript())});
            tx.vin[0].witness.stack.push_back({0x51});
            CTransactionRef ref = MakeTransactionRef(std::move(tx));
            pool.AddEntryUnchecked(MemPoolEntry(ref, 1000, 0, 1, false, 0, LockPoints()), true);
            // Spread over the pool, so the scan cannot stop early.
            if (i % (POOL_TXS / BLOCK_TXS) == POOL_TXS / BLOCK_TXS - 1) in_block.push_back(ref);
        }
        in_block.insert(in_block.begin(), testlib::CoinbaseTx(1));
        block = testlib::BlockOf(ActiveChainParams().GenesisBlock().GetHash(), 1700000000,
                                 std::move(in_block));
        testlib::SolveBlock(block, ActiveChainParams().GetConsensus());
        compact = std::make_unique<CBlockHeaderAndShortTxIDs>(block, true);
    }
    CTxMemPool pool;
    CBlock block;
    std::unique_ptr<CBlockHeaderAndShortTxIDs> compact;
};

PoolAndBlock& Shared() {
    static PoolAndBlock shared;
    return shared;
}

void CompactBlockReconstructFromPool(benchmark::State& state) {
    PoolAndBlock& shared = Shared();
    for (auto _ : state) {
        PartiallyDownloadedBlock partial(&shared.pool, nullptr);
        if (partial.InitFromCompactBlock(*shared.compact, {}) != STATUS_OK) {
            state.SkipWithError("init failed");
            break;
        }
        CBlock rebuilt;
        if (partial.Reconstruct(rebuilt, {}) != STATUS_OK) {
            state.SkipWithError("reconstruction failed");
            break;
        }
        benchmark::DoNotOptimize(rebuilt.vtx.data());
    }
}
BENCHMARK(CompactBlockReconstructFromPool)->Unit(benchmark::kMillisecond);

void CompactBlockPoolShortIds(benchmark::State& state) {
    PoolAndBlock& shared = Shared();
    for (auto _ : state) {
        uint64_t sum = 0;
        LOCK(shared.pool.m_pool_lock);
        for (const auto& [wtxid, entry] : shared.pool.WtxidList()) {
            sum += shared.compact->ShortIdOf(wtxid);
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(CompactBlockPoolShortIds)->Unit(benchmark::kMillisecond);

}  // namespace
