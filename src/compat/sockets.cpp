/*
 * Thin wrappers over POSIX and Linux socket calls that keep no state of their own; failures stay
 * in errno, which a caller must read before another call overwrites it. A non-blocking connect
 * spans several functions: ConnectSocket returns false, IsSocketOpPending tells from the error
 * whether it goes on, WaitForSocket waits for writability and PendingSocketError gives the
 * outcome. A listener needs its options set before BindSocket, then ListenOnSocket, then
 * AcceptSocket. PollSockets watches many handles, which can include a wake event that
 * SignalWakeEvent makes readable and DrainWakeEvent resets.
 */
#include <compat/sockets.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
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
    // An unknown code yields text such as "Unknown error 9999", so the 13-character prefix marks
    // it; message is then left unchanged.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0) return false;
    message = text;
    return true;
}

bool IsTransientTransferError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EMSGSIZE || error == EINTR ||
           error == EINPROGRESS;
}

SocketHandle OpenStreamSocket(int family) {
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// Not retried on EINTR: Linux has already released the descriptor, and a second close could hit
// one that another thread just opened.
bool CloseSocketHandle(SocketHandle handle) { return close(handle) == 0; }

bool SetSocketNonBlocking(SocketHandle handle, bool non_blocking) {
    const int flags = fcntl(handle, F_GETFL, 0);
    if (flags == -1) return false;
    // F_SETFL replaces the whole set of status flags, so the others are carried over from the read
    // above.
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

// Reading SO_ERROR also clears it, so the outcome of a connect can be fetched only once.
bool PendingSocketError(SocketHandle handle, int& error) {
    socklen_t len = sizeof(error);
    return getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &len) == 0;
}

SocketWait WaitForSocket(SocketHandle handle, bool for_write, int64_t timeout_ms) {
    // A fixed deadline lets the wait resume after a signal with only the remainder: 500 ms
    // interrupted after 200 leaves 300. A zero or negative timeout still polls once.
    const int64_t deadline = SystemTimeMillis() + (timeout_ms > 0 ? timeout_ms : 0);
    while (true) {
        pollfd pfd{};
        pfd.fd = handle;
        pfd.events = for_write ? POLLOUT : POLLIN;
        const int64_t left = deadline - SystemTimeMillis();
        const int wait = left > 0 ? static_cast<int>(left) : 0;
        const int rc = poll(&pfd, 1, wait);
        // poll also counts an error or hang-up, so READY does not promise a working socket.
        if (rc > 0) return SocketWait::READY;
        if (rc == 0) return SocketWait::TIMEOUT;
        if (errno != EINTR) return SocketWait::FAILED;
    }
}

ssize_t SendWhole(SocketHandle handle, const void* data, size_t len) {
    while (true) {
        const ssize_t n = send(handle, data, len, MSG_NOSIGNAL);
        // Repeats only a call that a signal stopped before any byte was taken; a short count goes
        // back to the caller, who must send the rest.
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t RecvSome(SocketHandle handle, void* data, size_t len) {
    while (true) {
        const ssize_t n = recv(handle, data, len, 0);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int PollSockets(std::vector<SocketPollEntry>& entries, int timeout_ms) {
    std::vector<pollfd> fds(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        fds[i].fd = entries[i].handle;
        fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                           (entries[i].want_write ? POLLOUT : 0));
    }
    const int rc = poll(fds.data(), fds.size(), timeout_ms < 0 ? 0 : timeout_ms);
    for (size_t i = 0; i < entries.size(); ++i) {
        // After a timeout or failure the result fields are still written, all false, so no entry
        // keeps an answer from an earlier round.
        const short got = rc > 0 ? fds[i].revents : 0;
        entries[i].readable = (got & POLLIN) != 0;
        entries[i].writable = (got & POLLOUT) != 0;
        // poll reports these conditions even for an entry that wants neither reading nor writing.
        entries[i].failed = (got & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
    return rc;
}

SocketHandle OpenWakeEvent() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

bool SignalWakeEvent(SocketHandle event) {
    const uint64_t one = 1;
    while (true) {
        if (write(event, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return true;
        // Only a counter at its limit refuses; it is readable then anyway.
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

void DrainWakeEvent(SocketHandle event) {
    uint64_t count;
    // One read returns the whole counter and zeroes it, so three signals need one drain. With
    // nothing signalled the non-blocking read fails with EAGAIN, which ends the loop.
    while (read(event, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

SocketHandle AcceptSocket(SocketHandle listener, sockaddr_storage& peer, socklen_t& len) {
    len = sizeof(peer);
    while (true) {
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

bool BindSocket(SocketHandle handle, const sockaddr* addr, socklen_t len) {
    return bind(handle, addr, len) == 0;
}

bool ListenOnSocket(SocketHandle handle) { return listen(handle, SOMAXCONN) == 0; }

bool LocalSocketAddress(SocketHandle handle, sockaddr_storage& out, socklen_t& len) {
    len = sizeof(out);
    return getsockname(handle, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

bool SetSocketReuseAddress(SocketHandle handle) {
    const int one = 1;
    return setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

bool SetSocketIPv6Only(SocketHandle handle) {
    const int one = 1;
    return setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) == 0;
}

bool LocalHostName(std::string& name) {
    char buf[257] = {};
    // The last byte is withheld from the call and stays zero, so a truncated name is still
    // terminated.
    if (gethostname(buf, sizeof(buf) - 1) != 0) return false;
    name = buf;
    return true;
}

bool ResolveStreamAddresses(const std::string& host, bool allow_lookup,
                            std::vector<sockaddr_storage>& out) {
    out.clear();
    addrinfo hints{};
    hints.ai_flags = allow_lookup ? AI_ADDRCONFIG : AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    // Without a fixed socket type the resolver may list the same address once per type.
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
        // Zeroed first, so the bytes behind the shorter IPv4 or IPv6 structure are defined. No
        // service was given to the resolver, so the caller must set the port.
        sockaddr_storage storage{};
        std::memcpy(&storage, ai->ai_addr,
                    ai->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        out.push_back(storage);
    }
    freeaddrinfo(result);
    return true;
}
