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
#include <benchmark/benchmark.h>
#include <init.h>
#include <interfaces/node.h>
#include <lib/http_client.h>
#include <node/node_context.h>
#include <qt/clientmodel.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/system.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "block_source.h"
#include "brief_counts.h"
#include "forked_node.h"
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
            QElapsedTimer since_probe;
            qint64 longest = 0;
            QTimer probe;
            probe.setTimerType(Qt::PreciseTimer);
            QObject::connect(&probe, &QTimer::timeout, [&] {
                longest = std::max(longest, since_probe.elapsed() - 10);
                since_probe.restart();
            });
            QElapsedTimer sync;
            sync.start();
            since_probe.start();
            probe.start(10);
            QTimer done;
            QObject::connect(&done, &QTimer::timeout, [&] {
                if (height >= BLOCK_COUNT || sync.elapsed() > 600000) app.quit();
            });
            done.start(1);
            app.exec();
            result.seconds = sync.elapsed() / 1000.0;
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

BENCHMARK(SyncWithoutClientModel)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SyncWithClientModel)
    ->UseManualTime()
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace
