// Starting and stopping the connection manager: the address files, failed
// binds, conflicting options, the threads, and interrupting at any time.
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <lib/raw_peer.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <net/net_test_util.h>
#include <net/peer_file_util.h>
#include <node/ui_interface.h>
#include <peerfiles.h>
#include <util/log_capture.h>

#include <boost/signals2/connection.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using boost::signals2::scoped_connection;
using testlib::StartableConnman;

namespace {

// Message boxes shown while the object lives.
class MessageBoxes {
public:
    // The slot captures this object and stores the untranslated text, so the expected strings do
    // not depend on a language. Text and style are pushed together, which keeps equal indexes on
    // the same box.
    MessageBoxes()
        : m_connection(g_node_ui_signals.ConnectMessageBox(
              [this](const bilingual_str& message, const std::string&, unsigned int style) {
                  m_texts.push_back(message.m_original);
                  m_styles.push_back(style);
                  return true;
              })) {}
    std::vector<std::string> m_texts;
    std::vector<unsigned int> m_styles;

private:
    // Declared last, so the vectors exist before the slot is connected, and on destruction the
    // slot is disconnected before they go away.
    scoped_connection m_connection;
};

// Returns the position rather than a yes or no, so that two results can also show which line was
// logged first. A missing text gives npos.
size_t Find(const std::string& text, const std::string& what) { return text.find(what); }

TEST(ConnmanLifecycle, ADamagedPeersFileIsReplacedBeforeTheThreadsStart) {
    StartableConnman s;
    const fs::path peers = s.datadir.Path() / "peers.dat";
    testlib::WriteFileBytes(peers, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    LogCapture log;
    ASSERT_TRUE(s.Start());
    // The threads end only once interrupted, so this has to come before the join. The file is then
    // read before Stop is called, so that what is checked does not come from the stop path.
    s.connman->InterruptThreads();
    s.connman->JoinThreads();
    const std::string text = log.NewText();
    const size_t recreated = Find(text, "Invalid or missing peers.dat; recreating\n");
    ASSERT_NE(recreated, std::string::npos);
    EXPECT_LT(recreated, Find(text, "net thread start"));
    EXPECT_EQ(Find(text, "Loaded "), std::string::npos);
    // The fresh file reads back as an empty address book.
    CAddrMan fresh;
    EXPECT_TRUE(PeersFile(s.datadir.Path()).Read(fresh));
    EXPECT_EQ(fresh.EntryCount(), 0u);

    // The next start loads it.
    s.Stop();
    s.connman = std::make_unique<testlib::TestConnman>();
    // The assignment above destroyed the old manager, and the peer manager keeps a plain pointer
    // to it, so the pointer must be renewed before Start.
    s.peerman.connman = s.connman.get();
    LogCapture again;
    ASSERT_TRUE(s.Start());
    EXPECT_NE(Find(again.NewText(), "Loaded 0 addresses from peers.dat  "), std::string::npos);
}

// The interval is 900 seconds of mock time: after 899 nothing may be written, and one more second
// makes the task due. Start has already written a file, so it is removed first; that its removal
// succeeds also shows that it was there.
TEST(ConnmanLifecycle, TheAddressFileIsWrittenEveryQuarterOfAnHour) {
    LogCategoriesOn net(LogCategory::NET);
    StartableConnman s;
    ASSERT_TRUE(s.Start());
    const fs::path peers = s.datadir.Path() / "peers.dat";
    ASSERT_TRUE(fs::remove(peers));
    std::thread service([&] { s.scheduler.RunTaskLoop(); });
    LogCapture log;
    s.scheduler.AdvanceMockTime(899);
    // Mock time moves at once, but the task would run on the service thread, so real time must
    // pass before a missing file means anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(peers));
    s.scheduler.AdvanceMockTime(1);
    EXPECT_TRUE(testlib::WaitUntil([&] { return fs::exists(peers); }));
    // The loop has to be told to stop or the join would not return. Joining before the log is read
    // matters too, since the file can appear before the flush line is logged.
    s.scheduler.Stop();
    service.join();
    EXPECT_NE(Find(log.NewText(), "Flushed 0 addresses to peers.dat  "), std::string::npos);
}

// Five anchors are stored but only two are taken. Start removes the file, so the same anchors are
// not tried again by a later start, and a clean stop writes a new one. That one is empty here
// because no block-relay-only peer is connected.
TEST(ConnmanLifecycle, AnchorsAreReadOnceAndAtMostTwo) {
    StartableConnman s;
    s.options.auto_outbound = true;
    std::vector<PeerAddressRecord> five;
    for (int i = 1; i <= 5; ++i) {
        five.emplace_back(Service(IPv4(("1.2.3." + std::to_string(i)).c_str()), 25035),
                          SERVICE_NETWORK);
    }
    CDataStream payload(SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
    payload << five;
    const fs::path anchors = s.datadir.Path() / "anchors.dat";
    testlib::WriteFileBytes(anchors,
                            FramedPeerFile(std::vector<uint8_t>(payload.begin(), payload.end())));
    LogCapture log;
    ASSERT_TRUE(s.Start());
    EXPECT_NE(Find(log.NewText(), "2 block-relay-only anchors will be tried for connections.\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(anchors));
    // A clean stop writes the file again (no block-relay-only peers now).
    s.Stop();
    EXPECT_TRUE(fs::exists(anchors));
    EXPECT_TRUE(ReadAnchorsFile(anchors).empty());
}

// The other listener holds its port for the whole test, so the only configured bind fails. Two
// boxes must appear in this order, first the reason for that address and then the general failure.
TEST(ConnmanLifecycle, APortInUseIsReportedAndAFailedStartWritesNoFiles) {
    testlib::LoopbackListener other;
    StartableConnman s;
    s.options.auto_outbound = true;
    s.options.client_interface = &g_node_ui_signals;
    s.options.binds = {testlib::Loopback(other.Port())};
    MessageBoxes boxes;
    LogCapture log;
    EXPECT_FALSE(s.Start());
    const std::string in_use = "Unable to bind to 127.0.0.1:" + std::to_string(other.Port()) +
                               " on this computer. Tarnvale Core is probably already running.";
    EXPECT_EQ(boxes.m_texts,
              (std::vector<std::string>{in_use,
                                        "Failed to listen on any port. Use -listen=0 if you want "
                                        "this."}));
    EXPECT_EQ(boxes.m_styles,
              (std::vector<unsigned int>{MessageStyle::StyleError, MessageStyle::StyleError}));
    // Stopping comes before the log and the directory are examined, so the checks also cover the
    // stop path: after a failed start it must not write an address or anchors file.
    s.Stop();
    const std::string text = log.NewText();
    EXPECT_NE(Find(text, in_use + "\n"), std::string::npos);
    EXPECT_EQ(Find(text, "thread start"), std::string::npos);
    EXPECT_FALSE(fs::exists(s.datadir.Path() / "peers.dat"));
    EXPECT_FALSE(fs::exists(s.datadir.Path() / "anchors.dat"));
}

// The conflict is found midway through Start, after the net and addcon threads are running but
// before msghand exists. Stop therefore has to end a partly started manager, and both running
// threads must log their exit.
TEST(ConnmanLifecycle, ConnectListWithAutomaticOutboundFailsAndStopsCleanly) {
    StartableConnman s;
    s.options.auto_outbound = true;
    s.options.specified_outgoing = {"127.0.0.1:1"};
    s.options.client_interface = &g_node_ui_signals;
    MessageBoxes boxes;
    LogCapture log;
    EXPECT_FALSE(s.Start());
    EXPECT_EQ(boxes.m_texts,
              (std::vector<std::string>{"Cannot provide specific connections and have addrman find "
                                        "outgoing connections at the same."}));
    s.Stop();
    const std::string text = log.NewText();
    for (const char* line :
         {"net thread start", "addcon thread start", "net thread exit", "addcon thread exit"}) {
        EXPECT_NE(Find(text, line), std::string::npos) << line;
    }
    EXPECT_EQ(Find(text, "msghand"), std::string::npos);
}

TEST(ConnmanLifecycle, InterruptingIsHarmlessBeforeStartAndRepeated) {
    StartableConnman s;
    s.connman->InterruptThreads();
    s.connman->InterruptThreads();
    s.connman->JoinThreads();
    s.connman->CloseAllConnections();
    // Start clears the interrupt: the threads serve peers.
    LogCapture log;
    ASSERT_TRUE(s.Start());
    testlib::RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    // The reply needs both the socket thread and the message thread, so a pong shows that the
    // interrupts before Start left neither of them stopped.
    ASSERT_TRUE(peer.Send(testlib::RawMessage("ping", {1, 2, 3, 4, 5, 6, 7, 8})));
    const auto pong = peer.ReadMessage();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->command, "pong");

    s.connman->InterruptThreads();
    s.connman->JoinThreads();
    // A second join must find nothing left to wait for, because joining a std::thread that is no
    // longer joinable throws.
    s.connman->JoinThreads();
    s.connman->InterruptThreads();
    const std::string text = log.NewText();
    for (const char* name : {"net", "addcon", "msghand"}) {
        EXPECT_NE(Find(text, std::string(name) + " thread exit"), std::string::npos) << name;
    }
    // The stop path closes the peer's connection.
    s.connman->CloseAllConnections();
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_EQ(s.peerman.FinalizedPeers().size(), 1u);
}

}  // namespace
