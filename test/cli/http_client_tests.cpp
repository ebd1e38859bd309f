// One exchange through libevent's HTTP client against a loopback peer that
// the test plays: a whole reply; a connection never made (a port bound but
// not listening); and, once the connection was made and the request read, a
// close, a reset, half a reply, silence past the timeout and bytes that are
// no HTTP. Only the connection never made may be NO_CONNECTION: -rpcwait
// sends the call again for it alone.

#include <cli/http_client.h>
#include <gtest/gtest.h>
#include <lib/loopback_socket.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace {

// Reads a request's head and the body its Content-Length gives; the text
// read, empty when the connection ended first.
std::string ReadRequest(int fd) {
    std::string data;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || data.size() < need) {
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return {};
        data.append(buf, static_cast<size_t>(n));
        const size_t head_end = data.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
            const size_t length = data.find("Content-Length: ");
            need = head_end + 4 + (length < head_end ? std::stoul(data.substr(length + 16)) : 0);
        }
    }
    return data;
}

void Send(int fd, const std::string& text) { (void)send(fd, text.data(), text.size(), 0); }

const std::string BODY = R"({"result":5,"error":null,"id":1})";
const std::string REPLY = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(BODY.size()) + "\r\nConnection: close\r\n\r\n" + BODY;

struct Played {
    HttpExchange exchange;
    // Requests the peer read whole.
    int requests{0};
};

// Posts once to a peer that accepts one connection, reads the request and
// then does `after` with the connection (closed after it).
Played PostToPeer(const std::function<void(int)>& after, int64_t timeout_seconds = 30) {
    const testlib::LoopbackSocket listener(/*listening=*/true, 1);
    Played played;
    std::thread peer([&] {
        const int fd = accept(listener.Fd(), nullptr, nullptr);
        if (fd < 0) return;
        if (!ReadRequest(fd).empty()) {
            ++played.requests;
            after(fd);
        }
        close(fd);
    });
    HttpPost post;
    post.host = "127.0.0.1";
    post.port = listener.Port();
    post.credentials = "u:p";
    post.body = R"({"method":"getblockcount","params":[],"id":1})";
    post.timeout_seconds = timeout_seconds;
    played.exchange = PostOnce(post);
    peer.join();
    return played;
}

TEST(ClientHttp, AWholeReply) {
    const Played played = PostToPeer([](int fd) { Send(fd, REPLY); });
    EXPECT_EQ(played.exchange.failure, HttpExchange::Failure::NONE);
    EXPECT_EQ(played.exchange.status, 200);
    EXPECT_EQ(played.exchange.body, BODY);
    EXPECT_EQ(played.requests, 1);
}

TEST(ClientHttp, AConnectionNeverMadeIsNoConnection) {
    const testlib::LoopbackSocket closed(/*listening=*/false);
    HttpPost post;
    post.host = "127.0.0.1";
    post.port = closed.Port();
    post.body = "{}";
    post.timeout_seconds = 30;
    EXPECT_EQ(PostOnce(post).failure, HttpExchange::Failure::NO_CONNECTION);
}

TEST(ClientHttp, AConnectionLostAfterTheRequestIsNeverNoConnection) {
    using F = HttpExchange::Failure;
    const struct {
        const char* name;
        std::function<void(int)> after;
        int64_t timeout;
        F failure;
    } cases[] = {
        {"closed", [](int) {}, 30, F::CONNECTION_LOST},
        {"reset",
         [](int fd) {
             const linger no_linger{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof(no_linger));
         },
         30, F::CONNECTION_LOST},
        {"half a reply", [](int fd) { Send(fd, REPLY.substr(0, REPLY.size() - 5)); }, 30,
         F::CONNECTION_LOST},
        // Until the client gives up and closes its end.
        {"silent",
         [](int fd) {
             char c;
             (void)recv(fd, &c, 1, 0);
         },
         1, F::TIMEOUT},
        {"no HTTP", [](int fd) { Send(fd, "SSH-2.0-x\r\n\r\n"); }, 30, F::NOT_HTTP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Played played = PostToPeer(c.after, c.timeout);
        EXPECT_EQ(played.exchange.failure, c.failure);
        EXPECT_EQ(played.requests, 1);
    }
}

}  // namespace
