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
#include <lib/p2wpkh_spends.h>
#include <policy/policy.h>
#include <scheduler.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"

namespace {

constexpr size_t TXS = 10000;
constexpr uint32_t VERIFY_FLAGS = POOL_STANDARD_SCRIPT_FLAGS;

struct Workload {
    std::vector<CTransactionRef> txs;
    std::vector<CTxOut> spent;
    std::vector<COutPoint> funding;
};

// A regtest chain of 200 headers with an in-memory coins database, and the
// signed transactions.
const Workload& Work() {
    static const Workload work = [] {
        StartBenchKeyContexts();
        SelectNetwork("regtest");
        std::string model = (std::filesystem::temp_directory_path() / "bench_pool_XXXXXX").string();
        if (!mkdtemp(model.data())) std::abort();
        gArgs.ForceOption("-datadir", model);
        ClearDataDirectoryCache();
        g_block_tree_db = std::make_unique<CBlockTreeDB>(std::filesystem::path(model) / "index",
                                                         1 << 20, true, false);
        SetMockTimeSeconds(1700000000 + 201 * 150);
        // The pool's announcements queue up; each run drains them untimed.
        static CScheduler scheduler;
        GlobalMainSignals().AttachScheduler(scheduler);

        const testlib::P2wpkhKey signer(5);
        const CScript& spk = signer.script_pubkey;

        Workload w;
        for (size_t i = 0; i < TXS; ++i) {
            const COutPoint prev = testlib::FakeOutPoint(static_cast<uint32_t>(i), 0x33);
            const CTxOut spent(100000, spk);
            CMutableTransaction mtx;
            mtx.nVersion = 2;
            mtx.vin.emplace_back(prev);
            mtx.vout.emplace_back(40000, spk);
            mtx.vout.emplace_back(50000, spk);
            TxSighashCache cache;
            cache.Init(mtx, std::vector<CTxOut>{spent});
            signer.SignInput(mtx, 0, spent.nValue, cache);
            w.txs.push_back(MakeTransactionRef(std::move(mtx)));
            w.spent.push_back(spent);
            w.funding.push_back(prev);
        }

        LOCK(cs_main);
        static CTxMemPool chain_pool;
        Chainstate& chainstate = g_chainman.CreateChainstate(chain_pool);
        chainstate.OpenCoinsDatabase(64 << 20, true, false, "chainstate", model);
        chainstate.CreateCoinsCache(256 << 20);
        chainstate.m_coinstip_cache_bytes = 256 << 20;
        BlockManager& blockman = g_chainman.m_blockman;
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
        chainstate.CoinsTip().SetBestBlock(tip->GetBlockHash());
        return w;
    }();
    return work;
}

void ColdCaches() {
    GetSignatureCache().Resize(1 << 16);
    GetScriptExecutionCache().Resize(1 << 16);
}

void PoolAcceptance(benchmark::State& state) {
    const Workload& work = Work();
    for (auto _ : state) {
        state.PauseTiming();
        auto pool = std::make_unique<CTxMemPool>();
        {
            LOCK(cs_main);
            CCoinsViewCache& coins = GetActiveChainstate().CoinsTip();
            for (size_t i = 0; i < TXS; ++i) {
                coins.PutCoin(work.funding[i], Coin(work.spent[i], 1, false, false), true);
            }
        }
        ColdCaches();
        state.ResumeTiming();
        LOCK(cs_main);
        for (const CTransactionRef& tx : work.txs) {
            TxCheckState check;
            if (!AcceptToMemoryPool(*pool, check, tx, nullptr, false, false)) {
                state.SkipWithError(check.ToString().c_str());
                return;
            }
        }
        state.PauseTiming();
        GlobalMainSignals().DrainCallbackQueue();
        {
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

BENCHMARK(PoolAcceptance)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(VerifyInputScriptsAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
