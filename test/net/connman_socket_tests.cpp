// The socket and message threads over real loopback connections: traffic
// and its accounting, both pauses, many descriptors, silent peers, and who
// is let in.
#include <banman.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lib/raw_peer.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <netbase.h>
#include <node/ui_interface.h>
#include <sys/resource.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <util/time.h>

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testlib::RawMessage;
using testlib::RawPeer;
using testlib::StartableConnman;
using testlib::WaitUntil;

namespace {

// Each test starts a manager with its real threads, or in one case polls the sockets by hand, and
// drives it from raw peers that speak the wire protocol over loopback. Effects are checked from
// three sides: what the raw peer reads back, what the node's peer records and statistics say, and
// what the recording peer manager was given. A ping answered by a pong doubles as the
// synchronisation step, since it proves that the node has accepted, listed and served the peer.
// Tests set options before the manager starts and poll with a deadline for results that other
// threads produce.
const std::vector<uint8_t> PING_PAYLOAD{1, 2, 3, 4, 5, 6, 7, 8};

// Sends a ping and expects its pong.
void ExpectPong(RawPeer& peer, const std::vector<uint8_t>& payload = PING_PAYLOAD) {
    // The ASSERT lines return from this helper only, so after a failure the calling test carries
    // on with its next statement.
    ASSERT_TRUE(peer.Send(RawMessage("ping", payload)));
    const auto pong = peer.ReadMessage();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->start, testlib::MAIN_MESSAGE_START);
    EXPECT_EQ(pong->command, "pong");
    EXPECT_TRUE(pong->checksum_ok);
    EXPECT_EQ(pong->payload, payload);
}

// The node's record of a raw peer, found by its port.
bool WithNodeOf(testlib::TestConnman& connman, const RawPeer& peer,
                const std::function<void(CNode*)>& fn) {
    // The raw peer's local port is the remote port the node sees on an inbound connection. fn runs
    // under the peer list lock, so it must not wait for a thread that needs that lock. Before the
    // node has listed the peer the result is false and fn is not called, which is why callers
    // exchange a ping first.
    const uint16_t port = peer.LocalPort();
    return connman.WithPeer([&](CNode* node) { return node->m_peer_addr.Port() == port; }, fn);
}

TEST(ConnmanSockets, PingPongIsCountedInStatisticsAndTotals) {
    StartableConnman s;
    s.options.client_interface = &g_node_ui_signals;
    // Atomic because the handler runs on a manager thread while the test polls the value. It is
    // declared after s and before the scoped connection, so on leaving the test the handler is
    // disconnected first, then the counter goes, and only then does the manager stop.
    std::atomic<int> last_count{-1};
    boost::signals2::scoped_connection counts =
        g_node_ui_signals.ConnectConnectionCountChanged([&](int count) { last_count = count; });
    ASSERT_TRUE(s.Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    ExpectPong(peer);
    EXPECT_TRUE(WaitUntil([&] { return last_count == 1; }));
    // The pong can reach the peer before the node's totals show it, so the sum is polled. A
    // message is a 24-byte header plus its payload, here 24 + 8 = 32 bytes in each direction.
    ASSERT_TRUE(WaitUntil([&] { return s.connman->TotalBytesSent() == 32; }));
    EXPECT_EQ(s.connman->TotalBytesReceived(), 32u);

    std::vector<PeerStats> stats;
    s.connman->CollectPeerStats(stats);
    ASSERT_EQ(stats.size(), 1u);
    const PeerStats& st = stats[0];
    EXPECT_EQ(st.m_id, 0);
    EXPECT_TRUE(st.m_inbound);
    EXPECT_FALSE(st.m_manual);
    EXPECT_EQ(st.m_connection_type, "inbound");
    EXPECT_EQ(st.m_addr_name, "127.0.0.1:" + std::to_string(peer.LocalPort()));
    EXPECT_EQ(st.m_addr_bind.Port(), s.port);
    EXPECT_EQ(st.m_network, "unroutable");
    EXPECT_EQ(st.m_bytes_received, 32u);
    EXPECT_EQ(st.m_bytes_sent, 32u);
    // The receive map holds an entry for "pong" although none came in, so at() finds it and gives
    // 0. The sent map is compared whole below and has entries only for what went out.
    EXPECT_EQ(st.m_recv_bytes_per_msg.at("ping"), 32u);
    EXPECT_EQ(st.m_recv_bytes_per_msg.at("pong"), 0u);
    EXPECT_EQ(st.m_sent_bytes_per_msg, (std::map<std::string, uint64_t>{{"pong", 32}}));
    EXPECT_FALSE(st.m_relay_txs);
    EXPECT_EQ(st.m_min_fee_filter, 0);
    EXPECT_EQ(st.m_ping_wait_us, 0);
    EXPECT_EQ(st.m_min_ping_us, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(st.m_addr_local, "");
    EXPECT_EQ(st.m_addr.nLastSeen, DEFAULT_ADDRESS_TIME);
    EXPECT_GT(st.m_last_recv, 0);
    EXPECT_GT(st.m_last_send, 0);

    // The peer manager saw the peer before it was published, then the ping.
    const auto init = s.peerman.InitializedPeers();
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].type, ConnectionType::INBOUND);
    // InitializePeer counts the listed peers while it runs, so 0 shows that this peer was not yet
    // in the list during its own setup.
    EXPECT_EQ(init[0].listed_at_setup, 0u);
    const auto received = s.peerman.ReceivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].command, "ping");
    EXPECT_EQ(received[0].payload, PING_PAYLOAD);

    // A wait for a ping shows as it grows.
    SetMockTimeSeconds(1700000000);
    // The fields are set by hand as if a ping had gone out 1.5 seconds before the mocked now. They
    // are in microseconds: 1700000000 s less 1500000 us gives a wait of exactly 1500000.
    ASSERT_TRUE(WithNodeOf(*s.connman, peer, [](CNode* node) {
        node->m_ping_nonce_sent = 5;
        node->m_ping_sent_time = 1700000000LL * 1000000 - 1500000;
    }));
    // This refills the vector that st refers into, so from here on only stats[0] may be read.
    s.connman->CollectPeerStats(stats);
    EXPECT_EQ(stats[0].m_ping_wait_us, 1500000);
    SetMockTimeSeconds(1700000002);
    s.connman->CollectPeerStats(stats);
    // The clock moved on by 2 seconds with the ping still open: 1500000 + 2000000 = 3500000.
    EXPECT_EQ(stats[0].m_ping_wait_us, 3500000);
    // Mock time is process-wide, so it is switched off again for the tests that follow.
    SetMockTimeSeconds(0);
}

// A wrong start or an oversized length closes the connection, while a bad checksum or command
// costs just that message, because its length is still good and the next header can be found.
TEST(ConnmanSockets, FramingFaultsEndTheConnectionOrOnlyTheMessage) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool closes;
        uint64_t other_bytes;  // counted under "*other*"
    };
    // The last argument of RawMessage overrides the size in the header, and the one before it the
    // checksum. The size case therefore sends a header alone, and the node has to refuse it
    // without waiting for a payload.
    const std::vector<Case> cases = {
        {"another network's start", RawMessage("ping", PING_PAYLOAD, {0x0b, 0x11, 0x09, 0x07}),
         true, 0},
        {"one byte over the largest size",
         RawMessage("block", {}, testlib::MAIN_MESSAGE_START, {}, 4000001), true, 0},
        {"a bad checksum",
         RawMessage("ping", PING_PAYLOAD, testlib::MAIN_MESSAGE_START, {{1, 2, 3, 4}}), false, 32},
        {"a bad command", RawMessage(std::string("pi\x01ng"), PING_PAYLOAD), false, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh manager for each case keeps the byte counters and the record of messages from
        // adding up across cases.
        StartableConnman s;
        ASSERT_TRUE(s.Start());
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(s.port));
        ASSERT_TRUE(peer.Send(c.bytes));
        if (c.closes) {
            EXPECT_TRUE(peer.WaitForClose());
            continue;
        }
        // The next message is read and answered as usual.
        ExpectPong(peer);
        std::vector<PeerStats> stats;
        s.connman->CollectPeerStats(stats);
        ASSERT_EQ(stats.size(), 1u);
        // The rejected message is booked here in full, 24 + 8 bytes, even when its command was a
        // proper "ping". That is why "ping" below stands at 32, the good message alone, and not at
        // 64.
        EXPECT_EQ(stats[0].m_recv_bytes_per_msg.at(MESSAGE_TYPE_OTHER), c.other_bytes);
        EXPECT_EQ(stats[0].m_recv_bytes_per_msg.at("ping"), 32u);
        // Only the good ping got as far as the peer manager.
        EXPECT_EQ(s.peerman.ReceivedMessages().size(), 1u);
    }
    // The largest size itself is fine: the node waits for the payload.
    StartableConnman s;
    ASSERT_TRUE(s.Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    ASSERT_TRUE(peer.Send(RawMessage("block", {}, testlib::MAIN_MESSAGE_START, {}, 4000000)));
    // False means that the connection was still open after 300 ms. The peer count then confirms
    // that the node kept its side too.
    EXPECT_FALSE(peer.WaitForClose(300));
    EXPECT_EQ(s.connman->CountPeers(CConnman::DIRECTION_ALL), 1u);
}

TEST(ConnmanSockets, AFullSendQueuePausesThePeer) {
    StartableConnman s;
    // Half the size of one test message, so a single message left waiting in the queue is enough
    // to set the pause.
    s.options.send_buffer_max = 50000;
    ASSERT_TRUE(s.Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    // Besides testing the connection, this makes sure the node has listed the peer, without which
    // the lookup below would find nothing.
    ExpectPong(peer);
    // The peer reads nothing while we queue messages of 100 kB. How much the
    // kernel's loopback buffers absorb first depends on the machine, so queue
    // until the pause shows (at most 40 MB).
    std::vector<unsigned char> payload(100000, 0x33);
    int queued = 0;
    ASSERT_TRUE(WithNodeOf(*s.connman, peer, [&](CNode* node) {
        // At least 40 messages (4 MB) are queued even if the pause shows sooner, since an early
        // pause can end again while the kernel still has room. The other bound, 400 messages, ends
        // the loop if no pause ever comes.
        while (queued < 400 && !(queued >= 40 && node->m_pause_send)) {
            s.connman->SendMessageToPeer(node, SerializedNetMessage{payload, "block"});
            ++queued;
        }
        EXPECT_TRUE(node->m_pause_send);
    }));
    // Reading it all lets the socket thread drain the queue, and the pause ends.
    for (int i = 0; i < queued; ++i) {
        // Exactly as many messages are read as were queued, so nothing was lost while the peer was
        // paused and no block is left in front of the next pong.
        const auto msg = peer.ReadMessage();
        ASSERT_TRUE(msg);
        ASSERT_EQ(msg->command, "block");
        ASSERT_EQ(msg->payload.size(), payload.size());
    }
    ASSERT_TRUE(WaitUntil([&] {
        // Starting from true makes a failed lookup count as still paused rather than as success.
        bool paused = true;
        WithNodeOf(*s.connman, peer, [&](CNode* node) { paused = node->m_pause_send; });
        return !paused;
    }));
    ExpectPong(peer);
}

TEST(ConnmanSockets, AFullProcessQueuePausesReadingUntilDrained) {
    StartableConnman s;
    s.options.receive_flood_size = 5000;
    // While hold is set, ProcessMessages returns before taking anything off the queue, so the
    // queue can only grow until reading pauses.
    s.peerman.hold = true;
    ASSERT_TRUE(s.Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    // 400 messages of 1 kB, sent from another thread: once the node stops
    // reading, the sender blocks on full socket buffers.
    std::vector<uint8_t> stream;
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> payload(1000, static_cast<uint8_t>(i));
        // The first two bytes carry the index, high byte first; the low byte comes from the fill
        // value. For i = 300 they are 1 and 44, and 1 * 256 + 44 = 300.
        payload[0] = static_cast<uint8_t>(i >> 8);
        const std::vector<uint8_t> msg = RawMessage("tx", payload);
        stream.insert(stream.end(), msg.begin(), msg.end());
    }
    std::thread sender([&] { peer.Send(stream); });
    size_t queued = 0;
    ASSERT_TRUE(WaitUntil([&] {
        bool paused = false;
        WithNodeOf(*s.connman, peer, [&](CNode* node) {
            paused = node->m_pause_recv;
            // The queue size has its own lock. The value seen together with the pause is kept, to
            // be compared after the sleep.
            LOCK(node->m_process_queue_mutex);
            queued = node->m_process_queue_bytes;
        });
        return paused;
    }));
    // Reading stays paused: the queue does not grow past one receive.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WithNodeOf(*s.connman, peer, [&](CNode* node) {
        EXPECT_TRUE(node->m_pause_recv);
        LOCK(node->m_process_queue_mutex);
        // The limit may be passed by one receive, because the pause is decided after the data is
        // in. The extra 1024 bytes (24 + 1000) allow for a message begun in an earlier receive and
        // completed by this one.
        EXPECT_LE(node->m_process_queue_bytes, 5000 + SOCKET_RECEIVE_CHUNK + 1024);
        EXPECT_EQ(node->m_process_queue_bytes, queued);
    });
    // hold has to be cleared before the wake-up. In the other order the message thread could wake,
    // still find hold set and go back to waiting.
    s.peerman.hold = false;
    s.connman->WakeMessageThread();
    // The sender gets through its 409600 bytes only because the node reads again, so joining any
    // earlier would block for good.
    sender.join();
    ASSERT_TRUE(WaitUntil([&] { return s.peerman.ReceivedMessages().size() == 400; }));
    const auto received = s.peerman.ReceivedMessages();
    for (int i = 0; i < 400; ++i) {
        // Nothing was dropped or reordered across all the pauses.
        ASSERT_EQ(received[i].payload[0] * 256 + received[i].payload[1], i) << i;
    }
}

// No manager threads run here. The test calls the socket step itself, so it can look at the state
// between rounds.
TEST(ConnmanSockets, APeerWithQueuedOutputIsReadOnlyOnceItIsDrained) {
    testlib::TestConnman connman;
    // With no wait, each polling round returns at once even if no socket is ready.
    connman.SetSocketWait(0);
    auto [mine, theirs] = testlib::MakeSocketPair();
    // The node takes over the descriptor that Release gives up, and the peer list then holds its
    // own reference to the node.
    CNode* node =
        testlib::MakeTestNode(0, ConnectionType::INBOUND, testlib::Loopback(1000), mine.Release());
    connman.AddTestPeer(node);
    RawPeer peer(std::move(theirs));
    // More than the socket takes: the rest waits in the queue.
    const std::vector<unsigned char> big(4000000, 0x5a);
    connman.SendMessageToPeer(node, SerializedNetMessage{big, "block"});
    ASSERT_TRUE(peer.Send(RawMessage("ping", PING_PAYLOAD)));
    auto queued = [&] {
        LOCK(node->m_send_mutex);
        return !node->m_send_queue.empty();
    };
    ASSERT_TRUE(queued());
    // The ping is already waiting in the socket. Five rounds that leave the received count at 0
    // show that pending output keeps the node from reading.
    for (int i = 0; i < 5; ++i) connman.PollSocketsOnce();
    EXPECT_TRUE(queued());
    EXPECT_EQ(WITH_LOCK(node->m_recv_mutex, node->m_bytes_received), 0u);

    // The peer reads; the socket thread drains the queue, then reads.
    std::optional<testlib::RawReceived> got;
    // The read needs its own thread: it cannot finish until the queue is drained, and that takes
    // the polling done below on this thread.
    std::thread reader([&] { got = peer.ReadMessage(); });
    ASSERT_TRUE(WaitUntil([&] {
        connman.PollSocketsOnce();
        // 32 bytes is the whole ping (24 + 8), and they can be read only after the last of the big
        // message has left the queue.
        return WITH_LOCK(node->m_recv_mutex, node->m_bytes_received) == 32;
    }));
    // The join comes before got is examined, as the reader thread writes it.
    reader.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.size(), big.size());
    EXPECT_FALSE(queued());
    // With no message thread to consume it, the ping is still in the process queue.
    const std::optional<ReceivedNetMessage> ping = node->PopProcessMessage(1000000);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->m_command_name, "ping");
}

// With a socket wait far longer than any step may take, each step is done
// only if something ends the wait early.
TEST(ConnmanSockets, TheSocketWaitEndsForANewPeerAPartlySentQueueAnEndedPauseAndTheStop) {
    StartableConnman s;
    // The wait is 60 seconds, while WaitUntil gives up after 10. A step that had to sit out the
    // wait would therefore fail its check. It is set before Start so that the socket thread's
    // first wait already uses it.
    s.connman->SetSocketWait(60000);
    s.options.receive_flood_size = 5000;
    ASSERT_TRUE(s.Start());

    // A peer connected out while the thread waits is read at once.
    testlib::LoopbackListener target;
    // Automatic outbound selection is off in the test options, so the connection is opened from
    // the test thread while the socket thread is already waiting.
    s.connman->OpenOutboundConnection(
        PeerAddressRecord(testlib::Loopback(target.Port()), SERVICE_NONE), false, nullptr, nullptr,
        ConnectionType::OUTBOUND_FULL_RELAY);
    RawPeer peer(target.Accept(2000));
    ASSERT_GE(peer.Fd(), 0);
    ExpectPong(peer);

    // More than the socket takes at once: the rest goes out as the peer reads.
    CNode* node = s.connman->Peers().at(0);
    const std::vector<unsigned char> big(4000000, 0x5a);
    s.connman->SendMessageToPeer(node, SerializedNetMessage{big, "block"});
    const auto got = peer.ReadMessage();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.size(), big.size());

    // Input paused on a full queue resumes as soon as the queue drains, each
    // time: 200 kB against a flood size of 5 kB.
    s.peerman.hold = true;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 200; ++i) {
        const std::vector<uint8_t> msg = RawMessage("tx", std::vector<uint8_t>(1000, 0x11));
        stream.insert(stream.end(), msg.begin(), msg.end());
    }
    std::thread sender([&] { peer.Send(stream); });
    ASSERT_TRUE(WaitUntil([&] { return node->m_pause_recv.load(); }));
    s.peerman.hold = false;
    s.connman->WakeMessageThread();
    // The count is the first ping plus 200 "tx" messages. They make 204800 bytes against a limit
    // of 5000, so reading pauses again and again, and a single full wait in between would already
    // exceed the deadline.
    EXPECT_TRUE(WaitUntil([&] { return s.peerman.ReceivedMessages().size() == 201; }));
    sender.join();

    const auto start = std::chrono::steady_clock::now();
    // This joins the threads and destroys the manager, so node must not be used afterwards.
    // Finishing in under 20 seconds means that the 60-second wait was cut short.
    s.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Opens descriptors until n are open beyond those already there.
class ManyDescriptors {
public:
    // The soft limit is raised only when the hard limit allows it, with 256 to spare for the
    // sockets and files of the test itself: n = 1100 asks for 1356. The raised limit stays in
    // force for the process after the object is gone.
    explicit ManyDescriptors(int n) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        const rlim_t wanted = static_cast<rlim_t>(n) + 256;
        if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
            limit.rlim_cur = wanted;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int i = 0; i < n; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Running out of descriptors is not an error here. The caller compares Count() with
            // what it asked for.
            if (fd < 0) break;
            m_fds.emplace_back(fd);
        }
    }
    size_t Count() const { return m_fds.size(); }

private:
    std::vector<testlib::OwnedFd> m_fds;
};

TEST(ConnmanSockets, PeersAreServedWithMoreThanAThousandDescriptorsOpen) {
    // New descriptors get the lowest free number, so with 1100 held the sockets opened later are
    // numbered above 1023. The object must outlive the manager's work for that to hold.
    ManyDescriptors fds(1100);
    if (fds.Count() < 1100) GTEST_SKIP() << "the descriptor limit is too low here";
    StartableConnman s;
    ASSERT_TRUE(s.Start());
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<RawPeer>());
        ASSERT_TRUE(peers.back()->Connect(s.port));
        ExpectPong(*peers.back());
        SocketHandle socket = INVALID_SOCKET_HANDLE;
        ASSERT_TRUE(WithNodeOf(*s.connman, *peers.back(), [&](CNode* node) {
            socket = WITH_LOCK(node->m_socket_mutex, node->m_socket);
        }));
        // An fd_set could not hold these.
        EXPECT_GE(socket, 1024);
    }
    // All three peers are asked again once the last has joined, with a new payload so that an
    // answer to the first round could not pass for this one.
    for (auto& peer : peers) ExpectPong(*peer, {9, 9, 9, 9, 9, 9, 9, 9});
}

TEST(ConnmanSockets, APeerSilentPastTheHandshakeTimeIsDropped) {
    LogCategoriesOn net(LogCategory::NET);
    StartableConnman s;
    s.options.handshake_timeout = 1;
    LogCapture log;
    ASSERT_TRUE(s.Start());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    // The peer sends nothing at all. Ten seconds leave ample room over the 1-second limit for a
    // slow machine.
    EXPECT_TRUE(peer.WaitForClose(10000));
    // The peer can see the close before the node has finished with its record, so finalization is
    // polled.
    ASSERT_TRUE(WaitUntil([&] { return s.peerman.FinalizedPeers().size() == 1; }));
    EXPECT_NE(log.NewText().find("socket no message in first 1 seconds, 0 0 from 0\n"),
              std::string::npos);
}

TEST(ConnmanSockets, SettingTheMockTimeBackDropsNobody) {
    StartableConnman s;
    s.options.handshake_timeout = 1;
    ASSERT_TRUE(s.Start());
    RawPeer a, b;
    ASSERT_TRUE(a.Connect(s.port));
    ASSERT_TRUE(b.Connect(s.port));
    for (RawPeer* p : {&a, &b}) {
        ExpectPong(*p);
        // The raw peers never perform a handshake, so without the flag they would be dropped after
        // 1 second for that reason and the inactivity check would not be reached.
        ASSERT_TRUE(WithNodeOf(*s.connman, *p, [](CNode* node) { node->m_handshake_done = true; }));
    }
    // Past the handshake time (whole seconds) the inactivity rules apply in
    // full.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ExpectPong(a);
    ExpectPong(b);
    // A day back, with traffic going on under the mock time: received bytes
    // are dated a day back, and the check must date "now" the same way.
    SetMockTimeSeconds(SystemTimeSeconds() - 86400);
    // The pauses add up to 300 ms, which gives the socket thread time to run its check in the
    // mixed state: a has receive times a day back, while b's last traffic is still dated by the
    // real clock.
    for (int i = 0; i < 5; ++i) {
        ExpectPong(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    EXPECT_EQ(s.connman->CountPeers(CConnman::DIRECTION_ALL), 2u);
    ExpectPong(b);
    // The peer count alone could miss a drop still in progress; an empty list shows that no peer
    // was finalized.
    EXPECT_TRUE(s.peerman.FinalizedPeers().empty());
    SetMockTimeSeconds(0);
}

TEST(ConnmanAcceptance, BannedPeersAreDroppedAndOthersAccepted) {
    LogCategoriesOn net(LogCategory::NET);
    StartableConnman s;
    BanMan bans(s.datadir.Path() / "banlist.dat", nullptr, 86400);
    bans.BanAddress(IPv4("127.0.0.2"), 3600);
    s.options.ban_manager = &bans;
    ASSERT_TRUE(s.Start());
    LogCapture log;
    RawPeer banned;
    // The second argument is the source address. Any 127.x.x.x address is local on Linux, so one
    // machine can play several hosts. Connect succeeds even for the banned one, because the kernel
    // completes it before the node decides; the refusal shows as a close.
    ASSERT_TRUE(banned.Connect(s.port, "127.0.0.2"));
    EXPECT_TRUE(banned.WaitForClose());
    RawPeer other;
    ASSERT_TRUE(other.Connect(s.port, "127.0.0.3"));
    ExpectPong(other);
    EXPECT_NE(log.NewText().find("connection from 127.0.0.2:" + std::to_string(banned.LocalPort()) +
                                 " dropped (banned)\n"),
              std::string::npos);
    // The banned peer was turned away before a peer record was set up for it.
    EXPECT_EQ(s.peerman.InitializedPeers().size(), 1u);
}

TEST(ConnmanAcceptance, DiscouragedPeersComeInOnlyWhileTwoSlotsAreFree) {
    LogCategoriesOn net(LogCategory::NET);
    StartableConnman s;
    BanMan bans(s.datadir.Path() / "banlist.dat", nullptr, 86400);
    bans.DiscourageAddress(IPv4("127.0.0.5"));
    s.options.ban_manager = &bans;
    // Free slots at each discouraged arrival are 3, then 2, then 1, so the first two get in and
    // the third does not. The remaining slot goes to the ordinary peer further down.
    s.options.max_connections = 3;  // three inbound slots
    ASSERT_TRUE(s.Start());
    LogCapture log;
    RawPeer first, second, third;
    ASSERT_TRUE(first.Connect(s.port, "127.0.0.5"));
    ExpectPong(first);
    ASSERT_TRUE(second.Connect(s.port, "127.0.0.5"));
    ExpectPong(second);
    // One slot left: no more discouraged peers.
    ASSERT_TRUE(third.Connect(s.port, "127.0.0.5"));
    EXPECT_TRUE(third.WaitForClose());
    EXPECT_NE(log.NewText().find("connection from 127.0.0.5:" + std::to_string(third.LocalPort()) +
                                 " dropped (discouraged)\n"),
              std::string::npos);
    // Others still come in; the discouraged ones are marked to go first.
    RawPeer fine;
    ASSERT_TRUE(fine.Connect(s.port, "127.0.0.6"));
    ExpectPong(fine);
    for (RawPeer* p : {&first, &second, &fine}) {
        bool evict_first = false;
        ASSERT_TRUE(WithNodeOf(*s.connman, *p, [&](CNode* n) { evict_first = n->m_evict_first; }));
        EXPECT_EQ(evict_first, p != &fine);
    }
}

TEST(ConnmanAcceptance, NoPeersWhileTheNetworkIsOff) {
    LogCategoriesOn net(LogCategory::NET);
    StartableConnman s;
    ASSERT_TRUE(s.Start());
    RawPeer before;
    ASSERT_TRUE(before.Connect(s.port));
    ExpectPong(before);
    std::vector<bool> signalled;
    // Declared after the vector its handler writes to, so the handler is disconnected before the
    // vector is destroyed.
    boost::signals2::scoped_connection c = g_node_ui_signals.ConnectNetworkActiveChanged(
        [&](bool active) { signalled.push_back(active); });
    LogCapture log;
    s.connman->SetNetworkActive(false);
    // Repeating the same state must do nothing: the signal list checked below holds a single
    // false.
    s.connman->SetNetworkActive(false);
    EXPECT_TRUE(before.WaitForClose());
    RawPeer after;
    // The listening socket stays open while the network is off, so the connect itself works and
    // the node then closes the connection.
    ASSERT_TRUE(after.Connect(s.port));
    EXPECT_TRUE(after.WaitForClose());
    s.connman->SetNetworkActive(true);
    EXPECT_EQ(signalled, (std::vector<bool>{false, true}));
    const std::string text = log.NewText();
    EXPECT_NE(text.find("SetNetworkActive: 0\n"), std::string::npos);
    EXPECT_NE(text.find("Network not active, dropping peer=0\n"), std::string::npos);
    EXPECT_NE(text.find("connection from 127.0.0.1:" + std::to_string(after.LocalPort()) +
                        " dropped: not accepting new connections\n"),
              std::string::npos);
    // Switching back on is enough for new peers; no restart is needed.
    RawPeer again;
    ASSERT_TRUE(again.Connect(s.port));
    ExpectPong(again);
}

TEST(ConnmanAcceptance, FullSlotsEvictOnePeerForTheNewcomerUnlessAllAreProtected) {
    // Twenty alike peers are all protected: a 21st can be evicted.
    for (const int slots : {21, 20}) {
        SCOPED_TRACE(slots);
        LogCategoriesOn net(LogCategory::NET);
        StartableConnman s;
        s.options.max_connections = slots;
        ASSERT_TRUE(s.Start());
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < slots; ++i) {
            peers.push_back(std::make_unique<RawPeer>());
            ASSERT_TRUE(peers.back()->Connect(s.port));
            // Waiting for each pong makes the slots fill one by one, so all of them are taken when
            // the newcomer arrives.
            ExpectPong(*peers.back());
        }
        LogCapture log;
        RawPeer newcomer;
        ASSERT_TRUE(newcomer.Connect(s.port));
        const bool evicts = slots == 21;
        if (evicts) {
            ExpectPong(newcomer);
            ASSERT_TRUE(WaitUntil([&] { return s.peerman.FinalizedPeers().size() == 1; }));
        } else {
            EXPECT_TRUE(newcomer.WaitForClose());
        }
        int closed = 0;
        // Which peer is evicted is left open; only the number of closed connections counts. With
        // 21 slots one old peer goes, with 20 none does.
        for (auto& p : peers) closed += p->WaitForClose(50) ? 1 : 0;
        EXPECT_EQ(closed, evicts ? 1 : 0);
        // The total equals the slot count either way: an eviction swaps one peer for another, and
        // a refusal adds none.
        EXPECT_EQ(s.connman->CountPeers(CConnman::DIRECTION_INBOUND), static_cast<size_t>(slots));
        EXPECT_EQ(log.NewText().find(
                      "failed to find an eviction candidate - connection dropped (full)\n") !=
                      std::string::npos,
                  !evicts);
    }
}

TEST(ConnmanAcceptance, PeersOnAnOnionBindCountAsOnion) {
    uint16_t onion_port;
    {
        testlib::LoopbackListener probe;  // a port free a moment ago
        // The probe closes at the end of this scope, which frees the port for the manager to bind.
        onion_port = probe.Port();
    }
    StartableConnman s;
    s.options.onion_binds = {testlib::Loopback(onion_port)};
    ASSERT_TRUE(s.Start());
    ASSERT_EQ(s.connman->ListenPorts().size(), 2u);
    RawPeer plain, onion;
    ASSERT_TRUE(plain.Connect(s.port));
    ASSERT_TRUE(onion.Connect(onion_port));
    ExpectPong(plain);
    ExpectPong(onion);
    std::map<uint16_t, std::string> networks;
    std::vector<PeerStats> stats;
    s.connman->CollectPeerStats(stats);
    for (const PeerStats& st : stats) networks[st.m_addr.Port()] = st.m_network;
    EXPECT_EQ(networks, (std::map<uint16_t, std::string>{{plain.LocalPort(), "unroutable"},
                                                         {onion.LocalPort(), "onion"}}));
    // Onion binds are never our advertised addresses.
    EXPECT_TRUE(LocalAddressesCopy().empty());
}

TEST(ConnmanAcceptance, ListenerAndWhitelistPermissionsReachThePeer) {
    struct Case {
        const char* what;
        uint32_t whitebind;  // 0: a plain bind
        uint32_t whitelist;  // 0: none
        bool force_relay_option;
        uint32_t expected;
        bool legacy;
        bool bloom_service;
    };
    // The expected flags are compared exactly. PERM_IMPLICIT itself does not reach the peer: it is
    // replaced by concrete permissions, chosen with the help of the force relay option, and sets
    // the legacy mark.
    const std::vector<Case> cases = {
        {"plain", 0, 0, false, PERM_NONE, false, false},
        {"whitebind", PERM_NOBAN | PERM_BLOOMFILTER, 0, false, PERM_NOBAN | PERM_BLOOMFILTER, false,
         true},
        {"whitelist", 0, PERM_MEMPOOL, false, PERM_MEMPOOL, false, false},
        {"both add up", PERM_DOWNLOAD, PERM_ADDR, false, PERM_DOWNLOAD | PERM_ADDR, false, false},
        {"implicit", 0, PERM_IMPLICIT, false, PERM_RELAY | PERM_MEMPOOL | PERM_NOBAN, true, false},
        {"implicit with force relay", 0, PERM_IMPLICIT, true,
         PERM_FORCERELAY | PERM_MEMPOOL | PERM_NOBAN, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set in both directions and before Start, so no case inherits the value of the one before
        // it.
        gArgs.ForceOption("-whitelistforcerelay", c.force_relay_option ? "1" : "0");
        StartableConnman s;
        s.options.local_services = SERVICE_NETWORK;
        if (c.whitebind) {
            // With the plain bind removed, the whitebind is the only listener, and s.port is then
            // its port.
            s.options.binds.clear();
            s.options.whitebinds = {{c.whitebind, testlib::Loopback(0)}};
        }
        if (c.whitelist) {
            CNetSubnet loopback = CNetSubnet::FromAddressAndPrefix(IPv4("127.0.0.0"), 8);
            s.options.whitelisted_ranges = {{c.whitelist, loopback}};
        }
        ASSERT_TRUE(s.Start());
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(s.port));
        ExpectPong(peer);
        ASSERT_TRUE(WithNodeOf(*s.connman, peer, [&](CNode* node) {
            EXPECT_EQ(node->m_permissions, c.expected);
            EXPECT_EQ(node->m_whitelisted_legacy, c.legacy);
            // The bloom filter permission adds the service for this peer on top of the configured
            // local services.
            EXPECT_EQ(node->m_our_services,
                      c.bloom_service ? SERVICE_NETWORK | SERVICE_BLOOM : SERVICE_NETWORK);
        }));
    }
    // The options are shared by the whole process, so the last case's value must not remain.
    gArgs.ForceOption("-whitelistforcerelay", "0");
}

}  // namespace
