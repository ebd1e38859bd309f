// The ZeroMQ publishers beside connecting blocks:
// - connecting 1,000 blocks of 100 transactions with the five publishers on
//   one endpoint and two subscribers, one stalled at its high-water mark,
//   beside the same without ZeroMQ. Each block's connection work is its
//   context-free check and the cold input-script checks of 198 P2WPKH
//   inputs (the block's spends); the signals go through the real queue and
//   scheduler thread with the connection's queue throttle, and the last
//   block counts once its signals were delivered;
// - the signal thread's own work for one such block and its tip update,
//   beside the context-free check of the same blocks.
#include <benchmark/benchmark.h>
#include <coins.h>
#include <lib/block_factory.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <lib/p2wpkh_spends.h>
#include <script/sigcache.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>
#include <zmq/zmq_test_util.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "spent_coins.h"

namespace {

constexpr int TXS_PER_BLOCK = 100;
// A tenth in a brief run.
const int BLOCKS = static_cast<int>(benchutil::Count(1000, 100));

const Consensus::Params& Regtest() {
    static const auto params = testlib::NetworkParams("regtest");
    return params->GetConsensus();
}

// 1,000 blocks of a coinbase and 99 spends of two inputs with witnesses and
// two outputs, on a chain of entries.
struct BenchChain {
    BenchChain() {
        CBlockIndex* prev = tree.Add(nullptr, 1700000000);
        entries.push_back(prev);
        for (int b = 0; b < BLOCKS; ++b) {
            std::vector<CTransactionRef> txs{testlib::CoinbaseTx(b + 1)};
            for (int i = 1; i < TXS_PER_BLOCK; ++i) {
                CScript out = CScript() << OP_0;
                std::vector<unsigned char> program(20, static_cast<unsigned char>(i));
                out.PushBytes(program);
                const uint32_t n = static_cast<uint32_t>(b * TXS_PER_BLOCK + i);
                CMutableTransaction tx = testlib::SpendMutable(
                    {testlib::FakeOutPoint(2 * n), testlib::FakeOutPoint(2 * n + 1)},
                    {CTxOut(1000 + i, out), CTxOut(2000 + i, out)});
                for (CTxIn& in : tx.vin) {
                    in.witness.stack = {std::vector<unsigned char>(72, 0x30),
                                        std::vector<unsigned char>(33, 0x02)};
                }
                txs.push_back(MakeTransactionRef(std::move(tx)));
            }
            auto block = std::make_shared<CBlock>(
                testlib::BlockOf(uint256(), 1700000000 + b, std::move(txs)));
            prev = tree.Add(prev, 1700000000 + 150 * (b + 1));
            entries.push_back(prev);
            blocks.push_back(block);
            by_entry[prev] = block;
        }
    }

    testlib::IndexTree tree;
    std::vector<CBlockIndex*> entries;  // entries[b + 1] carries blocks[b]
    std::vector<std::shared_ptr<CBlock>> blocks;
    std::map<const CBlockIndex*, std::shared_ptr<CBlock>> by_entry;
};

const BenchChain& Chain() {
    static const BenchChain* chain = new BenchChain;
    return *chain;
}

void ZmqPublishBlocksOf100(benchmark::State& state) {
    const BenchChain& chain = Chain();
    SetZmqBlockReader([&chain](CBlock& block, const CBlockIndex& index) {
        block = *chain.by_entry.at(&index);
        return true;
    });
    ScratchDir dir;
    const std::string endpoint = "ipc://" + fs::PathToString(dir.Path() / "all");
    ArgsManager args;
    std::vector<std::string> options;
    for (const char* topic : {"hashblock", "hashtx", "rawblock", "rawtx", "sequence"}) {
        options.push_back(std::string("-zmqpub") + topic + "=" + endpoint);
    }
    zmqtest::ParseOptions(args, options);
    std::unique_ptr<CZMQNotificationInterface> iface =
        CZMQNotificationInterface::CreateFromArgs(args);
    if (!iface) {
        state.SkipWithError("no interface");
        return;
    }
    zmqtest::Subscriber stalled(endpoint, /*rcvhwm=*/10, /*rcvbuf=*/4096);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> received{0};
    zmqtest::Subscriber reader(endpoint);
    std::thread drain([&] {
        // Until the publishing ended and the socket went quiet.
        while (true) {
            if (reader.Receive(50)) {
                ++received;
            } else if (done) {
                break;
            }
        }
    });

    size_t b = 0;
    for (auto _ : state) {
        const size_t i = b++ % BLOCKS;
        iface->BlockConnected(chain.blocks[i], chain.entries[i + 1], {});
        iface->UpdatedBlockTip(chain.entries[i + 1], chain.entries[i], false);
    }
    done = true;
    drain.join();
    if (iface->DescribeNotifiers().size() != 5) state.SkipWithError("a notifier was dropped");
    state.SetItemsProcessed(state.iterations());
    // Of 203 messages per block; the rest overflowed the reader's mark.
    state.counters["received"] = static_cast<double>(received.load());
    iface.reset();
    SetZmqBlockReader(nullptr);
}
BENCHMARK(ZmqPublishBlocksOf100)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(benchutil::Count(BLOCKS));

// What connecting spends on each such block before any script runs.
void CheckBlocksOf100(benchmark::State& state) {
    const BenchChain& chain = Chain();
    size_t b = 0;
    for (auto _ : state) {
        CBlock block = *chain.blocks[b++ % BLOCKS];
        block.fChecksPassed = false;
        BlockCheckState check;
        // Unsolved blocks: the proof of work is not what is measured.
        benchmark::DoNotOptimize(CheckBlock(block, check, Regtest(), /*check_pow=*/false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CheckBlocksOf100)->Unit(benchmark::kMicrosecond)->Iterations(benchutil::Count(BLOCKS));

// The script work of one block: 198 signed inputs, verified afresh.
using BlockScripts = SpendsWithCoins;

BlockScripts& Scripts() {
    StartBenchKeyContexts();
    static BlockScripts* scripts = new BlockScripts(2 * (TXS_PER_BLOCK - 1), 43);
    return *scripts;
}

bool ConnectWork(const CBlock& source, BlockScripts& scripts) {
    CBlock block = source;
    block.fChecksPassed = false;
    BlockCheckState check;
    if (!CheckBlock(block, check, Regtest(), /*check_pow=*/false)) return false;
    TxSighashCache txdata;
    TxCheckState tx_state;
    return CheckInputScripts(scripts.spends.Tx(), tx_state, scripts.view,
                             testlib::P2wpkhSpends::FLAGS, false, false, txdata, nullptr);
}

void ConnectBlocksOf100(benchmark::State& state, bool with_zmq) {
    const BenchChain& chain = Chain();
    BlockScripts& scripts = Scripts();
    SetZmqBlockReader([&chain](CBlock& block, const CBlockIndex& index) {
        block = *chain.by_entry.at(&index);
        return true;
    });
    ScratchDir dir;
    const std::string endpoint = "ipc://" + fs::PathToString(dir.Path() / "connect");
    zmqtest::SignalQueue queue;
    std::unique_ptr<CZMQNotificationInterface> iface;
    std::unique_ptr<zmqtest::Subscriber> stalled;
    std::unique_ptr<zmqtest::Subscriber> reader;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> read{0};
    std::thread drain;
    if (with_zmq) {
        ArgsManager args;
        std::vector<std::string> options;
        for (const char* topic : {"hashblock", "hashtx", "rawblock", "rawtx", "sequence"}) {
            options.push_back(std::string("-zmqpub") + topic + "=" + endpoint);
        }
        zmqtest::ParseOptions(args, options);
        iface = CZMQNotificationInterface::CreateFromArgs(args);
        if (!iface) {
            state.SkipWithError("no interface");
            return;
        }
        stalled = std::make_unique<zmqtest::Subscriber>(endpoint, 10, 4096);
        reader = std::make_unique<zmqtest::Subscriber>(endpoint);
        drain = std::thread([&] {
            while (true) {
                if (reader->Receive(50)) {
                    ++read;
                } else if (done) {
                    break;
                }
            }
        });
        RegisterValidationInterface(iface.get());
    }
    CMainSignals& signals = GlobalMainSignals();
    for (auto _ : state) {
        for (int b = 0; b < BLOCKS; ++b) {
            if (!ConnectWork(*chain.blocks[b], scripts)) state.SkipWithError("block refused");
            signals.BlockConnected(chain.blocks[b], chain.entries[b + 1], {});
            signals.UpdatedBlockTip(chain.entries[b + 1], chain.entries[b], false);
            ThrottleSignalQueue();
        }
        SyncWithValidationInterfaceQueue();
    }
    state.counters["blocks_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * BLOCKS), benchmark::Counter::kIsRate);
    if (iface) {
        RemoveValidationInterface(iface.get());
        if (iface->DescribeNotifiers().size() != 5) state.SkipWithError("a notifier was dropped");
        done = true;
        drain.join();
        // What the stalled subscriber's queue kept: far fewer than the
        // reader's, which saw every message.
        uint64_t kept = 0;
        while (stalled->Receive(50)) ++kept;
        state.counters["reader_messages"] = static_cast<double>(read.load());
        state.counters["stalled_messages"] = static_cast<double>(kept);
        iface.reset();
    }
    SetZmqBlockReader(nullptr);
}
BENCHMARK_CAPTURE(ConnectBlocksOf100, without_zmq, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(1))
    ->UseRealTime();
BENCHMARK_CAPTURE(ConnectBlocksOf100, with_zmq, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(1))
    ->UseRealTime();

}  // namespace
