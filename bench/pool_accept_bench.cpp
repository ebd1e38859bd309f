// Memory pool acceptance of 10,000 one-input, two-output transactions
// spending pay-to-witness-key-hash coins, against verifying the same
// inputs' scripts alone (VerifyInputScript with a transaction signature
// checker, no caches). Both start with cold signature and script caches;
// the acceptance also runs every policy check, its two script stages and
// the admission. Compare within one run.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <hash.h>
#include <key.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <lib/p2wpkh_spends.h>
#include <policy/policy.h>
#include <scheduler.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

constexpr size_t TXS = 10000;
constexpr uint32_t VERIFY_FLAGS = POOL_STANDARD_SCRIPT_FLAGS;

// The three vectors run in parallel: entry i of `spent` is the output at outpoint `funding[i]`,
// and `txs[i]` spends it as its only input. Both benchmarks rely on that shared index.
struct Workload {
    std::vector<CTransactionRef> txs;
    std::vector<CTxOut> spent;
    std::vector<COutPoint> funding;
};

// The signed transactions, made once per process.
const Workload& Work() {
    // Signing happens inside a function-local static, so the first caller pays for it. Both
    // benchmarks therefore call Work() before their timed loop.
    static const Workload work = [] {
        StartBenchKeyContexts();
        const testlib::P2wpkhKey signer(5);
        const CScript& spk = signer.script_pubkey;

        Workload w;
        for (size_t i = 0; i < TXS; ++i) {
            // The index goes into the outpoint so that the transactions spend different coins and
            // do not conflict with each other in one pool.
            const COutPoint prev = testlib::FakeOutPoint(static_cast<uint32_t>(i), 0x33);
            const CTxOut spent(100000, spk);
            CMutableTransaction mtx;
            mtx.nVersion = 2;
            mtx.vin.emplace_back(prev);
            // The two outputs leave a fee: 100000 - 40000 - 50000 = 10000 per transaction.
            mtx.vout.emplace_back(40000, spk);
            mtx.vout.emplace_back(50000, spk);
            TxSighashCache cache;
            // A witness v0 signature commits to the spent amount, so the output being spent is
            // needed here although the transaction itself does not carry it.
            cache.Init(mtx, std::vector<CTxOut>{spent});
            signer.SignInput(mtx, 0, spent.nValue, cache);
            w.txs.push_back(MakeTransactionRef(std::move(mtx)));
            w.spent.push_back(spent);
            w.funding.push_back(prev);
        }
        return w;
    }();
    return work;
}

// A regtest chain of 200 headers with an in-memory coins database, as the
// process-wide chain state, kept through the acceptance's runs
// (testlib::HeldChainState).
class PoolChain final : public testlib::ChainStateOwner {
public:
    PoolChain() {
        SelectNetwork("regtest");
        chaintest::GlobalChainGuard::Reset();
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        ClearDataDirectoryCache();
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, true, false);
        // The pool's announcements queue up; each run drains them untimed.
        GlobalMainSignals().AttachScheduler(m_scheduler);

        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(m_chain_pool);
        chainstate.OpenCoinsDatabase(64 << 20, true, false, "chainstate", m_dir.Path());
        chainstate.CreateCoinsCache(256 << 20);
        chainstate.m_coinstip_cache_bytes = 256 << 20;
        BlockManager& blockman = g_chainman.m_blockman;
        // Null for the first header, which so has no parent. Each later one names the hash before
        // it, so the headers must be added in height order.
        uint256 prev;
        CBlockIndex* tip = nullptr;
        for (int h = 0; h < 200; ++h) {
            BlockHeader header;
            header.nVersion = 0x20000000;
            header.hashPrevBlock = prev;
            header.nTime = 1700000000 + 150 * h;
            header.nBits = 0x207fffff;
            tip = blockman.AddHeaderToIndex(header);
            prev = tip->GetBlockHash();
        }
        chainstate.m_chain.SetTip(tip);
        // The coins view has to name the same block as the chain's tip, since the coins are put in
        // directly and no block is ever connected.
        chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
    }
    // Callbacks are drained while the scheduler is still attached and the chain state still
    // stands. The members go after this body, in reverse order: the pool, the scheduler, then the
    // directory.
    ~PoolChain() override {
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        chaintest::GlobalChainGuard::Reset();
        g_block_tree_db.reset();
        gArgs.ClearForcedOption("-datadir");
        ClearDataDirectoryCache();
    }

private:
    ScratchDir m_dir;
    CScheduler m_scheduler;
    CTxMemPool m_chain_pool;
};

// Called before each acceptance run: the iterations submit the same transactions, so a second one
// would otherwise find the first one's signatures and scripts already cached.
void ColdCaches() {
    GetSignatureCache().Resize(1 << 16);
    GetScriptExecutionCache().Resize(1 << 16);
}

void PoolAcceptance(benchmark::State& state) {
    const Workload& work = Work();
    testlib::HeldChainState<PoolChain>();
    // The last header, at height 199, has time 1700000000 + 199 * 150, so the clock stands 300
    // seconds after the tip whatever the real date is.
    SetMockTimeSeconds(1700000000 + 201 * 150);
    for (auto _ : state) {
        state.PauseTiming();
        // A new pool for each iteration, because the same transactions would be refused as already
        // present in the old one.
        auto pool = std::make_unique<CTxMemPool>();
        {
            LOCK(cs_main);
            CCoinsViewCache& coins = GetActiveChainstate().CoinsTip();
            for (size_t i = 0; i < TXS; ++i) {
                // Acceptance into a pool does not spend coins of the chain's view, so from the
                // second iteration on these outpoints can still be there and are written over.
                coins.PutCoin(work.funding[i], Coin(work.spent[i], 1, false, false), true);
            }
        }
        ColdCaches();
        state.ResumeTiming();
        // Taken once for the whole batch, so the timed part holds one acquisition here rather than
        // one for each transaction.
        LOCK(cs_main);
        for (const CTransactionRef& tx : work.txs) {
            TxCheckState check;
            if (!AcceptToMemoryPool(*pool, check, tx, nullptr, false, false)) {
                // One refusal ends the benchmark with the reason, as a rate over a partly accepted
                // batch would mean nothing.
                state.SkipWithError(check.ToString().c_str());
                return;
            }
        }
        state.PauseTiming();
        GlobalMainSignals().DrainCallbackQueue();
        {
            // The inner scope releases the lock before `pool.reset()`, which destroys the mutex
            // along with the pool.
            LOCK(pool->m_pool_lock);
            pool->Clear();
        }
        pool.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * TXS);
}

void VerifyInputScriptsAlone(benchmark::State& state) {
    const Workload& work = Work();
    for (auto _ : state) {
        for (size_t i = 0; i < TXS; ++i) {
            const CTransaction& tx = *work.txs[i];
            // Built anew for each transaction inside the timed loop, so the hashing it does counts
            // towards the script cost.
            TxSighashCache cache;
            cache.Init(tx, std::vector<CTxOut>{work.spent[i]});
            const TransactionSignatureChecker checker(tx, 0, work.spent[i].nValue, cache);
            if (!VerifyInputScript(tx.vin[0].scriptSig, work.spent[i].scriptPubKey,
                                   &tx.vin[0].witness, VERIFY_FLAGS, checker)) {
                std::abort();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * TXS);
}

}  // namespace

// Wall-clock time, so that script checks done on other threads, or waiting for them, would count
// too.
BENCHMARK(PoolAcceptance)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
BENCHMARK(VerifyInputScriptsAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
