// Received addresses: the token bucket, the time clamp, relay to at most two
// peers, "getaddr" answered once, and the trickle that sends the queue.
#include <gtest/gtest.h>
#include <net_processing/peerman_test_util.h>

#include <map>
#include <string>
#include <vector>

using namespace testlib;

namespace {

class AddrRelayTest : public PeerManagerFixture {
protected:
    // EXPECT_TRUE rather than ASSERT_TRUE, because a fatal assertion cannot be used in a function
    // that returns a value. If the lookup fails, the test is marked failed but goes on with the
    // stats as they stand.
    PeerStateStats Stats(CNode* node) {
        PeerStateStats stats;
        EXPECT_TRUE(peerman->FillPeerStateStats(node->m_id, stats));
        return stats;
    }
};

// A new inbound peer has one token, so the first message of 20 gives 1 processed and 19 limited.
// Both counters are running totals over the peer's life, not per message.
TEST_F(AddrRelayTest, TokenBucketOfANewInboundPeer) {
    CNode* node = HandshakenPeer();
    Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(20, START_TIME)));
    EXPECT_EQ(Stats(node).m_addr_processed, 1u);
    EXPECT_EQ(Stats(node).m_addr_rate_limited, 19u);

    // 100 seconds refill 10 tokens, one per ten seconds. The second message of 20 therefore adds
    // 10 to each counter: 1 + 10 = 11 processed and 19 + 10 = 29 limited.
    SetMockTimeSeconds(START_TIME + 100);
    Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(20, START_TIME + 100, 20)));
    EXPECT_EQ(Stats(node).m_addr_processed, 11u);
    EXPECT_EQ(Stats(node).m_addr_rate_limited, 29u);
}

// Both messages arrive at the same mock time, so no refill can explain the 40 processed addresses;
// the permission alone lifts the limit.
TEST_F(AddrRelayTest, AddrPermissionIsNotRateLimited) {
    CNode* node =
        HandshakenPeer(ConnectionType::INBOUND, Service(IPv4("1.1.1.1"), 9333), PERM_ADDR);
    Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(20, START_TIME)));
    Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(20, START_TIME, 20)));
    EXPECT_EQ(Stats(node).m_addr_processed, 40u);
    EXPECT_EQ(Stats(node).m_addr_rate_limited, 0u);
}

// Without the extra tokens for our own request, a batch of 300 would run into the same limit as in
// the first test.
TEST_F(AddrRelayTest, OurGetaddrGrantsTokensAndReachesTheAddressManager) {
    CNode* node = AddPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    Deliver(node, NetMsgType::VERSION, VersionPayload({}));
    Deliver(node, NetMsgType::VERACK);
    // Taken before the delivery, since only growth is checked: the test does not demand that all
    // 300 addresses find a place in the address manager.
    const size_t before = connman.AddressManager().EntryCount();
    Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(300, START_TIME)));
    EXPECT_EQ(Stats(node).m_addr_processed, 300u);
    EXPECT_FALSE(node->m_getaddr_sent) << "a short answer ends the expected reply";
    EXPECT_GT(connman.AddressManager().EntryCount(), before);
}

TEST_F(AddrRelayTest, ImplausibleTimesAreClamped) {
    const int64_t now = START_TIME;
    struct Case {
        uint32_t time;
        uint32_t expected;
    };
    // 432000 seconds are five days, so an implausible time is replaced by one five days before
    // now, not by now itself.
    const uint32_t clamped = static_cast<uint32_t>(now - 432000);
    // The cases sit on both sides of each limit: 100000000 is clamped and 100000001 kept, while
    // 600 seconds ahead is kept and 601 clamped.
    const std::vector<Case> cases = {
        {100000000, clamped},
        {100000001, 100000001},
        {0, clamped},
        {static_cast<uint32_t>(now + 600), static_cast<uint32_t>(now + 600)},
        {static_cast<uint32_t>(now + 601), clamped},
        {static_cast<uint32_t>(now), static_cast<uint32_t>(now)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(PlausibleAddressTime(c.time, now), c.expected);
    }
}

// How many of the other peers got each relayed address.
std::map<std::string, int> QueuedCounts(const std::vector<CNode*>& peers) {
    std::map<std::string, int> counts;
    for (CNode* p : peers) {
        // An entry appears only when some peer has the address queued, so an address that went
        // nowhere is missing from the map rather than listed with 0.
        for (const PeerAddressRecord& a : p->m_addrs_to_send) ++counts[a.ToTextWithPort()];
    }
    return counts;
}

TEST_F(AddrRelayTest, FreshAddressesReachAtMostTwoOtherPeers) {
    // 10 is the largest message that is still relayed and 11 the first that is not.
    for (int count : {1, 10, 11}) {
        SCOPED_TRACE(count);
        std::vector<CNode*> others;
        for (int i = 0; i < 5; ++i) others.push_back(HandshakenPeer());
        // Drops whatever the handshakes queued, so that the counts below come from the sender's
        // message alone.
        for (CNode* p : others) p->m_addrs_to_send.clear();
        // The permission is needed here: under the rate limit a new peer would get only one of the
        // ten addresses through, and the size check below would fail.
        CNode* sender =
            HandshakenPeer(ConnectionType::INBOUND, Service(IPv4("1.1.1.1"), 9333), PERM_ADDR);
        const std::vector<PeerAddressRecord> addrs =
            RoutableAddresses(count, START_TIME, 100 * count);
        Deliver(sender, NetMsgType::ADDR, AddrPayload(addrs));
        EXPECT_TRUE(sender->m_addrs_to_send.empty()) << "the sender knows its own addresses";
        const std::map<std::string, int> counts = QueuedCounts(others);
        if (count > 10) {
            EXPECT_TRUE(counts.empty());
        } else {
            // Equal sizes mean that every address in the message reached at least one of the five
            // peers.
            EXPECT_EQ(counts.size(), addrs.size());
            for (const auto& [addr, n] : counts) {
                EXPECT_GE(n, 1) << addr;
                EXPECT_LE(n, 2) << addr;
            }
        }
        // The peers of this round are marked as gone before the next round adds its own. An
        // address queued for one of them would be missing from the next round's counts, which look
        // only at the new five.
        for (CNode* p : others) p->m_disconnect = true;
        sender->m_disconnect = true;
    }
}

TEST_F(AddrRelayTest, OldAddressesAndBannedOnesAreNotRelayed) {
    std::vector<CNode*> others{HandshakenPeer(), HandshakenPeer()};
    for (CNode* p : others) p->m_addrs_to_send.clear();
    CNode* sender =
        HandshakenPeer(ConnectionType::INBOUND, Service(IPv4("1.1.1.1"), 9333), PERM_ADDR);
    // Three addresses stay below the limit of ten, so the message size cannot be what stops the
    // relay. These two are 601 seconds old; the third is fresh but banned.
    std::vector<PeerAddressRecord> addrs = RoutableAddresses(2, START_TIME - 601);
    std::vector<PeerAddressRecord> banned = RoutableAddresses(1, START_TIME, 50);
    banman->BanAddress(banned[0], 3600);
    addrs.push_back(banned[0]);
    Deliver(sender, NetMsgType::ADDR, AddrPayload(addrs));
    EXPECT_TRUE(QueuedCounts(others).empty());
    // The two old addresses count as processed although they are not relayed; the banned one is
    // left out of the count.
    EXPECT_EQ(Stats(sender).m_addr_processed, 2u);
}

TEST_F(AddrRelayTest, GetaddrIsAnsweredOnceAndOnlyInbound) {
    std::vector<PeerAddressRecord> known = RoutableAddresses(50, START_TIME - 3600);
    // The address manager must hold something first, or an empty queue after "getaddr" would prove
    // nothing.
    ASSERT_TRUE(connman.AddKnownAddresses(known, IPv4("9.9.9.9")));
    CNode* node = HandshakenPeer();
    node->m_addrs_to_send.clear();
    Deliver(node, NetMsgType::GETADDR);
    EXPECT_FALSE(node->m_addrs_to_send.empty());
    // Emptied again so that the next check sees only what the second request adds.
    node->m_addrs_to_send.clear();
    Deliver(node, NetMsgType::GETADDR);
    EXPECT_TRUE(node->m_addrs_to_send.empty());

    // A request from a peer we connected to is ignored without a penalty: nothing is queued and
    // the score stays 0.
    CNode* outbound = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    outbound->m_addrs_to_send.clear();
    Deliver(outbound, NetMsgType::GETADDR);
    EXPECT_TRUE(outbound->m_addrs_to_send.empty());
    EXPECT_EQ(Score(outbound), 0);
}

TEST_F(AddrRelayTest, TrickleSendsTheQueueOnceInTheRightForm) {
    for (bool v2 : {false, true}) {
        SCOPED_TRACE(v2);
        CNode* node = AddPeer(ConnectionType::INBOUND);
        Deliver(node, NetMsgType::VERSION, VersionPayload({}));
        // BIP155 wants "sendaddrv2" between "version" and "verack", which is why the handshake is
        // played step by step here.
        if (v2) Deliver(node, NetMsgType::SENDADDRV2);
        Deliver(node, NetMsgType::VERACK);
        TakeSent(node);
        FastRng rng;
        const std::vector<PeerAddressRecord> addrs = RoutableAddresses(1200, START_TIME);
        for (const PeerAddressRecord& a : addrs) node->PushAddress(a, rng);
        // The queue is capped: of 1200 pushed addresses 1000 remain.
        ASSERT_EQ(node->m_addrs_to_send.size(), 1000u);
        // One queued address the peer already knows is skipped.
        node->m_addr_known->Insert(node->m_addrs_to_send[0].KeyBytes());
        peerman->SendMessages(node);
        std::vector<SentMessage> sent = TakeSent(node);
        std::vector<SentMessage> addr_msgs;
        for (const SentMessage& m : sent) {
            if (m.command == "addr" || m.command == "addrv2") addr_msgs.push_back(m);
        }
        ASSERT_EQ(addr_msgs.size(), 1u);
        EXPECT_EQ(addr_msgs[0].command, v2 ? "addrv2" : "addr");
        // The stream needs the same address format flag as the message, since the two encodings
        // lay out a record differently.
        CDataStream s(addr_msgs[0].payload, SERIALIZE_TYPE_NETWORK,
                      PROTOCOL_VERSION | (v2 ? SERIALIZE_ADDRV2 : 0));
        std::vector<PeerAddressRecord> got;
        s >> got;
        EXPECT_EQ(got.size(), 999u);
        EXPECT_TRUE(node->m_addrs_to_send.empty());
        // Nothing new: the next trickle sends nothing.
        SetMockTimeSeconds(START_TIME + 3600);
        peerman->SendMessages(node);
        // The first four letters cover both "addr" and "addrv2".
        for (const SentMessage& m : TakeSent(node)) EXPECT_NE(m.command.substr(0, 4), "addr");
        // Puts the clock back so that the second round starts at the same time as the first.
        SetMockTimeSeconds(START_TIME);
    }
}

// Both counters stay at 0, so the message is dropped before the token bucket is consulted;
// otherwise some addresses would show up as limited.
TEST_F(AddrRelayTest, BlockRelayOnlyPeersTakeNoPart) {
    VersionFields f;
    CNode* node = HandshakenPeer(ConnectionType::BLOCK_RELAY_ONLY, Service(IPv4("1.1.1.1"), 9333),
                                 PERM_NONE, f);
    Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(5, START_TIME)));
    EXPECT_EQ(Stats(node).m_addr_processed, 0u);
    EXPECT_EQ(Stats(node).m_addr_rate_limited, 0u);
}

}  // namespace

namespace {

class UnreachableAddrTest : public PeerManagerFixture {
protected:
    // Reachability is set outside the fixture and would outlast the test. Restoring it in the
    // destructor also works when an ASSERT ends the test early.
    ~UnreachableAddrTest() override { SetNetworkReachable(NETWORK_I2P, true); }
};

TEST_F(UnreachableAddrTest, UnreachableI2PIsKnownButNeitherRelayedNorStored) {
    SetNetworkReachable(NETWORK_I2P, false);
    std::vector<CNode*> others{HandshakenPeer(), HandshakenPeer()};
    for (CNode* p : others) p->m_addrs_to_send.clear();
    CNode* sender = AddPeer(ConnectionType::INBOUND, Service(IPv4("1.1.1.1"), 9333), PERM_ADDR);
    Deliver(sender, NetMsgType::VERSION, VersionPayload({}));
    Deliver(sender, NetMsgType::SENDADDRV2);
    Deliver(sender, NetMsgType::VERACK);
    // One BIP155 I2P record: network 5, 32 bytes, port 0.
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | SERIALIZE_ADDRV2);
    PutCompactSize(s, 1);
    s << uint32_t(START_TIME);
    PutCompactSize(s, FULL_SERVICES);
    s << uint8_t{5};
    PutCompactSize(s, 32);
    for (int i = 0; i < 32; ++i) s << uint8_t(0x40 + i);
    s << uint8_t{0} << uint8_t{0};
    const std::vector<uint8_t> payload(s.begin(), s.end());
    // The payload is decoded here first, which shows that the handmade record is well formed and
    // yields the key for the known-address check below.
    CDataStream reader(payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | SERIALIZE_ADDRV2);
    std::vector<PeerAddressRecord> decoded;
    reader >> decoded;
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].NetworkClass(), NETWORK_I2P);

    const size_t stored_before = connman.AddressManager().EntryCount();
    Deliver(sender, NetMsgType::ADDRV2, payload);
    PeerStateStats stats;
    ASSERT_TRUE(peerman->FillPeerStateStats(sender->m_id, stats));
    // The address is still counted as processed: being unreachable stops relay and storage, not
    // the handling of the record itself.
    EXPECT_EQ(stats.m_addr_processed, 1u);
    EXPECT_TRUE(sender->m_addr_known->Contains(decoded[0].KeyBytes()));
    for (CNode* p : others) EXPECT_TRUE(p->m_addrs_to_send.empty());
    EXPECT_EQ(connman.AddressManager().EntryCount(), stored_before);
}

}  // namespace
