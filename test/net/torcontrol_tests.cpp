// The Tor control client: the reply parsers as tables, the connection's
// reply assembly, and the onion service controller against a fake control
// port on loopback that the test drives line by line (authentication,
// ADD_ONION, the key file, drops and reconnection).
#include <chainparams.h>
#include <crypto/hmac_sha256.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <gtest/gtest.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <netbase.h>
#include <poll.h>
#include <sys/stat.h>
#include <torcontrol.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using testlib::LoopbackListener;
using testlib::OwnedFd;

namespace {

// A valid version-3 onion name (without ".onion").
const std::string SERVICE_ID = "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dyp3kead";
// The fake Tor hands this value out, the key file must hold it byte for byte, and a later
// ADD_ONION must carry it. It ends in "=", so it also passes only if the reply parser splits at
// the first "=" and leaves the rest in the value. Some tests search the log for a piece of it, so
// a new value needs new search strings there.
const std::string PRIVATE_KEY = "ED25519-V3:c2VjcmV0LWtleS1ieXRlcw==";

// ---------------------------------------------------------------------------
// Parsers

TEST(TorReplyParsing, SplitControlReplyLine) {
    // Each row is the line, the text before the first space and the text after it. Only that first
    // space splits: "A B C" gives "A" and "B C". Without a space the rest is empty, and a leading
    // space gives an empty keyword.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"AUTH METHODS=NULL", "AUTH", "METHODS=NULL"},
        {"COOKIEFILE=\"tor-data/control_auth_cookie\"",
         "COOKIEFILE=\"tor-data/control_auth_cookie\"", ""},
        {"AUTH", "AUTH", ""},
        {"AUTH ", "AUTH", ""},
        {"", "", ""},
        {" METHODS=NULL", "", "METHODS=NULL"},
        {"A B C", "A", "B C"},
    };
    for (const auto& [line, keyword, rest] : cases) {
        SCOPED_TRACE(line);
        const auto [k, r] = SplitControlReplyLine(line);
        EXPECT_EQ(k, keyword);
        EXPECT_EQ(r, rest);
    }
}

TEST(TorReplyParsing, ParseControlReplyMapping) {
    using Map = std::map<std::string, std::string>;
    // An octal escape takes three digits only when the first is 0 to 3, so that the result fits a
    // byte. "\1234" is therefore octal 123 (83, "S") followed by a plain "4", while "\777" is
    // octal 77 (63, "?") followed by a plain "7". Text that ends inside a key or an open quote
    // empties the whole map, even after good pairs, whereas a word followed by a space just stops
    // the parsing and keeps what came before it.
    const std::vector<std::pair<std::string, Map>> cases = {
        {"METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"tor-data/control_auth_cookie\"",
         {{"METHODS", "COOKIE,SAFECOOKIE"}, {"COOKIEFILE", "tor-data/control_auth_cookie"}}},
        {"METHODS=NULL", {{"METHODS", "NULL"}}},
        {"ServiceID=exampleonion1234", {{"ServiceID", "exampleonion1234"}}},
        {"Tor=\"0.2.9.8 (git-a0df013ea241b026)\"", {{"Tor", "0.2.9.8 (git-a0df013ea241b026)"}}},
        {"PrivateKey=ED25519-V3:abc=def", {{"PrivateKey", "ED25519-V3:abc=def"}}},
        // A key without "=": nothing at all.
        {"ONLYKEY", {}},
        {"A=1 B", {}},
        // An empty key after two spaces stops parsing.
        {"A=1  B=2", {{"A", "1"}}},
        // Optional arguments after the pairs are ignored.
        {"A=1 OPT B=2", {{"A", "1"}}},
        // A later key replaces the earlier one.
        {"A=1 A=2", {{"A", "2"}}},
        // Keys out of order, repeated, and sharing their first eight bytes.
        {"B=1 A=2 B=3 A=4", {{"A", "4"}, {"B", "3"}}},
        {"KEYPREFIX2=b KEYPREFIX1=a KEYPREFIX1=c KEYPREFI=d",
         {{"KEYPREFI", "d"}, {"KEYPREFIX1", "c"}, {"KEYPREFIX2", "b"}}},
        // Several values with escapes, and plain ones between them.
        {"C=\"a\\tb\" B=\"plain\" A=\"c\\td\" D=x",
         {{"A", "c\td"}, {"B", "plain"}, {"C", "a\tb"}, {"D", "x"}}},
        // Escapes inside quotes.
        {"A=\"\\\\\"", {{"A", "\\"}}},
        {"A=\"\\101\"", {{"A", "A"}}},
        {"A=\"\\777\"", {{"A", "?7"}}},
        {"A=\"\\0\"", {{"A", std::string(1, '\0')}}},
        {"A=\"\\1234\"", {{"A", "S4"}}},
        {"A=\"a\\nb\\tc\\rd\"", {{"A", "a\nb\tc\rd"}}},
        {"A=\"say \\\"hi\\\"\" B=2", {{"A", "say \"hi\""}, {"B", "2"}}},
        {"A=\"\\q\"", {{"A", "q"}}},
        // An unterminated quoted value: nothing at all.
        {"A=\"open", {}},
        {"A=1 B=\"open\\\"", {}},
        {"A=", {{"A", ""}}},
        {"A=\"\"", {{"A", ""}}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        // The whole maps are compared, so a surplus key fails the row just as a missing one does.
        EXPECT_EQ(ParseControlReplyMapping(text), expected);
    }
}

// The expected value is built by hand as an HMAC over cookie, client nonce and server nonce in
// that order, with the text label as the key. The three parts are filled with different bytes, so
// swapping any two of them would change the hash and fail the test.
TEST(TorReplyParsing, SafeCookieHashIsTheHmacOfCookieAndBothNonces) {
    const std::vector<uint8_t> cookie(32, 0x11), client(32, 0x22), server(32, 0x33);
    const std::string key = "Tor safe cookie authentication server-to-controller hash";
    std::vector<uint8_t> joined = cookie;
    joined.insert(joined.end(), client.begin(), client.end());
    joined.insert(joined.end(), server.begin(), server.end());
    std::vector<uint8_t> expected(32);
    HmacSha256(reinterpret_cast<const unsigned char*>(key.data()), key.size())
        .Update(joined.data(), joined.size())
        .Finish(expected.data());
    EXPECT_EQ(SafeCookieHash(key, cookie, client, server), expected);
    EXPECT_NE(SafeCookieHash("other", cookie, client, server), expected);
}

// ---------------------------------------------------------------------------
// The event loop and the fake control port

struct EventBase {
    EventBase() {
        // This has to come before event_base_new: libevent gives locks only to bases created after
        // threading support was switched on.
        evthread_use_pthreads();
        base = event_base_new();
    }
    // Everything that registered events on the base has to be gone by now, so tests declare the
    // loop before the connections and controllers that use it; locals are destroyed in reverse
    // order.
    ~EventBase() { event_base_free(base); }
    // Runs the loop without blocking for about ms.
    void Pump(int ms = 20) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The body runs at least once, even for ms = 0. Each pass handles the events that are
        // ready and returns, and the 1 ms sleep lets timers fall due without spinning the
        // processor.
        do {
            event_base_loop(base, EVLOOP_NONBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < end);
    }
    event_base* base;
};

// Tor's side of the control connection, driven by the test on the same
// thread as the loop (the loop is pumped while waiting).
class FakeTor {
public:
    // Only a reference is kept, so the loop must outlive this object.
    explicit FakeTor(EventBase& loop) : m_loop(loop) {}
    // The port is the one the listener really has, so no fixed port number is needed.
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_listener.Port()); }

    // Pumping and accepting alternate because the connecting side runs on this same thread:
    // without the pump its reconnect timer and connect would not advance. The pump after a
    // successful accept lets the client's connected callback run before the caller checks its
    // effects.
    bool Accept(int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            m_loop.Pump(5);
            OwnedFd fd = m_listener.Accept(5);
            if (fd.Get() >= 0) {
                m_conn = std::move(fd);
                // Bytes left from the previous connection would otherwise be returned as the first
                // command of this one.
                m_in.clear();
                m_loop.Pump(10);
                return true;
            }
        }
        return false;
    }
    // The next command line (without CRLF), or none within the time.
    std::optional<std::string> ReadLine(int timeout_ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            // The buffer is looked at before the clock and the socket. Two commands that arrive in
            // one read are thus handed out one per call, and a line already buffered is returned
            // even when the time is up.
            const size_t eol = m_in.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = m_in.substr(0, eol);
                m_in.erase(0, eol + 2);
                return line;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            m_loop.Pump(2);
            pollfd pfd{m_conn.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, 2) == 1) {
                char buf[4096];
                const ssize_t n = ::read(m_conn.Get(), buf, sizeof(buf));
                // End of stream and read errors give the same empty result as a timeout; a test
                // that has to tell a close apart uses PeerClosed.
                if (n <= 0) return std::nullopt;
                m_in.append(buf, static_cast<size_t>(n));
            }
        }
    }
    // A write may take only part of the bytes, so it goes on from what was accepted. The reader
    // runs only while the loop is pumped, hence the pumps between writes. The last, longer pump
    // gives the client time to process everything, which is why tests can check the effects right
    // after Send.
    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_conn.Get(), bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                m_loop.Pump(2);
                continue;
            }
            done += static_cast<size_t>(n);
            m_loop.Pump(1);
        }
        m_loop.Pump(20);
    }
    // Whether the controller closed its end.
    bool PeerClosed(int timeout_ms = 2000) {
        // A readable socket whose read returns 0 means the other end has closed. Data still in
        // flight is read and thrown away until then.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            m_loop.Pump(2);
            pollfd pfd{m_conn.Get(), POLLIN, 0};
            if (::poll(&pfd, 1, 2) == 1) {
                char buf[4096];
                if (::read(m_conn.Get(), buf, sizeof(buf)) == 0) return true;
            }
        }
        return false;
    }
    // Closes Tor's end and pumps the loop, so the client's disconnect handling has had time to run
    // when this returns.
    void Drop() {
        m_conn.Reset();
        m_loop.Pump(20);
    }
    // Closes just the listening socket. An accepted connection stays open, so a test can first
    // stop listening and then drop it to make the following reconnects fail.
    void StopListening() { m_listener.Close(); }

    // The usual start: the PROTOCOLINFO request answered with the given
    // AUTH line.
    void AnswerProtocolInfo(const std::string& auth_line) {
        // The lines marked "250-" continue the reply and "250 " ends it, so the controller gets
        // all four lines as a single reply.
        EXPECT_EQ(ReadLine(), "PROTOCOLINFO 1");
        Send("250-PROTOCOLINFO 1\r\n250-" + auth_line +
             "\r\n250-VERSION Tor=\"0.4.8.9\"\r\n250 OK\r\n");
    }
    // A fresh connection through NULL authentication to the answered
    // ADD_ONION; returns that command (none when nobody connected).
    std::optional<std::string> ServeNullAuthentication() {
        // The steps follow the protocol: PROTOCOLINFO, then AUTHENTICATE, then ADD_ONION. A wrong
        // command on the way is reported as a test failure, and the returned ADD_ONION is left for
        // the caller to compare.
        if (!Accept()) return std::nullopt;
        AnswerProtocolInfo("AUTH METHODS=NULL");
        EXPECT_EQ(ReadLine(), "AUTHENTICATE");
        Send("250 OK\r\n");
        return AnswerAddOnion();
    }
    // Answers an ADD_ONION with a service id and key; returns the command.
    std::optional<std::string> AnswerAddOnion() {
        // The reply does not depend on the command, so a request for a new key and one with the
        // cached key both get the same service id and key. It is sent even if no command came; the
        // empty result then shows up in the caller's check.
        std::optional<std::string> command = ReadLine();
        Send("250-ServiceID=" + SERVICE_ID + "\r\n250-PrivateKey=" + PRIVATE_KEY +
             "\r\n250 OK\r\n");
        return command;
    }

private:
    EventBase& m_loop;
    LoopbackListener m_listener;
    OwnedFd m_conn;
    // Bytes read from the connection but not yet returned as lines.
    std::string m_in;
};

struct RegtestNetwork {
    // The selected network is global to the process, so the destructor puts "main" back for the
    // tests that follow.
    RegtestNetwork() { SelectNetwork("regtest"); }
    ~RegtestNetwork() { SelectNetwork("main"); }
};

// Leaves the onion network as it found it: proxies and reachability.
struct OnionStateRestored {
    ~OnionStateRestored() {
        // The proxy table, reachability and local addresses are global to the process too. The
        // loop walks a copy of the address list, so removing entries does not disturb the
        // iteration.
        ResetProxyTable();
        SetNetworkReachable(NETWORK_ONION, true);
        for (const auto& [addr, entry] : LocalAddressesCopy()) {
            if (addr.GetNetwork() == NETWORK_ONION)
                RemoveLocal(CService::FromAddressAndPort(addr, entry.port));
        }
    }
};

// Looks in the process's own list of local addresses instead of asking the controller, so it shows
// what the node would announce. Network, name and port must all match.
bool AdvertisesOnion(uint16_t port) {
    for (const auto& [addr, entry] : LocalAddressesCopy()) {
        if (addr.GetNetwork() == NETWORK_ONION && addr.ToText() == SERVICE_ID + ".onion" &&
            entry.port == port) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The connection

TEST(TorControlConnection, AssemblesRepliesAndRoutesThem) {
    // The loop comes first and the connection last, so the connection is destroyed while the event
    // base still exists.
    EventBase loop;
    FakeTor tor(loop);
    TorControlConnection conn(loop.base);
    int connected = 0, disconnected = 0;
    std::vector<TorControlReply> handled, events;
    // Replies that belong to no command, such as status 650 events, arrive through this signal;
    // the answers to commands go to the handler passed with each one.
    conn.reply_signal.connect(
        [&](TorControlConnection&, const TorControlReply& r) { events.push_back(r); });
    ASSERT_TRUE(conn.OpenSocket(
        tor.Address(), [&](TorControlConnection&) { ++connected; },
        [&](TorControlConnection&) { ++disconnected; }));
    ASSERT_TRUE(tor.Accept());
    EXPECT_EQ(connected, 1);
    const auto record = [&](TorControlConnection&, const TorControlReply& r) {
        handled.push_back(r);
    };
    // Both commands are sent before either is answered, so two handlers wait. The 250 reply uses
    // up one and the 552 reply the other, which leaves none for the "abc" line further down.
    ASSERT_TRUE(conn.SendCommand("PROTOCOLINFO 1", record));
    ASSERT_TRUE(conn.SendCommand("GETINFO x", record));
    EXPECT_EQ(tor.ReadLine(), "PROTOCOLINFO 1");
    EXPECT_EQ(tor.ReadLine(), "GETINFO x");

    // Three lines, one reply; an event between lines of the next reply
    // goes to the signal; a line of 3 characters is skipped; split reads.
    LogCategoriesOn tor_log(LogCategory::TOR);
    LogCapture log;
    tor.Send("250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"0.4.8.9\"\r\n250 OK\r\n");
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].status, 250);
    // The status code and the separator after it are stripped, and the text of the final line is
    // kept as well.
    EXPECT_EQ(handled[0].lines,
              (std::vector<std::string>{"AUTH METHODS=NULL", "VERSION Tor=\"0.4.8.9\"", "OK"}));
    tor.Send("650 CIRC 1 BUILT\r\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, 650);
    EXPECT_EQ(handled.size(), 1u);
    // The second line is cut off in the middle, so nothing may be delivered yet.
    tor.Send("25x\r\n552-part");
    EXPECT_EQ(handled.size(), 1u);
    // Completes the cut line to "partial". It ends in a bare "\n", which must count as a line end
    // just like "\r\n".
    tor.Send("ial\n552 Unrecognized\r\n");
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[1].status, 552);
    EXPECT_EQ(handled[1].lines, (std::vector<std::string>{"partial", "Unrecognized"}));
    // Nobody waits for this one; a non-numeric status is 0.
    tor.Send("abc unexpected\r\n");
    // The status 0 of this line is below the event range, so it is treated as the answer to a
    // command. With no handler waiting it is only logged, under the TOR category enabled above.
    EXPECT_NE(log.NewText().find("tor: Received unexpected sync reply 0"), std::string::npos);
    EXPECT_EQ(disconnected, 0);

    // The disconnected callback must run exactly once, and from then on SendCommand reports false
    // instead of queueing.
    tor.Drop();
    EXPECT_EQ(disconnected, 1);
    EXPECT_FALSE(conn.IsOpen());
    EXPECT_FALSE(conn.SendCommand("X", record));
}

TEST(TorControlConnection, ALineOverTheLimitEndsTheConnectionAsADrop) {
    EventBase loop;
    FakeTor tor(loop);
    TorControlConnection conn(loop.base);
    int disconnected = 0;
    ASSERT_TRUE(conn.OpenSocket(
        tor.Address(), [](TorControlConnection&) {},
        [&](TorControlConnection&) { ++disconnected; }));
    ASSERT_TRUE(tor.Accept());
    LogCapture log;
    // Exactly the limit, without a line end, is still an unfinished line and is kept. The single
    // byte sent afterwards takes the buffer over the limit.
    tor.Send(std::string(TorControlConnection::MAX_LINE_LENGTH, 'x'));
    loop.Pump(50);
    EXPECT_TRUE(conn.IsOpen());
    EXPECT_EQ(disconnected, 0);
    tor.Send("y");
    EXPECT_FALSE(conn.IsOpen());
    // Reported like any other drop, so the owner reconnects.
    EXPECT_EQ(disconnected, 1);
    EXPECT_NE(log.NewText().find("tor: Disconnecting because MAX_LINE_LENGTH exceeded"),
              std::string::npos);
    EXPECT_TRUE(tor.PeerClosed());
}

TEST(TorControlConnection, RefusesAnUnparsableAddress) {
    EventBase loop;
    TorControlConnection conn(loop.base);
    LogCapture log;
    // The address must be numeric; a host name is not resolved here. The call fails at once, so
    // the empty callbacks are not needed.
    EXPECT_FALSE(conn.OpenSocket("localhost:9051", {}, {}));
    EXPECT_NE(log.NewText().find("tor: Error parsing socket address localhost:9051"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// The controller

class ControllerTest : public ::testing::Test {
protected:
    // The order of the members matters. The network is chosen before the data directory is set up,
    // and the loop precedes the fake Tor that refers to it. A controller made in a test body is
    // destroyed before any of these, so its event base is still there.
    RegtestNetwork regtest;
    testlib::ScratchDataDir datadir;
    OnionStateRestored restore;
    EventBase loop;
    FakeTor tor{loop};
    CService target = testlib::Loopback(31337);
    // Every reconnect delay armed, in milliseconds.
    std::vector<int64_t> armed;

    std::unique_ptr<TorController> Make() {
        auto c = std::make_unique<TorController>(loop.base, tor.Address(), target);
        // Shrinks the real waiting a thousandfold: a delay of 1000 ms takes about 1 ms. The
        // observer is told the unscaled delay, so tests compare against 1000 and not 1.
        c->SetReconnectTimeScale(0.001);
        c->SetReconnectObserver([this](int64_t ms) { armed.push_back(ms); });
        return c;
    }
    // Opens the file anew on each call; a missing file reads as an empty string.
    std::string KeyFile() {
        std::ifstream in(GetDataDirectory() / "onion_v3_private_key", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

TEST_F(ControllerTest, NullAuthenticationPublishesAndCachesTheKey) {
    LogCapture log;
    auto controller = Make();
    EXPECT_EQ(tor.ServeNullAuthentication(), "ADD_ONION NEW:ED25519-V3 Port=19444,127.0.0.1:31337");
    EXPECT_TRUE(AdvertisesOnion(19444));
    EXPECT_EQ(controller->ServiceId(), SERVICE_ID);
    // The key file holds exactly the key, for the owner only.
    EXPECT_EQ(KeyFile(), PRIVATE_KEY);
    struct stat st {};
    ASSERT_EQ(::stat((GetDataDirectory() / "onion_v3_private_key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The onion proxy now points at Tor's SOCKS port.
    ProxySetting proxy;
    ASSERT_TRUE(GetProxyForNetwork(NETWORK_ONION, proxy));
    EXPECT_EQ(proxy.proxy.ToTextWithPort(), "127.0.0.1:9050");
    EXPECT_TRUE(proxy.randomize_credentials);
    // Destroying the controller must withdraw the address it advertised.
    controller.reset();
    EXPECT_FALSE(AdvertisesOnion(19444));
    const std::string text = log.NewText();
    EXPECT_NE(text.find("AddLocal(" + SERVICE_ID + ".onion:19444,4)"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << "the key was logged";

    // The next start asks for the same service with the cached key.
    auto again = Make();
    // The second controller shares nothing with the first but the data directory, so the key in
    // this command can only have come from the key file.
    EXPECT_EQ(tor.ServeNullAuthentication(),
              "ADD_ONION " + PRIVATE_KEY + " Port=19444,127.0.0.1:31337");
}

TEST_F(ControllerTest, AGivenOnionProxyIsLeftAlone) {
    testlib::ForcedOption onion("-onion", "127.0.0.1:7777");
    auto controller = Make();
    ASSERT_TRUE(tor.ServeNullAuthentication());
    ProxySetting proxy;
    // The option is set but nothing in the test applies it to the proxy table. An entry here could
    // only have been made by the controller.
    EXPECT_FALSE(GetProxyForNetwork(NETWORK_ONION, proxy));
}

TEST_F(ControllerTest, PasswordsAreQuotedWithEscapesAndNeverLogged) {
    struct Case {
        const char* password;
        const char* methods;
        std::optional<std::string> sent;
        const char* logged;
    };
    // An empty "sent" means that no command may follow. The first row shows the quoting: the
    // double quote and the backslash each get a backslash in front. The second shows that a given
    // password wins over NULL, and the third that it is not dropped in favour of another method.
    const std::vector<Case> cases = {
        {"pa\"ss\\word", "HASHEDPASSWORD", "AUTHENTICATE \"pa\\\"ss\\\\word\"", nullptr},
        {"plain", "NULL,HASHEDPASSWORD", "AUTHENTICATE \"plain\"", nullptr},
        {"plain", "SAFECOOKIE", std::nullopt,
         "tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not "
         "available"},
        {"", "HASHEDPASSWORD", std::nullopt,
         "tor: The only supported authentication mechanism left is password, but no password "
         "provided with -torpassword"},
        {"", "COOKIE", std::nullopt, "tor: No supported authentication method"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.methods);
        testlib::ForcedOption password("-torpassword", tc.password);
        LogCapture log;
        auto controller = Make();
        ASSERT_TRUE(tor.Accept());
        tor.AnswerProtocolInfo(std::string("AUTH METHODS=") + tc.methods);
        // An expected command gets the full five seconds. Where silence is expected the whole time
        // is spent waiting, so 200 ms has to do.
        EXPECT_EQ(tor.ReadLine(tc.sent ? 5000 : 200), tc.sent);
        const std::string text = log.NewText();
        if (tc.logged) {
            EXPECT_NE(text.find(tc.logged), std::string::npos) << text;
        }
        // An empty string is found in any text, so the search makes sense only for a real
        // password.
        if (*tc.password) {
            EXPECT_EQ(text.find(tc.password), std::string::npos);
        }
        // The controller goes before the connection. The other way round it would see a drop and
        // arm a reconnect, which could reach the listener ahead of the next round's controller.
        controller.reset();
        tor.Drop();
    }
}

class SafeCookieTest : public ControllerTest {
protected:
    // The content is the byte 0x5a repeated, so tests can build the matching cookie in memory
    // without reading the file. Writing again replaces the previous content.
    fs::path WriteCookie(size_t size) {
        const fs::path path = datadir.Path() / "control_auth_cookie";
        std::ofstream(path, std::ios::binary) << std::string(size, '\x5a');
        return path;
    }
    // Answers the challenge with a server nonce of `nonce_size` bytes;
    // returns the client nonce sent.
    std::vector<uint8_t> Challenge(const std::vector<uint8_t>& cookie, bool corrupt_hash,
                                   size_t nonce_size = 32) {
        const std::optional<std::string> line = tor.ReadLine();
        const std::string prefix = "AUTHCHALLENGE SAFECOOKIE ";
        EXPECT_TRUE(line && line->rfind(prefix, 0) == 0);
        const std::vector<uint8_t> client = HexToBytesFromString(line->substr(prefix.size()));
        EXPECT_EQ(client.size(), 32u);
        const std::vector<uint8_t> server(nonce_size, 0x77);
        // The hash covers the server nonce as it is really sent. With a nonce of 31 bytes the hash
        // is therefore still correct, and the length is the only thing left to refuse.
        std::vector<uint8_t> hash = SafeCookieHash(
            "Tor safe cookie authentication server-to-controller hash", cookie, client, server);
        // A single flipped bit must be enough for a refusal.
        if (corrupt_hash) hash[0] ^= 1;
        tor.Send("250 AUTHCHALLENGE SERVERHASH=" + BytesToHex(hash) +
                 " SERVERNONCE=" + BytesToHex(server) + "\r\n");
        return client;
    }
};

TEST_F(SafeCookieTest, TheRightServerHashIsAnsweredWithTheClientHash) {
    const fs::path cookie_path = WriteCookie(32);
    const std::vector<uint8_t> cookie(32, 0x5a);
    auto controller = Make();
    ASSERT_TRUE(tor.Accept());
    // Plain COOKIE is offered as well, yet the controller has to choose SAFECOOKIE and open with
    // AUTHCHALLENGE.
    tor.AnswerProtocolInfo("AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"" +
                           fs::PathToString(cookie_path) + "\"");
    const std::vector<uint8_t> client = Challenge(cookie, false);
    // The client's answer uses the same cookie and nonces as the server hash but the label for the
    // other direction, so the server's hash cannot simply be sent back. The 0x77 bytes must match
    // the nonce that Challenge sends.
    const std::vector<uint8_t> expected =
        SafeCookieHash("Tor safe cookie authentication controller-to-server hash", cookie, client,
                       std::vector<uint8_t>(32, 0x77));
    EXPECT_EQ(tor.ReadLine(), "AUTHENTICATE " + BytesToHex(expected));
    tor.Send("250 OK\r\n");
    EXPECT_EQ(tor.AnswerAddOnion(), "ADD_ONION NEW:ED25519-V3 Port=19444,127.0.0.1:31337");
    EXPECT_TRUE(AdvertisesOnion(19444));
}

// Each round breaks one thing: the server hash, the length of the server nonce, the size of the
// cookie file, or its path. In every round the controller must fall silent without sending
// AUTHENTICATE. One log capture spans them all and is searched at the end.
TEST_F(SafeCookieTest, AWrongServerHashOrCookieStopsAuthentication) {
    LogCapture log;
    {
        const fs::path cookie_path = WriteCookie(32);
        auto controller = Make();
        ASSERT_TRUE(tor.Accept());
        tor.AnswerProtocolInfo("AUTH METHODS=SAFECOOKIE COOKIEFILE=\"" +
                               fs::PathToString(cookie_path) + "\"");
        Challenge(std::vector<uint8_t>(32, 0x5a), true);
        EXPECT_EQ(tor.ReadLine(300), std::nullopt);
        controller.reset();
        tor.Drop();
    }
    {
        const fs::path cookie_path = WriteCookie(32);
        auto controller = Make();
        ASSERT_TRUE(tor.Accept());
        tor.AnswerProtocolInfo("AUTH METHODS=SAFECOOKIE COOKIEFILE=\"" +
                               fs::PathToString(cookie_path) + "\"");
        Challenge(std::vector<uint8_t>(32, 0x5a), false, 31);
        EXPECT_EQ(tor.ReadLine(300), std::nullopt);
        controller.reset();
        tor.Drop();
    }
    // 31 and 33 lie on either side of the required 32. A longer file must be refused, not cut down
    // to its first 32 bytes.
    for (const size_t size : {31u, 33u, 200u}) {
        SCOPED_TRACE(size);
        const fs::path cookie_path = WriteCookie(size);
        auto controller = Make();
        ASSERT_TRUE(tor.Accept());
        tor.AnswerProtocolInfo("AUTH METHODS=SAFECOOKIE COOKIEFILE=\"" +
                               fs::PathToString(cookie_path) + "\"");
        // Silence here means that not even AUTHCHALLENGE was sent: the cookie is checked before
        // the exchange starts.
        EXPECT_EQ(tor.ReadLine(300), std::nullopt);
        controller.reset();
        tor.Drop();
    }
    {
        auto controller = Make();
        ASSERT_TRUE(tor.Accept());
        tor.AnswerProtocolInfo("AUTH METHODS=SAFECOOKIE COOKIEFILE=\"no-such-dir/cookie\"");
        EXPECT_EQ(tor.ReadLine(300), std::nullopt);
        controller.reset();
        tor.Drop();
    }
    const std::string text = log.NewText();
    EXPECT_NE(text.find("does not match expected ServerHash"), std::string::npos);
    EXPECT_NE(text.find("tor: ServerNonce is not 32 bytes, as the Tor control protocol requires\n"),
              std::string::npos);
    EXPECT_NE(text.find("is not exactly 32 bytes, as the Tor control protocol requires\n"),
              std::string::npos);
    EXPECT_NE(text.find("tor: Authentication cookie no-such-dir/cookie could not be opened"),
              std::string::npos);
}

TEST_F(ControllerTest, ADropWithdrawsTheAddressAndReconnectsWithBackOff) {
    LogCapture log;
    auto controller = Make();
    ASSERT_TRUE(tor.ServeNullAuthentication());
    ASSERT_TRUE(AdvertisesOnion(19444));

    tor.Drop();
    EXPECT_FALSE(AdvertisesOnion(19444));
    EXPECT_EQ(armed, std::vector<int64_t>{1000});
    // It comes back and asks for the same service again.
    EXPECT_EQ(tor.ServeNullAuthentication(),
              "ADD_ONION " + PRIVATE_KEY + " Port=19444,127.0.0.1:31337");
    EXPECT_TRUE(AdvertisesOnion(19444));
    EXPECT_NE(log.NewText().find("RemoveLocal(" + SERVICE_ID + ".onion:19444)"), std::string::npos);

    // Nobody listens: each failed connect arms a longer wait; the
    // successful connect before started over at 1 s.
    armed.clear();
    // A delay of 1000 ms now takes 10 ms. The fifth wait is armed after the first four have
    // passed, 8125 ms unscaled or about 81 ms, well inside the second or more that the pump loop
    // allows.
    controller->SetReconnectTimeScale(0.01);
    // Has to come before the drop. With the listener still open the first reconnect would succeed
    // and the delay would not grow.
    tor.StopListening();
    tor.Drop();
    for (int i = 0; i < 200 && armed.size() < 5; ++i) loop.Pump(5);
    ASSERT_GE(armed.size(), 5u);
    // More delays may have been armed during the last pump; only the first five are compared.
    armed.resize(5);
    // Each delay is 1.5 times the one before, cut to whole milliseconds: 3375 gives 5062.5 and so
    // 5062.
    EXPECT_EQ(armed, (std::vector<int64_t>{1000, 1500, 2250, 3375, 5062}));
}

TEST_F(ControllerTest, AnOverLongLineIsADropToo) {
    auto controller = Make();
    ASSERT_TRUE(tor.ServeNullAuthentication());
    ASSERT_TRUE(AdvertisesOnion(19444));
    // The fake Tor keeps its end open, so the withdrawn address and the armed reconnect can come
    // only from the client's own handling of the limit.
    tor.Send(std::string(TorControlConnection::MAX_LINE_LENGTH + 1, 'z'));
    EXPECT_FALSE(AdvertisesOnion(19444));
    EXPECT_EQ(armed, std::vector<int64_t>{1000});
    ASSERT_TRUE(tor.Accept());
    EXPECT_EQ(tor.ReadLine(), "PROTOCOLINFO 1");
}

TEST_F(ControllerTest, AddOnionFailuresAdvertiseNothing) {
    struct Case {
        std::string reply;
        const char* logged;
    };
    // The last row reports success but has no ServiceID line. Nothing may be advertised and the
    // key may not be stored, although one was delivered. The other lines are logged without their
    // "=", while the PrivateKey line must not appear in the log.
    const std::vector<Case> cases = {
        {"510 Unrecognized command\r\n", "tor: Add onion failed with unrecognized command"},
        {"552 Bad\r\n", "tor: Add onion failed; error code 552"},
        {"250-PrivateKey=" + PRIVATE_KEY + "\r\n250-Other=1\r\n250 OK\r\n", "    Other1\n    OK"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.logged);
        LogCapture log;
        auto controller = Make();
        ASSERT_TRUE(tor.Accept());
        tor.AnswerProtocolInfo("AUTH METHODS=NULL");
        EXPECT_EQ(tor.ReadLine(), "AUTHENTICATE");
        tor.Send("250 OK\r\n");
        // This is the ADD_ONION command; its text is covered by other tests, so it only has to
        // arrive.
        EXPECT_TRUE(tor.ReadLine());
        tor.Send(tc.reply);
        EXPECT_FALSE(AdvertisesOnion(19444));
        EXPECT_FALSE(fs::exists(GetDataDirectory() / "onion_v3_private_key"));
        const std::string text = log.NewText();
        EXPECT_NE(text.find(tc.logged), std::string::npos) << text;
        EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << "the key was logged";
        controller.reset();
        tor.Drop();
    }
}

TEST_F(ControllerTest, TheMainNetworkDefaultTarget) {
    // Replaces the regtest choice of the fixture. The target has to be set again before Make,
    // which passes this member to the controller. The public port in the command follows the
    // network as well: 25035 instead of 19444.
    SelectNetwork("main");
    target = OnionServiceLocalTarget();
    EXPECT_EQ(target.ToTextWithPort(), "127.0.0.1:25035");
    auto controller = Make();
    EXPECT_EQ(tor.ServeNullAuthentication(), "ADD_ONION NEW:ED25519-V3 Port=25035,127.0.0.1:25035");
    EXPECT_TRUE(AdvertisesOnion(25035));
}

TEST(OnionServiceTarget, PerNetworkPorts) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"main", "127.0.0.1:25035"},
        {"test", "127.0.0.1:19335"},
        {"signet", "127.0.0.1:39335"},
        {"regtest", "127.0.0.1:19444"},
    };
    for (const auto& [network, text] : cases) {
        SelectNetwork(network);
        EXPECT_EQ(OnionServiceLocalTarget().ToTextWithPort(), text) << network;
    }
    // There is no fixture here to restore the network, so the test does it itself.
    SelectNetwork("main");
}

// ---------------------------------------------------------------------------
// The key file

TEST(SecretFile, ReplacesAtomicallyForTheOwnerOnlyAndNeverFollowsALink) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "onion_v3_private_key";
    const auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    };
    // A planted symlink at the key's name: the link is replaced, its
    // target untouched.
    const fs::path victim = dir.Path() / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, path);
    // The new content goes to a file with ".new" appended, which is then renamed over the path. A
    // rename replaces the link itself, so the file it points to is not written.
    ASSERT_TRUE(WriteSecretFile(path, "key-one"));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read(path), "key-one");
    EXPECT_EQ(read(victim), "precious");
    struct stat st {};
    // stat follows links, but the path was just shown not to be one, so this is the mode of the
    // key file itself.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the temporary name is removed, not followed.
    fs::create_symlink(victim, path.string() + ".new");
    ASSERT_TRUE(WriteSecretFile(path, "key-two"));
    EXPECT_EQ(read(path), "key-two");
    EXPECT_EQ(read(victim), "precious");
    EXPECT_FALSE(fs::exists(path.string() + ".new"));

    // A write that cannot happen keeps the old key: something that is not
    // a file at the temporary name (also for root) ...
    fs::create_directory(path.string() + ".new");
    EXPECT_FALSE(WriteSecretFile(path, "key-three"));
    EXPECT_EQ(read(path), "key-two");
    fs::remove(path.string() + ".new");
    // ... or a directory that refuses writes.
    const fs::path locked = dir.Path() / "locked";
    fs::create_directory(locked);
    const fs::path inner = locked / "onion_v3_private_key";
    ASSERT_TRUE(WriteSecretFile(inner, "old"));
    // Without write permission no temporary file can be created in the directory. Read and execute
    // stay, so the old file can still be opened for the check.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(locked.c_str(), W_OK) != 0) {  // root writes anyway
        EXPECT_FALSE(WriteSecretFile(inner, "new"));
        EXPECT_EQ(read(inner), "old");
    }
    // Entries of a directory without write permission cannot be deleted, so this is needed before
    // the scratch directory can be cleaned up.
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(ControllerTest, AFailedKeyWriteIsLoggedAndTheServiceStillAdvertised) {
    // A directory where the key file should be: the rename cannot replace it.
    fs::create_directory(GetDataDirectory() / "onion_v3_private_key");
    LogCapture log;
    auto controller = Make();
    ASSERT_TRUE(tor.ServeNullAuthentication());
    // Losing the key file costs only the same name at the next start; the service already exists
    // at Tor, so it is still announced.
    EXPECT_TRUE(AdvertisesOnion(19444));
    EXPECT_NE(log.NewText().find("tor: Error writing service private key to "), std::string::npos);
}

TEST(ReadWholeFile, ReadsInPiecesUpToTheLimit) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "f";
    std::ofstream(path, std::ios::binary) << std::string(1000, 'a');
    EXPECT_EQ(ReadWholeFile(path), std::make_pair(true, std::string(1000, 'a')));
    // Stops once over the limit: within one piece of it.
    const auto [ok, text] = ReadWholeFile(path, 32);
    // The flag tells only that the file could be read, not that it was read to the end. A caller
    // with a limit recognises an oversized file by a text longer than the limit.
    EXPECT_TRUE(ok);
    EXPECT_GT(text.size(), 32u);
    EXPECT_LE(text.size(), 32u + 128u);
    EXPECT_EQ(ReadWholeFile(dir.Path() / "missing"), std::make_pair(false, std::string()));
}

// ---------------------------------------------------------------------------
// The thread

TEST(TorControlThread, StartsHaltsAndJoins) {
    testlib::ScratchDataDir datadir;
    LoopbackListener listener;
    // The last argument is the value the option gets back at the end of the test.
    testlib::ForcedOption control("-torcontrol", "127.0.0.1:" + std::to_string(listener.Port()),
                                  DefaultTorControlAddress);
    StartTorControl(testlib::Loopback(1234));
    // No pumping is needed here: the control code runs its own loop on its own thread.
    OwnedFd conn = listener.Accept(5000);
    ASSERT_GE(conn.Get(), 0);
    char buf[64];
    const ssize_t n = ::read(conn.Get(), buf, sizeof(buf));
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "PROTOCOLINFO 1\r\n");
    // Halting ends the loop and joining waits for the thread, so the order matters: a join without
    // a halt would wait on a loop that keeps running.
    HaltTorControl();
    JoinTorControl();
    // Again after a join; and halting or joining nothing is harmless.
    StartTorControl(testlib::Loopback(1234));
    // Halted right after the start, possibly before the thread has connected; the join must still
    // return.
    HaltTorControl();
    JoinTorControl();
    HaltTorControl();
    JoinTorControl();
}

}  // namespace
