// The GUI's send road over a wallet that builds transactions, each beside
// the wallet call it stands on, timed inside one run:
// - WalletModel::prepareSend of a two-recipient payment beside the
//   wallet's buildTransaction with the same recipients and settings
//   ("ratio", target at most 1.1);
// - the coin selection dialog's fillTree over 10,000 coins and the wallet's
//   coinsByAddress alone, in turn ("ratio", the median of the iterations'
//   ratios, target at most 2);
// - the coin summary (refreshSummaryLabels) of 1,000 selected coins beside
//   the wallet's coinsForOutputs of them alone ("ratio", target at most 2).
// The widgets live on the offscreen platform, the settings store in the
// run's temporary directory.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <interfaces/coin_control.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/optionsmodel.h>
#include <qt/preparedsend.h>
#include <qt/stub_node.h>
#include <qt/walletmodel.h>
#include <wallet/load.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_contexts.h"
#include "bench_stats.h"
#include "brief_counts.h"
#include "qt_app.h"
#include "wallet/assembly_fixture.h"

namespace {

using assemblytest::AssemblyWallet;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void EnsureApplication() {
    EnsureBenchApplication();
    SelectNetwork("regtest");
}

// A wallet with `count` confirmed coins (100 to a transaction, 50
// addresses) behind a GUI wallet model over a node stub.
struct GuiWallet {
    std::unique_ptr<AssemblyWallet> w;
    StubNode node;
    std::unique_ptr<OptionsModel> options;
    std::unique_ptr<ClientModel> client;
    interfaces::Wallet* iface{nullptr};
    std::unique_ptr<WalletModel> model;

    explicit GuiWallet(size_t count) {
        EnsureApplication();
        StartBenchKeyContexts();
        w = std::make_unique<AssemblyWallet>();
        std::vector<CScript> scripts;
        for (int i = 0; i < 50; ++i) scripts.push_back(w->NewScript(OutputType::BECH32));
        w->FundMany(
            count, [](size_t i) { return COIN + static_cast<CAmount>(i); },
            [&](size_t i) { return scripts[i % scripts.size()]; });
        // The fixture owns the wallet; the interface only borrows it.
        std::unique_ptr<interfaces::Wallet> owned =
            MakeWalletInterface(std::shared_ptr<CWallet>(w->wallet.get(), [](CWallet*) {}));
        iface = owned.get();
        options = std::make_unique<OptionsModel>();
        client = std::make_unique<ClientModel>(node, options.get());
        model = std::make_unique<WalletModel>(std::move(owned), client.get(), nullptr);
    }
};

void PrepareSendVsBuild(benchmark::State& state) {
    GuiWallet g(200);
    const QString a =
        QString::fromStdString(DestinationToAddressText(g.w->NewDestination(OutputType::BECH32)));
    const QString b =
        QString::fromStdString(DestinationToAddressText(g.w->NewDestination(OutputType::BECH32)));
    const QList<SendCoinsRecipient> recipients = {SendCoinsRecipient(a, "", COIN / 2, ""),
                                                  SendCoinsRecipient(b, "", COIN / 3, "")};
    const std::vector<TxRecipient> wallet_recipients = {
        {ScriptOrStealth::FromDestination(AddressTextToDestination(a.toStdString())), COIN / 2,
         false},
        {ScriptOrStealth::FromDestination(AddressTextToDestination(b.toStdString())), COIN / 3,
         false}};
    const CoinControlSettings settings = AssemblyWallet::AtRate();
    double model_s = 0, wallet_s = 0;
    bool ok = true;
    for (auto _ : state) {
        int change = -1;
        CAmount fee = 0;
        bilingual_str error;
        // Untimed: the first build after a pause pays for warming the
        // wallet's caches, whichever call it is.
        benchmark::DoNotOptimize(
            g.iface->buildTransaction(wallet_recipients, settings, true, change, fee, error));
        const auto t0 = Clock::now();
        PreparedSend send(recipients);
        ok &= g.model->prepareSend(send, settings).status == SendStatus::Ok;
        const auto t1 = Clock::now();
        change = -1;
        ok &= g.iface->buildTransaction(wallet_recipients, settings, true, change, fee, error) !=
              nullptr;
        const auto t2 = Clock::now();
        model_s += Seconds(t0, t1);
        wallet_s += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t2));
    }
    state.counters["prepare_ms"] = 1000 * model_s / state.iterations();
    state.counters["build_ms"] = 1000 * wallet_s / state.iterations();
    state.counters["ratio"] = model_s / wallet_s;
    state.counters["all_ok"] = ok;
}

// The fill and coinsByAddress in turn (see TimeInTurn).
void CoinDialogFillVsCoinsByAddress(benchmark::State& state) {
    GuiWallet g(10'000);
    CoinControlSettings settings;
    CoinControlDialog dialog(settings, g.model.get(), nullptr);
    size_t coins = 0;
    TimeInTurn(
        state,
        [&] {
            const interfaces::WalletCoinsByAddress listed = g.iface->coinsByAddress();
            coins = 0;
            for (const auto& [dest, list] : listed) coins += list.size();
        },
        [&] { dialog.fillTree(); });
    state.counters["coins"] = coins;
}

void CoinSummaryVsCoinsForOutputs(benchmark::State& state) {
    GuiWallet g(1'000);
    CoinControlSettings settings;
    for (const auto& [dest, list] : g.iface->coinsByAddress()) {
        for (const auto& [ref, info] : list) settings.Select(ref);
    }
    const std::vector<OutputRef> refs(settings.selected.begin(), settings.selected.end());
    CoinControlDialog::recipientAmounts = {COIN};
    CoinControlDialog dialog(settings, g.model.get(), nullptr);
    double summary_s = 0, records_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        CoinControlDialog::refreshSummaryLabels(settings, g.model.get(), &dialog);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(g.iface->coinsForOutputs(refs));
        const auto t2 = Clock::now();
        summary_s += Seconds(t0, t1);
        records_s += Seconds(t1, t2);
        state.SetIterationTime(Seconds(t0, t2));
    }
    state.counters["selected"] = refs.size();
    state.counters["summary_ms"] = 1000 * summary_s / state.iterations();
    state.counters["coins_for_outputs_ms"] = 1000 * records_s / state.iterations();
    state.counters["ratio"] = summary_s / records_s;
}

}  // namespace

BENCHMARK(PrepareSendVsBuild)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CoinDialogFillVsCoinsByAddress)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(9));
BENCHMARK(CoinSummaryVsCoinsForOutputs)->UseManualTime()->Unit(benchmark::kMillisecond);
