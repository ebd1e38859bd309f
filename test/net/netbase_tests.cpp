// Name resolution without DNS, the proxy table and sockets on loopback.
#include <gtest/gtest.h>
#include <lib/scripted_socket.h>
#include <logging.h>
#include <net/net_test_util.h>
#include <netbase.h>
#include <sys/time.h>
#include <unistd.h>
#include <util/files.h>
#include <util/log_capture.h>

#include <chrono>
#include <thread>

using testlib::OwnedFd;
using testlib::ScriptedPeer;
using testlib::ScriptStep;

namespace {

TEST(NetworkNames, BothWays) {
    const std::pair<NetworkId, const char*> names[] = {
        {NETWORK_UNROUTABLE, "unroutable"}, {NETWORK_IPV4, "ipv4"}, {NETWORK_IPV6, "ipv6"},
        {NETWORK_ONION, "onion"},           {NETWORK_I2P, "i2p"},   {NETWORK_CJDNS, "cjdns"},
        {NETWORK_INTERNAL, "internal"}};
    for (const auto& [net, name] : names) EXPECT_EQ(NetworkName(net), name);

    // Parsing ignores case but is not the inverse of NetworkName: "i2p", "cjdns" and "internal"
    // are names it returns, yet they parse to NETWORK_UNROUTABLE, the answer for unknown text too.
    // Spaces are not trimmed, so "ipv4 " fails.
    struct Case {
        const char* text;
        NetworkId net;
    } cases[] = {{"ipv4", NETWORK_IPV4},        {"IPv6", NETWORK_IPV6},
                 {"Onion", NETWORK_ONION},      {"i2p", NETWORK_UNROUTABLE},
                 {"cjdns", NETWORK_UNROUTABLE}, {"internal", NETWORK_UNROUTABLE},
                 {"", NETWORK_UNROUTABLE},      {"ipv4 ", NETWORK_UNROUTABLE}};
    for (const Case& c : cases) EXPECT_EQ(NetworkFromName(c.text), c.net) << c.text;

    LogCapture log;
    EXPECT_EQ(NetworkFromName("TOR"), NETWORK_ONION);
    EXPECT_NE(log.Text().find("Warning: net name 'tor' is deprecated"), std::string::npos);
}

TEST(Resolution, HostsWithoutLookups) {
    struct Case {
        std::string text;
        bool ok;
        const char* result;
    } cases[] = {
        {"1.2.3.4", true, "1.2.3.4"},
        {"[::1]", true, "::1"},
        {"::ffff:1.2.3.4", true, "1.2.3.4"},
        {"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion", true,
         "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion"},
        {"localhost", false, ""},
        {"seed.example.org", false, ""},
        {"", false, ""},
        {"[]", false, ""},
        {std::string("1.2.3.4\0", 8), false, ""},
        {std::string("1.2.3.4\0garbage", 15), false, ""},
        // Inside the internal prefix: a resolver never yields one.
        {"fd6c:e9fe:4549:1187:ed9f:5d51:448d:986b", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CNetAddress out = IPv4("9.9.9.9");
        EXPECT_EQ(ResolveHostAddress(c.text, out, false), c.ok);
        EXPECT_EQ(out.ToText(), c.ok ? c.result : "9.9.9.9");
    }
}

TEST(Resolution, ServicesAndPorts) {
    // 25035 is the default port passed below and shows up when the text names none. "::1" has
    // colons but no port and becomes [::1]:25035. A port of 0, 65536 or -1 refuses the whole text
    // instead of falling back to the default.
    struct Case {
        std::string text;
        bool ok;
        const char* result;
    } cases[] = {
        {"1.2.3.4", true, "1.2.3.4:25035"},
        {"1.2.3.4:345", true, "1.2.3.4:345"},
        {"[::1]:1234", true, "[::1]:1234"},
        {"::1", true, "[::1]:25035"},
        {"[::1]", true, "[::1]:25035"},
        {"1.2.3.4:0", false, ""},
        {"1.2.3.4:65536", false, ""},
        {"1.2.3.4:-1", false, ""},
        {"pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion:9", true,
         "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion:9"},
        {"seed.example.org:345", false, ""},
        {"", false, ""},
        {std::string("1.2.3.4:9\0", 10), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CService out = Service(IPv4("9.9.9.9"), 9);
        EXPECT_EQ(ResolveService(c.text, out, 25035, false), c.ok);
        EXPECT_EQ(out.ToText(), c.ok ? c.result : "9.9.9.9:9");
        EXPECT_EQ(ParseNumericService(c.text, 25035).ToText(), c.ok ? c.result : "[::]:0");
    }
    // The failed lookup leaves the one old entry alone. The successful one also ends with size 1
    // but holds the new service, so results replace the vector's content and are not appended.
    std::vector<CService> services{Service(IPv4("9.9.9.9"), 9)};
    EXPECT_FALSE(ResolveServices("nohost.invalid", services, 1, false, 0));
    EXPECT_EQ(services.size(), 1u);
    ASSERT_TRUE(ResolveServices("[2a01::1]:7", services, 1, false, 2));
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].ToText(), "[2a01::1]:7");
}

TEST(Resolution, Subnets) {
    struct Case {
        std::string text;
        bool result;
        bool written;  // the output holds the subnet built
        const char* subnet;
    } cases[] = {
        {"1.2.3.4", true, true, "1.2.3.4/32"},
        {"1.2.3.0/24", true, true, "1.2.3.0/24"},
        {"1.2.3.0/255.255.255.0", true, true, "1.2.3.0/24"},
        {"1.2.3.4/33", false, true, "::/0"},
        {"1.2.3.4/255.0.255.0", false, true, "::/0"},
        {"1.2.3.4/", false, false, ""},
        {"/24", false, false, ""},
        {"example.org/24", false, false, ""},
        {"1.2.3.4/ 24", false, false, ""},
        {"2001:db8::/32", true, true, "2001:db8::/32"},
        {"[2001:db8::]/32", true, true, "2001:db8::/32"},
        {"2001:db8::/ffff:ffff::", true, true, "2001:db8::/32"},
        {"6hzph5hv6337r6p2.onion", true, true, "6hzph5hv6337r6p2.onion"},
        {std::string("1.2.3.4\0/8", 10), false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CNetSubnet marker = CNetSubnet::FromAddressAndPrefix(IPv4("9.9.9.0"), 24);
        CNetSubnet out = marker;
        EXPECT_EQ(ParseSubnet(c.text, out), c.result);
        if (c.written) {
            EXPECT_EQ(out.ToText(), c.subnet);
            EXPECT_EQ(out.IsValidSubnet(), c.result);
        } else {
            EXPECT_EQ(out, marker);
        }
    }
}

// Empties the proxy table around each test, since a proxy left in it would change the answers of
// the next one. TearDown runs even when an ASSERT has ended the test body early.
class ProxyTableTest : public ::testing::Test {
protected:
    void SetUp() override { ResetProxyTable(); }
    void TearDown() override { ResetProxyTable(); }
};

TEST_F(ProxyTableTest, InvalidSettingsAreRefused) {
    ProxySetting out{Service(IPv4("9.9.9.9"), 9), true};
    EXPECT_FALSE(GetProxyForNetwork(NETWORK_IPV4, out));
    EXPECT_EQ(out.proxy, Service(IPv4("9.9.9.9"), 9));
    EXPECT_FALSE(SetProxyForNetwork(NETWORK_IPV4, ProxySetting{}));
    EXPECT_FALSE(SetNameResolutionProxy(ProxySetting{}));
    EXPECT_FALSE(HasNameResolutionProxy());

    const ProxySetting first{Service(IPv4("127.0.0.1"), 9050), false};
    ASSERT_TRUE(SetProxyForNetwork(NETWORK_IPV4, first));
    EXPECT_FALSE(SetProxyForNetwork(NETWORK_IPV4, ProxySetting{Service(IPv4("0.0.0.0"), 1)}));
    ASSERT_TRUE(GetProxyForNetwork(NETWORK_IPV4, out));
    EXPECT_EQ(out.proxy, first.proxy);
    EXPECT_FALSE(out.randomize_credentials);
}

TEST_F(ProxyTableTest, OneProxyForTheNetworksOfMinusProxy) {
    // What start-up does with -proxy.
    const ProxySetting proxy{Service(IPv4("127.0.0.1"), 9050), true};
    for (NetworkId net : {NETWORK_IPV4, NETWORK_IPV6, NETWORK_ONION}) {
        ASSERT_TRUE(SetProxyForNetwork(net, proxy));
    }
    ASSERT_TRUE(SetNameResolutionProxy(proxy));
    EXPECT_TRUE(HasNameResolutionProxy());
    for (NetworkId net : {NETWORK_IPV4, NETWORK_IPV6, NETWORK_ONION}) {
        ProxySetting out;
        ASSERT_TRUE(GetProxyForNetwork(net, out));
        EXPECT_EQ(out.proxy, proxy.proxy);
        EXPECT_TRUE(out.randomize_credentials);
    }
    // There is no fallback between networks: I2P and CJDNS were not in the loop, so their lookups
    // fail although three other networks have a proxy.
    ProxySetting out;
    EXPECT_FALSE(GetProxyForNetwork(NETWORK_I2P, out));
    EXPECT_FALSE(GetProxyForNetwork(NETWORK_CJDNS, out));
    // Another port on the proxy's address is still the proxy.
    EXPECT_TRUE(IsProxyAddress(Service(IPv4("127.0.0.1"), 1)));
    EXPECT_FALSE(IsProxyAddress(IPv4("127.0.0.2")));
}

TEST(Sockets, RefusedAndInvalid) {
    LogCapture log;
    EXPECT_EQ(CreateSocket(Service(Onion("6hzph5hv6337r6p2.onion"), 1)), INVALID_SOCKET_HANDLE);
    EXPECT_FALSE(
        ConnectSocketWithTimeout(Service(IPv4("127.0.0.1"), 1), INVALID_SOCKET_HANDLE, 1000, true));
    SocketHandle handle = INVALID_SOCKET_HANDLE;
    EXPECT_FALSE(CloseSocket(handle));
    const std::string text = log.Text();
    EXPECT_NE(text.find("Cannot create socket for 6hzph5hv6337r6p2.onion:1: unsupported network"),
              std::string::npos);
    EXPECT_NE(text.find("Cannot connect to 127.0.0.1:1: invalid socket"), std::string::npos);

    EXPECT_EQ(SocketErrorText(987654), "Unknown error (987654)");
    EXPECT_EQ(SocketErrorText(ECONNREFUSED), "Connection refused (111)");
    // Both fields carry the sign: -1500 ms splits into -1 s and a remainder of -500 ms, which is
    // -500000 microseconds.
    const timeval tv = MillisecondsToTimeval(-1500);
    EXPECT_EQ(tv.tv_sec, -1);
    EXPECT_EQ(tv.tv_usec, -500000);
}

TEST(Sockets, ConnectsToALoopbackListenerAndClosesOnce) {
    testlib::LoopbackListener listener;
    const CService target = Service(IPv4("127.0.0.1"), listener.Port());
    SocketHandle handle = CreateSocket(target);
    ASSERT_NE(handle, INVALID_SOCKET_HANDLE);
    EXPECT_TRUE(ConnectSocketWithTimeout(target, handle, 5000, false));
    // The connect can succeed before this call, because the kernel completes the handshake for a
    // listening socket. One thread is therefore enough for both ends.
    OwnedFd accepted = listener.Accept();
    EXPECT_GE(accepted.Get(), 0);
    // CloseSocket sets the caller's handle to INVALID_SOCKET_HANDLE. The second close then returns
    // false and can't hit an unrelated descriptor that has been given the same number.
    EXPECT_TRUE(CloseSocket(handle));
    EXPECT_EQ(handle, INVALID_SOCKET_HANDLE);
    EXPECT_FALSE(CloseSocket(handle));
}

TEST(Sockets, RefusedConnectIsLoggedUnconditionallyOnlyWhenManual) {
    // The listener is gone at the end of the inner block, which leaves a port where a connect is
    // refused. This counts on no other program taking the port in between.
    uint16_t port;
    {
        testlib::LoopbackListener listener;
        port = listener.Port();
    }
    const CService target = Service(IPv4("127.0.0.1"), port);
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual);
        LogCapture log;
        SocketHandle handle = CreateSocket(target);
        ASSERT_NE(handle, INVALID_SOCKET_HANDLE);
        EXPECT_FALSE(ConnectSocketWithTimeout(target, handle, 5000, manual));
        CloseSocket(handle);
        const std::string text = log.Text();
        const bool logged = text.find("connect() to 127.0.0.1:" + std::to_string(port) +
                                      " failed") != std::string::npos;
        EXPECT_EQ(logged, manual);
        if (manual) {
            EXPECT_NE(text.find("Connection refused (111)"), std::string::npos);
        }
    }
}

TEST(Sockets, ConnectTimesOutWithinItsLimit) {
    // Nothing here accepts, so pending connections fill the listener's queue. On Linux a further
    // connect then gets neither success nor refusal and runs into the 200 ms limit. How many fit
    // before that isn't fixed, hence up to eight tries.
    testlib::LoopbackListener listener(0);
    const CService target = Service(IPv4("127.0.0.1"), listener.Port());
    std::vector<SocketHandle> handles;
    bool timed_out = false;
    LogCapture log;
    GetDebugLogger().EnableCategory(LogCategory::NET);
    for (int i = 0; i < 8 && !timed_out; ++i) {
        handles.push_back(CreateSocket(target));
        const auto start = std::chrono::steady_clock::now();
        if (!ConnectSocketWithTimeout(target, handles.back(), 200, false)) {
            timed_out = true;
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
        }
    }
    // The category and the handles are put back before the ASSERT, which would leave the function
    // and skip them.
    GetDebugLogger().DisableCategory(LogCategory::NET);
    for (SocketHandle& h : handles) CloseSocket(h);
    ASSERT_TRUE(timed_out);
    EXPECT_NE(
        log.Text().find("connection to 127.0.0.1:" + std::to_string(listener.Port()) + " timeout"),
        std::string::npos);
}

class RecvTest : public ::testing::Test {
protected:
    // Left raised, the flag would end the waits of later tests.
    void TearDown() override { SetProxyReceiveInterrupt(false); }
};

TEST_F(RecvTest, Outcomes) {
    {
        auto [mine, theirs] = testlib::MakeSocketPair();
        ScriptedPeer peer(std::move(theirs), {ScriptStep::Write({1, 2}), ScriptStep::Write({3})});
        uint8_t buf[3];
        // The three bytes arrive in two writes, of 2 and 1, so a single receive may return short
        // and the call has to go on until the buffer is full.
        EXPECT_EQ(InterruptibleRecv(buf, 3, mine.Get()), RECV_COMPLETE);
        EXPECT_EQ(buf[2], 3);
        EXPECT_EQ(InterruptibleRecv(buf, 0, mine.Get()), RECV_COMPLETE);
    }
    {
        auto [mine, theirs] = testlib::MakeSocketPair();
        ScriptedPeer peer(std::move(theirs), {ScriptStep::Write({1}), ScriptStep::Close()});
        uint8_t buf[3];
        EXPECT_EQ(InterruptibleRecv(buf, 3, mine.Get()), RECV_PEER_CLOSED);
    }
    {
        // Part of the bytes, then nothing: timed out at the fixed deadline.
        auto [mine, theirs] = testlib::MakeSocketPair();
        ScriptedPeer peer(std::move(theirs), {ScriptStep::Write({1}), ScriptStep::Stall()});
        uint8_t buf[3];
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(InterruptibleRecv(buf, 3, mine.Get(), 300), RECV_TIMED_OUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
        // Our end is released before the peer's destructor runs. By the reverse order of
        // declaration it would still be open at that point.
        mine.Reset();
    }
    {
        auto [mine, theirs] = testlib::MakeSocketPair();
        uint8_t buf[1];
        EXPECT_EQ(InterruptibleRecv(buf, 1, -1), RECV_SOCKET_ERROR);
    }
}

TEST_F(RecvTest, InterruptEndsAWaitWithinASlice) {
    auto [mine, theirs] = testlib::MakeSocketPair();
    ScriptedPeer peer(std::move(theirs), {ScriptStep::Stall()});
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        SetProxyReceiveInterrupt(true);
    });
    uint8_t buf[1];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(InterruptibleRecv(buf, 1, mine.Get()), RECV_INTERRUPTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // Destroying a std::thread that was not joined ends the program, so the checks above are
    // EXPECTs, which don't return early.
    raiser.join();
    mine.Reset();
}

TEST_F(RecvTest, DescriptorsAbove1023AreWaitedOnSafely) {
    // An fd_set holds descriptors up to 1023 only; the waits must not use one.
    if (RaiseFileHandleLimit(1600) < 1600) GTEST_SKIP() << "cannot raise the descriptor limit";
    auto [mine, theirs] = testlib::MakeSocketPair();
    // dup2 picks the number directly, so 1500 is reached without opening that many files. It has
    // to lie below the limit of 1600 asked for above.
    OwnedFd high(dup2(mine.Get(), 1500));
    ASSERT_EQ(high.Get(), 1500);
    ScriptedPeer peer(std::move(theirs), {ScriptStep::Write({1}), ScriptStep::Stall()});
    uint8_t buf[2];
    // The timeout together with the 1 in buf shows that a wait that succeeds and one that expires
    // both work on descriptor 1500.
    EXPECT_EQ(InterruptibleRecv(buf, 2, high.Get(), 200), RECV_TIMED_OUT);
    EXPECT_EQ(buf[0], 1);
    high.Reset();
    mine.Reset();

    testlib::LoopbackListener listener;
    const CService target = Service(IPv4("127.0.0.1"), listener.Port());
    SocketHandle created = CreateSocket(target);
    ASSERT_NE(created, INVALID_SOCKET_HANDLE);
    // The duplicate shares the open socket and its status flags with created, so closing created
    // ends neither the connection to come nor those settings.
    SocketHandle handle = dup2(created, 1501);
    CloseSocket(created);
    ASSERT_EQ(handle, 1501);
    EXPECT_TRUE(ConnectSocketWithTimeout(target, handle, 5000, true));
    CloseSocket(handle);
}

}  // namespace
