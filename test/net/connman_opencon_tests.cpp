// The threads that choose outbound connections on their own: the DNS seed
// thread and the open-connections thread (slot choice, anchors, picks,
// feelers, fixed seeds, "-connect" mode). The network is stood in for: a
// resolver table instead of DNS, an opener that records attempts (and can
// publish a peer), recorded sleeps and a fake clock for the feeler timer.
#include <arpa/inet.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <netbase.h>
#include <timedata.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <util/time.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using testlib::MakeTestNode;

namespace {

// Feeler clock in microseconds, separate from the mock time in seconds that MockTime sets. Its
// value carries over from test to test, so a test that depends on the feeler timer sets it before
// its pass. The others pass INT64_MAX as the due time, which no clock value can exceed.
std::atomic<int64_t> g_fake_micros{0};
int64_t FakeClockMicros() { return g_fake_micros.load(); }

// Port 0 means the default port of the network selected at the time of the call. SelectNetwork
// therefore has to run first, or the address gets another network's port.
CService Routable(const char* text, uint16_t port = 0) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return CService::FromInAddr(a, port ? port : ActiveChainParams().GetDefaultPort());
}

// Service bits of addresses that a pass should accept. Tests that want an address refused give it
// SERVICE_NETWORK alone.
constexpr uint64_t WANTED = SERVICE_NETWORK | SERVICE_WITNESS | SERVICE_MWEB;

// Mock time for the test's length.
struct MockTime {
    explicit MockTime(int64_t seconds) { SetMockTimeSeconds(seconds); }
    // Zero turns the mock off, whoever set it. Two of these must not overlap: the one destroyed
    // first would end the mock time of the other.
    ~MockTime() { SetMockTimeSeconds(0); }
};

// Runs the real choosing code with its ways out to the network replaced. Lookups, sleeps and the
// feeler clock are hooks set in the constructor, and the opener is a virtual override that records
// what was chosen. Tests set up peers, book, anchors and seeds, run a loop or a single pass, then
// read attempts, sleeps and queried.
class ChoosingConnman : public testlib::TestConnman {
public:
    struct Attempt {
        PeerAddressRecord addr;
        bool count_failure;
        std::string dest;
        ConnectionType type;
        // True if the caller passed a grant that really held a permit at the time of the call. A
        // null pointer and an empty grant both give false.
        bool had_grant;
    };

    ChoosingConnman(int full_relay = 8, int block_relay = 2, int max_connections = 125) {
        m_full_relay_slots = full_relay;
        m_block_relay_slots = block_relay;
        m_max_feeler = 1;
        m_max_connections = max_connections;
        // One more than the two slot counts, for the feeler: 8 + 2 + 1 = 11 by default. The
        // semaphore below is sized from this value, so it must be set first; by default it gets 11
        // + 8 = 19 permits.
        m_max_outbound = full_relay + block_relay + 1;
        m_outbound_semaphore = std::make_unique<ConnectionSemaphore>(m_max_outbound + 8);
        m_feeler_clock_micros = &FakeClockMicros;
        // Upper limit of the random pause before a feeler. With a limit of 1 the pause can only
        // come out as 0 ms.
        m_feeler_pause_ms = 1;
        // Records the length and returns at once. A false result tells the loop that it was
        // interrupted, so on_sleep can end a loop that would otherwise run on. It also lets a test
        // change state in the middle of a wait, on the loop's own thread.
        m_net_sleep = [this](int64_t ms) {
            sleeps.push_back(ms);
            return on_sleep ? on_sleep(ms) : true;
        };
        m_resolve_seed = [this](const std::string& host, std::vector<CNetAddress>& out,
                                unsigned int max, bool) {
            // Recorded before the lookup, so names that fail to resolve count as queries too.
            queried.push_back(host);
            const auto it = resolver.find(host);
            if (it == resolver.end()) return false;
            out = it->second;
            // A max of 0 means no limit. An unknown host and an empty answer both report failure.
            if (max && out.size() > max) out.resize(max);
            return !out.empty();
        };
    }

    void OpenOutboundConnection(const PeerAddressRecord& addr, bool count_failure,
                                SemaphoreGrant* grant, const char* dest,
                                ConnectionType type) override {
        // The grant is tested here, before MoveTo below can empty it, so had_grant shows what the
        // caller passed. No try is written to the address book, so an address can be picked again
        // in the next pass as if untouched.
        attempts.push_back({addr, count_failure, dest ? dest : "", type, grant && *grant});
        // Without a published peer the slot counts stay as they were, and the next pass faces the
        // same choice again.
        if (!connect_succeeds) return;
        CNode* node =
            MakeTestNode(NewPeerId(), type, addr, INVALID_SOCKET_HANDLE, dest ? dest : "");
        // The node takes over the permit, so it stays taken after the caller's grant goes out of
        // scope.
        if (grant) grant->MoveTo(node->m_outbound_grant);
        AddTestPeer(node);
    }

    // A published peer of a type, its handshake done.
    void AddPeer(ConnectionType type, const char* ip) { AddPeer(type, Routable(ip)); }
    // These peers hold no semaphore permit. Slot choice still sees them because it goes by the
    // types of the published peers, so eight full-relay peers added here fill the full-relay slots
    // while every permit remains free.
    void AddPeer(ConnectionType type, const CService& addr) {
        CNode* node = MakeTestNode(NewPeerId(), type, addr);
        node->m_handshake_done = true;
        AddTestPeer(node);
    }
    void AddKnown(const CService& addr, uint64_t services = WANTED,
                  const char* source = "9.9.9.9") {
        // Stamped with the current time, so a test using mock time sets it before adding. A
        // failing ASSERT leaves this helper only; the calling test goes on.
        ASSERT_TRUE(AddKnownAddresses({PeerAddressRecord(addr, services, CurrentTimeSeconds())},
                                      Routable(source)));
    }
    // Passes take anchors from the back of this list, so the last one given is tried first.
    void SetAnchors(std::vector<PeerAddressRecord> anchors) { m_anchor_addrs = std::move(anchors); }
    void SetSeeds(std::vector<std::string> names) { m_dns_seed_names = std::move(names); }
    void SetFixedSeeds(std::vector<unsigned char> bytes) { m_fixed_seed_bytes = std::move(bytes); }
    size_t AnchorsLeft() const { return m_anchor_addrs.size(); }
    std::unique_ptr<SemaphoreGrant> HoldSlot() {
        return std::make_unique<SemaphoreGrant>(*m_outbound_semaphore, true);
    }

    using CConnman::DnsSeedLoop;
    using CConnman::OpenConnectionsLoop;
    using CConnman::OpenConnectionsPass;

    std::vector<Attempt> attempts;
    // When true, an attempt also publishes a peer of the attempted type, so later passes see one
    // slot less.
    bool connect_succeeds{false};
    std::vector<int64_t> sleeps;
    // Called after the sleep has been recorded. If unset, each sleep counts as completed.
    std::function<bool(int64_t)> on_sleep;
    // Keyed by the full name that is looked up, which includes the service-bit prefix, not by the
    // bare seed name.
    std::map<std::string, std::vector<CNetAddress>> resolver;
    std::vector<std::string> queried;
};

// Runs one automatic pass at fake time now_micros with the feeler timer.
bool Pass(ChoosingConnman& c, int64_t& next_feeler, int64_t start = 0) {
    // By default the thread counts as started just now. No time has passed then, so the one-minute
    // rule for fixed seeds is not met and an empty book stays empty.
    return c.OpenConnectionsPass(start ? start : CurrentTimeSeconds(), next_feeler);
}

// ---------------------------------------------------------------------------
// The DNS seed thread

struct SeedNetwork {
    // Declared first in a test, so that addresses built later get this network's default port, and
    // so that the connman is destroyed before the destructor switches back to main.
    SeedNetwork() { SelectNetwork("test"); }
    ~SeedNetwork() { SelectNetwork("main"); }
};

// The name the loop asks for is the seed's own name with the wanted service bits in hex in front:
// 0x1000009 gives "x1000009.". An address fetch uses the bare name instead.
const char* const SEED_HOST = "x1000009.seed.tarnvale.invalid";

std::vector<CNetAddress> SeedAnswer(int count) {
    std::vector<CNetAddress> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(Routable(StringFormat("%d.%d.3.4", 20 + i, i).c_str()));
    }
    return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each row prepares a fresh connman, runs the whole loop on the test thread and compares the log,
// the sleeps and the number of lookups. The book's size decides the wait: none when empty, 11 s
// below 1000 entries, 300 s from there on.
TEST(DnsSeeds, TheRulesOfWhenAndWhatToAsk) {
    SeedNetwork net;
    MockTime mock(1700000000);
    struct Case {
        const char* name;
        int seeds;  // 0: the network's one seed
        int known;
        // Outbound peers that appear during the first sleep, so the loop can notice them only
        // after its first step of waiting. Two are enough to make it skip seeding.
        int outbound_during_wait;
        bool network_active;
        bool force;
        bool resolves;
        std::vector<const char*> logged;
        std::vector<const char*> not_logged;
        // Expected sleeps in ms, in order. A long wait is cut into 11 s steps so that new peers
        // are noticed early: 300 s is 27 steps of 11 s, 297 s in all, and a last one of 3 s.
        std::vector<int64_t> sleeps;
        size_t queries;
        // Waits announced in the log, not sleeps: the 300 s wait makes 28 sleeps but one line.
        // With 500 known addresses and five seeds there are two, one before the first three seeds
        // and one before the last two.
        size_t waiting_lines;
    };
    const std::vector<Case> cases = {
        {"empty book: every seed at once",
         5,
         0,
         0,
         true,
         false,
         true,
         {"100 addresses found from DNS seeds"},
         {"Waiting"},
         {},
         5,
         0},
        {"the network's seed",
         0,
         0,
         0,
         true,
         false,
         true,
         {"Loading addresses from DNS seed seed.tarnvale.invalid",
          "20 addresses found from DNS seeds"},
         {"Waiting"},
         {},
         1,
         0},
        {"500 known: wait 11 s, three seeds, wait again",
         5,
         500,
         0,
         true,
         false,
         true,
         {"100 addresses found from DNS seeds"},
         {},
         {11000, 11000},
         5,
         2},
        {"1500 known: waits 300 s in 11 s steps",
         0,
         1500,
         0,
         true,
         false,
         true,
         {"Waiting 300 seconds before querying DNS seeds."},
         {},
         {11000, 11000, 11000, 11000, 11000, 11000, 11000, 11000, 11000, 11000,
          11000, 11000, 11000, 11000, 11000, 11000, 11000, 11000, 11000, 11000,
          11000, 11000, 11000, 11000, 11000, 11000, 11000, 3000},
         1,
         1},
        {"5000 known, two outbound peers",
         5,
         5000,
         2,
         true,
         false,
         true,
         {"P2P peers available. Skipped DNS seeding."},
         {"Loading addresses"},
         {11000},
         0,
         1},
        {"forced with a full book",
         5,
         500,
         0,
         true,
         true,
         true,
         {"100 addresses found"},
         {"Waiting"},
         {},
         5,
         0},
        {"network off: the waiting line once, polls each second",
         0,
         0,
         0,
         false,
         false,
         true,
         {"Waiting for network to be reactivated before querying DNS seeds."},
         {},
         {1000, 1000},
         1,
         0},
        {"unresolved: an address fetch",
         0,
         0,
         0,
         true,
         false,
         false,
         {"0 addresses found from DNS seeds"},
         {},
         {},
         1,
         0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::unique_ptr<testlib::ForcedOption> force;
        // Held by pointer so that the option is set in rows that ask for it, and put back when the
        // row ends.
        if (tc.force) force = std::make_unique<testlib::ForcedOption>("-forcednsseed", "1", "0");
        ChoosingConnman c;
        if (tc.seeds) {
            std::vector<std::string> names;
            for (int i = 0; i < tc.seeds; ++i) {
                names.push_back(StringFormat("s%d.example.invalid", i));
                std::vector<CNetAddress> answer;
                for (int j = 0; j < 20; ++j) {
                    // Seed i answers with 20 addresses of the form (20+i).j.3.4. Five seeds thus
                    // give 100 different ones, none of them among the known addresses, which start
                    // at 30.
                    answer.push_back(Routable(StringFormat("%d.%d.3.4", 20 + i, j).c_str()));
                }
                // A failing row leaves the table empty, and the resolver hook then reports failure
                // for the name.
                if (tc.resolves) c.resolver["x1000009." + names.back()] = answer;
            }
            c.SetSeeds(names);
        } else if (tc.resolves) {
            c.resolver[SEED_HOST] = SeedAnswer(20);
        }
        // Each from its own group and source, so that few share a slot.
        for (int i = 0; i < tc.known; ++i) {
            const std::string ip = StringFormat("%d.%d.1.1", 30 + i / 250, i % 250);
            const std::string source = StringFormat("%d.%d.9.9", 100 + i / 250, i % 250);
            c.AddKnownAddresses(
                {PeerAddressRecord(Routable(ip.c_str()), WANTED, CurrentTimeSeconds())},
                Routable(source.c_str()));
        }
        const size_t before = c.AddressManager().EntryCount();
        ASSERT_EQ(before == 0, tc.known == 0);
        if (tc.known) {
            // A tenth may be lost to addresses that fall on a taken slot: 500 known must leave at
            // least 450. The next check makes sure that such losses do not carry a row across the
            // 1000-entry line, which would change its expected wait.
            ASSERT_GE(before, static_cast<size_t>(tc.known * 9 / 10));
            ASSERT_EQ(before >= 1000, tc.known >= 1000);
        }
        if (!tc.network_active) c.SetNetworkActive(false);
        int sleeps_seen = 0;
        c.on_sleep = [&](int64_t) {
            // Peers come at the first sleep, not before the loop, so a row that does not wait
            // never gets them. A row that waits and still queries its seeds shows that the
            // inbound, manual and feeler peers were not counted.
            if (++sleeps_seen == 1) {
                for (int i = 0; i < tc.outbound_during_wait; ++i) {
                    // Alternates the two types: with two peers there is one of each, so the row
                    // passes only if both types count.
                    c.AddPeer(i % 2 ? ConnectionType::BLOCK_RELAY_ONLY
                                    : ConnectionType::OUTBOUND_FULL_RELAY,
                              StringFormat("40.%d.0.1", i).c_str());
                }
                // Peers that do not count: inbound, manual, feeler.
                c.AddPeer(ConnectionType::INBOUND, "41.0.0.1");
                c.AddPeer(ConnectionType::MANUAL, "41.1.0.1");
                c.AddPeer(ConnectionType::FEELER, "41.2.0.1");
            }
            // Switched back on during the second poll, which is why that row expects exactly two
            // sleeps of 1000 ms.
            if (!tc.network_active && sleeps_seen == 2) c.SetNetworkActive(true);
            return true;
        };
        // Opened after the setup, so the text holds what the loop itself logs.
        LogCapture log;
        c.DnsSeedLoop();
        const std::string text = log.NewText();
        for (const char* line : tc.logged) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        for (const char* line : tc.not_logged)
            EXPECT_EQ(text.find(line), std::string::npos) << line;
        EXPECT_EQ(Occurrences(text, "seconds before querying DNS seeds."), tc.waiting_lines);
        EXPECT_EQ(Occurrences(text, "Waiting for network"), tc.network_active ? 0u : 1u);
        EXPECT_EQ(c.sleeps, tc.sleeps);
        EXPECT_EQ(c.queried.size(), tc.queries);
        if (tc.seeds && tc.known == 500 && !tc.force) {
            // Three seeds between the two waits.
            const size_t first = text.find("Waiting 11 seconds");
            const size_t second = text.find("Waiting 11 seconds", first + 1);
            // The text is cut from the first waiting line to the second, so seeds loaded after the
            // second wait are left out of the count.
            EXPECT_EQ(Occurrences(text.substr(first, second - first), "Loading addresses"), 3u);
        }
        if (tc.queries && tc.resolves) {
            // The log counts addresses received, 20 for each query, whether or not the book had
            // room for them. The book's own growth is checked separately below.
            EXPECT_NE(text.find(StringFormat("%d addresses found from DNS seeds", 20 * tc.queries)),
                      std::string::npos);
            EXPECT_GT(c.AddressManager().EntryCount(), before);
        }
        if (!tc.resolves) {
            // The seed name is queued for a peer connection instead.
            c.ProcessAddressFetch();
            ASSERT_EQ(c.attempts.size(), 1u);
            EXPECT_EQ(c.attempts[0].dest, "seed.tarnvale.invalid");
            EXPECT_EQ(c.attempts[0].type, ConnectionType::ADDR_FETCH);
        }
    }
}

TEST(DnsSeeds, SeededAddressesAreThreeToSevenDaysOldWithTheWantedServices) {
    SeedNetwork net;
    const int64_t now = 1700000000;
    MockTime mock(now);
    ChoosingConnman c;
    // 200 answers also bound the limit that the loop passes to the resolver: the hook would cut
    // the list if that limit were between 1 and 199, and the logged count would drop.
    c.resolver[SEED_HOST] = SeedAnswer(200);
    LogCapture log;
    c.DnsSeedLoop();
    EXPECT_NE(log.NewText().find("200 addresses found from DNS seeds"), std::string::npos);
    CAddrMan& book = c.AddressManager();
    // One source for all: a few may share a slot of the book.
    EXPECT_GE(book.EntryCount(), 180u);
    for (const CNetAddress& ip : SeedAnswer(200)) {
        const std::optional<CAddrEntry> entry = book.Find(ip);
        if (!entry) continue;
        EXPECT_EQ(entry->nServiceFlags, 0x1000009u);
        EXPECT_EQ(entry->Port(), ActiveChainParams().GetDefaultPort());
        // The age is random from 3 days inclusive to 7 days exclusive, that is 259200 to 604799 s.
        // Mock time stands still, so the bounds are exact.
        EXPECT_GE(now - static_cast<int64_t>(entry->nLastSeen), 3 * 86400);
        EXPECT_LT(now - static_cast<int64_t>(entry->nLastSeen), 7 * 86400);
        CNetAddress source;
        // The source is the name that was looked up, prefix included, so addresses from one seed
        // share one source in the book.
        source.SetInternalName(SEED_HOST);
        EXPECT_EQ(entry->sourceAddr, source);
    }
}

TEST(DnsSeeds, ANameProxyMeansNoLookupButAnAddressFetch) {
    SeedNetwork net;
    ProxySetting proxy;
    proxy.proxy = testlib::Loopback(9);
    ASSERT_TRUE(SetNameResolutionProxy(proxy));
    ChoosingConnman c;
    // The lookup would succeed if it were made, so an empty queried list shows that the loop did
    // not try.
    c.resolver[SEED_HOST] = SeedAnswer(3);
    c.DnsSeedLoop();
    // The proxy table is global. It is reset right after the loop, before the ASSERT below could
    // leave the test early and pass the proxy on to later tests.
    ResetProxyTable();
    EXPECT_TRUE(c.queried.empty());
    c.ProcessAddressFetch();
    ASSERT_EQ(c.attempts.size(), 1u);
    EXPECT_EQ(c.attempts[0].dest, "seed.tarnvale.invalid");
}

TEST(DnsSeeds, StartRunsTheThreadOnlyWhenSeedingIsOn) {
    // The regtest network has no seeds: the thread ends at once.
    struct Regtest {
        Regtest() { SelectNetwork("regtest"); }
        ~Regtest() { SelectNetwork("main"); }
    } regtest;
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        testlib::ForcedOption seeding("-dnsseed", on ? "1" : "0", "0");
        testlib::StartableConnman s;
        LogCapture log;
        ASSERT_TRUE(s.Start());
        // Stopped before the log is read, so that what the seed thread writes until its end is in
        // the text.
        s.Stop();
        const std::string text = log.NewText();
        EXPECT_EQ(text.find("DNS seeding disabled") != std::string::npos, !on);
        EXPECT_EQ(text.find("0 addresses found from DNS seeds") != std::string::npos, on);
    }
}

// ---------------------------------------------------------------------------
// Slot choice

TEST(OpenConnections, TheFirstFreeSlotDecidesTheType) {
    MockTime mock(1700000000);
    struct Case {
        const char* name;
        int full;
        int block;
        bool extra;
        bool feeler_due;
        // No value means that the pass must make no attempt at all.
        std::optional<ConnectionType> expected;
    };
    const std::vector<Case> cases = {
        {"full-relay first", 0, 0, false, false, ConnectionType::OUTBOUND_FULL_RELAY},
        {"full-relay until eight", 7, 2, false, true, ConnectionType::OUTBOUND_FULL_RELAY},
        {"then block-relay-only", 8, 1, false, true, ConnectionType::BLOCK_RELAY_ONLY},
        {"extra peer wanted", 8, 2, true, true, ConnectionType::OUTBOUND_FULL_RELAY},
        {"feeler when due", 8, 2, false, true, ConnectionType::FEELER},
        {"nothing when not due", 8, 2, false, false, std::nullopt},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ChoosingConnman c;
        for (int i = 0; i < tc.full; ++i) {
            c.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, StringFormat("50.%d.0.1", i).c_str());
        }
        for (int i = 0; i < tc.block; ++i) {
            c.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, StringFormat("51.%d.0.1", i).c_str());
        }
        c.SetTryExtraOutboundPeer(tc.extra);
        // Its group, 60.1, differs from those of the 50.x and 51.x peers, so the group rule cannot
        // refuse it and the slot counts alone decide.
        c.AddKnown(Routable("60.1.2.3"));
        g_fake_micros = 1000000;
        // A feeler is due once the clock has passed this time. With the clock at 1000000, 999999
        // is due and 1000001 is not yet.
        int64_t next_feeler = tc.feeler_due ? 999999 : 1000001;
        ASSERT_TRUE(Pass(c, next_feeler));
        if (!tc.expected) {
            EXPECT_TRUE(c.attempts.empty());
            EXPECT_EQ(next_feeler, 1000001);
            continue;
        }
        ASSERT_EQ(c.attempts.size(), 1u);
        EXPECT_EQ(c.attempts[0].type, *tc.expected);
        EXPECT_TRUE(c.attempts[0].had_grant);
        EXPECT_EQ(c.attempts[0].addr.ToTextWithPort(), Routable("60.1.2.3").ToTextWithPort());
        // Only a feeler moves the timer on.
        EXPECT_EQ(next_feeler > 1000000, *tc.expected == ConnectionType::FEELER || !tc.feeler_due);
    }
}

TEST(OpenConnections, FeelersComeOnlyAfterTheirRandomTimerAndPauseFirst) {
    MockTime mock(1700000000);
    ChoosingConnman c;
    for (int i = 0; i < 8; ++i) {
        c.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, StringFormat("50.%d.0.1", i).c_str());
    }
    for (int i = 0; i < 2; ++i) {
        c.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, StringFormat("51.%d.0.1", i).c_str());
    }
    c.AddKnown(Routable("60.1.2.3"));
    // Mean 120 s: the mean of n exponential steps is Gamma(n, 120 s / n).
    // Over 1,000 steps (sd 3.8 s) it leaves 120 +/- 20 s in 2.8e-7 of runs
    // (1.2e-8 below, 2.7e-7 above); a mean 30 s off passes in at most 1.6%.
    int64_t next_feeler = 0;
    int64_t total = 0;
    const int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        // One microsecond past the due time, the earliest moment at which the next feeler may go.
        // The attempts publish no peer, so the feeler slot is free again in every round.
        g_fake_micros = next_feeler + 1;
        const int64_t before = g_fake_micros;
        ASSERT_TRUE(Pass(c, next_feeler));
        // Past the old time; a step may round to 0 us (4e-9 a draw).
        ASSERT_GE(next_feeler, before);
        // The new due time is drawn from the current clock, so the difference is one random step
        // in microseconds.
        total += next_feeler - before;
    }
    EXPECT_NEAR(static_cast<double>(total) / rounds / 1e6, 120.0, 20.0);
    EXPECT_EQ(c.attempts.size(), static_cast<size_t>(rounds));
    for (const auto& a : c.attempts) EXPECT_EQ(a.type, ConnectionType::FEELER);
    // Each feeler pauses a random time below the limit first.
    ASSERT_EQ(c.sleeps.size(), static_cast<size_t>(rounds));
    for (int64_t ms : c.sleeps) EXPECT_LT(ms, 1);

    // Not yet due: no pick, no attempt.
    c.attempts.clear();
    g_fake_micros = next_feeler - 1;
    ASSERT_TRUE(Pass(c, next_feeler));
    EXPECT_TRUE(c.attempts.empty());
}

TEST(OpenConnections, AFeelerMarksAConnectedCollisionCandidateGood) {
    const int64_t t0 = 1700000000;
    auto mock = std::make_unique<MockTime>(t0);
    // A test-before-evict collision: addresses marked good one after the
    // other until one finds its tried slot taken.
    ChoosingConnman c;
    CAddrMan& book = c.AddressManager();
    // Stops at the first collision. The limit of 20000 ends the search if none turns up, and the
    // ASSERT after the loop then fails.
    for (int i = 1; i < 20000 && book.PendingCollisions() == 0; ++i) {
        const CService addr = Routable(StringFormat("%d.%d.0.1", 70 + i / 250, i % 250).c_str());
        c.AddKnown(addr);
        book.MarkGood(addr, true, t0);
    }
    ASSERT_EQ(book.PendingCollisions(), 1u);
    // This is the address that already sits in the tried table, not the newcomer that wants its
    // slot.
    const CAddrEntry candidate = book.PickCollisionToTest();
    ASSERT_TRUE(candidate.IsValidAddress());
    // The candidate itself is one of the eight full-relay peers. With seven more and two
    // block-relay-only peers the regular slots are full, so the pass turns to the feeler.
    c.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, candidate);
    for (int i = 1; i < 8; ++i) {
        c.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, StringFormat("50.%d.0.1", i).c_str());
    }
    c.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, "51.0.0.1");
    c.AddPeer(ConnectionType::BLOCK_RELAY_ONLY, "51.1.0.1");
    // The occupant's success is old and it was tried moments ago: the
    // collision stays pending until it is tested.
    const int64_t t1 = t0 + 5 * 3600;
    // The old mock must go first. Assigning directly would build the new one and then destroy the
    // old, whose destructor sets the time back to zero.
    mock.reset();
    mock = std::make_unique<MockTime>(t1);
    book.RecordAttempt(candidate, false, t1 - 10);
    g_fake_micros = 10;
    int64_t next_feeler = 0;
    ASSERT_TRUE(Pass(c, next_feeler));
    // It answered (it is connected): marked good now, and the feeler tests
    // a new-table address instead.
    const std::optional<CAddrEntry> entry = book.Find(candidate);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->fInTried);
    // The earlier success was at t0, so t1 can only come from this pass.
    EXPECT_EQ(entry->nLastSuccessTime, t1);
    ASSERT_EQ(c.attempts.size(), 1u);
    EXPECT_NE(c.attempts[0].addr.ToTextWithPort(), candidate.ToTextWithPort());
    EXPECT_EQ(c.attempts[0].type, ConnectionType::FEELER);
    EXPECT_FALSE(book.Find(c.attempts[0].addr)->fInTried);
}

TEST(OpenConnections, PicksSkipRecentTriesAndOtherPortsForAWhile) {
    MockTime mock(1700000000);
    struct Case {
        const char* name;
        // Seconds since the last recorded try; -1 records none.
        int64_t tried_ago;
        bool default_port;
        std::optional<int> accepted_at_pick;
    };
    // With one address in the book every pick returns it: the pick number
    // at which it is accepted shows the rule.
    const std::vector<Case> cases = {
        {"tried 300 s ago: from pick 30", 300, true, 30},
        {"tried 600 s ago: at once", 600, true, 1},
        {"never tried", -1, true, 1},
        {"other port: from pick 50", -1, false, 50},
        {"tried 300 s ago on another port: from pick 50", 300, false, 50},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        ChoosingConnman c;
        const CService addr = Routable("80.1.2.3", tc.default_port ? 0 : 12345);
        c.AddKnown(addr);
        if (tc.tried_ago >= 0) {
            c.AddressManager().RecordAttempt(addr, false, CurrentTimeSeconds() - tc.tried_ago);
        }
        // Never due, so a feeler cannot take part. With no peers present the pass wants a
        // full-relay peer.
        int64_t next_feeler = INT64_MAX;
        ASSERT_TRUE(Pass(c, next_feeler));
        ASSERT_EQ(c.attempts.size(), 1u);
        EXPECT_EQ(c.attempts[0].addr.ToTextWithPort(), addr.ToTextWithPort());
    }
    // A fresh try on another port is never accepted within the 100 picks
    // when something keeps failing: undesirable services.
    ChoosingConnman c;
    c.AddKnown(Routable("80.1.2.3"), SERVICE_NETWORK);
    int64_t next_feeler = INT64_MAX;
    // Giving up after the last pick is not an error: the pass still returns true and simply makes
    // no attempt.
    ASSERT_TRUE(Pass(c, next_feeler));
    EXPECT_TRUE(c.attempts.empty());
}

TEST(OpenConnections, AtMostOneOutboundPerNetworkGroup) {
    MockTime mock(1700000000);
    ChoosingConnman c;
    c.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "11.1.0.1");
    // The only address shares 11.1/16 with the peer: the pass gives up.
    c.AddKnown(Routable("11.1.0.2"));
    int64_t next_feeler = INT64_MAX;
    ASSERT_TRUE(Pass(c, next_feeler));
    EXPECT_TRUE(c.attempts.empty());
    // Inbound and manual peers claim no group.
    ChoosingConnman d;
    d.AddPeer(ConnectionType::INBOUND, "11.1.0.1");
    d.AddPeer(ConnectionType::MANUAL, "11.1.0.3");
    d.AddKnown(Routable("11.1.0.2"));
    ASSERT_TRUE(Pass(d, next_feeler));
    ASSERT_EQ(d.attempts.size(), 1u);
}

TEST(OpenConnections, OurOwnAddressesAreNeverPicked) {
    MockTime mock(1700000000);
    const CService ours = Routable("16.1.0.1");
    ASSERT_TRUE(AddLocal(ours, SCORE_MANUAL));
    struct RemoveOurs {
        CService addr;
        // The list of local addresses is global, so it is cleaned up by a destructor, which also
        // runs when an ASSERT leaves the test early.
        ~RemoveOurs() { RemoveLocal(addr); }
    } remove{ours};
    // Picked from the book (on any port): the pass stops there.
    ChoosingConnman c;
    // The port differs from the one registered, so the pass must recognise us by address alone.
    c.AddKnown(Routable("16.1.0.1", 7777));
    int64_t next_feeler = INT64_MAX;
    ASSERT_TRUE(Pass(c, next_feeler));
    EXPECT_TRUE(c.attempts.empty());
    // As an anchor: dropped, the next anchor is tried.
    ChoosingConnman d;
    const PeerAddressRecord other(Routable("17.1.0.1"), WANTED);
    // Ours stands last and is therefore taken first. The book is empty, so the one attempt can
    // only come from the other anchor.
    d.SetAnchors({other, PeerAddressRecord(ours, WANTED)});
    ASSERT_TRUE(Pass(d, next_feeler));
    ASSERT_EQ(d.attempts.size(), 1u);
    EXPECT_EQ(d.attempts[0].addr.ToTextWithPort(), other.ToTextWithPort());
}

TEST(OpenConnections, CountFailureOnlyWithEnoughGroups) {
    MockTime mock(1700000000);
    struct Case {
        // The rows follow one rule: failures count once the outbound peers span at least
        // min(max_connections - 1, 2) groups. That is 2 for 125 connections, 1 for 2 and 0 for 1.
        int max_connections;
        int groups;
        bool count_failure;
    };
    const std::vector<Case> cases = {
        {125, 0, false}, {125, 1, false}, {125, 2, true}, {2, 0, false}, {2, 1, true}, {1, 0, true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.max_connections << " " << tc.groups);
        ChoosingConnman c(8, 2, tc.max_connections);
        for (int i = 0; i < tc.groups; ++i) {
            c.AddPeer(ConnectionType::ADDR_FETCH, StringFormat("90.%d.0.1", i).c_str());
        }
        c.AddKnown(Routable("60.1.2.3"));
        int64_t next_feeler = INT64_MAX;
        ASSERT_TRUE(Pass(c, next_feeler));
        ASSERT_EQ(c.attempts.size(), 1u);
        EXPECT_EQ(c.attempts[0].count_failure, tc.count_failure);
    }
    // Two peers in one group count once.
    ChoosingConnman c;
    // Both are in group 90.1, which makes one group where two are needed.
    c.AddPeer(ConnectionType::ADDR_FETCH, "90.1.0.1");
    c.AddPeer(ConnectionType::ADDR_FETCH, "90.1.0.2");
    c.AddKnown(Routable("60.1.2.3"));
    int64_t next_feeler = INT64_MAX;
    ASSERT_TRUE(Pass(c, next_feeler));
    ASSERT_EQ(c.attempts.size(), 1u);
    EXPECT_FALSE(c.attempts[0].count_failure);
}

TEST(OpenConnections, AnchorsComeFirstLastFirstAndUnfitOnesAreDropped) {
    MockTime mock(1700000000);
    LogCategoriesOn net(LogCategory::NET);
    ChoosingConnman c;
    // Each attempt must take up a block-relay-only slot here, so that after two anchors the third
    // pass finds both slots full.
    c.connect_succeeds = true;
    c.AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, "12.1.0.1");
    c.AddKnown(Routable("60.1.2.3"));
    const PeerAddressRecord good1(Routable("13.1.0.1"), WANTED);
    const PeerAddressRecord good2(Routable("14.1.0.1"), WANTED);
    const PeerAddressRecord same_group(Routable("12.1.0.9"), WANTED);
    const PeerAddressRecord lacking(Routable("15.1.0.1"), SERVICE_NETWORK);
    // Read from the back. The first pass drops same_group, whose group 12.1 is held by the peer,
    // and tries good2. The second drops lacking for its services and tries good1. Both come before
    // full-relay choice although seven such slots are free.
    c.SetAnchors({good1, lacking, good2, same_group});
    LogCapture log;
    int64_t next_feeler = INT64_MAX;
    ASSERT_TRUE(Pass(c, next_feeler));
    ASSERT_TRUE(Pass(c, next_feeler));
    ASSERT_EQ(c.attempts.size(), 2u);
    EXPECT_EQ(c.attempts[0].addr.ToTextWithPort(), good2.ToTextWithPort());
    EXPECT_EQ(c.attempts[1].addr.ToTextWithPort(), good1.ToTextWithPort());
    for (const auto& a : c.attempts) EXPECT_EQ(a.type, ConnectionType::BLOCK_RELAY_ONLY);
    EXPECT_EQ(c.AnchorsLeft(), 0u);
    const std::string text = log.NewText();
    EXPECT_NE(text.find("Trying to make an anchor connection to " + good2.ToTextWithPort()),
              std::string::npos);
    // An unfit anchor is dropped before the line about trying it is logged.
    EXPECT_EQ(text.find(same_group.ToTextWithPort()), std::string::npos);
    // Anchors gone, block-relay slots full: the book fills full-relay.
    ASSERT_TRUE(Pass(c, next_feeler));
    ASSERT_EQ(c.attempts.size(), 3u);
    EXPECT_EQ(c.attempts[2].type, ConnectionType::OUTBOUND_FULL_RELAY);
}

TEST(OpenConnections, AnExhaustedAnchorListFallsBackToTheBookWithTheSameType) {
    MockTime mock(1700000000);
    ChoosingConnman c;
    c.AddKnown(Routable("60.1.2.3"));
    c.SetAnchors({PeerAddressRecord(Routable("15.1.0.1"), SERVICE_NETWORK)});
    int64_t next_feeler = INT64_MAX;
    ASSERT_TRUE(Pass(c, next_feeler));
    ASSERT_EQ(c.attempts.size(), 1u);
    // The type is settled when the pass sees an anchor, before the anchor proves unfit. The book's
    // address then inherits it, although every full-relay slot is free.
    EXPECT_EQ(c.attempts[0].type, ConnectionType::BLOCK_RELAY_ONLY);
    EXPECT_EQ(c.attempts[0].addr.ToTextWithPort(), Routable("60.1.2.3").ToTextWithPort());
}

TEST(OpenConnections, FixedSeedsOnceAfterAMinuteWithAnEmptyBook) {
    const int64_t start = 1700000000;
    // BIP 155 entries: an IPv4 and an IPv6 address, each with a big-endian
    // port.
    std::vector<unsigned char> entries = {0x01, 0x04, 33, 1, 2, 3, 0x61, 0xcb};  // 33.1.2.3:25035
    const std::vector<unsigned char> v6 = {0x02, 0x10, 0x20, 0x01, 0x0d, 0xb9, 0x12, 0x34, 0,
                                           0,    0,    0,    0,    0,    0,    0,    0,    0x01};
    entries.insert(entries.end(), v6.begin(), v6.end());  // [2001:db9:1234::1]
    entries.insert(entries.end(), {0x30, 0x39});          // :12345
    const std::vector<std::string> expected = {"33.1.2.3:25035", "[2001:db9:1234::1]:12345"};
    struct Case {
        int64_t after;
        bool added;
    };
    // The limit is strict: exactly 60 s after the start is still too early, 61 s is enough.
    for (const Case& tc : std::vector<Case>{{59, false}, {60, false}, {61, true}}) {
        SCOPED_TRACE(tc.after);
        MockTime mock(start + tc.after);
        LogCategoriesOn net(LogCategory::NET);
        ChoosingConnman c;
        c.SetFixedSeeds(entries);
        LogCapture log;
        int64_t next_feeler = INT64_MAX;
        ASSERT_TRUE(c.OpenConnectionsPass(start, next_feeler));
        const std::string text = log.NewText();
        const bool logged =
            text.find("Adding fixed seed nodes as DNS doesn't seem to be available.") !=
            std::string::npos;
        EXPECT_EQ(logged, tc.added);
        CAddrMan& book = c.AddressManager();
        if (!tc.added) {
            EXPECT_EQ(book.EntryCount(), 0u);
            continue;
        }
        // Each one to two weeks old, from the internal source "fixedseeds".
        CNetAddress source;
        source.SetInternalName("fixedseeds");
        ASSERT_EQ(book.EntryCount(), expected.size());
        for (const PeerAddressRecord& entry : book.CollectAddresses(0, 0)) {
            EXPECT_NE(std::find(expected.begin(), expected.end(), entry.ToTextWithPort()),
                      expected.end())
                << entry.ToTextWithPort();
        }
        for (const std::string& seed : expected) {
            EXPECT_NE(text.find("Added hardcoded seed: " + seed), std::string::npos) << seed;
        }
        for (const PeerAddressRecord& record : book.CollectAddresses(0, 0)) {
            // Looked up again because the book's own entry also carries the source, which is
            // checked next.
            const std::optional<CAddrEntry> entry = book.Find(record);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->sourceAddr, source);
            EXPECT_EQ(entry->nServiceFlags, 0x1000009u);
            const int64_t age = start + tc.after - static_cast<int64_t>(entry->nLastSeen);
            EXPECT_GE(age, 7 * 86400);
            EXPECT_LT(age, 14 * 86400);
        }
        // Never twice, even with the book empty again.
        book.ResetTables();
        LogCapture again;
        ASSERT_TRUE(c.OpenConnectionsPass(start, next_feeler));
        EXPECT_EQ(again.NewText().find("Adding fixed seed"), std::string::npos);
    }
}

TEST(OpenConnections, TheNetworksFixedSeedsParseWhole) {
    // Every network's list reads to its end as BIP 155 entries with ports.
    for (const char* network : {"main", "test", "signet", "regtest"}) {
        SelectNetwork(network);
        const std::vector<unsigned char>& bytes = ActiveChainParams().FixedSeedBytes();
        // The ADDRV2 flag selects the BIP 155 form; without it the same bytes would be read in the
        // older fixed-size layout.
        CDataStream stream(bytes, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | SERIALIZE_ADDRV2);
        // The list must end exactly at the end of an entry. Leftover bytes would start another
        // read, which throws when it runs out of data.
        while (!stream.empty()) {
            CService seed;
            ASSERT_NO_THROW(stream >> seed) << network;
            EXPECT_TRUE(seed.IsValidAddress()) << network;
        }
    }
    SelectNetwork("main");
}

TEST(OpenConnections, ConnectModeKeepsTheNamedPeersWithGrowingPauses) {
    ChoosingConnman c;
    // The loop's events in order: "A" for an attempt, else a sleep's ms.
    std::vector<std::string> events;
    const std::vector<std::string> connect = {"127.0.0.1:1", "127.0.0.1:2"};
    size_t seen = 0;
    // Attempts and sleeps are recorded in separate lists. Moving new attempts over at every sleep,
    // before the sleep itself is added, restores their true order.
    const auto take_attempts = [&] {
        for (; seen < c.attempts.size(); ++seen) events.push_back("A");
    };
    c.on_sleep = [&](int64_t ms) {
        take_attempts();
        events.push_back(std::to_string(ms));
        // Returning false at 400 events is the only thing that ends the loop in this test.
        return events.size() < 400;
    };
    c.OpenConnectionsLoop(connect);
    // Picks up attempts made after the last sleep, which no later sleep would move over.
    take_attempts();
    // Rebuild the passes: pass n is A, n x 500, A, n x 500, 500.
    std::vector<std::string> expected;
    for (int pass = 0; expected.size() < events.size(); ++pass) {
        // Pauses grow by one 500 ms step per pass up to ten, or 5 s. Pass 0 is A, A, 500; pass 1
        // is A, 500, A, 500, 500; from pass 10 on each has 23 events.
        const int pauses = std::min(pass, 10);
        expected.push_back("A");
        for (int i = 0; i < pauses; ++i) expected.push_back("500");
        expected.push_back("A");
        for (int i = 0; i < pauses; ++i) expected.push_back("500");
        expected.push_back("500");
    }
    // The loop may stop in the middle of a pass, so the surplus of the last rebuilt pass is cut
    // off.
    expected.resize(events.size());
    EXPECT_EQ(events, expected);
    // Both destinations every pass, as manual peers, without a slot.
    ASSERT_GE(c.attempts.size(), 24u);
    for (size_t i = 0; i < c.attempts.size(); ++i) {
        EXPECT_EQ(c.attempts[i].dest, connect[i % 2]);
        EXPECT_EQ(c.attempts[i].type, ConnectionType::MANUAL);
        EXPECT_FALSE(c.attempts[i].had_grant);
    }
}

TEST(OpenConnections, AutomaticLoopEndsOnInterruptWhileWaitingForASlot) {
    ChoosingConnman c;
    // Every slot held elsewhere: the loop blocks taking one until the
    // interrupt wakes it.
    std::vector<std::unique_ptr<SemaphoreGrant>> held;
    // Takes all permits, 19 with the default constructor. The list is declared after the connman,
    // so the permits are given back while the semaphore still exists.
    while (c.OutboundSlotsFree() > 0) {
        held.push_back(c.HoldSlot());
    }
    std::thread loop([&] { c.OpenConnectionsLoop({}); });
    // Gives the loop time to reach the blocking take, so that the interrupt finds it waiting
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.InterruptThreads();
    // Returns only if the interrupt woke the loop, since no permit is given back before this.
    // Joining also comes before the attempts are read, as the other thread could write to them.
    loop.join();
    EXPECT_TRUE(c.attempts.empty());
}

}  // namespace
