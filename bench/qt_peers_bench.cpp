// The node window's peer list refresh (PeerTableModel::refresh, sorted by
// ping, with its layout signals and id map) beside the node's
// CollectPeerStatistics alone, in one run, over 125 loopback peers of a real
// connection and peer manager. The refresh is the statistics copy plus a
// stable sort and the id map: at most 1.5x. Compare
// PeerTableRefresh with CollectPeerStatistics.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <interfaces/node.h>
#include <lib/peer_harness.h>
#include <net.h>
#include <net_processing.h>
#include <node/node_context.h>
#include <qt/peertablemodel.h>

#include <memory>

namespace {

constexpr int PEER_COUNT = 125;

struct Peers {
    testlib::PeerHarness harness;
    NodeContext context;
    std::unique_ptr<interfaces::Node> node;

    Peers() {
        for (int i = 0; i < PEER_COUNT; ++i) {
            in_addr a{};
            a.s_addr = htonl(0x7f000002 + i);
            CNode* peer = harness.AddPeer(
                i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                CService::FromInAddr(a, 18444));
            // Pings of a few distinct values, so that the sort has ties.
            peer->m_min_ping_us = 1000 * (i % 7);
        }
        context.connman.reset(&harness.connman);
        context.peer_manager.reset(harness.peerman.get());
        node = interfaces::CreateNodeInterface(&context);
    }
    ~Peers() {
        // The context refers to the harness's managers without owning them.
        (void)context.connman.release();
        (void)context.peer_manager.release();
    }
};

void CollectPeerStatistics(benchmark::State& state) {
    SelectNetwork("regtest");
    Peers peers;
    interfaces::PeerStatsList stats;
    for (auto _ : state) {
        peers.node->CollectPeerStatistics(stats);
        benchmark::DoNotOptimize(stats.data());
    }
    state.SetItemsProcessed(state.iterations() * PEER_COUNT);
}
BENCHMARK(CollectPeerStatistics)->Unit(benchmark::kMicrosecond);

void PeerTableRefresh(benchmark::State& state) {
    SelectNetwork("regtest");
    Peers peers;
    PeerTableModel model(*peers.node, nullptr);
    model.sort(PeerTableModel::Ping, Qt::DescendingOrder);
    for (auto _ : state) {
        model.refresh();
        benchmark::DoNotOptimize(model.entryAtRow(0));
    }
    if (model.rowCount() != PEER_COUNT) state.SkipWithError("not every peer listed");
    state.SetItemsProcessed(state.iterations() * PEER_COUNT);
}
BENCHMARK(PeerTableRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace
