// The real HTTP server with the JSON-RPC handler on a loopback port, one
// worker and a work queue of depth one, so that a held command fills it.
// Each test starts its own server and talks to it over sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httprpc.h>
#include <httpserver.h>
#include <lib/held_command.h>
#include <lib/http_client.h>
#include <lib/loopback_rpc_server.h>
#include <lib/rpc_warmup_scope.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <shutdown_request.h>
#include <sync.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::HttpReply;
using Reply = HttpReply;

// One request on its own connection; Send then Receive.
class Exchange {
public:
    explicit Exchange(uint16_t port) : m_conn(port) { EXPECT_TRUE(m_conn.Connected()); }

    void Send(const std::string& method, const std::string& path, const std::string& auth,
              const std::string& body) {
        std::string text = testlib::HttpPost(path, auth, body, /*close=*/true);
        text.replace(0, 4, method);
        EXPECT_TRUE(m_conn.Send(text));
    }
    Reply Receive() { return m_conn.Receive(); }

private:
    testlib::HttpConnection m_conn;
};

// What the debug log holds so far.
std::string LogText() {
    std::ifstream in(GetDebugLogger().CurrentSettings().file_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Waits (at most ten seconds) until the log holds `count` lines with `part`.
bool WaitForLogLines(const std::string& part, size_t count) {
    for (int i = 0; i < 1000; ++i) {
        if (CountOf(LogText(), part) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::string RECEIVED = "Received a POST request for / from";
const std::string BAD_LOGIN = "ThreadRPCServer incorrect password attempt from 127.0.0.1:";

class HttpServerTest : public ::testing::Test {
protected:
    // "hold" joins the table while no server runs.
    static void SetUpTestSuite() {
        g_rpcCommandTable.appendCommand("hold", &testlib::HeldCommand::Row());
    }
    static void TearDownTestSuite() {
        g_rpcCommandTable.DropCommand("hold", &testlib::HeldCommand::Row());
    }
    void SetUp() override {
        m_server = std::make_unique<testlib::LoopbackRpcServer>(
            std::vector<std::pair<std::string, std::string>>{{"-rpcthreads", "1"},
                                                             {"-rpcworkqueue", "1"}},
            [] {
                AddHttpPathHandler("/unanswered", true,
                                   [](HTTPRequest*, const std::string&) { return false; });
                AddHttpPathHandler("/body/", false, [](HTTPRequest* req, const std::string& path) {
                    const std::string first = req->TakeBody();
                    const std::string second = req->TakeBody();
                    req->WriteReply(200, path + " " + first + "|" + second);
                    return true;
                });
            });
        m_port = m_server->port;
        m_cookie = m_server->cookie;
        m_warmup.End();
    }
    void TearDown() override {
        m_server.reset();
        RemoveHttpPathHandler("/unanswered", true);
        RemoveHttpPathHandler("/body/", false);
    }

    Reply Call(const std::string& method, const std::string& path = "/") const {
        Exchange exchange(m_port);
        exchange.Send("POST", path, m_cookie, R"({"method":")" + method + R"(","id":7})");
        return exchange.Receive();
    }

    LogCapture m_capture;
    // The server's trace lines tell the tests when a request arrived.
    LogCategoriesOn m_http_log{LogCategory::HTTP};
    testlib::RpcWarmupScope m_warmup;
    std::unique_ptr<testlib::LoopbackRpcServer> m_server;
    uint16_t m_port = 0;
    std::string m_cookie;
};

TEST_F(HttpServerTest, WarmupAnswersTheStatusText) {
    m_warmup.Restart();
    UpdateRpcWarmupStatus("Verifying blocks...");
    const Reply during = Call("uptime");
    EXPECT_EQ(during.status, 500);
    EXPECT_EQ(during.body,
              "{\"result\":null,\"error\":{\"code\":-28,\"message\":\"Verifying "
              "blocks...\"},\"id\":7}\n");
    m_warmup.End();
    const Reply after = Call("uptime");
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_NE(after.headers.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(HttpServerTest, FullQueueRefusesAndTheQueuedRequestLaterRuns) {
    Exchange held(m_port);
    held.Send("POST", "/", m_cookie, R"({"method":"hold","id":1})");
    ASSERT_TRUE(testlib::HeldCommand::WaitUntilHolding());
    // The running command is listed while it holds the worker.
    JSONRPCRequest info_request(m_server->Context());
    info_request.strMethodName = "getrpcinfo";
    info_request.params = UniValue(UniValue::VARR);
    const UniValue active = find_value(g_rpcCommandTable.Execute(info_request), "active_commands");
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(find_value(active[0], "method").get_str(), "hold");
    EXPECT_EQ(find_value(active[1], "method").get_str(), "getrpcinfo");
    Exchange queued(m_port);
    const size_t received = CountOf(LogText(), RECEIVED);
    queued.Send("POST", "/", m_cookie, R"({"method":"uptime","id":2})");
    ASSERT_TRUE(WaitForLogLines(RECEIVED, received + 1));
    Exchange refused(m_port);
    refused.Send("POST", "/", m_cookie, R"({"method":"uptime","id":3})");
    const Reply full = refused.Receive();
    EXPECT_EQ(full.status, 500);
    EXPECT_EQ(full.body, "Work queue depth exceeded");
    EXPECT_NE(LogText().find("WARNING: request rejected because http work queue depth exceeded, it "
                             "can be increased with the -rpcworkqueue= setting"),
              std::string::npos);

    testlib::HeldCommand::Release();
    const Reply first = held.Receive();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "{\"result\":\"released\",\"error\":null,\"id\":1}\n");
    const Reply second = queued.Receive();
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_NE(second.body.find("\"id\":2"), std::string::npos);
}

TEST_F(HttpServerTest, HandlersSeeThePathAndTheBodyOnce) {
    Exchange exchange(m_port);
    exchange.Send("PUT", "/body/w1?x=1", "", "payload");
    const Reply reply = exchange.Receive();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "w1?x=1 payload|");

    Exchange unanswered(m_port);
    unanswered.Send("GET", "/unanswered", "", "");
    const Reply unhandled = unanswered.Receive();
    EXPECT_EQ(unhandled.status, 500);
    EXPECT_EQ(unhandled.body, "Unhandled request");
    EXPECT_NE(LogText().find("~HTTPRequest: Unhandled request"), std::string::npos);

    RequestShutdown();
    const Reply closing = Call("uptime");
    CancelShutdownRequest();
    EXPECT_EQ(closing.status, 200);
    EXPECT_NE(closing.headers.find("Connection: close"), std::string::npos) << closing.headers;
}

TEST_F(HttpServerTest, AcceptedConnectionsSendWithoutNaglesDelay) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof(server)), 0);
    const std::string request = testlib::HttpPost("/body/x", "", "", /*close=*/false);
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char reply[256];
    ASSERT_GT(::recv(client, reply, sizeof(reply), 0), 0);
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);

    // The server's end of this connection is among this process's sockets.
    auto no_delay = [](int fd) {
        int value = -1;
        socklen_t size = sizeof(value);
        return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &size) == 0 ? value : -1;
    };
    int found = 0;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        if (!ParseInt32Strict(item.path().filename().string(), &fd) || fd == client) continue;
        sockaddr_in peer{};
        socklen_t peer_length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
            peer.sin_family != AF_INET || peer.sin_port != local.sin_port) {
            continue;
        }
        ++found;
        EXPECT_NE(no_delay(fd), 0);
    }
    EXPECT_EQ(found, 1);
    // Not the system's default: the client's end has it off.
    EXPECT_EQ(no_delay(client), 0);
    ::close(client);
}

TEST_F(HttpServerTest, WrongPasswordsWaitWithoutHoldingTheWorker) {
    // Five failed logins, each sent once the one before was refused: with
    // one worker and a queue of one, a worker sleeping out each delay would
    // queue the next, refuse the third (500) and hold the valid call back.
    std::vector<std::unique_ptr<Exchange>> bad;
    std::vector<int64_t> sent;
    const size_t refused_before = CountOf(LogText(), BAD_LOGIN);
    for (size_t i = 0; i < 5; ++i) {
        bad.push_back(std::make_unique<Exchange>(m_port));
        sent.push_back(SystemTimeMillis());
        bad.back()->Send("POST", "/", "__cookie__:wrong", R"({"method":"uptime"})");
        ASSERT_TRUE(WaitForLogLines(BAD_LOGIN, refused_before + i + 1));
    }
    const int64_t valid_start = SystemTimeMillis();
    const Reply valid = Call("uptime");
    const int64_t valid_millis = SystemTimeMillis() - valid_start;
    EXPECT_EQ(valid.status, 200) << valid.body;
    EXPECT_LT(valid_millis, 1000);
    for (size_t i = 0; i < bad.size(); ++i) {
        const Reply refused = bad[i]->Receive();
        // The event loop's timers start from the time it cached at its
        // last wake-up, which may lie a few milliseconds before the send.
        EXPECT_GE(SystemTimeMillis() - sent[i], 240) << i;
        EXPECT_EQ(refused.status, 401);
        EXPECT_NE(refused.headers.find("WWW-Authenticate: Basic realm=\"jsonrpc\""),
                  std::string::npos);
    }
}

// Each start takes its whitelists from its own options: those of a server
// that ran before in the process restrict no later one.
TEST_F(HttpServerTest, EachStartTakesItsOwnWhitelists) {
    struct Case {
        const char* whitelist;  // nullptr: none
        int uptime_status;
        int getrpcinfo_status;
    };
    const Case cases[] = {
        {"__cookie__:uptime", 200, 403},
        {"__cookie__:getrpcinfo,uptime", 200, 200},
        {nullptr, 200, 200},
        {"__cookie__:getrpcinfo", 403, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.whitelist ? c.whitelist : "none");
        m_server.reset();
        std::vector<std::pair<std::string, std::string>> options;
        if (c.whitelist) options.emplace_back("-rpcwhitelist", c.whitelist);
        m_server = std::make_unique<testlib::LoopbackRpcServer>(options);
        m_port = m_server->port;
        m_cookie = m_server->cookie;
        EXPECT_EQ(Call("uptime").status, c.uptime_status);
        EXPECT_EQ(Call("getrpcinfo").status, c.getrpcinfo_status);
    }
}

TEST_F(HttpServerTest, TimersFireOnceOnTheEventThreadUnlessDestroyedFirst) {
    HTTPRPCTimerInterface timers(HttpEventBase());
    EXPECT_STREQ(timers.KindName(), "HTTP");
    Mutex mutex;
    std::condition_variable cv;
    int fired = 0;
    std::thread::id fired_on;
    bool cancelled_ran = false;
    const int64_t start = SystemTimeMillis();
    std::unique_ptr<RPCTimerBase> timer(timers.CreateTimer(
        [&] {
            LOCK(mutex);
            ++fired;
            fired_on = std::this_thread::get_id();
            cv.notify_all();
        },
        1500));
    std::unique_ptr<RPCTimerBase> cancelled(timers.CreateTimer([&] { cancelled_ran = true; }, 200));
    cancelled.reset();
    {
        WAIT_LOCK(mutex, lock);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return fired > 0; }));
    }
    const int64_t elapsed = SystemTimeMillis() - start;
    EXPECT_GE(elapsed, 1490);
    EXPECT_LT(elapsed, 5000);
    EXPECT_NE(fired_on, std::this_thread::get_id());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    LOCK(mutex);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(cancelled_ran);
}

// It halts the test's server as the shutdown's interrupt step does.
TEST_F(HttpServerTest, StopWaitsUntilTheServersStopAndMeanwhileRequestsGet503) {
    // "stop" with the longest wait holds the one worker; once the intake
    // halts, new requests are refused, and the servers-stopping step makes
    // the stop reply at once instead of after ten seconds.
    const int64_t start = SystemTimeMillis();
    Exchange stop(m_port);
    ASSERT_FALSE(IsShutdownPending());
    stop.Send("POST", "/", m_cookie, R"({"method":"stop","params":[10000],"id":1})");
    // Not the log line of its arrival: the worker may not have taken it from
    // the queue yet, and a halted queue leaves queued requests unrun. The
    // command requests the shutdown before it waits.
    bool running = false;
    for (int i = 0; i < 1000 && !running; ++i) {
        running = IsShutdownPending();
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running);
    HaltHttpServerIntake();
    const Reply refused = Call("uptime");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(WaitForLogLines("Rejecting request while shutting down", 1));

    EndStopCommandWaits();
    const Reply stopped = stop.Receive();
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "{\"result\":\"Tarnvale Core stopping\",\"error\":null,\"id\":1}\n");
    // Below the stop's own ten seconds, with room for a loaded machine.
    EXPECT_LT(SystemTimeMillis() - start, 9500);
    EXPECT_TRUE(IsShutdownPending());
    CancelShutdownRequest();
}

}  // namespace
