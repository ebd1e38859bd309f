// The block filter index catching up over 2,000 stored blocks of 100
// transactions (FilterIndexSync: read each block and its undo record,
// build the filter, append it to the filter files, write its records and
// commit), beside reading the same blocks and undo records alone
// (BlocksAndUndoRead). The target: the index reaches at least half the
// rate of the reads alone. Compare within one run
// (--benchmark_filter='FilterIndexSync|BlocksAndUndoRead').
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <index/blockfilterindex.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <scheduler.h>
#include <shutdown_request.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int CHAIN_BLOCKS = 2000;
constexpr int TXS_PER_BLOCK = 100;

// A 22-byte witness-program script unique to (block, transaction, output).
CScript OutputScript(int height, int tx, int out) {
    std::vector<unsigned char> program(20);
    for (int i = 0; i < 20; ++i)
        program[i] = static_cast<unsigned char>((height >> (i % 3 * 8)) + tx * 7 + out * 131 + i);
    CScript script;
    script << OP_0;
    script.PushBytes(program);
    return script;
}

// A regtest data directory holding the chain, with its undo records, as
// the active chain of the global manager, kept through the runs of one
// benchmark (testlib::HeldChainState).
class StoredChain final : public testlib::ChainStateOwner {
public:
    StoredChain() {
        Sha256SelectImplementation();
        SelectNetwork("regtest");
        chaintest::GlobalChainGuard::Reset();
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        ClearDataDirectoryCache();
        ResetBlockStorageState();
        GlobalMainSignals().AttachScheduler(m_scheduler);

        const CChainParams& params = ActiveChainParams();
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(m_pool);
        CBlockIndex* parent = nullptr;
        std::vector<CTransactionRef> previous;
        for (int height = 0; height < CHAIN_BLOCKS; ++height) {
            std::vector<CTransactionRef> txs{testlib::CoinbaseTx(height)};
            BlockUndoRecord undo;
            for (int t = 1; t < TXS_PER_BLOCK; ++t) {
                // Spends output 0 of the same transaction of the block before.
                const COutPoint spent =
                    height == 0 ? testlib::FakeOutPoint(t) : COutPoint(previous[t]->GetHash(), 0);
                txs.push_back(
                    testlib::SpendTx({spent}, {CTxOut(1000, OutputScript(height, t, 0)),
                                               CTxOut(2000, OutputScript(height, t, 1))}));
                undo.m_tx_undos.emplace_back().m_spent_coins.emplace_back(
                    CTxOut(1000, OutputScript(height - 1, t, 0)), height - 1, false, false);
            }
            CBlock block = testlib::BlockOf(parent ? parent->GetBlockHash() : uint256(),
                                            1700000000 + 150 * height, txs);
            testlib::SolveBlock(block, params.GetConsensus());
            const FlatFilePos pos = SaveBlockToDisk(block, height, params, nullptr);
            if (pos.IsNull()) std::abort();
            CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(block);
            chainstate.RecordBlockData(block, entry, pos, params.GetConsensus());
            if (parent != nullptr) {
                BlockCheckState state;
                if (!WriteUndoDataForBlock(undo, state, entry, params)) std::abort();
            }
            chainstate.m_chain.SetTip(entry);
            parent = entry;
            previous = std::move(txs);
        }
    }
    ~StoredChain() override {
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        chaintest::GlobalChainGuard::Reset();
        ResetBlockStorageState();
        gArgs.ClearForcedOption("-datadir");
        ClearDataDirectoryCache();
    }

    const CChain& Chain() REQUIRES(cs_main) { return ChainActive(); }

private:
    ScratchDir m_dir;
    CScheduler m_scheduler;
    CTxMemPool m_pool;
};

// Nothing changes the chain once it is stored: the benchmarks read it
// without the lock, beside the index's thread, which reads it under it.
const CChain& StoredChainActive() {
    LOCK(cs_main);
    return testlib::HeldChainState<StoredChain>().Chain();
}

void FilterIndexSync(benchmark::State& state) {
    const CChain& chain = StoredChainActive();
    for (auto _ : state) {
        BlockFilterIndex index(BlockFilterType::Basic, 8 << 20, false, true);
        index.Start();
        while (!index.IsSynced()) {
            if (IsShutdownPending()) std::abort();  // the index failed
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        index.Stop();
        if (index.BestBlock() != chain.Tip()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * CHAIN_BLOCKS);
}

void BlocksAndUndoRead(benchmark::State& state) {
    const CChain& chain = StoredChainActive();
    const Consensus::Params& consensus = ActiveChainParams().GetConsensus();
    for (auto _ : state) {
        for (int height = 0; height <= chain.Height(); ++height) {
            const CBlockIndex* entry = chain.AtHeight(height);
            CBlock block;
            if (!ReadBlockFromDisk(block, entry, consensus)) std::abort();
            BlockUndoRecord undo;
            if (height > 0 && !UndoReadFromDisk(undo, entry)) std::abort();
            benchmark::DoNotOptimize(undo.m_tx_undos.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * CHAIN_BLOCKS);
}

}  // namespace

BENCHMARK(FilterIndexSync)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BlocksAndUndoRead)->Unit(benchmark::kMillisecond)->UseRealTime();
