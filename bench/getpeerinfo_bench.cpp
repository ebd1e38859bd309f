// "getpeerinfo" through the command table over a connection manager with
// 10 and with 100 peers (statistics copied under the peer-list lock, the
// peer manager's state of each peer, one JSON object per peer).
//
// items_per_second is peers per second. Compare GetPeerInfo/100 with
// GetPeerInfo/10: the time per peer should not grow by more than 1.3 times.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <lib/peer_harness.h>
#include <net.h>
#include <net_processing.h>
#include <node/node_context.h>
#include <rpc/net.h>
#include <rpc/server.h>
#include <util/ref.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

void RegisterOnce() {
    static const bool done = [] {
        RegisterNetRpcTable(g_rpcCommandTable);
        if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
        return true;
    }();
    (void)done;
    // Every call: a benchmark run before may have selected another.
    SelectNetwork("main");
}

void GetPeerInfo(benchmark::State& state) {
    RegisterOnce();
    const int peers = static_cast<int>(state.range(0));
    // Peers set up by a real peer manager, whose state of each peer the
    // command reads besides the connection statistics.
    testlib::PeerHarness harness;
    for (int i = 0; i < peers; ++i) {
        in_addr a{};
        a.s_addr = htonl(0x09000001 + i);
        CNode* node =
            harness.AddPeer(i % 2 ? ConnectionType::INBOUND : ConnectionType::OUTBOUND_FULL_RELAY,
                            CService::FromInAddr(a, 25035));
        node->m_peer_services = (1ULL << 0) | (1ULL << 3) | (1ULL << 24);
        {
            LOCK(node->m_recv_mutex);
            node->mapRecvBytesPerMsgCmd["ping"] = 64;
            node->mapRecvBytesPerMsgCmd["headers"] = 4000;
        }
    }
    NodeContext node;
    node.connman.reset(&harness.connman);
    node.peer_manager.reset(harness.peerman.get());
    const util::Ref context{node};
    JSONRPCRequest request(context);
    request.strMethodName = "getpeerinfo";
    request.params = UniValue(UniValue::VARR);
    for (auto _ : state) {
        UniValue result = g_rpcCommandTable.Execute(request);
        benchmark::DoNotOptimize(result);
    }
    // The context refers to the harness's managers without owning them.
    (void)node.connman.release();
    (void)node.peer_manager.release();
    state.SetItemsProcessed(state.iterations() * peers);
}

}  // namespace

BENCHMARK(GetPeerInfo)->Arg(10)->Arg(100);
