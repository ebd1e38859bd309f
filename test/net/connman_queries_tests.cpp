// The connection manager's queries and controls over its peer list, the
// upload target, and the cached answers to address requests.
#include <banman.h>
#include <gtest/gtest.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <util/log_capture.h>
#include <util/time.h>

#include <set>
#include <string>
#include <vector>

using testlib::MakeTestNode;
using testlib::TestConnman;

namespace {

TEST(ConnmanQueries, CountsLookupsAndDisconnections) {
    TestConnman connman;
    const std::vector<ConnectionType> types = {
        ConnectionType::INBOUND, ConnectionType::OUTBOUND_FULL_RELAY, ConnectionType::MANUAL,
        ConnectionType::FEELER,  ConnectionType::BLOCK_RELAY_ONLY,    ConnectionType::ADDR_FETCH,
        ConnectionType::INBOUND,
    };
    std::vector<CNode*> nodes;
    for (size_t i = 0; i < types.size(); ++i) {
        nodes.push_back(MakeTestNode(static_cast<NodeId>(i), types[i],
                                     Service(IPv4(("9.0.0." + std::to_string(i + 1)).c_str()),
                                             static_cast<uint16_t>(100 + i)),
                                     INVALID_SOCKET_HANDLE, i == 2 ? "manual.example" : ""));
        connman.AddTestPeer(nodes.back());
    }
    EXPECT_EQ(connman.CountPeers(CConnman::DIRECTION_ALL), 7u);
    EXPECT_EQ(connman.CountPeers(CConnman::DIRECTION_INBOUND), 2u);
    EXPECT_EQ(connman.CountPeers(CConnman::DIRECTION_OUTBOUND), 5u);

    // Connected by address (any port) or by the "ip:port" name.
    EXPECT_TRUE(connman.IsConnectedToAddress(Service(IPv4("9.0.0.2"), 1)));
    EXPECT_FALSE(connman.IsConnectedToAddress(Service(IPv4("9.0.0.9"), 101)));

    // Only fully connected peers are handed to a caller.
    int calls = 0;
    auto count = [&](CNode*) { return ++calls > 0; };
    EXPECT_FALSE(connman.CallForPeerById(1, count));
    nodes[1]->m_handshake_done = true;
    EXPECT_TRUE(connman.CallForPeerById(1, count));
    EXPECT_FALSE(connman.CallForPeerById(42, count));
    EXPECT_EQ(calls, 1);

    // Our nonce towards an outbound peer still in its handshake.
    EXPECT_TRUE(connman.IsNonceUnused(nodes[3]->m_local_nonce + 1));
    CNode* probe = new CNode(50, 0, 0, INVALID_SOCKET_HANDLE,
                             PeerAddressRecord(Service(IPv4("9.1.0.1"), 1), 0), 0, 0xfeed,
                             PeerAddressRecord(), "", ConnectionType::OUTBOUND_FULL_RELAY, false);
    connman.AddTestPeer(probe);
    EXPECT_FALSE(connman.IsNonceUnused(0xfeed));
    probe->m_handshake_done = true;
    EXPECT_TRUE(connman.IsNonceUnused(0xfeed));
    probe->m_disconnect = true;
    connman.ReapDisconnectedNodes();  // deletes it

    // Extra outbound peers beyond the slots, counting only done handshakes.
    for (CNode* n : nodes) n->m_handshake_done = true;
    EXPECT_EQ(connman.CountExtraOutboundPeers(), 2);  // no slots configured

    // Disconnections by name, id, address and subnet.
    EXPECT_TRUE(connman.DisconnectPeerByName("manual.example"));
    EXPECT_TRUE(nodes[2]->m_disconnect);
    EXPECT_FALSE(connman.DisconnectPeerByName("9.0.0.3:102"));
    EXPECT_TRUE(connman.DisconnectPeerById(4));
    EXPECT_FALSE(connman.DisconnectPeerById(99));
    EXPECT_TRUE(connman.DisconnectPeersAtAddress(IPv4("9.0.0.1")));
    EXPECT_FALSE(connman.DisconnectPeersAtAddress(IPv4("9.0.0.99")));
    EXPECT_TRUE(
        connman.DisconnectPeersInSubnet(CNetSubnet::FromAddressAndPrefix(IPv4("9.0.0.4"), 31)));
    std::set<NodeId> marked;
    for (CNode* n : nodes) {
        if (n->m_disconnect) marked.insert(n->m_id);
    }
    EXPECT_EQ(marked, (std::set<NodeId>{0, 2, 3, 4}));
    // Marked peers are no extra outbound peers; the anchors take any.
    EXPECT_EQ(connman.CountExtraOutboundPeers(), 1);
    EXPECT_EQ(connman.BlockRelayOnlyPeerAddresses().size(), 1u);

    // The next reap takes the marked peers off the list.
    connman.ReapDisconnectedNodes();
    EXPECT_EQ(connman.CountPeers(CConnman::DIRECTION_ALL), 3u);
    EXPECT_EQ(connman.ReapedWaiting(), 0u);
}

TEST(ConnmanQueries, APeerStillReferencedIsDeletedOnlyLater) {
    TestConnman connman;
    CNode* node = MakeTestNode(0, ConnectionType::INBOUND, Service(IPv4("9.0.0.1"), 1));
    connman.AddTestPeer(node);
    node->AddRef();  // another thread works on it
    node->m_disconnect = true;
    connman.ReapDisconnectedNodes();
    EXPECT_EQ(connman.CountPeers(CConnman::DIRECTION_ALL), 0u);
    EXPECT_EQ(connman.ReapedWaiting(), 1u);
    node->Release();
    {
        // Someone in its send path keeps it too.
        std::thread holder([&] {
            LOCK(node->m_send_mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        connman.ReapDisconnectedNodes();
        EXPECT_EQ(connman.ReapedWaiting(), 1u);
        holder.join();
    }
    connman.ReapDisconnectedNodes();
    EXPECT_EQ(connman.ReapedWaiting(), 0u);
}

TEST(ConnmanQueries, InboundPeersShareOneSendTimer) {
    TestConnman connman;
    const int64_t now = 1700000000LL * 1000000;
    const int64_t first = connman.NextInboundSendTime(now, 5);
    EXPECT_GE(first, now);
    EXPECT_EQ(connman.NextInboundSendTime(now + 1, 5), first);
    if (first > now) {
        EXPECT_EQ(connman.NextInboundSendTime(first, 5), first);
    }
    EXPECT_GT(connman.NextInboundSendTime(first + 1, 5), first);
    // The keyed values are fixed by the keys: one group, one value.
    EXPECT_EQ(connman.KeyedNetGroup(IPv4("9.9.1.1")), connman.KeyedNetGroup(IPv4("9.9.2.2")));
    EXPECT_NE(connman.KeyedNetGroup(IPv4("9.9.1.1")), connman.KeyedNetGroup(IPv4("9.8.1.1")));
    EXPECT_EQ(CConnman(1, 2).KeyedNetGroup(IPv4("9.9.1.1")),
              CConnman(1, 2).KeyedNetGroup(IPv4("9.9.1.1")));
    EXPECT_NE(CConnman(1, 2).KeyedNetGroup(IPv4("9.9.1.1")),
              CConnman(1, 3).KeyedNetGroup(IPv4("9.9.1.1")));
}

TEST(UploadTarget, HistoricalBlocksKeepAReserve) {
    const int64_t t0 = 1700000000;
    struct Case {
        const char* what;
        uint64_t target;
        uint64_t timeframe;
        int64_t elapsed;  // seconds since the cycle began
        uint64_t sent;
        bool old_block_refused;
        bool other_refused;
        uint64_t time_left;
        uint64_t bytes_left;
    };
    const uint64_t reserve = 2 * UPLOAD_RESERVE_PER_BLOCK;  // 1200 s left
    const std::vector<Case> cases = {
        {"no target", 0, 86400, 100, 1ULL << 40, false, false, 0, 0},
        {"just below the reserve line", 100000000, 86400, 86400 - 1200, 100000000 - reserve - 1,
         false, false, 1200, reserve + 1},
        {"on the reserve line", 100000000, 86400, 86400 - 1200, 100000000 - reserve, true, false,
         1200, reserve},
        {"at the target", 100000000, 86400, 86400 - 1200, 100000000, true, true, 1200, 0},
        // 1199 s left is one 600 s step: a smaller reserve.
        {"a step less", 100000000, 86400, 86400 - 1199, 100000000 - reserve, false, false, 1199,
         reserve},
        {"target below the reserve", 40000000, 86400, 86400 - 1200, 1, true, false, 1200,
         40000000 - 1},
        {"more sent than the target", 5000, 86400, 10, 6000, true, true, 86390, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetMockTimeSeconds(t0);
        TestConnman connman;
        connman.SetUploadTimeframe(c.timeframe);
        connman.SetUploadTarget(c.target);
        connman.RecordBytesSent(c.sent);
        SetMockTimeSeconds(t0 + c.elapsed);
        EXPECT_EQ(connman.IsOutboundLimitReached(true), c.old_block_refused);
        EXPECT_EQ(connman.IsOutboundLimitReached(false), c.other_refused);
        EXPECT_EQ(connman.OutboundCycleTimeLeft(), c.time_left);
        EXPECT_EQ(connman.OutboundBytesLeft(), c.bytes_left);
        EXPECT_EQ(connman.OutboundTarget(), c.target);
        EXPECT_EQ(connman.OutboundTargetTimeframe(), c.timeframe);
    }
    SetMockTimeSeconds(0);
}

TEST(UploadTarget, AnExpiredCycleStartsWithTheBytesJustSent) {
    SetMockTimeSeconds(1700000000);
    TestConnman connman;
    connman.SetUploadTarget(1000000);
    // No cycle yet: the whole timeframe (none yet) is left.
    EXPECT_EQ(connman.OutboundCycleTimeLeft(), 0u);
    // Setting a timeframe starts a cycle.
    connman.SetUploadTimeframe(3600);
    EXPECT_EQ(connman.OutboundCycleTimeLeft(), 3600u);
    connman.RecordBytesSent(700000);
    SetMockTimeSeconds(1700003601);
    EXPECT_EQ(connman.OutboundCycleTimeLeft(), 0u);
    connman.RecordBytesSent(300);
    EXPECT_EQ(connman.OutboundBytesLeft(), 1000000u - 300u);
    EXPECT_EQ(connman.OutboundCycleTimeLeft(), 3600u);
    EXPECT_EQ(connman.TotalBytesSent(), 700300u);
    // The same timeframe again changes nothing; a new one restarts the cycle.
    SetMockTimeSeconds(1700003700);
    connman.SetUploadTimeframe(3600);
    EXPECT_EQ(connman.OutboundCycleTimeLeft(), 3501u);
    connman.SetUploadTimeframe(7200);
    EXPECT_EQ(connman.OutboundCycleTimeLeft(), 7200u);
    SetMockTimeSeconds(0);
}

std::vector<PeerAddressRecord> SomeAddresses(int first, int count) {
    std::vector<PeerAddressRecord> out;
    for (int i = first; i < first + count; ++i) {
        out.emplace_back(Service(IPv4(("20." + std::to_string(i) + ".1.1").c_str()), 25035),
                         SERVICE_NETWORK, 1700000000);
    }
    return out;
}

std::set<std::string> Texts(const std::vector<PeerAddressRecord>& addrs) {
    std::set<std::string> out;
    for (const auto& a : addrs) out.insert(a.ToTextWithPort());
    return out;
}

TEST(AddressAnswers, OneCachedAnswerPerNetworkAndLocalAddressForADay) {
    testlib::ScratchDataDir datadir;
    BanMan bans(datadir.Path() / "banlist.dat", nullptr, 86400);
    const int64_t t0 = 1700000000;
    SetMockTimeSeconds(t0);
    CScheduler scheduler;
    testlib::RecordingPeerManager peerman;
    TestConnman connman;
    CConnman::Options options = testlib::LoopbackOptions(&peerman);
    options.binds.clear();
    options.ban_manager = &bans;
    g_listen = false;
    ASSERT_TRUE(connman.Start(scheduler, options));
    g_listen = true;
    connman.InterruptThreads();
    connman.JoinThreads();

    {
        LogCategoriesOn addrman(LogCategory::ADDRMAN);
        LogCapture log;
        ASSERT_TRUE(connman.AddKnownAddresses(SomeAddresses(0, 10), IPv4("30.0.0.1")));
        EXPECT_FALSE(connman.AddKnownAddresses(SomeAddresses(0, 10), IPv4("30.0.0.1")));
        EXPECT_EQ(log.NewText(), "Added 10 addresses from 30.0.0.1: 0 tried, 10 new\n");
    }
    // Banned and discouraged addresses are never handed out.
    bans.BanAddress(IPv4("20.0.1.1"), 30 * 86400);
    bans.DiscourageAddress(IPv4("20.1.1.1"));
    const std::set<std::string> first_ten = Texts(SomeAddresses(2, 8));
    EXPECT_EQ(Texts(connman.CollectKnownAddresses(0, 0)), first_ten);

    auto [a_mine, a_theirs] = testlib::MakeSocketPair();
    auto [b_mine, b_theirs] = testlib::MakeSocketPair();
    auto [c_mine, c_theirs] = testlib::MakeSocketPair();
    std::unique_ptr<CNode> ipv4_a(
        MakeTestNode(0, ConnectionType::INBOUND, Service(IPv4("40.0.0.1"), 1), a_mine.Release()));
    std::unique_ptr<CNode> ipv4_b(
        MakeTestNode(1, ConnectionType::INBOUND, Service(IPv4("41.0.0.1"), 1), b_mine.Release()));
    std::unique_ptr<CNode> ipv6(MakeTestNode(2, ConnectionType::INBOUND,
                                             Service(IPv6("2001:4860::1"), 1), c_mine.Release()));
    const auto answer = connman.CachedAddressesForRequestor(*ipv4_a, 0, 0);
    EXPECT_EQ(Texts(answer), first_ten);

    // New addresses arrive; within the lifetime the answer stays.
    ASSERT_TRUE(connman.AddKnownAddresses(SomeAddresses(10, 10), IPv4("30.0.0.1")));
    for (int64_t later : {int64_t{0}, int64_t{3600}, int64_t{21 * 3600 - 1}}) {
        SetMockTimeSeconds(t0 + later);
        EXPECT_EQ(connman.CachedAddressesForRequestor(*ipv4_b, 0, 0), answer);
    }
    // Another network gets its own answer, with what is known now.
    EXPECT_EQ(connman.CachedAddressesForRequestor(*ipv6, 0, 0).size(), 18u);
    // After at most 27 hours the answer is renewed.
    SetMockTimeSeconds(t0 + 27 * 3600);
    EXPECT_EQ(connman.CachedAddressesForRequestor(*ipv4_a, 0, 0).size(), 18u);

    // What the peer manager learns reaches the address book.
    const CService known = Service(IPv4("20.3.1.1"), 25035);
    connman.SetAddressServices(known, SERVICE_NETWORK | SERVICE_WITNESS);
    EXPECT_EQ(connman.AddressManager().Find(known)->nServiceFlags,
              static_cast<uint64_t>(SERVICE_NETWORK | SERVICE_WITNESS));
    connman.PromoteAddress(known);
    EXPECT_TRUE(connman.AddressManager().Find(known)->fInTried);
    SetMockTimeSeconds(0);
}

}  // namespace
