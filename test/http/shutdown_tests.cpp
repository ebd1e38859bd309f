// The HTTP server stopped while clients keep sending, on its own without the
// RPC layer, so that one process can start and stop it round after round.
#include <arpa/inet.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <httpserver.h>
#include <lib/free_port.h>
#include <lib/http_client.h>
#include <logging.h>
#include <netinet/in.h>
#include <sync.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/system.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A reply that takes this long counts as a hang.
constexpr int REPLY_TIMEOUT_SECONDS = 10;

// What the clients of one round saw, request by request.
struct Tally {
    std::atomic<int> done{0};         // 200 from the handler
    std::atomic<int> unhandled{0};    // 500: still queued when the workers left
    std::atomic<int> full{0};         // 500: the queue was full
    std::atomic<int> unavailable{0};  // 503: sent after the intake halted
    std::atomic<int> closed{0};       // connection refused, reset or closed
    std::atomic<int> hung{0};
    Mutex mutex;
    std::vector<std::string> unexpected GUARDED_BY(mutex);

    void Count(const testlib::HttpReply& reply) REQUIRES(!mutex) {
        if (reply.status == 200 && reply.body == "done") {
            ++done;
        } else if (reply.status == 500 && reply.body == "Unhandled request") {
            ++unhandled;
        } else if (reply.status == 500 && reply.body == "Work queue depth exceeded") {
            ++full;
        } else if (reply.status == 503) {
            ++unavailable;
        } else {
            LOCK(mutex);
            unexpected.push_back(std::to_string(reply.status) + " " + reply.body);
        }
    }
};

// Connects and sends until `stop`, several requests per kept-alive
// connection, each waited for until its reply or the connection's end.
void RunClient(uint16_t port, const std::atomic<bool>& stop, Tally& tally) {
    while (!stop) {
        testlib::HttpConnection conn(port, REPLY_TIMEOUT_SECONDS);
        if (!conn.Connected()) {
            ++tally.closed;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        for (int i = 0; i < 4 && !stop; ++i) {
            const Clock::time_point sent = Clock::now();
            if (!conn.Send(testlib::HttpPost("/work", "", "x"))) {
                ++tally.closed;
                break;
            }
            const testlib::HttpReply reply = conn.Receive();
            if (reply.status == 0) {
                const bool timed_out =
                    Clock::now() - sent >= std::chrono::seconds(REPLY_TIMEOUT_SECONDS - 1);
                ++(timed_out ? tally.hung : tally.closed);
                break;
            }
            tally.Count(reply);
            if (reply.headers.find("Connection: close") != std::string::npos) break;
        }
    }
}

TEST(HttpServerShutdown, EveryClientIsAnsweredOrClosedWhileTheServerStops) {
    LogCapture capture;
    // The request callback logs each request, as under "-debug=http".
    LogCategoriesOn http_log(LogCategory::HTTP);
    SelectNetwork("regtest");
    struct Case {
        const char* name;
        int work_millis;  // the handler's time per request
        int depth;
    };
    // Idle workers leave at once while the event thread is still taking
    // requests; busy ones leave requests queued behind them.
    const Case cases[] = {{"idle workers", 0, 16}, {"busy workers", 2, 2}};
    constexpr int ROUNDS = 4;
    constexpr int CLIENTS = 6;
    for (const Case& c : cases) {
        for (int round = 0; round < ROUNDS; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const uint16_t port = testlib::FreeLoopbackPort();
            ASSERT_NE(port, 0);
            gArgs.ForceOption("-rpcport", std::to_string(port));
            gArgs.ForceOption("-rpcthreads", "2");
            gArgs.ForceOption("-rpcworkqueue", std::to_string(c.depth));
            ASSERT_TRUE(SetUpHttpServer());
            const int work_millis = c.work_millis;
            AddHttpPathHandler("/work", true, [work_millis](HTTPRequest* req, const std::string&) {
                if (work_millis > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(work_millis));
                }
                req->WriteReply(200, "done");
                return true;
            });
            LaunchHttpServer();

            Tally tally;
            std::atomic<bool> stop{false};
            std::vector<std::thread> clients;
            for (int i = 0; i < CLIENTS; ++i) {
                clients.emplace_back(RunClient, port, std::cref(stop), std::ref(tally));
            }
            // Under way first, then stopped as the node stops it.
            for (int i = 0; i < 1000 && tally.done.load() < 20; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_GE(tally.done.load(), 20);
            HaltHttpServerIntake();
            RemoveHttpPathHandler("/work", true);
            const Clock::time_point stopping = Clock::now();
            ShutDownHttpServer();
            const Clock::duration stop_time = Clock::now() - stopping;
            stop = true;
            for (std::thread& client : clients) client.join();

            // Far below the server's 30 seconds for idle connections.
            EXPECT_LT(stop_time, std::chrono::seconds(5));
            EXPECT_EQ(tally.hung.load(), 0);
            EXPECT_EQ(WITH_LOCK(tally.mutex, tally.unexpected), std::vector<std::string>{});
            gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        }
    }
}

// Connects to 127.0.0.1:port and hangs up at once. A connect that meets a
// full accept queue gives up after 20 ms, not the second the kernel waits
// to send its first try again.
bool ConnectAndHangUp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const timeval limit{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return connected;
}

// Clients that only connect and hang up, as fast as they can, while the
// server stops: the listening sockets are closed while the event thread
// accepts on them. Their listeners have no lock; closed from the stopping
// thread, one was freed twice (a crash in the stop) or never (its socket
// left listening, so later clients waited for an answer that never came).
TEST(HttpServerShutdown, ConnectionsArrivingWhileTheServerStopsEndRefused) {
    LogCapture capture;
    SelectNetwork("regtest");
    constexpr int ROUNDS = 100;
    constexpr int CLIENTS = 4;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint16_t port = testlib::FreeLoopbackPort();
        ASSERT_NE(port, 0);
        gArgs.ForceOption("-rpcport", std::to_string(port));
        gArgs.ForceOption("-rpcthreads", "1");
        ASSERT_TRUE(SetUpHttpServer());
        LaunchHttpServer();

        std::atomic<bool> stop{false};
        std::atomic<int> connected{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.emplace_back([&] {
                while (!stop) {
                    if (ConnectAndHangUp(port)) ++connected;
                }
            });
        }
        for (int i = 0; i < 1000 && connected.load() < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        HaltHttpServerIntake();
        ShutDownHttpServer();
        stop = true;
        for (std::thread& client : clients) client.join();
        EXPECT_GE(connected.load(), 50);
        EXPECT_FALSE(ConnectAndHangUp(port));
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
    }
}

}  // namespace
