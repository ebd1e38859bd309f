// A node syncing 2,000 blocks from a tarnvaled peer on loopback (blocks
// mined there under an old mock time, so the syncing node stays in its
// initial download), with the GUI's client model attached (SyncWithClientModel)
// and without (SyncWithoutClientModel), in one run. Each iteration starts a
// fresh node in a child's work (a node starts once per process), through
// the node interface, in a scratch data directory, with a Qt event loop and
// a 10 ms probe timer on its main thread.
//
// Counters: block_updates_per_s, the delivered block updates (not headers)
// per second of sync (at most 4); longest_stall_ms, the largest lateness of
// the probe timer (under 50). The time is the sync time: compare
// SyncWithClientModel with SyncWithoutClientModel, at most 1.05x.
//
// The same over the kept wallet of 10,000 transactions (kept_wallet_node.h):
// a node holding it syncs 2,000 more blocks from a peer that has them, with
// the wallet's window models on its main thread (SyncWalletWithWindow: the
// client and wallet models with their balance poll, the history table under
// a sorted, filtering proxy, the send page with its fee label) and
// with the wallet alone (SyncWalletWithoutWindow). A sampling thread reads
// the main thread's system call every millisecond: chain_lock_wait_pct is
// the share of samples in which it waited for the main lock's futex,
// futex_wait_pct the share waiting for any lock. Targets: longest_stall_ms
// at most 100, chain_lock_wait_pct at most 10, the sync time with the
// window at most 1/0.95 of that without.
#include <benchmark/benchmark.h>
#include <deploymentstatus.h>
#include <init.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <lib/child_process.h>
#include <lib/http_client.h>
#include <node/node_context.h>
#include <qt/clientmodel.h>
#include <qt/optionsmodel.h>
#include <qt/sendcoinsdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/system.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "block_source.h"
#include "brief_counts.h"
#include "child_work.h"
#include "in_process_node.h"
#include "kept_wallet_node.h"
#include "kept_wallet_peer.h"
#include "qt_app.h"
#include "regtest_node.h"

namespace {

// A tenth in a brief run.
const int BLOCK_COUNT = static_cast<int>(benchutil::Count(2000, 200));

BlockSource& Source() {
    static BlockSource source(BLOCK_COUNT);
    return source;
}

struct SyncResult {
    double seconds{0};
    double block_updates{0};
    double longest_stall_ms{0};
    int height{-1};
};

// Runs the event loop until `height` reaches `target` (ten minutes at
// most) with the probe on it; the seconds it ran, and in
// `longest_stall_ms` the probe's largest lateness.
double RunUntilHeight(const std::atomic<int>& height, int target, qint64& longest_stall_ms) {
    benchutil::LatenessProbe probe;
    QElapsedTimer sync;
    sync.start();
    benchutil::RunEventLoopUntil([&] { return height >= target || sync.elapsed() > 600000; });
    longest_stall_ms = probe.longest;
    return sync.elapsed() / 1000.0;
}

// In a child: start a node that connects only to the source on port
// args[0], run the event loop until it holds every block; with the client
// model when args[1] is "1".
SyncResult SyncInChild(const std::vector<std::string>& args) {
    const uint16_t source_port = static_cast<uint16_t>(std::stoi(args.at(0)));
    const bool with_client_model = args.at(1) == "1";
    SyncResult result;
    std::string model =
        (std::filesystem::temp_directory_path() / "tarnvale_sync_bench_XXXXXX").string();
    if (!mkdtemp(model.data())) return result;
    {
        benchutil::BenchApplication app;
        benchnode::WithSyncingNode(
            model, source_port, {}, [&](interfaces::Node& node, const std::atomic<int>& height) {
                std::unique_ptr<ClientModel> client;
                int updates = 0;
                if (with_client_model) {
                    client = std::make_unique<ClientModel>(node, nullptr);
                    QObject::connect(
                        client.get(), &ClientModel::numBlocksChanged,
                        [&](int, const QDateTime&, double, bool header, SynchronizationState) {
                            if (!header) ++updates;
                        });
                }
                qint64 longest = 0;
                result.seconds = RunUntilHeight(height, BLOCK_COUNT, longest);
                result.height = node.ActiveChainHeight();
                result.block_updates = updates;
                result.longest_stall_ms = static_cast<double>(longest);
                client.reset();
            });
    }
    std::error_code ec;
    std::filesystem::remove_all(model, ec);
    return result;
}

const benchutil::ChildWork<SyncResult> SYNC_WORK("qt_sync.sync", SyncInChild);

benchutil::ChildOutcome<SyncResult> SyncOnce(bool with_client_model) {
    return SYNC_WORK.Run({std::to_string(Source().p2p_port), with_client_model ? "1" : "0"});
}

void Sync(benchmark::State& state, bool with_client_model) {
    double updates = 0;
    double seconds = 0;
    double longest = 0;
    for (auto _ : state) {
        const benchutil::ChildOutcome<SyncResult> outcome = SyncOnce(with_client_model);
        if (!outcome.error.empty()) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        const SyncResult& result = outcome.result;
        if (result.height < BLOCK_COUNT) {
            state.SkipWithError("the node did not sync");
            return;
        }
        state.SetIterationTime(result.seconds);
        updates += result.block_updates;
        seconds += result.seconds;
        longest = std::max(longest, result.longest_stall_ms);
    }
    state.counters["block_updates_per_s"] = seconds > 0 ? updates / seconds : 0;
    state.counters["longest_stall_ms"] = longest;
}

void SyncWithClientModel(benchmark::State& state) { Sync(state, true); }
void SyncWithoutClientModel(benchmark::State& state) { Sync(state, false); }

BENCHMARK(SyncWithoutClientModel)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWithClientModel)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);

// ----- a node with the kept wallet -----

struct WalletSyncResult {
    double seconds{0};
    double longest_stall_ms{0};
    double samples{0};
    double chain_lock_samples{0};
    double futex_samples{0};
    int height{-1};
};

// Samples the system call of thread `tid` of this process every
// millisecond until stopped: how often it sat in a futex wait, and how often
// on the futex word at `chain_lock`.
class LockWaitSampler {
public:
    LockWaitSampler(pid_t tid, const void* chain_lock) {
        char address[32];
        std::snprintf(address, sizeof(address), "0x%llx",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(chain_lock)));
        m_chain_lock = address;
        m_path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
        m_thread = std::thread([this] { Run(); });
    }
    ~LockWaitSampler() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    double samples{0};
    double chain_lock{0};
    double futex{0};

private:
    void Run() {
        char line[256];
        while (!m_stop) {
            std::FILE* file = std::fopen(m_path.c_str(), "r");
            if (file == nullptr) return;
            const bool read = std::fgets(line, sizeof(line), file) != nullptr;
            std::fclose(file);
            if (read) {
                ++samples;
                // "202 0x<uaddr> ..." while in futex(2).
                if (std::strncmp(line, "202 ", 4) == 0) {
                    ++futex;
                    const char* arg = line + 4;
                    const size_t n = m_chain_lock.size();
                    if (std::strncmp(arg, m_chain_lock.c_str(), n) == 0 && arg[n] == ' ') {
                        ++chain_lock;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string m_chain_lock;
    std::string m_path;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// In a child: a node over a copy of the kept directory args[0] syncs from
// the peer on port args[1] up to height args[2], with the window's models
// when args[3] is "1".
WalletSyncResult WalletSyncInChild(const std::vector<std::string>& args) {
    const std::filesystem::path kept = args.at(0);
    const uint16_t source_port = static_cast<uint16_t>(std::stoi(args.at(1)));
    const int target = std::stoi(args.at(2));
    const bool with_window = args.at(3) == "1";
    WalletSyncResult result;
    const std::filesystem::path datadir = benchnode::ScratchCopy(kept);
    if (datadir.empty()) return result;
    // The options model's settings land in the scratch directory.
    benchutil::BenchApplication app(QString::fromStdString((datadir / "config").string()));
    // The table's trace lines would be much of the time measured.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchnode::WithSyncingNode(
        datadir, source_port, {"-wallet=w"},
        [&](interfaces::Node& node, const std::atomic<int>& height) {
            std::vector<std::unique_ptr<interfaces::Wallet>> wallets =
                node.WalletClientRef().loadedWallets();
            if (wallets.size() != 1) return;
            std::unique_ptr<OptionsModel> options;
            std::unique_ptr<ClientModel> client;
            std::unique_ptr<WalletModel> walletModel;
            std::unique_ptr<TransactionFilterProxy> proxy;
            std::unique_ptr<SendCoinsDialog> sendPage;
            if (with_window) {
                options = std::make_unique<OptionsModel>();
                client = std::make_unique<ClientModel>(node, options.get());
                walletModel =
                    std::make_unique<WalletModel>(std::move(wallets[0]), client.get(), nullptr);
                // As the history page has it: sorted by status, newest first,
                // kept sorted and filtered as rows change.
                proxy = std::make_unique<TransactionFilterProxy>();
                proxy->setSourceModel(walletModel->transactionTableHandle());
                proxy->setDynamicSortFilter(true);
                proxy->setSortRole(Qt::EditRole);
                proxy->sort(TransactionTableModel::StatusColumn, Qt::DescendingOrder);
                QMetaObject::invokeMethod(walletModel.get(), "startPollBalance");
                // The send page, whose fee label follows every tip after the
                // initial download.
                sendPage = std::make_unique<SendCoinsDialog>(nullptr);
                sendPage->attachClientModel(client.get());
                sendPage->attachWalletModel(walletModel.get());
            }
            LockWaitSampler sampler(static_cast<pid_t>(gettid()), &cs_main);
            qint64 longest = 0;
            result.seconds = RunUntilHeight(height, target, longest);
            sampler.Stop();
            result.height = node.ActiveChainHeight();
            result.longest_stall_ms = static_cast<double>(longest);
            result.samples = sampler.samples;
            result.chain_lock_samples = sampler.chain_lock;
            result.futex_samples = sampler.futex;
            sendPage.reset();
            proxy.reset();
            walletModel.reset();
            client.reset();
            options.reset();
        });
    std::error_code ec;
    std::filesystem::remove_all(datadir, ec);
    return result;
}

const benchutil::ChildWork<WalletSyncResult> WALLET_SYNC_WORK("qt_sync.wallet_sync",
                                                              WalletSyncInChild);

void WalletSync(benchmark::State& state, bool with_window) {
    const int target = benchnode::KeptWalletPeerHeight();
    if (target < 0) {
        state.SkipWithError("the peer's chain could not be made");
        return;
    }
    const std::filesystem::path kept = benchnode::KeptWalletDataDir();
    const std::vector<std::string> args = {kept.string(),
                                           std::to_string(benchnode::KeptWalletPeer()->p2p_port),
                                           std::to_string(target), with_window ? "1" : "0"};
    double longest = 0;
    double samples = 0;
    double chain_lock = 0;
    double futex = 0;
    for (auto _ : state) {
        const benchutil::ChildOutcome<WalletSyncResult> outcome = WALLET_SYNC_WORK.Run(args);
        if (!outcome.error.empty()) {
            state.SkipWithError(outcome.error.c_str());
            return;
        }
        const WalletSyncResult& result = outcome.result;
        if (result.height < target) {
            state.SkipWithError("the node did not sync");
            return;
        }
        state.SetIterationTime(result.seconds);
        longest = std::max(longest, result.longest_stall_ms);
        samples += result.samples;
        chain_lock += result.chain_lock_samples;
        futex += result.futex_samples;
    }
    state.counters["longest_stall_ms"] = longest;
    state.counters["chain_lock_wait_pct"] = samples > 0 ? 100 * chain_lock / samples : 0;
    state.counters["futex_wait_pct"] = samples > 0 ? 100 * futex / samples : 0;
    state.counters["samples"] = samples;
}

void SyncWalletWithWindow(benchmark::State& state) { WalletSync(state, true); }
void SyncWalletWithoutWindow(benchmark::State& state) { WalletSync(state, false); }

BENCHMARK(SyncWalletWithoutWindow)
    ->UseManualTime()
    ->Iterations(benchutil::Count(2))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWalletWithWindow)
    ->UseManualTime()
    ->Iterations(benchutil::Count(2))
    ->Unit(benchmark::kMillisecond);

}  // namespace
