// The transaction history over a real wallet: wallet "w" of a regtest node
// in process, holding 10,000 transactions (the kept data directory of
// kept_wallet_node.h), each compared with the wallet call it stands on, in
// the same run and over the same wallet:
//   - GuiHistoryRecords10000RealTxs: the wallet interface's
//     allWalletTxRecords alone; GuiHistoryTableLoad10000RealTxs: the
//     transaction table model's construction over the same wallet (the
//     records, their keys, the order check); counter "load_over_records"
//     (target at most 1.3);
//   - GuiHistoryGetTransaction500Inputs: "gettransaction" of a transaction
//     of the wallet that spends 500 of its coins, through the in-process
//     command table; GuiHistoryDescription500Inputs: the details document
//     (TransactionDesc::toHtml) of the same transaction; counter
//     "html_over_gettransaction" (target at most 3).
// The node starts once per process, so one child's work (run at the first
// of these benchmarks) takes every sample, the two sides of each pair
// alternating round by round; each benchmark then reports its side's
// samples as its iterations' times.
#include <benchmark/benchmark.h>
#include <core_io.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/transactiondesc.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <rpc/util.h>
#include <univalue.h>

#include <QApplication>
#include <QtGlobal>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brief_counts.h"
#include "child_work.h"
#include "in_process_node.h"
#include "kept_wallet_node.h"
#include "qt_app.h"

namespace {

constexpr int LOAD_ROUNDS = 15;
constexpr int HTML_ROUNDS = 200;
constexpr int SPENT_INPUTS = 500;

using benchnode::Call;
using Clock = std::chrono::steady_clock;

// Every sample in seconds; what the child hands back.
struct Samples {
    std::array<double, LOAD_ROUNDS> records{};
    std::array<double, LOAD_ROUNDS> load{};
    std::array<double, HTML_ROUNDS> gettransaction{};
    std::array<double, HTML_ROUNDS> html{};
    int rows{0};
    int inputs{0};
    bool ok{false};
};

void QuietQt(QtMsgType, const QMessageLogContext&, const QString&) {}

double Seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Spends the SPENT_INPUTS largest coins of "w" to one new address of it,
// signed by the wallet and taken into the pool; its id, or empty.
std::string SpendManyCoins(interfaces::Node& node) {
    const UniValue coins = Call(node, "listunspent", "[]", "/wallet/w");
    std::vector<std::pair<CAmount, size_t>> byValue;
    for (size_t i = 0; i < coins.size(); ++i)
        byValue.emplace_back(ParseRpcAmount(find_value(coins[i], "amount")), i);
    if (byValue.size() < SPENT_INPUTS) return {};
    std::sort(byValue.rbegin(), byValue.rend());
    UniValue inputs(UniValue::VARR);
    CAmount total = 0;
    for (int i = 0; i < SPENT_INPUTS; ++i) {
        const UniValue& coin = coins[byValue[i].second];
        UniValue input(UniValue::VOBJ);
        input.pushKV("txid", find_value(coin, "txid"));
        input.pushKV("vout", find_value(coin, "vout"));
        inputs.push_back(input);
        total += byValue[i].first;
    }
    const std::string address = Call(node, "getnewaddress", "[]", "/wallet/w").get_str();
    UniValue outputs(UniValue::VOBJ);
    outputs.pushKV(address, AmountToJsonNumber(total - COIN / 100));
    UniValue params(UniValue::VARR);
    params.push_back(inputs);
    params.push_back(outputs);
    const std::string raw = Call(node, "createrawtransaction", params.write()).get_str();
    const UniValue signedTx =
        Call(node, "signrawtransactionwithwallet", "[\"" + raw + "\"]", "/wallet/w");
    if (!find_value(signedTx, "complete").get_bool()) return {};
    const std::string txid =
        Call(node, "sendrawtransaction", "[\"" + find_value(signedTx, "hex").get_str() + "\"]")
            .get_str();
    Call(node, "syncwithvalidationinterfacequeue", "[]");
    return txid;
}

// In a child: every sample, over a copy of the kept directory args[0].
Samples TakeSamples(const std::vector<std::string>& args) {
    const std::filesystem::path kept = args.at(0);
    Samples samples;
    const std::filesystem::path datadir = benchnode::ScratchCopy(kept);
    if (datadir.empty()) return samples;
    benchutil::BenchApplication app;
    // The table's trace lines would be much of the time measured.
    qInstallMessageHandler(QuietQt);
    benchnode::WithNode(datadir, [&](interfaces::Node& node) {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::unique_ptr<interfaces::Wallet> loaded =
            node.WalletClientRef().loadNamedWallet("w", error, warnings);
        if (!loaded) return;
        interfaces::Wallet& wallet = *loaded;
        ClientModel client(node, nullptr);
        WalletModel walletModel(std::move(loaded), &client, nullptr);
        size_t records = 0;
        for (int round = 0; round < LOAD_ROUNDS; ++round) {
            Clock::time_point start = Clock::now();
            {
                const std::vector<TxRecord> all = wallet.allWalletTxRecords();
                records = all.size();
                benchmark::DoNotOptimize(all.data());
            }
            samples.records[round] = Seconds(start);
            start = Clock::now();
            {
                TransactionTableModel table(nullptr, &walletModel);
                samples.rows = table.rowCount();
                benchmark::DoNotOptimize(&table);
            }
            samples.load[round] = Seconds(start);
            if (static_cast<size_t>(samples.rows) != records) return;
        }

        const std::string txid = SpendManyCoins(node);
        if (txid.empty()) return;
        const uint256 id = uint256S(txid);
        std::vector<TxRecord> spent = wallet.walletTxRecord(id);
        if (spent.empty()) return;
        const std::vector<interfaces::WalletTxRecordKey> keys = wallet.txRecordKeys(spent);
        const TableTxRecord rec{std::move(spent[0]), keys[0].id, keys[0].time};
        const std::string params = "[\"" + txid + "\"]";
        for (int round = 0; round < HTML_ROUNDS; ++round) {
            Clock::time_point start = Clock::now();
            {
                const UniValue answer = Call(node, "gettransaction", params, "/wallet/w");
                benchmark::DoNotOptimize(&answer);
            }
            samples.gettransaction[round] = Seconds(start);
            start = Clock::now();
            {
                const QString html = TransactionDesc::toHtml(node, wallet, rec, 0);
                if (!html.contains(QString::fromStdString(txid))) return;
                benchmark::DoNotOptimize(html.constData());
            }
            samples.html[round] = Seconds(start);
        }
        samples.inputs = static_cast<int>(wallet.findTransaction(id)->vin.size());
        samples.ok = true;
    });
    std::error_code ec;
    std::filesystem::remove_all(datadir, ec);
    return samples;
}

const benchutil::ChildWork<Samples> SAMPLES_WORK("qt_history_node.samples", TakeSamples);

const benchutil::ChildOutcome<Samples>& Taken() {
    static const benchutil::ChildOutcome<Samples> taken = []() -> benchutil::ChildOutcome<Samples> {
        const std::filesystem::path kept = benchnode::KeptWalletDataDir();
        if (kept.empty()) return {{}, "the kept wallet could not be made"};
        return SAMPLES_WORK.Run({kept.string()});
    }();
    return taken;
}

double Mean(const double* first, const double* last) {
    double sum = 0;
    for (const double* it = first; it != last; ++it) sum += *it;
    return sum / static_cast<double>(last - first);
}

// Reports `mine` as the iterations' times; the ratio of its mean to that
// of `base` (as many samples) under `ratio_name` when a base is given.
template <size_t N>
void Report(benchmark::State& state, const std::array<double, N>& mine, const double* base,
            const char* ratio_name) {
    const benchutil::ChildOutcome<Samples>& taken = Taken();
    if (!taken.error.empty()) {
        state.SkipWithError(taken.error.c_str());
        return;
    }
    const Samples& samples = taken.result;
    if (!samples.ok) {
        state.SkipWithError("the wallet or its transaction could not be made");
        return;
    }
    size_t i = 0;
    for (auto _ : state) state.SetIterationTime(mine[i++ % N]);
    state.counters["rows"] = samples.rows;
    state.counters["inputs"] = samples.inputs;
    if (base)
        state.counters[ratio_name] = Mean(mine.data(), mine.data() + N) / Mean(base, base + N);
}

void GuiHistoryRecords10000RealTxs(benchmark::State& state) {
    Report(state, Taken().result.records, nullptr, nullptr);
}
void GuiHistoryTableLoad10000RealTxs(benchmark::State& state) {
    Report(state, Taken().result.load, Taken().result.records.data(), "load_over_records");
}
void GuiHistoryGetTransaction500Inputs(benchmark::State& state) {
    Report(state, Taken().result.gettransaction, nullptr, nullptr);
}
void GuiHistoryDescription500Inputs(benchmark::State& state) {
    Report(state, Taken().result.html, Taken().result.gettransaction.data(),
           "html_over_gettransaction");
}

}  // namespace

BENCHMARK(GuiHistoryRecords10000RealTxs)
    ->UseManualTime()
    ->Iterations(benchutil::Count(LOAD_ROUNDS))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiHistoryTableLoad10000RealTxs)
    ->UseManualTime()
    ->Iterations(benchutil::Count(LOAD_ROUNDS))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiHistoryGetTransaction500Inputs)
    ->UseManualTime()
    ->Iterations(benchutil::Count(HTML_ROUNDS))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(GuiHistoryDescription500Inputs)
    ->UseManualTime()
    ->Iterations(benchutil::Count(HTML_ROUNDS))
    ->Unit(benchmark::kMillisecond);
