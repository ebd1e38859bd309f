// The ZeroMQ publishers' cost per connected block: the validation-signal
// thread's work for one connected block of 100 transactions and its tip
// update, with all five publishers on one endpoint and two subscribers, one
// of them stalled at its high-water mark; beside it the context-free check
// of the same blocks, which connecting runs anyway. The publishers run on
// the signal thread, so they slow connecting only once the signal queue is
// full.
#include <benchmark/benchmark.h>
#include <lib/block_factory.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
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

namespace {

constexpr int TXS_PER_BLOCK = 100;
constexpr int BLOCKS = 1000;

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
        iface->BlockConnected(chain.blocks[i], chain.entries[i + 1]);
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
BENCHMARK(ZmqPublishBlocksOf100)->Unit(benchmark::kMicrosecond)->Iterations(BLOCKS);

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
BENCHMARK(CheckBlocksOf100)->Unit(benchmark::kMicrosecond)->Iterations(BLOCKS);

}  // namespace
