// A minimal blocking HTTP/1.1 client over one loopback TCP connection, for
// the tests and benchmarks of the HTTP server: requests are written as
// given, replies read by their Content-Length, so one connection carries
// many requests (keep-alive). Calls interrupted by a signal (a fuzzer's
// alarm, say) carry on rather than fail.
#ifndef TARNVALE_TEST_LIB_HTTP_CLIENT_H
#define TARNVALE_TEST_LIB_HTTP_CLIENT_H

#include <arpa/inet.h>
#include <lib/free_port.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <util/strencodings.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace testlib {

struct HttpReply {
    int status{0};  // 0: no complete reply (closed, timed out, malformed)
    std::string headers;
    std::string body;
};

// "POST <path>" with Basic credentials (none when empty) and a body.
inline std::string HttpPost(const std::string& path, const std::string& user_password,
                            const std::string& body, bool close = false) {
    std::string text = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!user_password.empty()) {
        text += "Authorization: Basic " + ToBase64FromString(user_password) + "\r\n";
    }
    if (close) text += "Connection: close\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return text;
}

class HttpConnection {
public:
    // Connects to 127.0.0.1:port; Connected() says whether it worked.
    explicit HttpConnection(uint16_t port, int timeout_seconds = 20) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0) return;
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 &&
            !(errno == EINTR && FinishInterruptedConnect(timeout_seconds))) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        timeval timeout{timeout_seconds, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
    ~HttpConnection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool Connected() const { return m_fd >= 0; }

    // Returns: whether all of `request` was written.
    bool Send(const std::string& request) {
        size_t done = 0;
        while (m_fd >= 0 && done < request.size()) {
            const ssize_t n =
                ::send(m_fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return m_fd >= 0;
    }

    // The next reply on the connection.
    HttpReply Receive() {
        HttpReply reply;
        size_t head_end;
        while ((head_end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return reply;
        }
        const std::string head = m_buffer.substr(0, head_end);
        size_t length = 0;
        const size_t at = FindHeader(head, "content-length:");
        if (at != std::string::npos) length = std::stoul(head.substr(at + 15));
        while (m_buffer.size() < head_end + 4 + length) {
            if (!Fill()) return reply;
        }
        if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return reply;
        reply.status = std::stoi(head.substr(9, 3));
        reply.headers = head;
        reply.body = m_buffer.substr(head_end + 4, length);
        m_buffer.erase(0, head_end + 4 + length);
        return reply;
    }

    HttpReply Exchange(const std::string& request) {
        if (!Send(request)) return {};
        return Receive();
    }

private:
    static size_t FindHeader(const std::string& head, const std::string& lower_name) {
        std::string lower = head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower.find(lower_name);
    }

    // An interrupted connect() goes on in the background: wait for its end.
    bool FinishInterruptedConnect(int timeout_seconds) {
        pollfd p{m_fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, timeout_seconds * 1000);
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof(error);
        return ready == 1 && ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
               error == 0;
    }

    bool Fill() {
        if (m_fd < 0) return false;
        char buf[16384];
        ssize_t n;
        do {
            n = ::recv(m_fd, buf, sizeof(buf), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        m_buffer.append(buf, static_cast<size_t>(n));
        return true;
    }

    int m_fd{-1};
    std::string m_buffer;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_HTTP_CLIENT_H
