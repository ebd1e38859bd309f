// Choosing the inbound peer to drop when every slot is taken: each kind of
// protection, the evict-first mark and the largest net group, over crafted
// candidates; and which live peers are candidates at all.
#include <gtest/gtest.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <util/time.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Thirty peers with nothing to recommend them beyond their age: peer i
// connected at 1000 + i (29 is the youngest). The older a peer, the better
// it does in every order, so each protection takes the oldest ones still
// unprotected: groups 0-3, ping 4-11, transactions 12-15, blocks 16-19, and
// age 20-24. The youngest left, 29, is the victim.
std::vector<EvictionCandidate> PlainPeers(int count = 30) {
    std::vector<EvictionCandidate> out;
    for (int i = 0; i < count; ++i) {
        EvictionCandidate c;
        c.id = i;
        c.connected_time = 1000 + i;
        c.keyed_net_group = 5000 - i;
        c.min_ping_us = 100 + i;
        c.relays_txs = true;
        out.push_back(c);
    }
    return out;
}

// A newcomer younger than all of them, with nothing in its favour.
EvictionCandidate Newcomer() {
    EvictionCandidate c;
    c.id = 99;
    c.connected_time = 2000;
    c.keyed_net_group = 1;
    c.min_ping_us = 1000000;
    c.relays_txs = true;
    return c;
}

TEST(InboundEviction, EachProtectionSavesItsPeers) {
    struct Case {
        const char* what;
        std::function<void(EvictionCandidate&)> trait;
        NodeId victim;
    };
    const std::vector<Case> cases = {
        {"nothing in its favour", [](EvictionCandidate&) {}, 99},
        {"a rare net group", [](EvictionCandidate& c) { c.keyed_net_group = 9999; }, 29},
        {"the lowest ping", [](EvictionCandidate& c) { c.min_ping_us = 1; }, 29},
        {"a recent novel transaction", [](EvictionCandidate& c) { c.last_tx_time = 500; }, 29},
        {"a block-relay peer with recent blocks",
         [](EvictionCandidate& c) {
             c.relays_txs = false;
             c.has_desirable_services = true;
             c.last_block_time = 500;
         },
         29},
        // Without the desirable services a quiet peer is no block-relay peer.
        {"not relaying, without the services", [](EvictionCandidate& c) { c.relays_txs = false; },
         99},
        {"a recent novel block", [](EvictionCandidate& c) { c.last_block_time = 500; }, 29},
        {"a local peer", [](EvictionCandidate& c) { c.is_local = true; }, 29},
        {"marked to go first", [](EvictionCandidate& c) { c.evict_first = true; }, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EvictionCandidate> peers = PlainPeers();
        EvictionCandidate newcomer = Newcomer();
        c.trait(newcomer);
        peers.push_back(newcomer);
        EXPECT_EQ(SelectInboundEvictionVictim(peers), std::optional<NodeId>(c.victim));
    }
}

TEST(InboundEviction, MarksAndGroupsDecideAmongTheUnprotected) {
    struct Case {
        const char* what;
        std::function<void(std::vector<EvictionCandidate>&)> change;
        std::optional<NodeId> victim;
    };
    const std::vector<Case> cases = {
        {"the youngest", [](auto&) {}, 29},
        {"an evict-first peer goes before younger ones", [](auto& p) { p[26].evict_first = true; },
         26},
        {"the largest group's youngest member",
         [](auto& p) { p[25].keyed_net_group = p[27].keyed_net_group = 7; }, 27},
        {"of two equal groups, the one whose youngest is younger",
         [](auto& p) {
             p[25].keyed_net_group = p[27].keyed_net_group = 7;
             p[26].keyed_net_group = p[28].keyed_net_group = 8;
         },
         28},
        {"a larger group beats a younger one",
         [](auto& p) { p[25].keyed_net_group = p[26].keyed_net_group = p[27].keyed_net_group = 7; },
         27},
        {"twenty: all protected", [](auto& p) { p.resize(20); }, std::nullopt},
        {"one left after the protections is always chosen", [](auto& p) { p.resize(21); }, 20},
        {"none", [](auto& p) { p.clear(); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EvictionCandidate> peers = PlainPeers();
        c.change(peers);
        EXPECT_EQ(SelectInboundEvictionVictim(peers), c.victim);
    }
}

TEST(InboundEviction, AgeProtectionGivesUpToHalfToLocalPeers) {
    // 20 candidates reach the age step: 10 are protected, up to 5 of them
    // local ones among the youngest five of the local order.
    std::vector<EvictionCandidate> peers = PlainPeers(40);
    // Peers 20..39 reach the age step; make the three youngest local.
    for (int i : {37, 38, 39}) peers[i].is_local = true;
    const std::optional<NodeId> victim = SelectInboundEvictionVictim(peers);
    // Locals protected first, then the 7 oldest (20..26); the youngest of
    // 27..36 is chosen.
    EXPECT_EQ(victim, std::optional<NodeId>(36));
    // Without locals: 10 oldest protected (20..29), youngest 39 chosen.
    for (int i : {37, 38, 39}) peers[i].is_local = false;
    EXPECT_EQ(SelectInboundEvictionVictim(peers), std::optional<NodeId>(39));
}

TEST(InboundEviction, OnlyUnmarkedInboundPeersWithoutNobanAreCandidates) {
    testlib::TestConnman connman;
    // 30 plain inbound peers, one a second; the groups favour the oldest.
    for (int i = 0; i < 30; ++i) {
        SetMockTimeSeconds(1700000000 + i);
        CNode* node =
            testlib::MakeTestNode(i, ConnectionType::INBOUND,
                                  Service(IPv4(("10." + std::to_string(i) + ".0.1").c_str()), 1),
                                  INVALID_SOCKET_HANDLE, "", 5000 - i);
        node->m_min_ping_us = 100 + i;
        connman.AddTestPeer(node);
    }
    // Younger than all and in the least favoured group: each would be the
    // first choice if it were a candidate.
    SetMockTimeSeconds(1700000100);
    CNode* noban = testlib::MakeTestNode(100, ConnectionType::INBOUND, Service(IPv4("11.0.0.1"), 1),
                                         INVALID_SOCKET_HANDLE, "", 1);
    noban->m_permissions = PERM_NOBAN;
    noban->m_evict_first = true;
    connman.AddTestPeer(noban);
    CNode* outbound =
        testlib::MakeTestNode(101, ConnectionType::OUTBOUND_FULL_RELAY,
                              Service(IPv4("11.0.0.2"), 1), INVALID_SOCKET_HANDLE, "", 2);
    connman.AddTestPeer(outbound);
    SetMockTimeSeconds(0);

    // Each round marks the youngest unprotected plain peer; a marked peer is
    // no candidate again.
    std::set<NodeId> marked;
    for (NodeId expected : {29, 28, 27}) {
        ASSERT_TRUE(connman.EvictInboundPeer());
        std::set<NodeId> now;
        for (CNode* node : connman.Peers()) {
            if (node->m_disconnect) now.insert(node->m_id);
        }
        marked.insert(expected);
        EXPECT_EQ(now, marked);
    }
    EXPECT_FALSE(noban->m_disconnect);
    EXPECT_FALSE(outbound->m_disconnect);
    // Without noban the marked peer goes first.
    noban->m_permissions = PERM_NONE;
    ASSERT_TRUE(connman.EvictInboundPeer());
    EXPECT_TRUE(noban->m_disconnect);
}

}  // namespace
