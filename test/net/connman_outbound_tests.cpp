// Opening outbound connections: unwanted destinations, proxies, the order
// of set-up and publication, the slots; and the added nodes.
#include <banman.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/raw_peer.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <netbase.h>
#include <util/log_capture.h>

#include <memory>
#include <string>
#include <vector>

using testlib::FromHex;
using testlib::LoopbackListener;
using testlib::OwnedFd;
using testlib::RawPeer;
using testlib::ScriptStep;
using testlib::StartableConnman;
using testlib::WaitUntil;

namespace {

// A manager connected out to a loopback listener; the test holds the far end.
struct ConnectedOut {
    StartableConnman s;
    LoopbackListener target;
    PeerAddressRecord addr{testlib::Loopback(target.Port()), SERVICE_NONE};
    OwnedFd accepted;

    ConnectedOut() {
        EXPECT_TRUE(s.Start());
        s.connman->OpenOutboundConnection(addr, false, nullptr, nullptr,
                                          ConnectionType::OUTBOUND_FULL_RELAY);
        accepted = target.Accept(2000);
        EXPECT_GE(accepted.Get(), 0);
    }
};

// Restores the proxy table.
struct ProxiesReset {
    ~ProxiesReset() { ResetProxyTable(); }
};

TEST(ConnmanOutbound, UnwantedDestinationsAreRefusedBeforeConnecting) {
    StartableConnman s;
    BanMan bans(s.datadir.Path() / "banlist.dat", nullptr, 86400);
    s.options.ban_manager = &bans;
    ASSERT_TRUE(s.Start());
    LoopbackListener target;
    const PeerAddressRecord addr(testlib::Loopback(target.Port()), SERVICE_NONE);

    // Banned, then discouraged: no connect at all.
    bans.BanAddress(IPv4("127.0.0.1"), 3600);
    s.connman->OpenOutboundConnection(addr, false, nullptr, nullptr,
                                      ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(target.Accept(200).Get(), -1);
    bans.RemoveAllBans();
    bans.DiscourageAddress(IPv4("127.0.0.1"));
    s.connman->OpenOutboundConnection(addr, false, nullptr, nullptr,
                                      ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(target.Accept(200).Get(), -1);
    EXPECT_TRUE(s.peerman.InitializedPeers().empty());
}

TEST(ConnmanOutbound, ANewPeerIsSetUpBeforeItIsPublishedAndOnlyOnce) {
    ConnectedOut c;
    StartableConnman& s = c.s;
    LoopbackListener& target = c.target;
    const PeerAddressRecord& addr = c.addr;
    ASSERT_GE(c.accepted.Get(), 0);
    const auto init = s.peerman.InitializedPeers();
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].listed_at_setup, 0u);
    EXPECT_EQ(init[0].type, ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_EQ(s.connman->CountPeers(CConnman::DIRECTION_OUTBOUND), 1u);
    EXPECT_TRUE(s.connman->IsConnectedToAddress(addr));

    // Already connected: by address (any port) and by name.
    s.connman->OpenOutboundConnection(addr, false, nullptr, nullptr,
                                      ConnectionType::OUTBOUND_FULL_RELAY);
    const PeerAddressRecord other_port(testlib::Loopback(1), SERVICE_NONE);
    s.connman->OpenOutboundConnection(other_port, false, nullptr, nullptr, ConnectionType::FEELER);
    const std::string name = "127.0.0.1:" + std::to_string(target.Port());
    s.connman->OpenOutboundConnection(PeerAddressRecord(), false, nullptr, name.c_str(),
                                      ConnectionType::MANUAL);
    EXPECT_EQ(target.Accept(200).Get(), -1);
    EXPECT_EQ(s.peerman.InitializedPeers().size(), 1u);

    // The peer is spoken to: a message reaches the test's end.
    CNode* node = s.connman->Peers().at(0);
    s.connman->SendMessageToPeer(node, SerializedNetMessage{{}, "verack"});
    RawPeer raw(std::move(c.accepted));
    const auto msg = raw.ReadMessage();
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->command, "verack");
}

TEST(ConnmanOutbound, OurOwnAddressIsNotDialledAndProxiedNetworksGoThroughTheProxy) {
    ProxiesReset reset;
    StartableConnman s;
    ASSERT_TRUE(s.Start());
    // A SOCKS5 proxy for IPv4 on loopback: nothing leaves the host.
    const std::string request =
        std::string("0501000307") + testlib::ToHex(std::string("8.8.8.8")) + "61cb";
    testlib::FakeSocks5Proxy proxy(
        {ScriptStep::Read(3), ScriptStep::Write(FromHex("0500")),
         ScriptStep::Read(request.size() / 2), ScriptStep::Write(FromHex("050000017f0000011f90")),
         ScriptStep::Write(testlib::RawMessage("verack", {})), ScriptStep::Stall()});
    ASSERT_TRUE(SetProxyForNetwork(NETWORK_IPV4, {testlib::Loopback(proxy.Port()), false}));
    const CService ours = Service(IPv4("8.8.8.8"), 25035);
    ASSERT_TRUE(AddLocal(ours, SCORE_MANUAL));
    s.connman->OpenOutboundConnection(PeerAddressRecord(ours, SERVICE_NONE), false, nullptr,
                                      nullptr, ConnectionType::OUTBOUND_FULL_RELAY);
    EXPECT_TRUE(s.peerman.InitializedPeers().empty());
    RemoveLocal(ours);

    // Not ours any more: asked of the proxy by its bare address text.
    s.connman->OpenOutboundConnection(PeerAddressRecord(ours, SERVICE_NONE), true, nullptr, nullptr,
                                      ConnectionType::OUTBOUND_FULL_RELAY);
    const auto init = s.peerman.InitializedPeers();
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].addr, ours);
    // The peer's first message came through the proxy.
    ASSERT_TRUE(WaitUntil([&] { return s.peerman.ReceivedMessages().size() == 1; }));
    EXPECT_EQ(s.peerman.ReceivedMessages()[0].command, "verack");
    s.Stop();
    proxy.Join();
    EXPECT_EQ(testlib::ToHex(proxy.Received()), "050100" + request);
}

TEST(ConnmanOutbound, OnionAddressesUseTheOnionProxyWithTheirName) {
    ProxiesReset reset;
    StartableConnman s;
    ASSERT_TRUE(s.Start());
    const std::string host = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion";
    const std::string request = "05010003" +
                                testlib::ToHex(std::string(1, static_cast<char>(host.size()))) +
                                testlib::ToHex(host) + "61cb";
    testlib::FakeSocks5Proxy proxy({ScriptStep::Read(3), ScriptStep::Write(FromHex("0500")),
                                    ScriptStep::Read(request.size() / 2),
                                    ScriptStep::Write(FromHex("050000017f0000011f90")),
                                    ScriptStep::Stall()});
    ASSERT_TRUE(SetProxyForNetwork(NETWORK_ONION, {testlib::Loopback(proxy.Port()), false}));
    const CService onion = Service(Onion(host.c_str()), 25035);
    s.connman->OpenOutboundConnection(PeerAddressRecord(onion, SERVICE_NONE), false, nullptr,
                                      nullptr, ConnectionType::BLOCK_RELAY_ONLY);
    ASSERT_EQ(s.peerman.InitializedPeers().size(), 1u);
    std::vector<PeerStats> stats;
    s.connman->CollectPeerStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].m_network, "onion");
    EXPECT_EQ(stats[0].m_connection_type, "block-relay-only");
    EXPECT_EQ(s.connman->BlockRelayOnlyPeerAddresses().size(), 1u);
    s.Stop();
    proxy.Join();
    EXPECT_EQ(testlib::ToHex(proxy.Received()), "050100" + request);
}

TEST(ConnmanOutbound, RequestedConnectionsTakeAndReturnSlots) {
    StartableConnman s;
    s.options.full_relay_slots = 2;
    s.options.max_feeler = 1;
    ASSERT_TRUE(s.Start());
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 3);

    uint16_t closed_port;
    {
        LoopbackListener gone;
        closed_port = gone.Port();
    }
    const std::string refused = "127.0.0.1:" + std::to_string(closed_port);
    // The attempt counts as made; its slot comes back at once.
    EXPECT_TRUE(s.connman->OpenRequestedConnection(refused, ConnectionType::OUTBOUND_FULL_RELAY));
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 3);
    EXPECT_EQ(s.connman->CountPeers(CConnman::DIRECTION_ALL), 0u);
    for (ConnectionType type : {ConnectionType::MANUAL, ConnectionType::INBOUND}) {
        EXPECT_FALSE(s.connman->OpenRequestedConnection(refused, type));
    }

    LoopbackListener full_relay_target;
    ASSERT_TRUE(
        s.connman->OpenRequestedConnection("127.0.0.1:" + std::to_string(full_relay_target.Port()),
                                           ConnectionType::OUTBOUND_FULL_RELAY));
    OwnedFd full_relay = full_relay_target.Accept(2000);
    ASSERT_GE(full_relay.Get(), 0);
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 2);

    // A feeler is limited only by the slots.
    LoopbackListener feeler_target;
    ASSERT_TRUE(s.connman->OpenRequestedConnection(
        "127.0.0.1:" + std::to_string(feeler_target.Port()), ConnectionType::FEELER));
    OwnedFd feeler = feeler_target.Accept(2000);
    ASSERT_GE(feeler.Get(), 0);
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 1);

    // A peer's slot comes back when it goes.
    full_relay.Reset();
    ASSERT_TRUE(WaitUntil([&] { return s.connman->OutboundSlotsFree() == 2; }));
    feeler.Reset();
    ASSERT_TRUE(WaitUntil([&] { return s.connman->OutboundSlotsFree() == 3; }));
    EXPECT_EQ(s.peerman.FinalizedPeers().size(), 2u);
}

TEST(ConnmanOutbound, FullRelaySlotsLimitRequestsOfThatType) {
    StartableConnman s;
    s.options.full_relay_slots = 1;
    s.options.max_feeler = 1;
    ASSERT_TRUE(s.Start());
    LoopbackListener target;
    ASSERT_TRUE(s.connman->OpenRequestedConnection("127.0.0.1:" + std::to_string(target.Port()),
                                                   ConnectionType::OUTBOUND_FULL_RELAY));
    OwnedFd accepted = target.Accept(2000);
    ASSERT_GE(accepted.Get(), 0);
    // One full-relay peer fills its slots though an outbound slot is free.
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 1);
    EXPECT_FALSE(
        s.connman->OpenRequestedConnection("127.0.0.2:1", ConnectionType::OUTBOUND_FULL_RELAY));
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 1);
}

TEST(ConnmanOutbound, ANameIsResolvedOnceAndGivenToTheExistingPeer) {
    ConnectedOut c;
    StartableConnman& s = c.s;
    LoopbackListener& target = c.target;
    ASSERT_GE(c.accepted.Get(), 0);
    // A numeric name of the same address and port resolves to that peer.
    LogCapture log;
    const std::string name = "[127.0.0.1]:" + std::to_string(target.Port());
    s.connman->OpenOutboundConnection(PeerAddressRecord(), false, nullptr, name.c_str(),
                                      ConnectionType::MANUAL);
    EXPECT_EQ(target.Accept(200).Get(), -1);
    EXPECT_NE(log.NewText().find("Failed to open new connection, already connected\n"),
              std::string::npos);
    // It had a name already, which stays.
    EXPECT_EQ(s.connman->Peers().at(0)->AddressNameCopy(),
              "127.0.0.1:" + std::to_string(target.Port()));
}

TEST(ConnmanOutbound, QueuedAddressFetchesAreTriedOnceWithinTheSlots) {
    StartableConnman s;
    s.options.full_relay_slots = 1;
    LoopbackListener target;
    const std::string dest = "127.0.0.1:" + std::to_string(target.Port());
    s.options.seed_nodes = {dest};
    ASSERT_TRUE(s.Start());
    s.connman->ProcessAddressFetch();
    OwnedFd accepted = target.Accept(2000);
    ASSERT_GE(accepted.Get(), 0);
    ASSERT_EQ(s.peerman.InitializedPeers().size(), 1u);
    EXPECT_EQ(s.peerman.InitializedPeers()[0].type, ConnectionType::ADDR_FETCH);
    EXPECT_EQ(s.connman->OutboundSlotsFree(), 0);
    // The queue is empty now; a queued one without a free slot is lost.
    s.connman->ProcessAddressFetch();
    LoopbackListener other;
    s.connman->QueueAddressFetch("127.0.0.1:" + std::to_string(other.Port()));
    s.connman->ProcessAddressFetch();
    accepted.Reset();
    ASSERT_TRUE(WaitUntil([&] { return s.connman->OutboundSlotsFree() == 1; }));
    s.connman->ProcessAddressFetch();
    EXPECT_EQ(other.Accept(200).Get(), -1);
    EXPECT_EQ(s.peerman.InitializedPeers().size(), 1u);
}

TEST(ConnmanAddedNodes, AnAddedNodeIsConnectedAndReconnected) {
    StartableConnman s;
    LoopbackListener target;
    const std::string name = "127.0.0.1:" + std::to_string(target.Port());
    s.options.added_nodes = {name};
    s.connman->ShortenAddedNodeWaits();
    ASSERT_TRUE(s.Start());
    OwnedFd first = target.Accept(5000);
    ASSERT_GE(first.Get(), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.connman->CountPeers(CConnman::DIRECTION_ALL) == 1; }));
    auto status = s.connman->AddedNodeStatus();
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].m_added_node, name);
    EXPECT_TRUE(status[0].m_connected);
    EXPECT_FALSE(status[0].m_inbound);
    EXPECT_EQ(status[0].m_resolved, testlib::Loopback(target.Port()));
    EXPECT_EQ(s.peerman.InitializedPeers().at(0).type, ConnectionType::MANUAL);

    // The peer goes away: reported as such, then connected again.
    first.Reset();
    ASSERT_TRUE(WaitUntil([&] { return !s.connman->AddedNodeStatus()[0].m_connected; }));
    status = s.connman->AddedNodeStatus();
    EXPECT_EQ(status[0].m_resolved, CService());
    OwnedFd second = target.Accept(5000);
    ASSERT_GE(second.Get(), 0);
    ASSERT_TRUE(WaitUntil([&] { return s.connman->AddedNodeStatus()[0].m_connected; }));
    const auto init = s.peerman.InitializedPeers();
    ASSERT_EQ(init.size(), 2u);
    EXPECT_EQ(init[1].type, ConnectionType::MANUAL);

    // Editing the list: exact texts only.
    EXPECT_FALSE(s.connman->AddManualNode(name));
    EXPECT_TRUE(s.connman->AddManualNode("Example.com"));
    EXPECT_TRUE(s.connman->AddManualNode("example.com"));
    EXPECT_FALSE(s.connman->RemoveManualNode("EXAMPLE.com"));
    EXPECT_TRUE(s.connman->RemoveManualNode("Example.com"));
    EXPECT_EQ(s.connman->AddedNodeStatus().size(), 2u);
}

TEST(ConnmanAddedNodes, StatusMatchesByServiceOrByName) {
    testlib::TestConnman connman;
    const uint16_t default_port = ActiveChainParams().GetDefaultPort();
    connman.AddTestPeer(testlib::MakeTestNode(0, ConnectionType::OUTBOUND_FULL_RELAY,
                                              Service(IPv4("1.2.3.4"), default_port)));
    connman.AddTestPeer(testlib::MakeTestNode(1, ConnectionType::OUTBOUND_FULL_RELAY,
                                              Service(IPv4("1.2.3.5"), 8000)));
    connman.AddTestPeer(testlib::MakeTestNode(2, ConnectionType::MANUAL,
                                              Service(IPv4("1.2.3.6"), 9000), INVALID_SOCKET_HANDLE,
                                              "seed.example"));
    connman.AddTestPeer(
        testlib::MakeTestNode(3, ConnectionType::INBOUND, Service(IPv4("1.2.3.7"), 4444)));
    for (const char* text :
         {"1.2.3.4", "1.2.3.5", "1.2.3.5:8000", "other.example", "1.2.3.7:4444", "seed.example"}) {
        ASSERT_TRUE(connman.AddManualNode(text));
    }

    struct Row {
        std::string text;
        CService resolved;
        bool connected;
        bool inbound;
    };
    const std::vector<Row> expected = {
        // Without a port only the default port matches.
        {"1.2.3.4", Service(IPv4("1.2.3.4"), default_port), true, false},
        {"1.2.3.5", CService(), false, false},
        {"1.2.3.5:8000", Service(IPv4("1.2.3.5"), 8000), true, false},
        {"other.example", CService(), false, false},
        {"1.2.3.7:4444", Service(IPv4("1.2.3.7"), 4444), true, true},
        {"seed.example", Service(IPv4("1.2.3.6"), 9000), true, false},
    };
    const auto rows = connman.AddedNodeStatus();
    ASSERT_EQ(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(rows[i].m_added_node, expected[i].text);
        EXPECT_EQ(rows[i].m_resolved, expected[i].resolved);
        EXPECT_EQ(rows[i].m_connected, expected[i].connected);
        EXPECT_EQ(rows[i].m_inbound, expected[i].inbound);
    }
}

}  // namespace
