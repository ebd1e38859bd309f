// The peer record and its send queue, the connection slots, and the
// inactivity check.
#include <gtest/gtest.h>
#include <lib/raw_peer.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <sys/socket.h>
#include <util/log_capture.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

using testlib::MakeTestNode;
using testlib::OwnedFd;
using testlib::TestConnman;

namespace {

TEST(ConnectionSemaphore, PostWakesExactlyOneWaiter) {
    ConnectionSemaphore sem(0);
    EXPECT_FALSE(sem.TryWait());
    std::atomic<int> passed{0};
    std::thread a([&] {
        sem.Wait();
        ++passed;
    });
    std::thread b([&] {
        sem.Wait();
        ++passed;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passed, 0);
    sem.Post();
    EXPECT_TRUE(testlib::WaitUntil([&] { return passed == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(sem.Count(), 0);
    sem.Post();
    a.join();
    b.join();
    EXPECT_EQ(passed, 2);
}

TEST(SemaphoreGrant, HoldsOneSlotAndHandsItOn) {
    ConnectionSemaphore sem(2);
    {
        SemaphoreGrant first(sem);
        EXPECT_TRUE(first);
        EXPECT_EQ(sem.Count(), 1);
        // Acquiring again keeps the one slot.
        first.Acquire();
        EXPECT_EQ(sem.Count(), 1);
        SemaphoreGrant second(sem, true);
        EXPECT_TRUE(second);
        EXPECT_EQ(sem.Count(), 0);
        SemaphoreGrant third(sem, true);
        EXPECT_FALSE(third);
        // The target gives up its own slot and takes the source's.
        first.MoveTo(second);
        EXPECT_FALSE(first);
        EXPECT_TRUE(second);
        EXPECT_EQ(sem.Count(), 1);
        EXPECT_TRUE(first.TryAcquire());
        EXPECT_EQ(sem.Count(), 0);
        first.Release();
        first.Release();
        EXPECT_EQ(sem.Count(), 1);
    }
    EXPECT_EQ(sem.Count(), 2);
}

TEST(CNode, CreationRules) {
    const CService addr = Service(IPv4("1.2.3.4"), 25035);
    struct Case {
        ConnectionType type;
        std::string name;
        std::string expected_name;
        bool relay_state;
        std::string type_name;
    };
    const std::vector<Case> cases = {
        {ConnectionType::INBOUND, "", "1.2.3.4:25035", true, "inbound"},
        {ConnectionType::OUTBOUND_FULL_RELAY, "seed.example", "seed.example", true,
         "outbound-full-relay"},
        {ConnectionType::MANUAL, "", "1.2.3.4:25035", true, "manual"},
        {ConnectionType::FEELER, "", "1.2.3.4:25035", true, "feeler"},
        {ConnectionType::BLOCK_RELAY_ONLY, "", "1.2.3.4:25035", false, "block-relay-only"},
        {ConnectionType::ADDR_FETCH, "x", "x", true, "addr-fetch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type_name);
        std::unique_ptr<CNode> node(MakeTestNode(1, c.type, addr, INVALID_SOCKET_HANDLE, c.name));
        EXPECT_EQ(node->AddressNameCopy(), c.expected_name);
        EXPECT_EQ(node->m_tx_relay_state != nullptr, c.relay_state);
        EXPECT_EQ(node->m_addr_known != nullptr, c.relay_state);
        EXPECT_EQ(ConnectionTypeName(node->m_connection_type), c.type_name);
        EXPECT_EQ(node->m_common_version, INIT_PROTO_VERSION);
        EXPECT_EQ(node->m_starting_height, -1);
        // A name given at creation stays; an empty one is never left.
        node->SetAddressNameIfEmpty("other");
        EXPECT_EQ(node->AddressNameCopy(), c.expected_name);
    }
}

TEST(CNode, LocalAddressFromThePeerIsSetOnce) {
    std::unique_ptr<CNode> node(
        MakeTestNode(4, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 1)));
    EXPECT_FALSE(node->LocalAddressCopy().IsValidAddress());
    PeerStats stats;
    node->CopyStats(stats, {});
    EXPECT_EQ(stats.m_addr_local, "");
    node->SetLocalAddressFromPeer(Service(IPv4("5.6.7.8"), 25035));
    LogCapture log;
    node->SetLocalAddressFromPeer(Service(IPv4("9.9.9.9"), 1));
    EXPECT_EQ(node->LocalAddressCopy(), Service(IPv4("5.6.7.8"), 25035));
    EXPECT_EQ(log.NewText(),
              "ERROR: Addr local already set for node: 4. Refusing to change from 5.6.7.8:25035 to "
              "9.9.9.9:1\n");
    node->CopyStats(stats, {});
    EXPECT_EQ(stats.m_addr_local, "5.6.7.8:25035");
}

TEST(CNode, QueuedAddressesFollowThePeersAbilities) {
    FastRng rng;
    const CNetAddress onion3 =
        Onion("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion");
    std::unique_ptr<CNode> node(
        MakeTestNode(1, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 1)));
    node->PushAddress(PeerAddressRecord(Service(onion3, 25035), 0), rng);
    EXPECT_TRUE(node->m_addrs_to_send.empty());
    node->m_prefers_addrv2 = true;
    node->PushAddress(PeerAddressRecord(Service(onion3, 25035), 0), rng);
    EXPECT_EQ(node->m_addrs_to_send.size(), 1u);
    // Invalid and known addresses are not queued.
    node->PushAddress(PeerAddressRecord(), rng);
    const PeerAddressRecord known(Service(IPv4("8.8.4.4"), 25035), 0);
    node->m_addr_known->Insert(known.KeyBytes());
    node->PushAddress(known, rng);
    EXPECT_EQ(node->m_addrs_to_send.size(), 1u);
    // A full queue stays full: one entry is replaced.
    for (int i = 0; node->m_addrs_to_send.size() < MAX_ADDR_TO_SEND; ++i) {
        node->PushAddress(
            PeerAddressRecord(
                Service(IPv4(("11.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))
                                 .c_str()),
                        25035),
                0),
            rng);
    }
    const PeerAddressRecord last(Service(IPv4("12.0.0.1"), 25035), 0);
    node->PushAddress(last, rng);
    EXPECT_EQ(node->m_addrs_to_send.size(), MAX_ADDR_TO_SEND);
    EXPECT_EQ(std::count(node->m_addrs_to_send.begin(), node->m_addrs_to_send.end(), last), 1);

    // A block-relay-only peer has no address queue to speak of.
    std::unique_ptr<CNode> block_relay(
        MakeTestNode(2, ConnectionType::BLOCK_RELAY_ONLY, Service(IPv4("1.2.3.5"), 1)));
    block_relay->PushAddress(last, rng);
    EXPECT_TRUE(block_relay->m_addrs_to_send.empty());
}

// A peer on one end of a socket pair, the test holding the other end.
struct PairedPeer {
    OwnedFd theirs;
    CNode* node;
};

PairedPeer MakePairedPeer(TestConnman& connman, NodeId id, int send_buffer = 0) {
    auto [mine, theirs] = testlib::MakeSocketPair();
    if (send_buffer > 0) {
        setsockopt(mine.Get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
        setsockopt(theirs.Get(), SOL_SOCKET, SO_RCVBUF, &send_buffer, sizeof(send_buffer));
    }
    CNode* node = MakeTestNode(id, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 1000 + id),
                               mine.Release());
    connman.AddTestPeer(node);
    return {std::move(theirs), node};
}

struct StartedConnman {
    testlib::ScratchDataDir datadir;
    CScheduler scheduler;
    testlib::RecordingPeerManager peerman;
    TestConnman connman;

    explicit StartedConnman(uint32_t send_buffer_max = 1000 * DEFAULT_MAX_SEND_BUFFER) {
        peerman.connman = &connman;
        CConnman::Options options = testlib::LoopbackOptions(&peerman);
        options.send_buffer_max = send_buffer_max;
        options.binds.clear();
        g_listen = false;
        EXPECT_TRUE(connman.Start(scheduler, options));
        g_listen = true;
        // The test drives the socket steps itself.
        connman.InterruptThreads();
        connman.JoinThreads();
    }
};

TEST(SendQueue, WritesAtOnceWhenIdleAndResumesPartialWrites) {
    StartedConnman s(100000);
    // Small socket buffers, so a large message is taken only in part.
    PairedPeer p = MakePairedPeer(s.connman, 1, 4096);
    CNode& node = *p.node;

    s.connman.SendMessageToPeer(&node, SerializedNetMessage{{}, "verack"});
    {
        // An empty payload queues its header alone, and an idle peer gets it
        // at once.
        LOCK(node.m_send_mutex);
        EXPECT_EQ(node.mapSentBytesPerMsgCmd.at("verack"), 24u);
        EXPECT_TRUE(node.m_send_queue.empty());
        EXPECT_EQ(node.m_bytes_sent, 24u);
    }
    EXPECT_EQ(s.connman.TotalBytesSent(), 24u);

    std::vector<unsigned char> big(150000, 0x5a);
    s.connman.SendMessageToPeer(&node, SerializedNetMessage{big, "block"});
    {
        LOCK(node.m_send_mutex);
        ASSERT_EQ(node.m_send_queue.size(), 1u);  // the header went, the payload in part
        EXPECT_GT(node.nSendOffset, 0u);
        EXPECT_EQ(node.nSendSize, 150000u);
        EXPECT_TRUE(node.m_pause_send);
    }
    // Queued behind data already waiting: nothing is written now.
    const uint64_t sent_before = WITH_LOCK(node.m_send_mutex, node.m_bytes_sent);
    s.connman.SendMessageToPeer(&node, SerializedNetMessage{{1, 2, 3}, "ping"});
    {
        LOCK(node.m_send_mutex);
        EXPECT_EQ(node.m_bytes_sent, sent_before);
        EXPECT_EQ(node.nSendSize, 150000u + 27u);
    }

    // The other end drains; each write resumes where the last stopped.
    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[8192];
        while (got.size() < 24 + 24 + 150000 + 27) {
            const ssize_t n = ::recv(p.theirs.Get(), buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_TRUE(testlib::WaitUntil([&] {
        LOCK(node.m_send_mutex);
        s.connman.SendQueuedData(node);
        return node.m_send_queue.empty();
    }));
    reader.join();
    LOCK(node.m_send_mutex);
    EXPECT_EQ(node.nSendSize, 0u);
    EXPECT_EQ(node.nSendOffset, 0u);
    EXPECT_FALSE(node.m_pause_send);
    ASSERT_EQ(got.size(), 24u + 24u + 150000u + 27u);
    const std::vector<uint8_t> expected_block = testlib::RawMessage("block", big);
    EXPECT_TRUE(std::equal(expected_block.begin(), expected_block.end(), got.begin() + 24));
    EXPECT_EQ(node.mapSentBytesPerMsgCmd.at("block"), 150024u);
    EXPECT_EQ(node.m_bytes_sent, got.size());
}

TEST(SendQueue, APeerThatClosesCostsNoSignal) {
    // SIGPIPE with its default action: a send without MSG_NOSIGNAL to a
    // closed socket would end this process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    ASSERT_NE(previous, SIG_ERR);
    StartedConnman s;
    PairedPeer p = MakePairedPeer(s.connman, 1);
    p.theirs.Reset();
    LogCapture log;
    std::vector<unsigned char> payload(1000, 1);
    s.connman.SendMessageToPeer(p.node, SerializedNetMessage{payload, "tx"});
    s.connman.SendMessageToPeer(p.node, SerializedNetMessage{payload, "tx"});
    {
        LOCK(p.node->m_send_mutex);
        s.connman.SendQueuedData(*p.node);
    }
    EXPECT_TRUE(p.node->m_disconnect);
    EXPECT_FALSE(p.node->HasOpenSocket());
    EXPECT_NE(log.NewText().find("socket send error Broken pipe (32)"), std::string::npos);
    std::signal(SIGPIPE, previous);
}

TEST(InactivityCheck, RulesOnTheMockableClock) {
    TestConnman connman;
    const int64_t t0 = 1700000000;
    struct Case {
        const char* what;
        int64_t elapsed;  // seconds since the connection
        int64_t last_recv_ago;
        int64_t last_send_ago;
        bool never_recv, never_sent;
        int common_version;
        int64_t ping_age_s;  // -1: no ping outstanding
        bool handshake_done;
        bool dropped;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"within the handshake time", 60, 0, 0, true, true, 70017, -1, false, false, ""},
        {"silent", 61, 0, 0, true, true, 70017, -1, false, true,
         "socket no message in first 60 seconds, 0 0 from 9\n"},
        {"received only", 61, 0, 0, false, true, 70017, -1, false, true,
         "socket no message in first 60 seconds, 1 0 from 9\n"},
        {"sending stalled", 3000, 10, 1201, false, false, 70017, -1, true, true,
         "socket sending timeout: 1201s\n"},
        {"receiving stalled", 3000, 1300, 10, false, false, 70017, -1, true, true,
         "socket receive timeout: 1300s\n"},
        {"an old peer may be quiet longer", 3000, 1300, 10, false, false, 60000, -1, true, false,
         ""},
        {"but not forever", 9000, 5401, 10, false, false, 60000, -1, true, true,
         "socket receive timeout: 5401s\n"},
        {"unanswered ping", 3000, 10, 10, false, false, 70017, 1201, true, true,
         "ping timeout: 1201.000000s\n"},
        {"recent ping", 3000, 10, 10, false, false, 70017, 1199, true, false, ""},
        {"no handshake", 3000, 10, 10, false, false, 70017, -1, false, true,
         "version handshake timeout from 9\n"},
        {"healthy", 3000, 10, 10, false, false, 70017, -1, true, false, ""},
    };
    LogCategoriesOn net(LogCategory::NET);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetMockTimeSeconds(t0);
        std::unique_ptr<CNode> node(
            MakeTestNode(9, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 1)));
        const int64_t now = t0 + c.elapsed;
        node->m_last_recv_time = c.never_recv ? 0 : now - c.last_recv_ago;
        node->m_last_send_time = c.never_sent ? 0 : now - c.last_send_ago;
        node->m_common_version = c.common_version;
        node->m_handshake_done = c.handshake_done;
        if (c.ping_age_s >= 0) {
            node->m_ping_nonce_sent = 77;
            node->m_ping_sent_time = (now - c.ping_age_s) * 1000000;
        }
        SetMockTimeSeconds(now);
        LogCapture log;
        connman.CheckPeerTimeouts(*node);
        EXPECT_EQ(node->m_disconnect, c.dropped);
        EXPECT_EQ(log.NewText(), c.log);

        // Moving the clock back drops nobody, whatever else holds.
        std::unique_ptr<CNode> fresh(
            MakeTestNode(10, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 2)));
        fresh->m_last_recv_time = now;
        fresh->m_last_send_time = now;
        SetMockTimeSeconds(now - 86400);
        connman.CheckPeerTimeouts(*fresh);
        EXPECT_FALSE(fresh->m_disconnect);
    }
    SetMockTimeSeconds(0);
}

// Another thread stamps the peer's traffic while the clock is stepped back:
// a check that read the time before a step and the stamp after it saw a
// silence as long as the step.
TEST(InactivityCheck, StepsBackRacingTheStampsDropNobody) {
    TestConnman connman;
    const int64_t t0 = 1700000000;
    SetMockTimeSeconds(t0);
    std::unique_ptr<CNode> node(
        MakeTestNode(9, ConnectionType::INBOUND, Service(IPv4("1.2.3.4"), 1)));
    node->m_handshake_done = true;
    // Start far past the connection, so each step back stays after it.
    const int64_t steps = 20000;
    const int64_t step = 2000;
    int64_t mock = t0 + 60 + steps * step;
    SetMockTimeSeconds(mock);
    node->m_last_recv_time = mock;
    node->m_last_send_time = mock;
    std::atomic<bool> done{false};
    std::thread checker([&] {
        while (!done && !node->m_disconnect) connman.CheckPeerTimeouts(*node);
    });
    for (int64_t i = 0; i < steps && !node->m_disconnect; ++i) {
        mock -= step;
        SetMockTimeSeconds(mock);
        node->m_last_send_time = MockableTimeSeconds();
        node->m_last_recv_time = MockableTimeSeconds();
    }
    done = true;
    checker.join();
    EXPECT_FALSE(node->m_disconnect);
    SetMockTimeSeconds(0);
}

}  // namespace

namespace {

TEST(SocketErrors, OnlyNotNowErrorsKeepAConnection) {
    for (int e : {EAGAIN, EWOULDBLOCK, EMSGSIZE, EINTR, EINPROGRESS}) {
        EXPECT_TRUE(IsTransientTransferError(e)) << e;
    }
    for (int e : {ECONNRESET, EPIPE, ENOTCONN, EBADF, ETIMEDOUT, EADDRINUSE}) {
        EXPECT_FALSE(IsTransientTransferError(e)) << e;
    }
}

}  // namespace
