// Peers through the node interface on a real regtest node listening on
// loopback: statistics (also while another thread holds the main lock),
// bans that keep a peer out and outlive a restart in "banlist.dat", lifting
// them, disconnection by address and by id, and the connection-count and
// network-activity notifications.
#include <banman.h>
#include <gtest/gtest.h>
#include <interfaces/in_process_node.h>
#include <lib/raw_peer.h>
#include <net.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <util/scratch_dir.h>
#include <validation.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using ifacetest::InProcessNode;
using ifacetest::RunInChild;
using testlib::WaitUntil;

CNetAddress Address(const std::string& text) {
    CNetAddress address;
    EXPECT_TRUE(ResolveHostAddress(text, address, false)) << text;
    return address;
}

// The statistics entry of the peer whose address starts with `ip:`.
const std::tuple<PeerStats, bool, PeerStateStats>* EntryOf(const interfaces::PeerStatsList& stats,
                                                           const std::string& ip) {
    for (const auto& entry : stats) {
        if (std::get<0>(entry).m_addr_name.rfind(ip + ":", 0) == 0) return &entry;
    }
    return nullptr;
}

TEST(NodePeers, StatisticsBansAndDisconnection) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Node& iface = node.Node();
        std::atomic<int> last_count{-1};
        std::atomic<int> ban_changes{0};
        auto count = iface.SubscribeConnectionCount([&](int n) { last_count = n; });
        auto bans_changed = iface.SubscribeBannedListChanged([&] { ++ban_changes; });

        testlib::RawPeer first;
        ASSERT_TRUE(first.Connect(node.Port(), "127.0.0.2"));
        ASSERT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 1; }));
        EXPECT_EQ(iface.PeerCount(1), 1u);
        EXPECT_EQ(iface.PeerCount(2), 0u);
        EXPECT_TRUE(WaitUntil([&] { return last_count == 1; }));
        interfaces::PeerStatsList stats;
        ASSERT_TRUE(iface.CollectPeerStatistics(stats));
        ASSERT_EQ(stats.size(), 1u);
        const auto* entry = EntryOf(stats, "127.0.0.2");
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(std::get<0>(*entry).m_inbound);
        // The main lock was free: the state statistics are there.
        EXPECT_TRUE(std::get<1>(*entry));

        // Offset 0: the default ban time.
        ASSERT_TRUE(iface.BanAddress(Address("127.0.0.2"), 0));
        EXPECT_GE(ban_changes.load(), 1);
        interfaces::BanList bans;
        ASSERT_TRUE(iface.BannedList(bans));
        ASSERT_EQ(bans.size(), 1u);
        const BanEntry& ban = bans.begin()->second;
        EXPECT_EQ(ban.m_banned_until - ban.m_created, 24 * 60 * 60);
        EXPECT_EQ(bans.begin()->first, CNetSubnet::SingleAddress(Address("127.0.0.2")));

        EXPECT_TRUE(iface.DisconnectPeersAtAddress(Address("127.0.0.2")));
        EXPECT_TRUE(first.WaitForClose());
        ASSERT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 0; }));
        EXPECT_FALSE(iface.DisconnectPeersAtAddress(Address("127.0.0.2")));
        // Banned: a new connection from there is dropped.
        testlib::RawPeer again;
        ASSERT_TRUE(again.Connect(node.Port(), "127.0.0.2"));
        EXPECT_TRUE(again.WaitForClose());
        EXPECT_EQ(iface.PeerCount(3), 0u);

        // Another address gets in, and goes by its id.
        testlib::RawPeer other;
        ASSERT_TRUE(other.Connect(node.Port(), "127.0.0.3"));
        ASSERT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 1; }));
        ASSERT_TRUE(iface.CollectPeerStatistics(stats));
        entry = EntryOf(stats, "127.0.0.3");
        ASSERT_NE(entry, nullptr);
        const NodeId id = std::get<0>(*entry).m_id;
        EXPECT_FALSE(iface.DisconnectPeerById(id + 1000));
        EXPECT_TRUE(iface.DisconnectPeerById(id));
        EXPECT_TRUE(other.WaitForClose());
        ASSERT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return last_count == 0; }));
        node.Stop();
    });
    EXPECT_TRUE(fs::exists(dir.Path() / "regtest" / "banlist.dat"));

    // The ban holds after a restart; lifting it (or one never made) works.
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Node& iface = node.Node();
        interfaces::BanList bans;
        ASSERT_TRUE(iface.BannedList(bans));
        ASSERT_EQ(bans.size(), 1u);
        const CNetSubnet banned = CNetSubnet::SingleAddress(Address("127.0.0.2"));
        EXPECT_EQ(bans.begin()->first, banned);
        testlib::RawPeer refused;
        ASSERT_TRUE(refused.Connect(node.Port(), "127.0.0.2"));
        EXPECT_TRUE(refused.WaitForClose());

        EXPECT_TRUE(iface.LiftBan(CNetSubnet::SingleAddress(Address("127.0.0.9"))));
        EXPECT_TRUE(iface.LiftBan(banned));
        ASSERT_TRUE(iface.BannedList(bans));
        EXPECT_TRUE(bans.empty());
        testlib::RawPeer welcome;
        ASSERT_TRUE(welcome.Connect(node.Port(), "127.0.0.2"));
        EXPECT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 1; }));
        node.Stop();
    });
}

// The GUI polls the statistics from its own thread: with the main lock
// held elsewhere they come back at once, without the state statistics.
TEST(NodePeers, StatisticsDoNotWaitForTheMainLock) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Node& iface = node.Node();
        std::vector<std::unique_ptr<testlib::RawPeer>> peers;
        for (const char* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
            peers.push_back(std::make_unique<testlib::RawPeer>());
            ASSERT_TRUE(peers.back()->Connect(node.Port(), source));
        }
        ASSERT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 3; }));

        std::promise<void> held, release;
        std::thread holder([&] {
            LOCK(cs_main);
            held.set_value();
            release.get_future().wait();
        });
        held.get_future().wait();
        interfaces::PeerStatsList stats;
        std::future<bool> collected =
            std::async(std::launch::async, [&] { return iface.CollectPeerStatistics(stats); });
        const bool returned =
            collected.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        release.set_value();
        holder.join();
        ASSERT_TRUE(returned) << "the statistics waited for the main lock";
        EXPECT_TRUE(collected.get());
        ASSERT_EQ(stats.size(), 3u);
        for (const auto& [record, filled, state] : stats) {
            EXPECT_FALSE(filled) << record.m_addr_name;
            EXPECT_EQ(state.m_sync_height, -1);
            EXPECT_EQ(state.m_common_height, -1);
            EXPECT_EQ(state.m_misbehaviour_score, 0);
        }

        // The activity switch: peers go, listeners hear of it.
        std::vector<bool> switches;
        Mutex switches_mutex;
        auto active = iface.SubscribeNetworkActive([&](bool on) {
            LOCK(switches_mutex);
            switches.push_back(on);
        });
        EXPECT_TRUE(iface.IsNetworkActive());
        iface.SwitchNetworkActivity(false);
        EXPECT_FALSE(iface.IsNetworkActive());
        EXPECT_TRUE(WaitUntil([&] { return iface.PeerCount(3) == 0; }));
        iface.SwitchNetworkActivity(true);
        EXPECT_TRUE(iface.IsNetworkActive());
        {
            LOCK(switches_mutex);
            EXPECT_EQ(switches, (std::vector<bool>{false, true}));
        }
        node.Stop();
    });
}

}  // namespace
