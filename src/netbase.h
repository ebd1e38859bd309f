// Turning texts into addresses, sockets with a timed connect and a receive
// that a process-wide flag can cut short, the process-wide proxy table, and
// the SOCKS5 client (RFC 1928 with the username/password method of RFC
// 1929) that outbound connections to proxied networks use.
//
// Name resolution: only this unit asks the platform resolver. Whether a DNS
// query may happen is the caller's allow_lookup argument; numeric addresses
// and Tor ".onion" names resolve without a query. Texts holding a NUL are
// refused everywhere. Subnet texts never cause a query.
//
// SOCKS5: a connection to the destination is always asked for by name
// (address type 3), so host names are resolved by the proxy. With the
// randomise-credentials flag, each connection presents the next value of
// ProxyIsolationCounter as username and password ("0", "1", ...), which
// gives Tor stream isolation. Every read has its own deadline
// (SOCKS5_RECEIVE_TIMEOUT_MS) and ends early when ProxyReceiveInterrupted is
// raised (shutdown).
//
// Errors: nothing here throws on bad input; failures are a false result (an
// invalid handle, the default CService) plus, for sockets and SOCKS5, the
// log lines written below. Network ids outside 0..NET_MAX-1 passed to the
// proxy table or NetworkName are assertions.
//
// Thread safety: every function may run on any thread. The proxy table has
// one plain mutex, held only while copying or comparing (a leaf: nothing
// else is locked under it). NameLookupAllowed and ConnectTimeout are written
// once at start-up before the threads that read them exist.
#ifndef TARNVALE_NETBASE_H
#define TARNVALE_NETBASE_H

#include <compat/sockets.h>
#include <netaddress.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct timeval;

// Whether start-up allows DNS look-ups ("-dns"); true at load.
extern bool NameLookupAllowed;
// The connect time limit in milliseconds ("-timeout"); 5000 at load.
extern int ConnectTimeout;
static constexpr int DEFAULT_CONNECT_TIMEOUT = 5000;
// "-dns" and "-proxyrandomize".
static constexpr bool DEFAULT_NAME_LOOKUP = true;
static constexpr bool DEFAULT_PROXYRANDOMIZE = true;
// Raised at shutdown to end every proxy handshake in progress.
extern std::atomic<bool> ProxyReceiveInterrupted;
// The deadline of each SOCKS5 read.
static constexpr int64_t SOCKS5_RECEIVE_TIMEOUT_MS = 20000;

// "unroutable", "ipv4", "ipv6", "onion", "i2p", "cjdns", "internal".
std::string NetworkName(NetworkId net);
// Case-insensitive "ipv4", "ipv6", "onion" and the deprecated "tor" (which
// logs a warning); NETWORK_UNROUTABLE for everything else.
NetworkId NetworkFromName(const std::string& name);

// The resolving core: a ".onion" name directly, else the platform resolver;
// at most max_count addresses (0: no limit); internal addresses dropped.
// Returns: whether at least one address came out (out is cleared first).
bool ResolveViaGetAddrInfo(const std::string& name, std::vector<CNetAddress>& out,
                           unsigned int max_count, bool allow_lookup);
// As ResolveViaGetAddrInfo after removing one pair of enclosing brackets.
// Returns: false, out untouched, for an empty name.
bool ResolveHostAddresses(const std::string& name, std::vector<CNetAddress>& out,
                          unsigned int max_count, bool allow_lookup);
// The first address; out is written only on success.
bool ResolveHostAddress(const std::string& name, CNetAddress& out, bool allow_lookup);
// "host", "host:port", "[v6]:port": every address with the port (the default
// when none or no valid one is given).
bool ResolveServices(const std::string& name, std::vector<CService>& out, int default_port,
                     bool allow_lookup, unsigned int max_count);
bool ResolveService(const std::string& name, CService& out, int default_port, bool allow_lookup);
// A numeric service, or the default CService.
CService ParseNumericService(const std::string& name, int default_port);
// "addr", "addr/prefix" or "addr/mask", numeric only. out receives the
// subnet built (also an invalid one) once the address part resolved.
// Returns: the subnet's valid flag; false with out untouched when the
// address part does not resolve.
bool ParseSubnet(const std::string& text, CNetSubnet& out);

// A proxy: its address and whether each connection gets fresh credentials.
struct ProxySetting {
    CService proxy;
    bool randomize_credentials{false};

    bool IsValid() const { return proxy.IsValidAddress(); }
};

// The proxy table: one entry per network and one for connections by name.
// Setters refuse an invalid setting (false, table unchanged); getters return
// false, output unchanged, for an entry never set.
bool SetProxyForNetwork(NetworkId net, const ProxySetting& setting);
bool GetProxyForNetwork(NetworkId net, ProxySetting& out);
bool SetNameResolutionProxy(const ProxySetting& setting);
bool GetNameResolutionProxy(ProxySetting& out);
bool HasNameResolutionProxy();
// Whether the address (any port) is that of a per-network proxy.
bool IsProxyAddress(const CNetAddress& addr);
// Puts every entry back to the default (invalid) setting. The node never
// calls it; tests do.
void ResetProxyTable();

// A non-blocking TCP socket with Nagle's algorithm off for an IPv4 or IPv6
// service; the invalid handle otherwise (logged) or on failure.
SocketHandle CreateSocket(const CService& service);
// Connects within timeout_ms. Failures are logged unconditionally for manual
// connections, under the "net" category otherwise.
bool ConnectSocketWithTimeout(const CService& service, const SocketHandle& handle, int timeout_ms,
                              bool manual);
// Returns: false for an invalid handle or a failed close; the handle is
// invalid afterwards in every case.
bool CloseSocket(SocketHandle& handle);
bool MakeSocketNonBlocking(const SocketHandle& handle, bool non_blocking);
bool SetTcpNoDelay(const SocketHandle& handle);
// "<system text> (<code>)", or "Unknown error (<code>)".
std::string SocketErrorText(int code);
// Splits milliseconds into seconds and microseconds (truncating).
timeval MillisecondsToTimeval(int64_t ms);

enum ReceiveOutcome {
    RECV_COMPLETE = 0,
    RECV_TIMED_OUT = 1,
    RECV_PEER_CLOSED = 2,
    RECV_SOCKET_ERROR = 3,
    RECV_INTERRUPTED = 4,
};
// Receives exactly len bytes from a non-blocking socket before a deadline
// fixed at the call (timeout_ms from now), waiting in slices of at most one
// second and looking at ProxyReceiveInterrupted after every chunk and slice.
ReceiveOutcome InterruptibleRecv(uint8_t* data, size_t len, const SocketHandle& handle,
                                 int64_t timeout_ms = SOCKS5_RECEIVE_TIMEOUT_MS);
void SetProxyReceiveInterrupt(bool interrupted);

// Credentials for the proxy; each at most 255 bytes on the wire.
struct ProxyLogin {
    std::string username;
    std::string password;
};
// The next stream-isolation credential; 0 at load, wraps as int32.
extern std::atomic<int32_t> ProxyIsolationCounter;

// Connects handle to the proxy (always logging a failure, as for a manual
// connection; then proxy_failed is set) and asks it for dest:port.
// Returns: whether the proxy reports the destination connected. The socket
// stays open in every case; the caller closes it.
bool ConnectViaProxy(const ProxySetting& proxy, const std::string& dest, int port,
                     const SocketHandle& handle, int timeout_ms, bool& proxy_failed);
// The SOCKS5 exchange on a socket connected to the proxy. login may be
// null. Returns: true when the destination is connected; the socket then
// carries the peer's stream.
bool Socks5(const std::string& dest, uint16_t port, const ProxyLogin* login,
            const SocketHandle& handle, int64_t recv_timeout_ms = SOCKS5_RECEIVE_TIMEOUT_MS);

#endif  // TARNVALE_NETBASE_H
