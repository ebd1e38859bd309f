// A rescan against the reading it cannot do without, in one run: 1,000
// regtest blocks of 100 outputs that pay nobody in the wallet, scanned by
// ScanChainForWalletTxs (a legacy HD wallet with its key pool, every
// transaction checked for ownership), beside the same blocks read one by
// one through the chain interface's findBlock. "rate_ratio" is the scan's
// blocks per second over the reading's (target at least 0.5).
#include <benchmark/benchmark.h>
#include <interfaces/chain.h>
#include <lib/regtest_fixture.h>
#include <node/node_context.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/wallet.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_contexts.h"
#include "wallet_bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int BLOCKS = 1000;
constexpr int OUTPUTS = 100;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The regtest chain: matured coinbases, then BLOCKS blocks each holding a
// transaction that splits an old coinbase into OUTPUTS anyone-can-spend
// outputs.
struct ScanChain {
    ScanChain() {
        fixture = std::make_unique<testlib::RegtestFixture>();
        fixture->MineBlocks(101);
        for (int i = 0; i < BLOCKS; ++i) {
            const int funding = fixture->Height() - 100;
            const CAmount each = (fixture->CoinbaseValue(funding) - 10000) / OUTPUTS;
            const CTransactionRef tx = testlib::RegtestFixture::Spend(
                {fixture->CoinbaseOutput(funding)}, std::vector<CAmount>(OUTPUTS, each));
            hashes.push_back(fixture->MineBlock(std::vector<CTransactionRef>{tx})->GetHash());
        }
        fixture->SyncSignals();
        chain = interfaces::CreateChainInterface(context);
    }
    std::unique_ptr<testlib::RegtestFixture> fixture;
    std::vector<uint256> hashes;
    NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
};

// A new legacy HD wallet over a file in `dir`, at the chain's tip.
std::shared_ptr<CWallet> MakeWallet(interfaces::Chain& chain, const fs::path& dir, int tip,
                                    const uint256& tip_hash) {
    (void)gArgs.SetDefaultIfUnset("-keypool", "100");
    auto wallet = std::make_shared<CWallet>(
        &chain, "bench", benchutil::OpenWalletFile(dir, DatabaseFormatKind::FORMAT_SQLITE));
    bool first_run = false;
    if (wallet->LoadFromDatabase(first_run) != WalletLoadResult::Loaded || !first_run) std::abort();
    wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
    if (!wallet->AddWalletFlags(0)) std::abort();
    {
        LOCK(wallet->cs_wallet);
        wallet->SetupLegacyKeyManager();
        for (ScriptPubKeyMan* manager : wallet->CollectAllKeyManagers()) {
            if (!manager->SetupKeyGeneration(false)) std::abort();
        }
        wallet->SetLastBlockProcessed(tip, tip_hash);
    }
    if (!wallet->RefillKeyPools(0)) std::abort();
    return wallet;
}

void RescanVsFindBlock1000Blocks(benchmark::State& state) {
    StartBenchKeyContexts();
    ScanChain shared;
    ScratchDir dir;
    const std::shared_ptr<CWallet> wallet =
        MakeWallet(*shared.chain, dir.Path() / "w", shared.fixture->Height(), shared.hashes.back());
    const int first_height = shared.fixture->Height() - BLOCKS + 1;
    double scan_seconds = 0, read_seconds = 0;
    bool scanned = true;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        {
            RescanReservation reservation(*wallet);
            if (!reservation.Acquire()) std::abort();
            const ChainScanResult result = wallet->ScanChainForWalletTxs(
                shared.hashes.front(), first_height, std::nullopt, reservation, false);
            scanned &= result.status == ChainScanResult::ScanSucceeded &&
                       result.last_scanned_block == shared.hashes.back();
        }
        const Clock::time_point middle = Clock::now();
        for (const uint256& hash : shared.hashes) {
            CBlock block;
            scanned &= shared.chain->findBlock(hash, interfaces::FoundBlock().data(block));
            benchmark::DoNotOptimize(block.vtx.data());
        }
        const Clock::time_point end = Clock::now();
        scan_seconds += Seconds(start, middle);
        read_seconds += Seconds(middle, end);
        state.SetIterationTime(Seconds(start, end));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ms_rescan"] = 1000 * scan_seconds / iterations;
    state.counters["ms_findblock"] = 1000 * read_seconds / iterations;
    state.counters["rate_ratio"] = read_seconds / scan_seconds;
    state.counters["scanned"] = scanned;
    {
        LOCK(wallet->cs_wallet);
        if (!wallet->mapWallet.empty()) state.SkipWithError("the blocks paid the wallet");
    }
}

}  // namespace

BENCHMARK(RescanVsFindBlock1000Blocks)->UseManualTime()->Unit(benchmark::kMillisecond);
