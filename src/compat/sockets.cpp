#include <compat/sockets.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>
#include <util/time.h>

#include <cassert>
#include <cstring>

int LastSocketError() { return errno; }

bool IsSocketOpPending(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS || error == EINVAL ||
           error == EINTR;
}

bool SystemSocketErrorMessage(int code, std::string& message) {
    char buf[256];
    // The GNU form returns a pointer that may or may not be buf.
    const char* text = strerror_r(code, buf, sizeof(buf));
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return false;
    message = text;
    return true;
}

SocketHandle OpenStreamSocket(int family) {
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

bool CloseSocketHandle(SocketHandle handle) { return close(handle) == 0; }

bool SetSocketNonBlocking(SocketHandle handle, bool non_blocking) {
    const int flags = fcntl(handle, F_GETFL, 0);
    if (flags == -1) return false;
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(handle, F_SETFL, wanted) != -1;
}

bool SetSocketNoDelay(SocketHandle handle) {
    const int one = 1;
    return setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

bool ConnectSocket(SocketHandle handle, const sockaddr* addr, socklen_t len) {
    return connect(handle, addr, len) == 0;
}

bool PendingSocketError(SocketHandle handle, int& error) {
    socklen_t len = sizeof(error);
    return getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &len) == 0;
}

SocketWait WaitForSocket(SocketHandle handle, bool for_write, int64_t timeout_ms) {
    const int64_t deadline = SystemTimeMillis() + (timeout_ms > 0 ? timeout_ms : 0);
    while (true) {
        pollfd pfd{};
        pfd.fd = handle;
        pfd.events = for_write ? POLLOUT : POLLIN;
        const int64_t left = deadline - SystemTimeMillis();
        const int wait = left > 0 ? static_cast<int>(left) : 0;
        const int rc = poll(&pfd, 1, wait);
        if (rc > 0) return SocketWait::READY;
        if (rc == 0) return SocketWait::TIMEOUT;
        if (errno != EINTR) return SocketWait::FAILED;
    }
}

ssize_t SendWhole(SocketHandle handle, const void* data, size_t len) {
    while (true) {
        const ssize_t n = send(handle, data, len, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t RecvSome(SocketHandle handle, void* data, size_t len) {
    while (true) {
        const ssize_t n = recv(handle, data, len, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool ResolveStreamAddresses(const std::string& host, bool allow_lookup,
                            std::vector<sockaddr_storage>& out) {
    out.clear();
    addrinfo hints{};
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0) return false;
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            assert(ai->ai_addrlen >= sizeof(sockaddr_in));
        } else if (ai->ai_family == AF_INET6) {
            assert(ai->ai_addrlen >= sizeof(sockaddr_in6));
        } else {
            continue;
        }
        sockaddr_storage storage{};
        std::memcpy(&storage, ai->ai_addr,
                    ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        out.push_back(storage);
    }
    freeaddrinfo(result);
    return true;
}
