// Closing every connection at shutdown: the peer manager hears of each peer
// after the peer list's lock is given up, since its FinalizePeer takes the
// node's main lock, which comes before the list lock.
#include <gtest/gtest.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <sync.h>

#include <vector>

using testlib::MakeTestNode;
using testlib::TestConnman;

namespace {

// Stands in for the peer manager: finalizing a peer takes a lock that, as
// the main lock does, comes before the peer list's, after looking whether
// another thread (an RPC thread asking for the peers) could take the list
// lock, and then counting the peers.
class LockingFinalizer final : public NetEventsInterface {
public:
    explicit LockingFinalizer(TestConnman& connman) : m_connman(connman) {}

    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return true; }
    void InitializePeer(CNode*) override {}
    void FinalizePeer(const CNode& node, bool& update_connection_time) override
        REQUIRES(!m_main, !m_mutex) {
        update_connection_time = false;
        const bool list_free = m_connman.ListLockFreeForOthers();
        LOCK(m_main);
        const size_t count = m_connman.CountPeers(CConnman::DIRECTION_ALL);
        LOCK(m_mutex);
        m_finalized.push_back(node.m_id);
        m_list_free.push_back(list_free);
        m_counts.push_back(count);
    }

    // Another thread's order: this lock, then the list's.
    size_t CountPeersUnderMain() REQUIRES(!m_main) {
        LOCK(m_main);
        return m_connman.CountPeers(CConnman::DIRECTION_ALL);
    }

    struct Seen {
        std::vector<NodeId> finalized;
        std::vector<bool> list_free;
        std::vector<size_t> counts;
    };
    Seen Finalized() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return {m_finalized, m_list_free, m_counts};
    }

private:
    TestConnman& m_connman;
    Mutex m_main;
    Mutex m_mutex ACQUIRED_AFTER(m_main);
    std::vector<NodeId> m_finalized GUARDED_BY(m_mutex);
    std::vector<bool> m_list_free GUARDED_BY(m_mutex);
    std::vector<size_t> m_counts GUARDED_BY(m_mutex);
};

TEST(ConnmanClose, PeersAreFinalizedAfterTheListLockIsGivenUp) {
    TestConnman connman;
    LockingFinalizer finalizer(connman);
    connman.SetMessageProcessor(&finalizer);
    // Listed, and waiting to be reaped (a thread still holds a reference).
    for (NodeId id = 0; id < 3; ++id) {
        connman.AddTestPeer(MakeTestNode(id, ConnectionType::INBOUND,
                                         Service(IPv4("9.0.0.1"), uint16_t(1000 + id))));
    }
    CNode* held = connman.Peers()[2];
    held->AddRef();
    held->m_disconnect = true;
    connman.ReapDisconnectedNodes();
    ASSERT_EQ(connman.ReapedWaiting(), 1u);
    EXPECT_EQ(finalizer.CountPeersUnderMain(), 2u);

    connman.CloseAllConnections();
    const LockingFinalizer::Seen seen = finalizer.Finalized();
    EXPECT_EQ(seen.finalized, (std::vector<NodeId>{0, 1, 2}));
    // The list was free and already empty while each peer was finalized.
    EXPECT_EQ(seen.list_free, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(seen.counts, (std::vector<size_t>{0, 0, 0}));
    EXPECT_EQ(connman.CountPeers(CConnman::DIRECTION_ALL), 0u);
    EXPECT_EQ(connman.ReapedWaiting(), 0u);
}

}  // namespace
