// The table of our own addresses: what it accepts, how scores grow, which
// address a peer is told, and advertising it.
#include <gtest/gtest.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <timedata.h>
#include <util/log_capture.h>
#include <util/time.h>

#include <string>
#include <vector>

namespace {

// Leaves the table, the switches and the reachability as it found them.
class LocalAddresses : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& [addr, entry] : LocalAddressesCopy()) {
            RemoveLocal(CService::FromAddressAndPort(addr, 0));
        }
        g_listen = true;
        g_discover = true;
        for (int net = 0; net < NET_MAX; ++net) SetNetworkReachable(NetworkId(net), true);
        gArgs.ForceOption("-addrmantest", "0");
    }

    static int ScoreOf(const CNetAddress& addr) {
        const auto table = LocalAddressesCopy();
        const auto it = table.find(addr);
        return it == table.end() ? -1 : it->second.score;
    }
};

TEST_F(LocalAddresses, AddLocalRefusesWhatCannotReachUs) {
    SetNetworkReachable(NETWORK_IPV6, false);
    struct Case {
        const char* what;
        CService addr;
        int score;
        bool discover;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"loopback", Service(IPv4("127.0.0.1"), 1), SCORE_MANUAL, true, false},
        {"private", Service(IPv4("192.168.1.2"), 1), SCORE_MANUAL, true, false},
        {"unreachable network", Service(IPv6("2001:4860::8888"), 1), SCORE_MANUAL, true, false},
        {"interface with discovery off", Service(IPv4("8.8.8.8"), 1), SCORE_INTERFACE, false,
         false},
        {"bind with discovery off", Service(IPv4("8.8.8.8"), 1), SCORE_BIND, false, false},
        {"mapped with discovery off", Service(IPv4("8.8.8.8"), 1), SCORE_MAPPED, false, false},
        {"manual with discovery off", Service(IPv4("8.8.8.8"), 1), SCORE_MANUAL, false, true},
        {"interface", Service(IPv4("8.8.4.4"), 1), SCORE_INTERFACE, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_discover = c.discover;
        LogCapture log;
        EXPECT_EQ(AddLocal(c.addr, c.score), c.accepted);
        EXPECT_EQ(IsKnownLocalAddress(c.addr), c.accepted);
        const std::string text = log.NewText();
        if (c.accepted) {
            EXPECT_EQ(text, "AddLocal(" + c.addr.ToTextWithPort() + "," + std::to_string(c.score) +
                                ")\n");
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(LocalAddresses, ScoresGrowOnlyFromEqualOrBetterSources) {
    const CNetAddress addr = IPv4("8.8.8.8");
    ASSERT_TRUE(AddLocal(Service(addr, 1000), SCORE_INTERFACE));
    EXPECT_EQ(ScoreOf(addr), 1);
    ASSERT_TRUE(AddLocal(Service(addr, 1000), SCORE_INTERFACE));
    EXPECT_EQ(ScoreOf(addr), 2);
    // A weaker source than the current score changes nothing, port included.
    ASSERT_TRUE(AddLocal(Service(addr, 2000), SCORE_INTERFACE));
    EXPECT_EQ(ScoreOf(addr), 2);
    EXPECT_EQ(LocalAddressesCopy().at(addr).port, 1000);
    // An equal or better one raises it past itself and takes its port.
    ASSERT_TRUE(AddLocal(Service(addr, 3000), SCORE_BIND));
    EXPECT_EQ(ScoreOf(addr), 3);
    EXPECT_EQ(LocalAddressesCopy().at(addr).port, 3000);
    ASSERT_TRUE(AddLocal(Service(addr, 4000), 5));
    EXPECT_EQ(ScoreOf(addr), 6);
    // Peers that see us there add one each.
    EXPECT_TRUE(MarkLocalAddressSeen(addr));
    EXPECT_EQ(ScoreOf(addr), 7);
    EXPECT_FALSE(MarkLocalAddressSeen(IPv4("8.8.4.4")));
    // The port is no part of the key.
    EXPECT_TRUE(IsKnownLocalAddress(Service(addr, 1)));
    RemoveLocal(Service(addr, 9));
    EXPECT_FALSE(IsKnownLocalAddress(Service(addr, 4000)));
}

TEST_F(LocalAddresses, ReachabilitySwitchIgnoresUnroutableAndInternal) {
    for (NetworkId net : {NETWORK_UNROUTABLE, NETWORK_INTERNAL}) {
        SetNetworkReachable(net, false);
        EXPECT_TRUE(IsNetworkReachable(net));
    }
    SetNetworkReachable(NETWORK_ONION, false);
    EXPECT_FALSE(IsNetworkReachable(NETWORK_ONION));
    EXPECT_TRUE(IsAddressReachable(IPv4("8.8.8.8")));
    SetNetworkReachable(NETWORK_IPV4, false);
    EXPECT_FALSE(IsAddressReachable(IPv4("8.8.8.8")));
    // A non-routable address counts as network 0, which is never switched off.
    EXPECT_TRUE(IsAddressReachable(IPv4("127.0.0.1")));
}

TEST_F(LocalAddresses, APeerIsToldTheBestReachableAddress) {
    const CNetAddress ipv4_peer = IPv4("9.9.9.9");
    const CNetAddress ipv6_peer = IPv6("2001:4860::1");
    ASSERT_TRUE(AddLocal(Service(IPv4("8.8.8.8"), 1), SCORE_INTERFACE));
    ASSERT_TRUE(AddLocal(Service(IPv4("8.8.4.4"), 2), SCORE_INTERFACE));
    ASSERT_TRUE(AddLocal(Service(IPv6("2001:4860::8888"), 3), SCORE_INTERFACE));
    CService best;
    // Equal reachability and score: the first in table order (8.8.4.4 < 8.8.8.8).
    ASSERT_TRUE(BestLocalAddressFor(best, &ipv4_peer));
    EXPECT_EQ(best, Service(IPv4("8.8.4.4"), 2));
    // A higher score wins among equals.
    ASSERT_TRUE(AddLocal(Service(IPv4("8.8.8.8"), 1), SCORE_MANUAL));
    ASSERT_TRUE(BestLocalAddressFor(best, &ipv4_peer));
    EXPECT_EQ(best, Service(IPv4("8.8.8.8"), 1));
    // Reachability comes before the score.
    ASSERT_TRUE(BestLocalAddressFor(best, &ipv6_peer));
    EXPECT_EQ(best, Service(IPv6("2001:4860::8888"), 3));

    SetMockTimeSeconds(1700000000);
    const PeerAddressRecord told = LocalAddressForPeer(&ipv4_peer, SERVICE_NETWORK);
    EXPECT_EQ(static_cast<const CService&>(told), Service(IPv4("8.8.8.8"), 1));
    EXPECT_EQ(told.nServiceFlags, static_cast<uint64_t>(SERVICE_NETWORK));
    EXPECT_EQ(told.nLastSeen, static_cast<uint32_t>(AdjustedNetworkTime()));

    // Not listening: nobody is told anything but "::" on our port.
    g_listen = false;
    EXPECT_FALSE(BestLocalAddressFor(best, &ipv4_peer));
    const PeerAddressRecord none = LocalAddressForPeer(&ipv4_peer, SERVICE_NETWORK);
    EXPECT_EQ(static_cast<const CService&>(none),
              CService::FromAddressAndPort(CNetAddress(), ListenPort()));
    EXPECT_EQ(none.nLastSeen, static_cast<uint32_t>(AdjustedNetworkTime()));
    SetMockTimeSeconds(0);
}

TEST_F(LocalAddresses, AdvertisingQueuesOurAddressOnlyWhereItCanGo) {
    ASSERT_TRUE(AddLocal(Service(IPv4("8.8.8.8"), 25035), SCORE_MANUAL));
    g_discover = false;  // the peer's view of us stays out of it
    for (ConnectionType type : {ConnectionType::INBOUND, ConnectionType::BLOCK_RELAY_ONLY}) {
        SCOPED_TRACE(ConnectionTypeName(type));
        std::unique_ptr<CNode> node(
            testlib::MakeTestNode(1, type, Service(IPv4("9.9.9.9"), 25035)));
        AdvertiseLocal(*node);
        // Not before the handshake.
        EXPECT_TRUE(node->m_addrs_to_send.empty());
        node->m_handshake_done = true;
        // A block-relay-only peer is never sent addresses: nothing happens.
        AdvertiseLocal(*node);
        if (type == ConnectionType::INBOUND) {
            ASSERT_EQ(node->m_addrs_to_send.size(), 1u);
            EXPECT_EQ(static_cast<const CService&>(node->m_addrs_to_send[0]),
                      Service(IPv4("8.8.8.8"), 25035));
        } else {
            EXPECT_TRUE(node->m_addrs_to_send.empty());
        }
    }
    // Without a routable address nothing is queued, unless testing.
    RemoveLocal(Service(IPv4("8.8.8.8"), 25035));
    std::unique_ptr<CNode> node(
        testlib::MakeTestNode(2, ConnectionType::INBOUND, Service(IPv4("9.9.9.9"), 25035)));
    node->m_handshake_done = true;
    AdvertiseLocal(*node);
    EXPECT_TRUE(node->m_addrs_to_send.empty());
    gArgs.ForceOption("-addrmantest", "1");
    AdvertiseLocal(*node);
    ASSERT_EQ(node->m_addrs_to_send.size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(node->m_addrs_to_send[0]),
              Service(IPv4("127.0.0.1"), ListenPort()));
}

TEST_F(LocalAddresses, ThePeersViewOfUsReplacesAnUnroutableAnswer) {
    std::unique_ptr<CNode> node(
        testlib::MakeTestNode(1, ConnectionType::INBOUND, Service(IPv4("9.9.9.9"), 25035)));
    node->m_handshake_done = true;
    node->SetLocalAddressFromPeer(Service(IPv4("7.7.7.7"), 5555));
    EXPECT_TRUE(IsPeerReportedAddressUsable(*node));
    AdvertiseLocal(*node);
    // No table entry: the peer's view, with our listen port.
    ASSERT_EQ(node->m_addrs_to_send.size(), 1u);
    EXPECT_EQ(static_cast<const CService&>(node->m_addrs_to_send[0]),
              Service(IPv4("7.7.7.7"), ListenPort()));
    g_discover = false;
    EXPECT_FALSE(IsPeerReportedAddressUsable(*node));
}

}  // namespace
