// The node's one door to the operating system's stream sockets and name
// resolver (POSIX). Everything above it (netbase and the connection code)
// speaks in these terms only:
//
//   SocketHandle         a file descriptor; INVALID_SOCKET_HANDLE is -1
//   LastSocketError      the error code of the last failed call (errno)
//   IsSocketOpPending    a non-blocking call that goes on in the background
//                        (EAGAIN/EWOULDBLOCK, EINPROGRESS, EINVAL), or a call
//                        cut short by a signal (EINTR)
//   WaitForSocket        poll for readability or writability, never select:
//   PollSockets          descriptors above 1023 would overflow an fd_set
//   OpenWakeEvent...     an event a poll waits on beside its sockets, so
//                        another thread can end the wait early (an eventfd)
//   SendWhole, RecvSome  send with MSG_NOSIGNAL (a closed peer must not raise
//                        SIGPIPE), both retried on EINTR
//   AcceptSocket, BindSocket, ListenOnSocket, LocalSocketAddress and the
//                        socket options of a listener
//   ResolveNumeric...    getaddrinfo, numeric-only unless look-ups are allowed
//
// Errors: every call reports failure through its result and leaves the code
// in LastSocketError; nothing throws or logs.
//
// Thread safety: every function may be called from any thread; a handle is
// used by one thread at a time (its owner's).
#ifndef TARNVALE_COMPAT_SOCKETS_H
#define TARNVALE_COMPAT_SOCKETS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using SocketHandle = int;
static constexpr SocketHandle INVALID_SOCKET_HANDLE = -1;

// The platform codes that the socket code tells apart.
static constexpr int SOCKET_ERR_WOULD_BLOCK = EWOULDBLOCK;
static constexpr int SOCKET_ERR_IN_PROGRESS = EINPROGRESS;
static constexpr int SOCKET_ERR_INVALID = EINVAL;
static constexpr int SOCKET_ERR_IS_CONNECTED = EISCONN;
static constexpr int SOCKET_ERR_ADDR_IN_USE = EADDRINUSE;

int LastSocketError();
bool IsSocketOpPending(int error);
// A send or receive that only means "not now": would block, message too
// long, interrupted, in progress. The connection stays.
bool IsTransientTransferError(int error);

// The system's text for an error code. Returns: false when the system has no
// message for the code.
bool SystemSocketErrorMessage(int code, std::string& message);

// A TCP stream socket of the family; INVALID_SOCKET_HANDLE on failure.
SocketHandle OpenStreamSocket(int family);
// Returns: whether close succeeded (the descriptor is gone either way).
bool CloseSocketHandle(SocketHandle handle);
bool SetSocketNonBlocking(SocketHandle handle, bool non_blocking);
bool SetSocketNoDelay(SocketHandle handle);
// connect(2); false with LastSocketError set when it did not complete now.
bool ConnectSocket(SocketHandle handle, const sockaddr* addr, socklen_t len);
// The pending error of a connect (SO_ERROR). Returns: false when the query
// itself failed.
bool PendingSocketError(SocketHandle handle, int& error);

enum class SocketWait { READY, TIMEOUT, FAILED };
// Waits up to timeout_ms for the handle to become readable (or writable).
// A signal does not end the wait early: it is resumed for the time left.
SocketWait WaitForSocket(SocketHandle handle, bool for_write, int64_t timeout_ms);

// One send of the whole buffer without SIGPIPE. Returns: the bytes sent, or
// -1 with LastSocketError set.
ssize_t SendWhole(SocketHandle handle, const void* data, size_t len);
// One recv. Returns: the bytes received, 0 when the peer closed, or -1.
ssize_t RecvSome(SocketHandle handle, void* data, size_t len);

// One socket of a poll: what to wait for, and what happened.
struct SocketPollEntry {
    SocketHandle handle{INVALID_SOCKET_HANDLE};
    bool want_read{false};
    bool want_write{false};
    bool readable{false};
    bool writable{false};
    // An error or hang-up on the socket.
    bool failed{false};
};
// Waits up to timeout_ms (0: not at all) for any entry to become ready, for
// any number of sockets, and fills the result fields. Returns: the number
// of ready entries (0 on timeout), or -1 with LastSocketError set (EINTR
// included: the caller's loop comes round again soon).
int PollSockets(std::vector<SocketPollEntry>& entries, int timeout_ms);

// An event for PollSockets: readable once signalled, until drained, so a
// thread that changed what the poller should wait for can end its wait.
// Returns: the handle (non-blocking, closed on exec; close it with
// CloseSocketHandle), or INVALID_SOCKET_HANDLE with LastSocketError set.
SocketHandle OpenWakeEvent();
// Makes the event readable; any thread. Returns: false when the write
// failed (LastSocketError set).
[[nodiscard]] bool SignalWakeEvent(SocketHandle event);
// Makes it unreadable again, whatever the number of signals since the last
// drain; a drain with nothing signalled does nothing.
void DrainWakeEvent(SocketHandle event);

// accept(2) of one pending connection; the new socket is non-blocking and
// closed on exec. Returns: the socket, or INVALID_SOCKET_HANDLE with
// LastSocketError set (SOCKET_ERR_WOULD_BLOCK when none was pending).
SocketHandle AcceptSocket(SocketHandle listener, sockaddr_storage& peer, socklen_t& len);
bool BindSocket(SocketHandle handle, const sockaddr* addr, socklen_t len);
// listen(2) with the system's largest backlog.
bool ListenOnSocket(SocketHandle handle);
// getsockname(2).
bool LocalSocketAddress(SocketHandle handle, sockaddr_storage& out, socklen_t& len);
// SO_REUSEADDR on.
bool SetSocketReuseAddress(SocketHandle handle);
// IPV6_V6ONLY on, so an IPv4 listener can share the port.
bool SetSocketIPv6Only(SocketHandle handle);
// The host's name. Returns: false when the system does not tell.
bool LocalHostName(std::string& name);

// getaddrinfo for a TCP stream with AI_ADDRCONFIG when look-ups are allowed,
// AI_NUMERICHOST otherwise; the results in resolver order. Returns: false
// when the resolver failed (out is then empty).
bool ResolveStreamAddresses(const std::string& host, bool allow_lookup,
                            std::vector<sockaddr_storage>& out);

#endif  // TARNVALE_COMPAT_SOCKETS_H
