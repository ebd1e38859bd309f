// The open-connections thread's pass on a full address book whose every
// pick is refused (100 picks, no connection), beside one address-manager
// selection on the same book; and the Tor reply parser on 100,000-byte
// lines of few long and of many short items, per byte.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <net.h>
#include <torcontrol.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <memory>
#include <string>

namespace {

constexpr int64_t NOW = 1700000000;

class PassConnman : public CConnman {
public:
    PassConnman() : CConnman(1, 2, true, true) {
        m_full_relay_slots = 8;
        m_block_relay_slots = 2;
        m_max_feeler = 1;
        m_max_connections = 125;
        m_max_outbound = 11;
        m_outbound_semaphore = std::make_unique<ConnectionSemaphore>(11);
    }
    void OpenOutboundConnection(const PeerAddressRecord&, bool, SemaphoreGrant*, const char*,
                                ConnectionType) override {
        ++connections;
    }
    using CConnman::OpenConnectionsPass;
    int connections{0};
};

// A book of addresses from many groups, all lacking a wanted service bit,
// so that every pick of a pass is refused.
PassConnman& FullBook() {
    static std::unique_ptr<PassConnman> connman = [] {
        SelectNetwork("main");
        SetMockTimeSeconds(NOW);
        auto c = std::make_unique<PassConnman>();
        std::vector<PeerAddressRecord> records;
        for (int i = 0; i < 20000; ++i) {
            in_addr a{};
            a.s_addr = htonl((static_cast<uint32_t>(20 + i % 200) << 24) |
                             (static_cast<uint32_t>(i / 200 % 256) << 16) | (i % 97 + 1));
            records.emplace_back(CService::FromInAddr(a, 25035), SERVICE_NETWORK, NOW - 3600);
        }
        in_addr src{};
        src.s_addr = htonl(0x09090909);
        for (size_t i = 0; i < records.size(); i += 100) {
            std::vector<PeerAddressRecord> part(
                records.begin() + i, records.begin() + std::min(i + 100, records.size()));
            src.s_addr = htonl(0x09000000 + static_cast<uint32_t>(i));
            c->AddKnownAddresses(part, CService::FromInAddr(src, 0));
        }
        return c;
    }();
    return *connman;
}

void BM_OpenConnectionsPassAllRefused(benchmark::State& state) {
    PassConnman& c = FullBook();
    int64_t next_feeler = INT64_MAX;
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.OpenConnectionsPass(NOW, next_feeler));
    }
    if (c.connections != 0) state.SkipWithError("a pick was accepted");
    state.counters["book"] = static_cast<double>(c.AddressManager().EntryCount());
}
BENCHMARK(BM_OpenConnectionsPassAllRefused);

void BM_AddrManSelectOnTheSameBook(benchmark::State& state) {
    PassConnman& c = FullBook();
    for (auto _ : state) {
        benchmark::DoNotOptimize(c.AddressManager().SelectAddress(false));
    }
}
BENCHMARK(BM_AddrManSelectOnTheSameBook);

// A 100,000-byte line of `items` KEY="value" pairs, values with escapes.
std::string ReplyLine(size_t items) {
    const size_t per_item = 100000 / items;
    std::string line;
    for (size_t i = 0; i < items; ++i) {
        std::string item = "K" + std::to_string(i) + "=\"";
        while (item.size() + 2 < per_item) item += (item.size() % 16 == 0) ? "\\n" : "v";
        item += '"';
        if (!line.empty()) line += ' ';
        line += item;
    }
    // The last value takes up what is left.
    if (line.size() < 100000) line.insert(line.size() - 1, std::string(100000 - line.size(), 'v'));
    return line;
}

void BM_ParseControlReplyMapping(benchmark::State& state) {
    const std::string line = ReplyLine(static_cast<size_t>(state.range(0)));
    size_t keys = 0;
    for (auto _ : state) {
        const auto m = ParseControlReplyMapping(line);
        keys = m.size();
        benchmark::DoNotOptimize(keys);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(line.size()));
    state.counters["keys"] = static_cast<double>(keys);
    if (keys != static_cast<size_t>(state.range(0)) || line.size() != 100000) {
        state.SkipWithError("the line did not parse whole");
    }
}
BENCHMARK(BM_ParseControlReplyMapping)->Arg(100)->Arg(5000);

}  // namespace
