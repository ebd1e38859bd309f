// The GUI's wallet work against a responsive GUI thread, on a regtest node
// in process whose wallet "w" holds 10,000 transactions (one coinbase of
// each of 10,000 blocks; the data directory is made once and kept under the
// build tree, each run works on a copy in a child's work with an offscreen
// QApplication and a 10 ms probe timer on the GUI thread):
//   - GuiWalletCreate: a new wallet made through the create activity (its
//     two 500 ms pauses included);
//   - GuiWalletOpen10000Txs: "w" and its 10,000 transactions opened by the
//     open activity;
//   - GuiWalletRescan10000TxsWithBalancePoll: "rescanblockchain" of "w"
//     while its wallet model polls the balance every 250 ms, and the second
//     after it, whose first tick re-reads every balance the rescan touched;
//   - GuiWalletRescan10000TxsWithoutModel: the same rescan with no wallet
//     model, the machine's own share of the probe's lateness;
//   - GuiWalletIdlePollTick: one balance poll tick with nothing new beside
//     one ClientModel::tipBlockHashCached call (their ratio,
//     "poll_over_tip"; target at most 2), and one balance query of "w"
//     ("balance_ms").
// Counters: longest_stall_ms, the largest lateness of the probe timer
// (target under 100); the time is that of the activity or the rescan.
#include <benchmark/benchmark.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <unistd.h>
#include <univalue.h>
#include <util/system.h>
#include <util/time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "child_work.h"
#include "in_process_node.h"
#include "kept_wallet_node.h"
#include "qt_app.h"

namespace {

const int TRANSACTIONS = benchnode::KEPT_WALLET_TRANSACTIONS;

enum class Work { Create, Open, Rescan, RescanWithoutModel, IdleTick };

struct Result {
    double seconds{0};
    double longest_stall_ms{0};
    double poll_ns{0};
    double tip_ns{0};
    double balance_ms{0};
    bool ok{false};
};

using benchnode::Call;
using benchnode::WithNode;

// In a child: `work` (args[0], its number) over a copy of the kept
// directory args[1].
Result RunInChild(const std::vector<std::string>& args) {
    const Work work = static_cast<Work>(std::stoi(args.at(0)));
    const std::filesystem::path kept = args.at(1);
    Result result;
    const std::filesystem::path datadir = benchnode::ScratchCopy(kept);
    if (datadir.empty()) return result;
    benchutil::BenchApplication app;
    WithNode(datadir, [&](interfaces::Node& node) {
        ClientModel client(node, nullptr);
        // No controller for the bare rescan: it would make a model of the
        // wallet the node loads.
        std::unique_ptr<WalletController> owned_controller;
        if (work != Work::RescanWithoutModel)
            owned_controller = std::make_unique<WalletController>(client, nullptr, nullptr);
        WalletController* controller = owned_controller.get();
        QElapsedTimer clock;
        if (work == Work::Create || work == Work::Open) {
            benchutil::LatenessProbe probe;
            std::atomic<bool> finished{false};
            WalletModel* made = nullptr;
            clock.start();
            if (work == Work::Create) {
                auto* activity = new CreateWalletActivity(controller, nullptr);
                QObject::connect(activity, &CreateWalletActivity::created,
                                 [&](WalletModel* m) { made = m; });
                QObject::connect(activity, &CreateWalletActivity::finished, [&, activity] {
                    finished = true;
                    activity->deleteLater();
                });
                activity->beginCreate();
                activity->createDialog()
                    ->findChild<QLineEdit*>(QStringLiteral("wallet_name_line_edit"))
                    ->setText(QStringLiteral("new"));
                activity->createDialog()->accept();
            } else {
                auto* activity = new OpenWalletActivity(controller, nullptr);
                QObject::connect(activity, &OpenWalletActivity::opened,
                                 [&](WalletModel* m) { made = m; });
                QObject::connect(activity, &OpenWalletActivity::finished, [&, activity] {
                    finished = true;
                    activity->deleteLater();
                });
                activity->beginOpen("w");
            }
            benchutil::RunEventLoopUntil(
                [&] { return finished.load() || clock.elapsed() > 300000; });
            result.seconds = clock.elapsed() / 1000.0;
            result.longest_stall_ms = static_cast<double>(probe.longest);
            result.ok = made != nullptr;
            if (work == Work::Open && made &&
                find_value(Call(node, "getwalletinfo", "[]", "/wallet/w"), "txcount").get_int() <
                    TRANSACTIONS) {
                result.ok = false;
            }
            return;
        }
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::unique_ptr<interfaces::Wallet> loaded =
            node.WalletClientRef().loadNamedWallet("w", error, warnings);
        if (!loaded) return;
        // Without a model the same rescan shows what the machine alone
        // costs the probe.
        WalletModel* w = work == Work::RescanWithoutModel
                             ? nullptr
                             : controller->registerWalletModel(std::move(loaded));
        // The controller's queued start of the poll, and its first query.
        benchutil::RunEventLoopUntil(
            [&, start = SystemTimeMillis()] { return SystemTimeMillis() - start > 600; });
        if (work == Work::Rescan || work == Work::RescanWithoutModel) {
            benchutil::LatenessProbe probe;
            std::atomic<bool> done{false};
            clock.start();
            std::thread rescan([&] {
                Call(node, "rescanblockchain", "[]", "/wallet/w");
                done = true;
            });
            benchutil::RunEventLoopUntil([&] { return done.load(); });
            rescan.join();
            result.seconds = clock.elapsed() / 1000.0;
            // And the ticks after it, the first of which re-reads every
            // balance the rescan touched.
            benchutil::RunEventLoopUntil(
                [&, end = clock.elapsed()] { return clock.elapsed() - end > 1000; });
            result.longest_stall_ms = static_cast<double>(probe.longest);
            result.ok = true;
            return;
        }
        // Idle: the tip and the wallet are where the last poll left them.
        constexpr int ROUNDS = 200'000;
        uint256 sink;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS; ++i) w->pollBalanceChanged();
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS; ++i) sink = client.tipBlockHashCached();
        const auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(sink);
        result.poll_ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / ROUNDS;
        result.tip_ns = std::chrono::duration<double, std::nano>(t2 - t1).count() / ROUNDS;
        // What a tick that does query costs: the wallet's balances.
        const auto t3 = std::chrono::steady_clock::now();
        w->walletInterface().balanceSummary();
        result.balance_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t3)
                .count();
        result.ok = true;
    });
    std::error_code ec;
    std::filesystem::remove_all(datadir, ec);
    return result;
}

const benchutil::ChildWork<Result> WALLET_WORK("qt_wallets.work", RunInChild);

benchutil::ChildOutcome<Result> RunOnce(Work work) {
    const std::filesystem::path kept = benchnode::KeptWalletDataDir();
    if (kept.empty()) return {{}, "the kept wallet could not be made"};
    return WALLET_WORK.Run({std::to_string(static_cast<int>(work)), kept.string()});
}

void Measure(benchmark::State& state, Work work) {
    double longest = 0;
    double poll = 0;
    double tip = 0;
    double balance = 0;
    for (auto _ : state) {
        const benchutil::ChildOutcome<Result> outcome = RunOnce(work);
        if (!outcome.error.empty()) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        const Result& result = outcome.result;
        if (!result.ok) {
            state.SkipWithError("the wallet work did not complete");
            return;
        }
        state.SetIterationTime(work == Work::IdleTick ? result.poll_ns / 1e9 : result.seconds);
        longest = std::max(longest, result.longest_stall_ms);
        poll += result.poll_ns;
        tip += result.tip_ns;
        balance = std::max(balance, result.balance_ms);
    }
    if (work == Work::IdleTick) {
        state.counters["poll_ns"] = poll / state.iterations();
        state.counters["tip_ns"] = tip / state.iterations();
        state.counters["poll_over_tip"] = tip > 0 ? poll / tip : 0;
        state.counters["balance_ms"] = balance;
    } else {
        state.counters["longest_stall_ms"] = longest;
    }
}

void GuiWalletCreate(benchmark::State& state) { Measure(state, Work::Create); }
void GuiWalletOpen10000Txs(benchmark::State& state) { Measure(state, Work::Open); }
void GuiWalletRescan10000TxsWithBalancePoll(benchmark::State& state) {
    Measure(state, Work::Rescan);
}
void GuiWalletRescan10000TxsWithoutModel(benchmark::State& state) {
    Measure(state, Work::RescanWithoutModel);
}
void GuiWalletIdlePollTick(benchmark::State& state) { Measure(state, Work::IdleTick); }

BENCHMARK(GuiWalletCreate)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiWalletOpen10000Txs)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiWalletRescan10000TxsWithBalancePoll)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiWalletRescan10000TxsWithoutModel)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiWalletIdlePollTick)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kNanosecond);

}  // namespace
