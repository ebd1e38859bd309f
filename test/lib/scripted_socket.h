// Socket helpers for tests of code that talks to a peer or a proxy: a
// connected socket pair, a loopback listener, and a scripted peer that runs
// on its own thread (read n bytes, write bytes, stall until the other side
// closes), recording what it read. FakeSocks5Proxy is a loopback listener
// whose accepted connection runs such a script.
//
// Every descriptor and thread a helper creates is closed and joined by its
// destructor, also when a test fails half-way.
#ifndef TARNVALE_TEST_LIB_SCRIPTED_SOCKET_H
#define TARNVALE_TEST_LIB_SCRIPTED_SOCKET_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sync.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace testlib {

// One step of a scripted peer.
struct ScriptStep {
    enum Kind { READ, WRITE, STALL, CLOSE } kind;
    size_t count{0};             // READ: bytes to read
    std::vector<uint8_t> bytes;  // WRITE: bytes to send

    static ScriptStep Read(size_t n) { return {READ, n, {}}; }
    static ScriptStep Write(std::vector<uint8_t> b) { return {WRITE, 0, std::move(b)}; }
    // Reads and drops everything until the other side closes.
    static ScriptStep Stall() { return {STALL, 0, {}}; }
    // Closes the connection now.
    static ScriptStep Close() { return {CLOSE, 0, {}}; }
};

// A descriptor closed on destruction.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    ~OwnedFd() { Reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd(OwnedFd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        Reset();
        m_fd = std::exchange(o.m_fd, -1);
        return *this;
    }
    int Get() const { return m_fd; }
    int Release() { return std::exchange(m_fd, -1); }
    void Reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A connected stream pair; the first end is non-blocking (the side the
// code under test uses), the second blocking.
inline std::pair<OwnedFd, OwnedFd> MakeSocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Runs a script on a descriptor it owns, on its own thread.
class ScriptedPeer {
public:
    ScriptedPeer() = default;
    ScriptedPeer(OwnedFd fd, std::vector<ScriptStep> script) {
        Start(std::move(fd), std::move(script));
    }
    ~ScriptedPeer() { Join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    void Start(OwnedFd fd, std::vector<ScriptStep> script) {
        m_fd = std::move(fd);
        m_thread = std::thread([this, script = std::move(script)] { Run(script); });
    }
    void Join() {
        if (m_thread.joinable()) m_thread.join();
        m_fd.Reset();
    }
    // What the peer read, in order (STALL's bytes included).
    std::vector<uint8_t> Received() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_received;
    }

private:
    void Run(const std::vector<ScriptStep>& script) REQUIRES(!m_mutex) {
        for (const ScriptStep& step : script) {
            switch (step.kind) {
                case ScriptStep::READ:
                    if (!ReadUpTo(step.count)) return;
                    break;
                case ScriptStep::WRITE:
                    if (::send(m_fd.Get(), step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(step.bytes.size())) {
                        return;
                    }
                    break;
                case ScriptStep::STALL:
                    ReadUpTo(SIZE_MAX);
                    return;
                case ScriptStep::CLOSE:
                    m_fd.Reset();
                    return;
            }
        }
    }
    // False when the other side closed first.
    bool ReadUpTo(size_t n) REQUIRES(!m_mutex) {
        uint8_t buf[512];
        while (n > 0) {
            const ssize_t got = ::recv(m_fd.Get(), buf, std::min(n, sizeof(buf)), 0);
            if (got <= 0) return false;
            {
                LOCK(m_mutex);
                m_received.insert(m_received.end(), buf, buf + got);
            }
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    OwnedFd m_fd;
    std::thread m_thread;
    Mutex m_mutex;
    std::vector<uint8_t> m_received GUARDED_BY(m_mutex);
};

// A TCP listener on 127.0.0.1 with a kernel-chosen port. With a backlog of
// 0 and nobody accepting, connects after the first stay pending: a way to
// make a connect time out without leaving the host.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 8) {
        m_fd = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (m_fd.Get() < 0 || ::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            ::listen(m_fd.Get(), backlog) != 0 ||
            ::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        m_port = ntohs(sa.sin_port);
    }
    uint16_t Port() const { return m_port; }
    // Waits up to timeout_ms for one connection; an invalid fd when none came.
    OwnedFd Accept(int timeout_ms = 5000) {
        pollfd pfd{m_fd.Get(), POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) != 1) return OwnedFd();
        return OwnedFd(::accept4(m_fd.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Stops listening: later connects are refused.
    void Close() { m_fd.Reset(); }

private:
    OwnedFd m_fd;
    uint16_t m_port{0};
};

// A SOCKS5 proxy on loopback that accepts one connection and runs a script
// on it.
class FakeSocks5Proxy {
public:
    explicit FakeSocks5Proxy(std::vector<ScriptStep> script) {
        m_acceptor = std::thread([this, script = std::move(script)]() mutable {
            OwnedFd conn = m_listener.Accept();
            if (conn.Get() >= 0) m_peer.Start(std::move(conn), std::move(script));
        });
    }
    ~FakeSocks5Proxy() { Join(); }
    uint16_t Port() const { return m_listener.Port(); }
    void Join() {
        if (m_acceptor.joinable()) m_acceptor.join();
        m_peer.Join();
    }
    std::vector<uint8_t> Received() { return m_peer.Received(); }

private:
    LoopbackListener m_listener;
    ScriptedPeer m_peer;
    std::thread m_acceptor;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_SCRIPTED_SOCKET_H
