// The node and chain interfaces at the two places where their cost shows.
//
// PeerStatistics: CollectPeerStatistics over 125 peers of a real connection
// and peer manager, with the main lock free (arg 0) and held by another
// thread (arg 1). The try-lock must keep the held case within 2x the free
// one: compare PeerStatistics/1 with PeerStatistics/0.
//
// FindBlock: findBlock by hash with height and time through the chain
// interface, against a direct block-index lookup under the main lock in the
// same run, each over a 200-block regtest chain. Compare FindBlockThroughChain
// with FindBlockDirect: at most 1.5x.
#include <benchmark/benchmark.h>
#include <chain.h>
#include <chainparams.h>
#include <deploymentstatus.h>
#include <interfaces/chain.h>
#include <interfaces/node.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <net.h>
#include <net_processing.h>
#include <node/node_context.h>
#include <sync.h>
#include <validation.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

void PeerStatistics(benchmark::State& state) {
    SelectNetwork("main");
    const bool lock_held = state.range(0) != 0;
    testlib::PeerHarness harness;
    for (int i = 0; i < 125; ++i) {
        in_addr a{};
        a.s_addr = htonl(0x09000001 + i);
        harness.AddPeer(i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                        CService::FromInAddr(a, 25035));
    }
    NodeContext node;
    node.connman.reset(&harness.connman);
    node.peer_manager.reset(harness.peerman.get());
    const std::unique_ptr<interfaces::Node> iface = interfaces::CreateNodeInterface(&node);

    std::promise<void> held;
    std::promise<void> release;
    std::thread holder;
    if (lock_held) {
        holder = std::thread([&] {
            LOCK(cs_main);
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
    }
    interfaces::PeerStatsList stats;
    for (auto _ : state) {
        iface->CollectPeerStatistics(stats);
        benchmark::DoNotOptimize(stats.data());
    }
    if (lock_held) {
        release.set_value();
        holder.join();
    }
    // The context refers to the harness's managers without owning them.
    (void)node.connman.release();
    (void)node.peer_manager.release();
    state.SetItemsProcessed(state.iterations() * 125);
}

// The regtest chain of a lookup benchmark; one at a time per process, so
// each benchmark builds its own.
struct FindBlockChain {
    FindBlockChain() {
        fixture = std::make_unique<testlib::RegtestFixture>();
        for (const auto& block : fixture->MineBlocks(200)) hashes.push_back(block->GetHash());
        chain = interfaces::CreateChainInterface(context);
    }
    std::unique_ptr<testlib::RegtestFixture> fixture;
    std::vector<uint256> hashes;
    NodeContext context;
    std::unique_ptr<interfaces::Chain> chain;
};

// Looks the chain's blocks up in turn with `lookup(chain, hash, height, time)`.
template <typename Lookup>
void RunLookups(benchmark::State& state, Lookup lookup) {
    FindBlockChain shared;
    size_t i = 0;
    int height = 0;
    int64_t time = 0;
    for (auto _ : state) {
        const uint256& hash = shared.hashes[i++ % shared.hashes.size()];
        lookup(*shared.chain, hash, height, time);
        benchmark::DoNotOptimize(height);
        benchmark::DoNotOptimize(time);
    }
}

void FindBlockThroughChain(benchmark::State& state) {
    RunLookups(state,
               [](interfaces::Chain& chain, const uint256& hash, int& height, int64_t& time) {
                   benchmark::DoNotOptimize(
                       chain.findBlock(hash, interfaces::FoundBlock().height(height).time(time)));
               });
}

void FindBlockDirect(benchmark::State& state) {
    RunLookups(state, [](interfaces::Chain&, const uint256& hash, int& height, int64_t& time) {
        LOCK(cs_main);
        const CBlockIndex* index = FindBlockIndexByHash(hash);
        if (index != nullptr) {
            height = index->nHeight;
            time = index->GetBlockTime();
        }
    });
}

}  // namespace

BENCHMARK(PeerStatistics)->Arg(0)->Arg(1);
BENCHMARK(FindBlockThroughChain);
BENCHMARK(FindBlockDirect);
