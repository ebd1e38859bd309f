// Connecting 100 regtest blocks of 100 signed P2WPKH spends that each pay a
// loaded wallet, beside connecting the same blocks with no wallet loaded, in
// one run and on the same machine load: ConnectPayingBlocks/<format>/<t>
// runs a new node fed the funding blocks untimed, then times the 100 blocks
// arriving through ProcessNewBlock until every notification they raised was
// handled, once without a wallet and once with a wallet subscribed as a
// loaded wallet is. The node checks scripts on <t> threads (the validating
// thread plus <t> - 1 workers). Counters: ms_no_wallet, ms_wallet,
// ms_per_paying_tx (the wallet's extra time per transaction) and ratio =
// ms_wallet / ms_no_wallet, which the target wants at most 2.
//
// The wallet is a legacy HD wallet on a file in the format named, from a
// fixed seed, so every run's wallet owns the same 100 handed-out addresses
// the blocks pay (transaction i of a block pays address i). The extension
// block stays off ("-vbparams=mweb:-2:0").
#include <benchmark/benchmark.h>
#include <interfaces/chain.h>
#include <key.h>
#include <lib/block_factory.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <node/node_context.h>
#include <tinyformat.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "spend_blocks.h"
#include "wallet_bench_util.h"

namespace {

constexpr int FUNDING_TXS = 100;
constexpr int OUTPUTS_PER_FUNDING_TX = 100;
constexpr int FUNDING_TXS_PER_BLOCK = 25;
// Ten in a brief run: enough to show that the wallet records every payment.
const int PAYING_BLOCKS = static_cast<int>(benchutil::Count(100, 10));
constexpr int PAYING_TXS_PER_BLOCK = 100;
constexpr CAmount FUNDED_VALUE = 4000000;

using Clock = std::chrono::steady_clock;
using spendblocks::RegtestScheduleKeeper;
using spendblocks::SecondsSince;
constexpr auto Options = spendblocks::SpendNodeOptions;

// A new legacy HD wallet on a file in `dir` from the fixed seed, with its
// first PAYING_TXS_PER_BLOCK receiving addresses handed out (returned in
// `addresses` when given); its chain is `chain` (or none).
std::shared_ptr<CWallet> MakeSeededWallet(interfaces::Chain* chain, const fs::path& dir,
                                          DatabaseFormatKind format,
                                          std::vector<CTxDestination>* addresses = nullptr) {
    (void)gArgs.SetDefaultIfUnset("-keypool", "100");
    auto wallet = std::make_shared<CWallet>(chain, "bench", benchutil::OpenWalletFile(dir, format));
    bool first_run = false;
    if (wallet->LoadFromDatabase(first_run) != WalletLoadResult::Loaded || !first_run) {
        throw std::runtime_error("the wallet could not be made");
    }
    wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
    if (!wallet->AddWalletFlags(0)) throw std::runtime_error("the wallet flags were refused");
    LegacyScriptPubKeyMan* legacy;
    {
        LOCK(wallet->cs_wallet);
        wallet->SetupLegacyKeyManager();
        legacy = wallet->GetLegacyKeyManager();
    }
    unsigned char secret[32] = {};
    secret[31] = 0x42;
    CKey seed;
    seed.Set(secret, secret + 32, true);
    {
        LOCK2(legacy->WalletLock(), legacy->cs_KeyStore);
        legacy->ActivateHDSeed(legacy->DeriveNewSeed(seed));
    }
    if (!wallet->RefillKeyPools(0)) throw std::runtime_error("the key pool was not filled");
    for (int i = 0; i < PAYING_TXS_PER_BLOCK; ++i) {
        CTxDestination dest;
        std::string error;
        if (!wallet->NewReceivingDestination(OutputType::BECH32, "", dest, error)) {
            throw std::runtime_error("no address: " + error);
        }
        if (addresses != nullptr) addresses->push_back(dest);
    }
    return wallet;
}

struct PayingChain {
    std::vector<std::shared_ptr<const CBlock>> funding;
    std::vector<std::shared_ptr<const CBlock>> paying;
};

const PayingChain& Prepared() {
    static const PayingChain* prepared = [] {
        StartBenchKeyContexts();
        RegtestScheduleKeeper keeper;
        auto chain = new PayingChain;
        std::vector<CScript> pay_to;
        {
            ScratchDir dir;
            std::vector<CTxDestination> addresses;
            MakeSeededWallet(nullptr, dir.Path() / "w", DatabaseFormatKind::FORMAT_SQLITE,
                             &addresses);
            for (const CTxDestination& dest : addresses)
                pay_to.push_back(DestinationToOutputScript(dest));
        }
        testlib::RegtestFixture node(Options(0));
        const testlib::P2wpkhKey signer(9);
        const CTxOut funded(FUNDED_VALUE, signer.script_pubkey);
        const std::vector<CTransactionRef> funding_txs = spendblocks::MineFunding(
            node, funded, FUNDING_TXS, OUTPUTS_PER_FUNDING_TX, FUNDING_TXS_PER_BLOCK);
        chain->funding = node.ActiveBlocks();
        chain->paying = spendblocks::SpendBlockHeaders(
            node, node.Tip(), funding_txs, OUTPUTS_PER_FUNDING_TX, signer, funded, PAYING_BLOCKS,
            PAYING_TXS_PER_BLOCK, 150, pay_to);
        return chain;
    }();
    return *prepared;
}

// A new node fed the funding blocks; `with_wallet` subscribes a new seeded
// wallet in `format` at its tip. The seconds the paying blocks took, their
// notifications handled; `paid` receives the wallet's record count.
double ConnectOnce(const PayingChain& chain, int threads, bool with_wallet,
                   DatabaseFormatKind format, size_t& paid) {
    RegtestScheduleKeeper keeper;
    testlib::RegtestFixture node(Options(threads - 1));
    for (const auto& block : chain.funding) {
        if (!node.Process(block)) throw std::runtime_error("a funding block was refused");
    }
    node.SyncSignals();
    NodeContext context;
    const std::unique_ptr<interfaces::Chain> chain_interface =
        interfaces::CreateChainInterface(context);
    ScratchDir dir;
    std::shared_ptr<CWallet> wallet;
    if (with_wallet) {
        wallet = MakeSeededWallet(chain_interface.get(), dir.Path() / "w", format);
        LOCK(wallet->cs_wallet);
        wallet->SetLastBlockProcessed(node.Height(), node.Tip()->GetBlockHash());
        wallet->m_chain_subscription = chain_interface->SubscribeNotifications(wallet);
    }
    const Clock::time_point start = Clock::now();
    for (const auto& block : chain.paying) {
        if (!node.Process(block)) throw std::runtime_error("a paying block was refused");
    }
    node.SyncSignals();
    const double seconds = SecondsSince(start);
    if (node.Height() != static_cast<int>(chain.funding.size() + chain.paying.size())) {
        throw std::runtime_error("the paying blocks did not all connect");
    }
    paid = 0;
    if (wallet) {
        {
            LOCK(wallet->cs_wallet);
            paid = wallet->mapWallet.size();
            wallet->m_chain_subscription.reset();
        }
        SyncWithValidationInterfaceQueue();
        wallet->FlushDatabase();
        wallet.reset();
    }
    return seconds;
}

void ConnectPayingBlocks(benchmark::State& state, DatabaseFormatKind format) {
    const int threads = static_cast<int>(state.range(0));
    const PayingChain* chain = nullptr;
    try {
        chain = &Prepared();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    double without = 0;
    double with = 0;
    bool all_paid = true;
    for (auto _ : state) {
        try {
            size_t paid = 0;
            const double plain = ConnectOnce(*chain, threads, false, format, paid);
            const double loaded = ConnectOnce(*chain, threads, true, format, paid);
            all_paid &= paid == static_cast<size_t>(PAYING_BLOCKS * PAYING_TXS_PER_BLOCK);
            without += plain;
            with += loaded;
            state.SetIterationTime(loaded);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    if (!all_paid) state.SkipWithError("the wallet did not record every paying transaction");
    const double iterations = static_cast<double>(state.iterations());
    state.counters["threads"] = threads;
    state.counters["ms_no_wallet"] = 1000 * without / iterations;
    state.counters["ms_wallet"] = 1000 * with / iterations;
    state.counters["ms_per_paying_tx"] =
        1000 * (with - without) / iterations / (PAYING_BLOCKS * PAYING_TXS_PER_BLOCK);
    state.counters["ratio"] = with / without;
}

void ConnectPayingBlocksBdb(benchmark::State& state) {
    ConnectPayingBlocks(state, DatabaseFormatKind::FORMAT_BDB);
}
void ConnectPayingBlocksSQLite(benchmark::State& state) {
    ConnectPayingBlocks(state, DatabaseFormatKind::FORMAT_SQLITE);
}

// One and four script threads (one alone in a brief run).
void ScriptThreads(benchmark::internal::Benchmark* b) { benchutil::ArgsOrFirst(b, {1, 4}); }

}  // namespace

BENCHMARK(ConnectPayingBlocksBdb)
    ->Apply(ScriptThreads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(ConnectPayingBlocksSQLite)
    ->Apply(ScriptThreads)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
