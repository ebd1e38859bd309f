// The transaction request tracker: one peer's requests when the tracker
// also holds 124 other peers' announcements, beside the same peer alone.
#include <benchmark/benchmark.h>
#include <txrequest.h>

#include <cstdint>

namespace {

uint256 Hash(uint32_t peer, uint32_t n) {
    uint256 h;
    for (int i = 0; i < 4; ++i) h.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    for (int i = 0; i < 4; ++i) h.data()[4 + i] = static_cast<uint8_t>(peer >> (8 * i));
    h.data()[31] = 0x77;
    return h;
}

constexpr uint32_t ANNOUNCEMENTS = 5000;

// One round for peer 0: announce 5000 transactions, collect them (due),
// request each, answer each. range(0) peers hold 5000 announcements each.
void TxRequestOnePeersRound(benchmark::State& state) {
    const uint32_t peers = static_cast<uint32_t>(state.range(0));
    TxAnnouncementTracker tracker(true);
    for (uint32_t p = 1; p < peers; ++p) {
        for (uint32_t n = 0; n < ANNOUNCEMENTS; ++n) {
            tracker.AddAnnouncement(p, {true, Hash(p, n)}, false, 1000000000);
        }
    }
    int64_t now = 1;
    uint32_t round = 0;
    for (auto _ : state) {
        ++round;
        for (uint32_t n = 0; n < ANNOUNCEMENTS; ++n) {
            tracker.AddAnnouncement(0, {true, Hash(1000000 + round, n)}, true, now);
        }
        const auto wanted = tracker.CollectRequestable(0, now);
        for (const auto& id : wanted) tracker.MarkRequested(0, id.hash, now + 60000000);
        for (const auto& id : wanted) tracker.MarkResponded(0, id.hash);
        benchmark::DoNotOptimize(wanted.size());
        ++now;
    }
    state.SetItemsProcessed(state.iterations() * ANNOUNCEMENTS);
}

}  // namespace

BENCHMARK(TxRequestOnePeersRound)->Arg(1)->Arg(125)->Unit(benchmark::kMillisecond);
