// A node syncing 2,000 blocks from a tarnvaled peer on loopback (blocks
// mined there under an old mock time, so the syncing node stays in its
// initial download), with the GUI's client model attached (SyncWithClientModel)
// and without (SyncWithoutClientModel), in one run. Each iteration starts a
// fresh node in a forked child (a node starts once per process), through the
// node interface, in a scratch data directory, with a Qt event loop and a
// 10 ms probe timer on its main thread.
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
#include <init.h>
#include <interfaces/node.h>
#include <lib/child_process.h>
#include <lib/http_client.h>
#include <node/node_context.h>
#include <deploymentstatus.h>
#include <interfaces/wallet.h>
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
#include "forked_node.h"
#include "kept_wallet_node.h"
#include "regtest_node.h"

namespace {

constexpr int BLOCK_COUNT = 2000;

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

// Runs `app`'s event loop until `height` reaches `target` (ten minutes at
// most) with a 10 ms probe timer on it; the seconds it ran, and in
// `longest_stall_ms` the probe's largest lateness.
double RunUntilHeight(QCoreApplication& app, const std::atomic<int>& height, int target,
                      qint64& longest_stall_ms) {
    QElapsedTimer since_probe;
    longest_stall_ms = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest_stall_ms = std::max(longest_stall_ms, since_probe.elapsed() - 10);
        since_probe.restart();
    });
    QElapsedTimer sync;
    sync.start();
    since_probe.start();
    probe.start(10);
    QTimer done;
    QObject::connect(&done, &QTimer::timeout, [&] {
        if (height >= target || sync.elapsed() > 600000) app.quit();
    });
    done.start(1);
    app.exec();
    return sync.elapsed() / 1000.0;
}

// In the child: start a node that connects only to the source, run the
// event loop until it holds every block.
SyncResult SyncInChild(uint16_t source_port, bool with_client_model) {
    SyncResult result;
    std::string model =
        (std::filesystem::temp_directory_path() / "tarnvale_sync_bench_XXXXXX").string();
    if (!mkdtemp(model.data())) return result;
    int argc = 1;
    char name[] = "bench";
    char* argv_qt[] = {name, nullptr};
    QCoreApplication app(argc, argv_qt);
    {
        const std::vector<std::string> args = {"tarnvaled",
                                               "-regtest",
                                               "-datadir=" + model,
                                               "-printtoconsole=0",
                                               "-listen=0",
                                               "-dnsseed=0",
                                               "-discover=0",
                                               "-listenonion=0",
                                               "-connect=127.0.0.1:" + std::to_string(source_port)};
        benchnode::WithInProcessNode(args, [&](interfaces::Node& started) {
            interfaces::Node* node = &started;
            // The height as the node announces it: reading the chain would
            // take the main lock on the thread that the probe measures.
            std::atomic<int> height{-1};
            const std::unique_ptr<interfaces::Handler> tips =
                node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip tip,
                                               double) { height = tip.block_height; });
            std::unique_ptr<ClientModel> client;
            int updates = 0;
            if (with_client_model) {
                client = std::make_unique<ClientModel>(*node, nullptr);
                QObject::connect(
                    client.get(), &ClientModel::numBlocksChanged,
                    [&](int, const QDateTime&, double, bool header, SynchronizationState) {
                        if (!header) ++updates;
                    });
            }
            qint64 longest = 0;
            result.seconds = RunUntilHeight(app, height, BLOCK_COUNT, longest);
            result.height = node->ActiveChainHeight();
            result.block_updates = updates;
            result.longest_stall_ms = static_cast<double>(longest);
            client.reset();
        });
    }
    std::error_code ec;
    std::filesystem::remove_all(model, ec);
    return result;
}

SyncResult SyncOnce(bool with_client_model) {
    const uint16_t port = Source().p2p_port;
    return benchnode::RunForked<SyncResult>([&] { return SyncInChild(port, with_client_model); });
}

void Sync(benchmark::State& state, bool with_client_model) {
    double updates = 0;
    double seconds = 0;
    double longest = 0;
    for (auto _ : state) {
        const SyncResult result = SyncOnce(with_client_model);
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

BENCHMARK(SyncWithoutClientModel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWithClientModel)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// ----- a node with the kept wallet -----

constexpr int WALLET_SYNC_BLOCKS = 2000;

// The kept directory with WALLET_SYNC_BLOCKS more blocks paying nobody's
// script, kept beside it; empty when it could not be made.
std::filesystem::path ExtendedChainDir() {
    const std::filesystem::path kept = benchnode::KeptWalletDataDir();
    if (kept.empty()) return {};
    const std::filesystem::path dir = BenchCachePath("qt_wallets_10000_plus_2000");
    const std::filesystem::path marker = dir / "complete";
    if (std::filesystem::exists(marker)) return dir;
    BenchCacheLock lock("qt_wallets_10000_plus_2000");
    if (std::filesystem::exists(marker)) return dir;
    std::filesystem::remove_all(dir);
    std::error_code ec;
    std::filesystem::copy(kept, dir, std::filesystem::copy_options::recursive, ec);
    if (ec) return {};
    const bool made = benchnode::RunForked<bool>([&] {
        return benchnode::WithNode(dir, [](interfaces::Node& node) {
            benchnode::Call(node, "generatetodescriptor",
                            "[" + std::to_string(WALLET_SYNC_BLOCKS) + ", \"raw(51)\"]");
        });
    });
    if (!made) return {};
    std::ofstream(marker) << "complete\n";
    return dir;
}

// The peer: tarnvaled over a copy of the extended directory, listening on
// a free loopback port; stopped (killed when it does not answer) at exit.
struct ExtendedSource {
    std::filesystem::path datadir;
    std::unique_ptr<testlib::ChildProcess> process;
    uint16_t rpc_port{0};
    uint16_t p2p_port{0};
    int height{-1};

    ExtendedSource() {
        const std::filesystem::path extended = ExtendedChainDir();
        if (extended.empty()) return;
        datadir = benchnode::ScratchCopy(extended);
        if (datadir.empty()) return;
        p2p_port = testlib::FreeLoopbackPort();
        rpc_port = testlib::FreeLoopbackPort();
        process = std::make_unique<testlib::ChildProcess>(std::vector<std::string>{
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnvaled").string(),
            "-regtest", "-server", "-printtoconsole=0", "-datadir=" + datadir.string(),
            "-rpcport=" + std::to_string(rpc_port), "-rpcuser=bench",
            "-rpcpassword=bench-password", "-listen=1",
            "-bind=127.0.0.1:" + std::to_string(p2p_port), "-discover=0", "-dnsseed=0",
            "-listenonion=0", "-connect=0"});
        const std::string probe =
            testlib::HttpPost("/", benchhttp::NODE_AUTH, R"({"method":"getblockcount"})");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            testlib::HttpConnection conn(rpc_port);
            if (conn.Connected()) {
                const testlib::HttpReply reply = conn.Exchange(probe);
                UniValue value;
                if (reply.status == 200 && value.read(reply.body) && value["result"].isNum()) {
                    height = value["result"].get_int();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~ExtendedSource() {
        if (process) {
            testlib::HttpConnection conn(rpc_port);
            if (!conn.Connected() ||
                conn.Exchange(testlib::HttpPost("/", benchhttp::NODE_AUTH, R"({"method":"stop"})"))
                        .status != 200) {
                process->Kill();
            }
            process->Wait();
        }
        std::error_code ec;
        if (!datadir.empty()) std::filesystem::remove_all(datadir, ec);
    }
};

ExtendedSource& Extended() {
    static ExtendedSource source;
    return source;
}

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

WalletSyncResult WalletSyncInChild(uint16_t source_port, int target, bool with_window) {
    WalletSyncResult result;
    const std::filesystem::path kept = benchnode::KeptWalletDataDir();
    if (kept.empty()) return result;
    const std::filesystem::path datadir = benchnode::ScratchCopy(kept);
    if (datadir.empty()) return result;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The options model's settings land in the scratch directory.
    qputenv("XDG_CONFIG_HOME", (datadir / "config").string().c_str());
    int argc = 1;
    char name[] = "bench";
    char* argv_qt[] = {name, nullptr};
    QApplication app(argc, argv_qt);
    // The table's trace lines would be much of the time measured.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    const std::vector<std::string> args = {"tarnvaled",
                                           "-regtest",
                                           "-datadir=" + datadir.string(),
                                           "-printtoconsole=0",
                                           "-listen=0",
                                           "-dnsseed=0",
                                           "-discover=0",
                                           "-listenonion=0",
                                           "-wallet=w",
                                           "-connect=127.0.0.1:" + std::to_string(source_port)};
    benchnode::WithInProcessNode(args, [&](interfaces::Node& node) {
        std::vector<std::unique_ptr<interfaces::Wallet>> wallets =
            node.WalletClientRef().loadedWallets();
        if (wallets.size() != 1) return;
        std::atomic<int> height{-1};
        const std::unique_ptr<interfaces::Handler> tips = node.handleNotifyBlockTip(
            [&](SynchronizationState, interfaces::BlockTip tip, double) {
                height = tip.block_height;
            });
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
        result.seconds = RunUntilHeight(app, height, target, longest);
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

void WalletSync(benchmark::State& state, bool with_window) {
    ExtendedSource& source = Extended();
    if (source.height < benchnode::KEPT_WALLET_TRANSACTIONS + WALLET_SYNC_BLOCKS) {
        state.SkipWithError("the peer's chain could not be made");
        return;
    }
    const uint16_t port = source.p2p_port;
    const int target = source.height;
    double longest = 0;
    double samples = 0;
    double chain_lock = 0;
    double futex = 0;
    for (auto _ : state) {
        const WalletSyncResult result = benchnode::RunForked<WalletSyncResult>(
            [&] { return WalletSyncInChild(port, target, with_window); });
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

BENCHMARK(SyncWalletWithoutWindow)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWalletWithWindow)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
