// A TCP socket bound to a loopback port the kernel picks, listening or not,
// closed with the object. Held bound, the port is this socket's alone: no
// other bind and no outgoing connection takes it meanwhile. Bound without
// listening, it refuses every connection: a port where nothing listens.
//
// Thread safety: one owner; Fd() may be used from another thread while the
// object lives. Errors: a failed bind leaves Port() 0 and the test failed.
#ifndef TARNVALE_TEST_LIB_LOOPBACK_SOCKET_H
#define TARNVALE_TEST_LIB_LOOPBACK_SOCKET_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testlib {

class LoopbackSocket {
public:
    // `backlog` connections wait to be accepted when listening.
    explicit LoopbackSocket(bool listening, int backlog = 8) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listening && ::listen(m_fd, backlog) != 0) ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot bind a loopback socket";
            return;
        }
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_port; }

private:
    int m_fd{-1};
    uint16_t m_port{0};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_LOOPBACK_SOCKET_H
