// The SOCKS5 client against scripted proxies on socket pairs and loopback.
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/scripted_socket.h>
#include <net/net_test_util.h>
#include <netbase.h>
#include <util/log_capture.h>

#include <chrono>
#include <thread>

using testlib::FromHex;
using testlib::OwnedFd;
using testlib::ScriptedPeer;
using testlib::ScriptStep;
using testlib::ToHex;

namespace {

// The CONNECT request for abc:25035.
constexpr char REQUEST_ABC[] = "050100030361626361cb";
// The array holds 20 hex digits and a terminating NUL, so 21 / 2 rounds down to the 10 bytes sent:
// four fixed bytes, the name length, three name bytes and two port bytes.
constexpr size_t REQUEST_ABC_SIZE = sizeof(REQUEST_ABC) / 2;
// A success reply with an IPv4 bound address.
constexpr char REPLY_OK_IPV4[] =
    "05000001"
    "7f000001"
    "1f90";

// What one run leaves behind. Checking the received bytes beside the result shows how far the
// client got before it stopped.
struct Exchange {
    bool result;
    std::string received;  // hex of what the proxy read
    std::string log;
};

// Runs Socks5 for dest:port against a proxy that follows script.
Exchange RunSocks5(const std::string& dest, uint16_t port, const ProxyLogin* login,
                   std::vector<ScriptStep> script, int64_t timeout_ms = 5000) {
    auto [mine, theirs] = testlib::MakeSocketPair();
    ScriptedPeer proxy(std::move(theirs), std::move(script));
    LogCapture log;
    Exchange out;
    out.result = Socks5(dest, port, login, mine.Get(), timeout_ms);
    // Our end closes before the join, so a proxy thread blocked reading the pair meets end of
    // file. The received bytes are read after the join, when that thread has finished adding to
    // them.
    mine.Reset();
    proxy.Join();
    out.received = ToHex(proxy.Received());
    // Only what this exchange logged: lines an earlier test left unwritten come first.
    out.log = log.NewText();
    return out;
}

TEST(Socks5, ConnectWithoutAuthentication) {
    const Exchange e = RunSocks5("abc", 25035, nullptr,
                                 {ScriptStep::Read(3), ScriptStep::Write(FromHex("0500")),
                                  ScriptStep::Read(REQUEST_ABC_SIZE),
                                  ScriptStep::Write(FromHex(REPLY_OK_IPV4)), ScriptStep::Stall()});
    EXPECT_TRUE(e.result);
    // Without a login the greeting offers one method, 00, so it is three bytes long: version,
    // method count, method.
    EXPECT_EQ(e.received, std::string("050100") + REQUEST_ABC);
}

TEST(Socks5, ConnectWithAuthentication) {
    const ProxyLogin login{"0", "0"};
    const Exchange e =
        RunSocks5("abc", 25035, &login,
                  {ScriptStep::Read(4), ScriptStep::Write(FromHex("0502")), ScriptStep::Read(5),
                   ScriptStep::Write(FromHex("0100")), ScriptStep::Read(REQUEST_ABC_SIZE),
                   ScriptStep::Write(FromHex(REPLY_OK_IPV4)), ScriptStep::Stall()});
    EXPECT_TRUE(e.result);
    EXPECT_EQ(e.received, std::string("05020002") + "0101300130" + REQUEST_ABC);
    // A proxy may still choose no authentication.
    const Exchange none =
        RunSocks5("abc", 25035, &login,
                  {ScriptStep::Read(4), ScriptStep::Write(FromHex("0500")),
                   ScriptStep::Read(REQUEST_ABC_SIZE), ScriptStep::Write(FromHex(REPLY_OK_IPV4)),
                   ScriptStep::Stall()});
    EXPECT_TRUE(none.result);
    // Offering a login does not force its use: after 0500 the request follows at once and no
    // credentials are sent.
    EXPECT_EQ(none.received, std::string("05020002") + REQUEST_ABC);
}

TEST(Socks5, BoundAddressForms) {
    // The fourth reply byte sets how much address follows: 01 means 4 bytes, 04 means 16, and 03
    // means a length byte and that many more. Two port bytes come last. An unknown type such as 05
    // has no known length, so the reply is refused.
    struct Case {
        const char* reply;
        bool ok;
    } cases[] = {
        {"05000001"
         "01020304"
         "0001",
         true},
        {"05000004"
         "00000000000000000000000000000001"
         "0001",
         true},
        {"05000003"
         "00"
         "0001",
         true},  // an empty name, then the port
        {"05000003"
         "03616263"
         "0001",
         true},
        {"05000005"
         "0001",
         false},
        {"05000001"
         "0102",
         false},  // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const Exchange e = RunSocks5("abc", 25035, nullptr,
                                     {ScriptStep::Read(3), ScriptStep::Write(FromHex("0500")),
                                      ScriptStep::Read(REQUEST_ABC_SIZE),
                                      ScriptStep::Write(FromHex(c.reply)), ScriptStep::Close()});
        EXPECT_EQ(e.result, c.ok);
    }
}

TEST(Socks5, FailuresAndTheirLogLines) {
    // An empty method closes the connection right after the greeting. A null reply closes it after
    // the method answer, and an empty reply closes it once the request has been read. The refusals
    // carry just four reply bytes, so the client has to judge the code in the second byte before
    // waiting for a bound address. In "0500000101" the header promises four IPv4 bytes and one
    // arrives.
    struct Case {
        const char* what;
        const char* method;  // the proxy's answer to the greeting
        const char* reply;   // its answer to the request; nullptr: close instead
        const char* line;
    } cases[] = {
        {"no-login greeting answered with 02", "0502", nullptr,
         "ERROR: Proxy requested wrong authentication method 02"},
        {"no acceptable method", "05ff", nullptr,
         "ERROR: Proxy requested wrong authentication method ff"},
        {"wrong version", "0400", nullptr, "ERROR: Proxy failed to initialize"},
        {"closed instead of a method", "", nullptr,
         "Socks5() connect to abc:25035 failed: InterruptibleRecv() timeout or other failure"},
        {"refused", "0500", "05050001", "Socks5() connect to abc:25035 failed: connection refused"},
        {"general failure", "0500", "05010001", "failed: general failure"},
        {"TTL", "0500", "05060001", "failed: TTL expired"},
        {"address type", "0500", "05080001", "failed: address type not supported"},
        {"an unknown code", "0500", "05090001", "Socks5() connect to abc:25035 failed: unknown"},
        {"reserved byte set", "0500", "05000101", "ERROR: Error: malformed proxy response"},
        {"reply of another version", "0500", "04000001", "ERROR: Proxy failed to accept request"},
        {"closed instead of a reply", "0500", "", "ERROR: Error while reading proxy response"},
        {"bound address cut short", "0500", "0500000101", "ERROR: Error reading from proxy"},
        {"name length missing", "0500", "05000003", "ERROR: Error reading from proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScriptStep> script{ScriptStep::Read(3)};
        if (*c.method) script.push_back(ScriptStep::Write(FromHex(c.method)));
        if (c.reply) {
            // The request is read before any answer is written, which keeps the dialogue in
            // protocol order and means the client's send does not meet a closed socket.
            script.push_back(ScriptStep::Read(REQUEST_ABC_SIZE));
            if (*c.reply) script.push_back(ScriptStep::Write(FromHex(c.reply)));
        }
        script.push_back(ScriptStep::Close());
        const Exchange e = RunSocks5("abc", 25035, nullptr, script);
        EXPECT_FALSE(e.result);
        // Searches for a fragment, so a row may leave out the common start of the line. The
        // captured log is printed when the fragment is missing.
        EXPECT_NE(e.log.find(c.line), std::string::npos) << e.log;
    }
}

TEST(Socks5, SendingToAClosedProxyFailsWithoutASignal) {
    // Without MSG_NOSIGNAL this send would raise SIGPIPE and end the process.
    auto [mine, theirs] = testlib::MakeSocketPair();
    // The other end is gone before the first byte, so the greeting itself fails to send and no
    // scripted proxy is needed.
    theirs.Reset();
    LogCapture log;
    EXPECT_FALSE(Socks5("abc", 25035, nullptr, mine.Get()));
    EXPECT_NE(log.Text().find("ERROR: Error sending to proxy"), std::string::npos);
}

TEST(Socks5, AuthenticationFailures) {
    const ProxyLogin login{"0", "0"};
    // The login answer needs version 01 and status 00. "0101" has the wrong status and "0200" the
    // wrong version, and both lead to the same log line.
    for (const char* status : {"0101", "0200"}) {
        const Exchange e =
            RunSocks5("abc", 25035, &login,
                      {ScriptStep::Read(4), ScriptStep::Write(FromHex("0502")), ScriptStep::Read(5),
                       ScriptStep::Write(FromHex(status)), ScriptStep::Close()});
        EXPECT_FALSE(e.result);
        EXPECT_NE(e.log.find("ERROR: Proxy authentication unsuccessful"), std::string::npos);
    }
    // Each length travels in a single byte, so 255 is the limit and 256 cannot be expressed. The
    // login is refused after the proxy has chosen method 02, which is why the script still plays
    // the greeting.
    const ProxyLogin long_login{std::string(256, 'u'), "p"};
    const Exchange e =
        RunSocks5("abc", 25035, &long_login,
                  {ScriptStep::Read(4), ScriptStep::Write(FromHex("0502")), ScriptStep::Stall()});
    EXPECT_FALSE(e.result);
    EXPECT_NE(e.log.find("ERROR: Proxy username or password too long"), std::string::npos);
}

TEST(Socks5, HostNameLengthLimit) {
    const std::string longest(255, 'a');
    const Exchange ok = RunSocks5(
        longest, 1, nullptr,
        {ScriptStep::Read(3), ScriptStep::Write(FromHex("0500")), ScriptStep::Read(5 + 255 + 2),
         ScriptStep::Write(FromHex(REPLY_OK_IPV4)), ScriptStep::Stall()});
    EXPECT_TRUE(ok.result);
    // Skips the six hex digits of the greeting; the request head then ends in ff, the length 255.
    EXPECT_EQ(ok.received.substr(6, 10), "05010003ff");
    const Exchange refused = RunSocks5(longest + "a", 1, nullptr, {ScriptStep::Stall()});
    EXPECT_FALSE(refused.result);
    // Unlike an overlong login, an overlong name is refused before the greeting, so the proxy
    // receives nothing.
    EXPECT_EQ(refused.received, "");
    EXPECT_NE(refused.log.find("ERROR: Hostname too long"), std::string::npos);
}

TEST(Socks5, UnansweredConnectFailsSilently) {
    // The proxy accepts the greeting and then says nothing, so the wait for the CONNECT reply runs
    // out after 300 ms. A timeout at this stage returns false without a log line, whereas a proxy
    // that closes here is logged as "Error while reading proxy response".
    const Exchange e = RunSocks5(
        "abc", 25035, nullptr,
        {ScriptStep::Read(3), ScriptStep::Write(FromHex("0500")), ScriptStep::Stall()}, 300);
    EXPECT_FALSE(e.result);
    EXPECT_EQ(e.log.find("ERROR"), std::string::npos) << e.log;
    EXPECT_EQ(e.log.find("Socks5()"), std::string::npos);
}

TEST(Socks5, StalledProxyIsCutShortByTheInterrupt) {
    // Raises the interrupt from a second thread because the main one is blocked inside Socks5. The
    // 150 ms delay gives it time to reach the wait for the method answer.
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        SetProxyReceiveInterrupt(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // Passes the regular receive timeout in place of the helper's 5000 ms, so an early return can
    // be credited to the interrupt. The 2500 ms bound below has meaning while that timeout stays
    // clearly above it.
    const Exchange e = RunSocks5("abc", 25035, nullptr, {ScriptStep::Read(3), ScriptStep::Stall()},
                                 SOCKS5_RECEIVE_TIMEOUT_MS);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joining first ensures the thread cannot set the flag again after the reset. The flag is
    // global, and left raised it would cut short the proxy reads of later tests.
    raiser.join();
    SetProxyReceiveInterrupt(false);
    EXPECT_FALSE(e.result);
    EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
    EXPECT_NE(e.log.find("InterruptibleRecv() timeout or other failure"), std::string::npos);
}

TEST(ConnectViaProxy, IsolatedCredentialsPerConnection) {
    // The credentials come from this global counter. Starting at 0 makes them "0" and then "1",
    // whatever ran earlier. It also keeps them to one digit: with "10" the login message would be
    // 7 bytes and Read(5) would no longer fit.
    ProxyIsolationCounter = 0;
    const std::vector<ScriptStep> script{ScriptStep::Read(4),
                                         ScriptStep::Write(FromHex("0502")),
                                         ScriptStep::Read(5),
                                         ScriptStep::Write(FromHex("0100")),
                                         ScriptStep::Read(REQUEST_ABC_SIZE),
                                         ScriptStep::Write(FromHex(REPLY_OK_IPV4)),
                                         ScriptStep::Stall()};
    // The expected digits in hex: 30 is "0" and 31 is "1". The same text serves as user name and
    // password, and it changes between the two connections.
    for (const char* credential : {"30", "31"}) {
        testlib::FakeSocks5Proxy proxy(script);
        const ProxySetting setting{Service(IPv4("127.0.0.1"), proxy.Port()), true};
        // The socket is created for the proxy's address, since that is what it connects to; "abc"
        // travels as text inside the request and is not resolved here.
        SocketHandle handle = CreateSocket(setting.proxy);
        bool proxy_failed = false;
        EXPECT_TRUE(ConnectViaProxy(setting, "abc", 25035, handle, 5000, proxy_failed));
        EXPECT_FALSE(proxy_failed);
        // As in RunSocks5, the client end closes before the join so that the proxy's side can see
        // the connection end.
        CloseSocket(handle);
        proxy.Join();
        EXPECT_EQ(ToHex(proxy.Received()),
                  std::string("05020002") + "0101" + credential + "01" + credential + REQUEST_ABC);
    }
}

TEST(ConnectViaProxy, UnreachableProxyIsReportedAsSuch) {
    uint16_t port;
    {
        testlib::LoopbackListener listener;
        // The listener reserves a free loopback port and releases it at the end of this block. The
        // connect below then finds nothing listening and is refused.
        port = listener.Port();
    }
    LogCapture log;
    const ProxySetting setting{Service(IPv4("127.0.0.1"), port), false};
    SocketHandle handle = CreateSocket(setting.proxy);
    bool proxy_failed = false;
    EXPECT_FALSE(ConnectViaProxy(setting, "abc", 25035, handle, 5000, proxy_failed));
    // The flag lets a caller tell a failure to reach the proxy from a failure beyond it. It starts
    // false, so a true value must come from the call.
    EXPECT_TRUE(proxy_failed);
    CloseSocket(handle);
    // A proxy connect counts as manual: its failure is always logged.
    EXPECT_NE(log.Text().find("connect() to 127.0.0.1:" + std::to_string(port) + " failed"),
              std::string::npos);
}

}  // namespace
