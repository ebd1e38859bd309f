// A node interface whose peers and bans the test sets: the statistics and
// the ban list it reports are copies of `peers` and `bans`.
#ifndef TARNVALE_TEST_QT_PEERS_NODE_H
#define TARNVALE_TEST_QT_PEERS_NODE_H

#include <banman.h>
#include <net.h>
#include <net_processing.h>
#include <netaddress.h>
#include <qt/stub_node.h>

#include <string>

class PeersNode : public StubNode {
public:
    interfaces::PeerStatsList peers;
    interfaces::BanList bans;

    bool CollectPeerStatistics(interfaces::PeerStatsList& stats) override {
        stats = peers;
        return true;
    }
    bool BannedList(interfaces::BanList& out) override {
        out = bans;
        return true;
    }
    // A peer of that id and address name with its least ping and user agent.
    PeerStats& Add(int64_t id, const std::string& name, int64_t ping_us, const std::string& agent) {
        PeerStats stats;
        stats.m_id = id;
        stats.m_addr_name = name;
        stats.m_min_ping_us = ping_us;
        stats.m_clean_user_agent = agent;
        peers.emplace_back(stats, true, PeerStateStats{});
        return std::get<0>(peers.back());
    }
};

#endif  // TARNVALE_TEST_QT_PEERS_NODE_H
