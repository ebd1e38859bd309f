// Rebuilding a 2,000-transaction compact block from a 100,000-entry pool
// (every transaction found there, the block checks included), beside
// computing the short ids of the whole pool alone: the rebuild should stay
// within 1.2x of the pool's short ids. As in the node, the block's header
// was accepted before the rebuild (the compact block's handler accepts it
// first), so the rebuild is given the index entry that acceptance leaves.
#include <benchmark/benchmark.h>
#include <blockencodings.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <lib/block_factory.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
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
        // The entries header acceptance makes: genesis, then the block's
        // header once its proof of work passed.
        genesis_hash = ActiveChainParams().GenesisBlock().GetHash();
        genesis = CBlockIndex(ActiveChainParams().GenesisBlock());
        genesis.phashBlock = &genesis_hash;
        block_hash = block.GetHash();
        entry = CBlockIndex(block);
        entry.phashBlock = &block_hash;
        entry.pprev = &genesis;
        entry.nHeight = 1;
        BlockCheckState state;
        entry.m_pow_checked = CheckBlockHeader(block, state, ActiveChainParams().GetConsensus());
    }
    CTxMemPool pool;
    CBlock block;
    std::unique_ptr<CBlockHeaderAndShortTxIDs> compact;
    uint256 genesis_hash;
    CBlockIndex genesis;
    uint256 block_hash;
    CBlockIndex entry;
};

PoolAndBlock& Shared() {
    static PoolAndBlock shared;
    return shared;
}

// The short ids of the whole pool, as the rebuild computes them.
uint64_t PoolShortIds(PoolAndBlock& shared) {
    uint64_t sum = 0;
    LOCK(shared.pool.m_pool_lock);
    for (const auto& [wtxid, entry] : shared.pool.WtxidList()) {
        sum += shared.compact->ShortIdOf(wtxid);
    }
    return sum;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration also computes the pool's short ids alone (untimed), just
// before the rebuild, so both see the same load: counters rebuild_ms,
// short_ids_ms and their ratio, which the target wants at most 1.2.
void CompactBlockReconstructFromPool(benchmark::State& state) {
    PoolAndBlock& shared = Shared();
    if (!shared.entry.m_pow_checked) {
        state.SkipWithError("the header's proof of work failed");
        return;
    }
    double rebuild_seconds = 0;
    double short_ids_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto ids_start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(PoolShortIds(shared));
        short_ids_seconds += SecondsSince(ids_start);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        PartiallyDownloadedBlock partial(&shared.pool, nullptr);
        if (partial.InitFromCompactBlock(*shared.compact, {}) != STATUS_OK) {
            state.SkipWithError("init failed");
            break;
        }
        CBlock rebuilt;
        if (partial.Reconstruct(rebuilt, {}, &shared.entry) != STATUS_OK) {
            state.SkipWithError("reconstruction failed");
            break;
        }
        benchmark::DoNotOptimize(rebuilt.vtx.data());
        rebuild_seconds += SecondsSince(start);
    }
    const double iterations =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["rebuild_ms"] = 1000 * rebuild_seconds / iterations;
    state.counters["short_ids_ms"] = 1000 * short_ids_seconds / iterations;
    state.counters["ratio"] = rebuild_seconds / short_ids_seconds;
}
BENCHMARK(CompactBlockReconstructFromPool)->Unit(benchmark::kMillisecond);

void CompactBlockPoolShortIds(benchmark::State& state) {
    PoolAndBlock& shared = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(PoolShortIds(shared));
}
BENCHMARK(CompactBlockPoolShortIds)->Unit(benchmark::kMillisecond);

// The compact block of the 2,000-transaction block read from its bytes, as
// every announcement from a peer is.
void CompactBlockDecode(benchmark::State& state) {
    PoolAndBlock& shared = Shared();
    CDataStream bytes(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    shared.compact->WriteToStream(bytes);
    for (auto _ : state) {
        CDataStream s(std::span<const unsigned char>(bytes.data(), bytes.size()),
                      SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        CBlockHeaderAndShortTxIDs read;
        read.ReadFromStream(s);
        benchmark::DoNotOptimize(read.BlockTxCount());
    }
}
BENCHMARK(CompactBlockDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
