// An "addr" of 1,000 fresh records handled by the real peer manager in
// process (decoding, the token bucket, the time clamp, the ban checks and
// the address manager), beside the 1,000 address-manager adds it ends in.
// Both fill one table across iterations, from the same sources and with the
// same time penalty. And the sending pass of a peer whose transaction
// trickle is due at every pass (a noban peer), with a batch of queued ids
// the pool no longer holds: the pool's two questions and the relay locks
// around them, where the rest of the pass costs least.
#include <addrman.h>
#include <arith_uint256.h>
#include <benchmark/benchmark.h>
#include <lib/peer_harness.h>
#include <timedata.h>

#include <memory>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

constexpr int RECORDS = 1000;

std::vector<PeerAddressRecord> FreshRecords(int round) {
    return testlib::RoutableAddresses(RECORDS, testlib::START_TIME, round * RECORDS);
}

void PeerManagerAddrThousand(benchmark::State& state) {
    StartBenchNetwork();
    testlib::PeerHarness harness;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // An outbound peer answering our "getaddr": its bucket holds the
        // grant, so every record is processed.
        CNode* node = harness.HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
        const std::vector<uint8_t> payload = testlib::AddrPayload(FreshRecords(round++));
        state.ResumeTiming();
        harness.Deliver(node, NetMsgType::ADDR, payload);
        state.PauseTiming();
        node->m_disconnect = true;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

void AddrManThousandAdds(benchmark::State& state) {
    StartBenchNetwork();
    testlib::PeerHarness clock_owner;  // the same mocked time
    CAddrMan addrman(false, [] { return AdjustedNetworkTime(); });
    const CNetAddress source = testlib::HarnessIPv4("1.1.1.1");
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<PeerAddressRecord> records = FreshRecords(round++);
        state.ResumeTiming();
        benchmark::DoNotOptimize(addrman.AddAddresses(records, source, 7200));
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

constexpr int QUEUED_IDS = 35;

void PeerManagerAnnouncementPass(benchmark::State& state) {
    StartBenchNetwork();
    testlib::PeerHarness harness;
    CNode* node = harness.HandshakenPeer(
        ConnectionType::INBOUND,
        CService::FromAddressAndPort(testlib::HarnessIPv4("1.1.1.1"), 9333), PERM_NOBAN);
    TxRelayState& relay = *node->m_tx_relay_state;
    uint64_t round = 0;
    // Each pass with its queueing and the taking of what it sent (none: the
    // ids left the pool), which cost the same before and after a change to
    // the pass.
    for (auto _ : state) {
        {
            LOCK(relay.m_tx_inventory_mutex);
            for (int i = 0; i < QUEUED_IDS; ++i) {
                relay.m_tx_inventory_to_send.insert(ArithToHash256(arith_uint256(++round)));
            }
        }
        {
            LOCK(node->m_send_processing_mutex);
            harness.peerman->SendMessages(node);
        }
        benchmark::DoNotOptimize(harness.TakeSent(node));
    }
}

}  // namespace

BENCHMARK(PeerManagerAnnouncementPass)
    ->Iterations(benchutil::Count(20000))
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PeerManagerAddrThousand)->Iterations(benchutil::Count(60))->Unit(benchmark::kMicrosecond);
BENCHMARK(AddrManThousandAdds)->Iterations(benchutil::Count(60))->Unit(benchmark::kMicrosecond);
