// Block templates on a regtest chain of one block, from pools of 1,000 and
// 50,000 entries in chains of 25 spends of coins the chain state holds.
// Compare the two sizes: a template's time may grow at most 60x for the
// 50x larger pool (selection reads the pool's ancestor totals; only
// descendants of what it took are corrected, and the block itself is
// capped by weight).
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <lib/block_factory.h>
#include <lib/policy_tx.h>
#include <miner.h>
#include <scheduler.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"

namespace {

using policytest::TxBuilder;

constexpr int CHAIN_LENGTH = 25;
constexpr CAmount COIN_VALUE = 1000000;

// Sets up the process-wide chain state with the genesis block as tip and fills a pool of its own;
// the destructor takes both down again. The state is global, so two of these must not be alive at
// once.
class TemplateChain {
public:
    explicit TemplateChain(int entries) {
        StartBenchScriptCaches();
        SelectNetwork("regtest");
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        ClearDataDirectoryCache();
        ResetBlockStorageState();
        GlobalMainSignals().AttachScheduler(m_scheduler);
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(m_pool);
        chainstate.OpenCoinsDatabase(1 << 20, true, false, "chainstate", m_dir.Path());
        chainstate.CreateCoinsCache(64 << 20);
        const CChainParams& params = ActiveChainParams();
        const CBlock& genesis = params.GenesisBlock();
        // The genesis block is connected by hand: stored, indexed, recorded and made the tip. The
        // coins view must name the same block as the chain's tip, or the two would disagree about
        // where the chain stands.
        const FlatFilePos pos = SaveBlockToDisk(genesis, 0, params, nullptr);
        CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(genesis);
        chainstate.RecordBlockData(genesis, entry, pos, params.GetConsensus());
        chainstate.m_chain.SetTip(entry);
        chainstate.CoinsTip().SetBestBlock(entry->GetBlockHash());
        SetMockTimeSeconds(genesis.nTime + 150);

        LOCK(m_pool.m_pool_lock);
        // 1,000 entries make 40 chains and 50,000 make 2,000. A count that 25 does not divide
        // leaves the last chain short: 60 gives chains of 25, 25 and 10.
        for (int chain = 0; chain * CHAIN_LENGTH < entries; ++chain) {
            const COutPoint root = testlib::FakeOutPoint(static_cast<uint32_t>(chain), 0x61);
            chainstate.CoinsTip().PutCoin(
                root, Coin(CTxOut(COIN_VALUE, testlib::PaddedTrueScript()), 0, false, false),
                false);
            COutPoint prev = root;
            CAmount value = COIN_VALUE;
            for (int i = 0; i < CHAIN_LENGTH && chain * CHAIN_LENGTH + i < entries; ++i) {
                // Rates spread over 1 to 10 drimlets per byte, so that
                // packages interleave.
                const CAmount fee = 100 + (chain * 7919 + i * 104729) % 900;
                // Chain 1, entry 2 gives 100 + (7919 + 209458) % 900 = 577. A fee is at most 999,
                // so 25 of them take less than 25,000 from the 1,000,000 coin and the value stays
                // positive.
                value -= fee;
                CTransactionRef tx =
                    TxBuilder().Spend(prev).Pay(value, testlib::PaddedTrueScript()).Build();
                prev = COutPoint(tx->GetHash(), 0);
                // Entries go in parent first, as each spends output 0 of the one before.
                m_pool.AddEntryUnchecked(MemPoolEntry(tx, fee, 0, 1, false, 0, LockPoints()),
                                         false);
            }
        }
    }
    // Order matters: queued callbacks are drained while the scheduler is still attached, and the
    // chain state, which was given m_pool and a path under m_dir, is ended before those members
    // are destroyed.
    ~TemplateChain() {
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        {
            LOCK(cs_main);
            g_chainman.m_active_chainstate = nullptr;
            g_chainman.m_ibd_chainstate.reset();
            g_chainman.m_blockman.m_block_index.clear();
            // The best header and the dirty set refer to entries of the block index just emptied,
            // so they are reset under the same lock.
            g_best_header = nullptr;
            g_dirty_block_index.clear();
            g_deploymentCaches.Clear();
        }
        ResetBlockStorageState();
        SetMockTimeSeconds(0);
        gArgs.ClearForcedOption("-datadir");
        ClearDataDirectoryCache();
    }

    CTxMemPool& Pool() { return m_pool; }

private:
    // Members are destroyed in reverse order, so the directory goes last, after the pool and the
    // scheduler.
    ScratchDir m_dir;
    CScheduler m_scheduler;
    CTxMemPool m_pool;
};

void CreateNewBlockFromPool(benchmark::State& state) {
    TemplateChain chain(static_cast<int>(state.range(0)));
    size_t txs = 0;
    for (auto _ : state) {
        // The builder is made anew in each round, so its construction is timed with the template;
        // filling the pool is not.
        BlockTemplateBuilder builder(chain.Pool(), ActiveChainParams(),
                                     BlockTemplateBuilder::Options());
        std::unique_ptr<BlockTemplate> tmpl = builder.CreateNewBlock(testlib::TrueScript());
        txs = tmpl->block.vtx.size();
        benchmark::DoNotOptimize(tmpl);
    }
    state.counters["block_txs"] = static_cast<double>(txs);
}

}  // namespace

BENCHMARK(CreateNewBlockFromPool)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
