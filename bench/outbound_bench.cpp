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

#include <chrono>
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
    void AddPeer(const CService& addr, ConnectionType type) {
        CNode* node = new CNode(NewPeerId(), SERVICE_NONE, 0, INVALID_SOCKET_HANDLE,
                                PeerAddressRecord(addr, SERVICE_NONE), 0, 0, PeerAddressRecord(),
                                "", type, false);
        node->AddRef();
        LOCK(m_nodes_mutex);
        m_nodes.push_back(node);
    }
    int connections{0};
};

// A full book as a node that has run a while holds it: addresses of many
// groups from many sources, seen up to a month ago, a third of them tried
// within the last day (some failing), none offering a wanted service bit,
// so that every pick of a pass is refused; and seven full-relay and two
// block-relay-only peers in groups of their own, so that the pass looks
// for one more full-relay peer and checks every pick's group.
PassConnman& FullBook() {
    static std::unique_ptr<PassConnman> connman = [] {
        SelectNetwork("main");
        SetMockTimeSeconds(NOW);
        auto c = std::make_unique<PassConnman>();
        const auto ipv4 = [](uint32_t bits, uint16_t port) {
            in_addr a{};
            a.s_addr = htonl(bits);
            return CService::FromInAddr(a, port);
        };
        uint64_t state = 0x9e3779b97f4a7c15ULL;
        const auto next = [&state] {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            return state;
        };
        std::vector<CService> known;
        for (uint32_t batch = 0; batch < 8000; ++batch) {
            std::vector<PeerAddressRecord> part;
            for (uint32_t j = 0; j < 8; ++j) {
                const uint32_t bits = (static_cast<uint32_t>(20 + next() % 180) << 24) |
                                      static_cast<uint32_t>(next() % 0xffffff);
                part.emplace_back(ipv4(bits, 25035), SERVICE_NETWORK,
                                  static_cast<uint32_t>(NOW - next() % (30 * 86400)));
                known.push_back(part.back());
            }
            c->AddKnownAddresses(part, ipv4(0x05000000 + batch * 0x10000, 0));
        }
        CAddrMan& book = c->AddressManager();
        for (size_t i = 0; i < known.size(); i += 3) {
            book.RecordAttempt(known[i], next() % 2 == 0,
                               NOW - static_cast<int64_t>(next() % 86400));
        }
        for (uint32_t i = 0; i < 9; ++i) {
            c->AddPeer(
                ipv4(0xc8000001 + i * 0x10000, 25035),
                i < 7 ? ConnectionType::OUTBOUND_FULL_RELAY : ConnectionType::BLOCK_RELAY_ONLY);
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

// Two operations measured in alternation, in short blocks, so that a shared
// machine's changing load falls on both alike. Returns: the time of one
// `first` over the time of one `second`.
template <typename First, typename Second>
double AlternatingRatio(benchmark::State& state, int first_count, First first, int second_count,
                        Second second) {
    std::chrono::steady_clock::duration first_time{}, second_time{};
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < first_count; ++i) first();
        const auto t1 = std::chrono::steady_clock::now();
        for (int i = 0; i < second_count; ++i) second();
        const auto t2 = std::chrono::steady_clock::now();
        first_time += t1 - t0;
        second_time += t2 - t1;
    }
    return (static_cast<double>(first_time.count()) / first_count) /
           (static_cast<double>(second_time.count()) / second_count);
}

// The two above in alternation: "multiple" is the time of one pass over
// the time of one selection.
void BM_OpenConnectionsPassOverSelect(benchmark::State& state) {
    PassConnman& c = FullBook();
    CAddrMan& book = c.AddressManager();
    int64_t next_feeler = INT64_MAX;
    state.counters["multiple"] = AlternatingRatio(
        state, 4, [&] { benchmark::DoNotOptimize(c.OpenConnectionsPass(NOW, next_feeler)); }, 400,
        [&] { benchmark::DoNotOptimize(book.SelectAddress(false)); });
    if (c.connections != 0) state.SkipWithError("a pick was accepted");
}
BENCHMARK(BM_OpenConnectionsPassOverSelect);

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

// The two lines above in alternation: "per_byte_multiple" is the time per
// byte of the 5,000-item line over that of the 100-item line (both lines
// are 100,000 bytes).
void BM_ParseControlReplyMappingManyOverFew(benchmark::State& state) {
    const std::string few = ReplyLine(100);
    const std::string many = ReplyLine(5000);
    state.counters["per_byte_multiple"] = AlternatingRatio(
        state, 1, [&] { benchmark::DoNotOptimize(ParseControlReplyMapping(many)); }, 1,
        [&] { benchmark::DoNotOptimize(ParseControlReplyMapping(few)); });
}
BENCHMARK(BM_ParseControlReplyMappingManyOverFew);

}  // namespace
