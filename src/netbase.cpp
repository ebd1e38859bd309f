#include <logging.h>
#include <netbase.h>
#include <netinet/in.h>
#include <sync.h>
#include <sys/time.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

bool NameLookupAllowed = true;
int ConnectTimeout = DEFAULT_CONNECT_TIMEOUT;
std::atomic<bool> ProxyReceiveInterrupted{false};
std::atomic<int32_t> ProxyIsolationCounter{0};

namespace {

bool IsValidCString(const std::string& text) { return text.find('\0') == std::string::npos; }

}  // namespace

std::string NetworkName(NetworkId net) {
    switch (net) {
        case NETWORK_UNROUTABLE:
            return "unroutable";
        case NETWORK_IPV4:
            return "ipv4";
        case NETWORK_IPV6:
            return "ipv6";
        case NETWORK_ONION:
            return "onion";
        case NETWORK_I2P:
            return "i2p";
        case NETWORK_CJDNS:
            return "cjdns";
        case NETWORK_INTERNAL:
            return "internal";
        case NET_MAX:
            break;
    }
    assert(!"name of an impossible network");
    return "";
}

NetworkId NetworkFromName(const std::string& name) {
    const std::string lower = ToLowerText(name);
    if (lower == "ipv4") return NETWORK_IPV4;
    if (lower == "ipv6") return NETWORK_IPV6;
    if (lower == "onion") return NETWORK_ONION;
    if (lower == "tor") {
        LogPrintf(
            "Warning: net name 'tor' is deprecated and will be removed in the future. You should "
            "use 'onion' instead.\n");
        return NETWORK_ONION;
    }
    return NETWORK_UNROUTABLE;
}

bool ResolveViaGetAddrInfo(const std::string& name, std::vector<CNetAddress>& out,
                           unsigned int max_count, bool allow_lookup) {
    out.clear();
    if (!IsValidCString(name)) return false;
    {
        CNetAddress onion;
        if (onion.ParseOnionName(name)) {
            out.push_back(onion);
            return true;
        }
    }
    std::vector<sockaddr_storage> found;
    if (!ResolveStreamAddresses(name, allow_lookup, found)) return false;
    for (const sockaddr_storage& ss : found) {
        if (max_count != 0 && out.size() >= max_count) break;
        CNetAddress addr;
        if (ss.ss_family == AF_INET) {
            addr = CNetAddress::FromInAddr(reinterpret_cast<const sockaddr_in&>(ss).sin_addr);
        } else {
            const auto& sa6 = reinterpret_cast<const sockaddr_in6&>(ss);
            addr = CNetAddress::FromIn6Addr(sa6.sin6_addr, sa6.sin6_scope_id);
        }
        // A resolver never yields an internal address.
        if (addr.IsInternalNetwork()) continue;
        out.push_back(addr);
    }
    return !out.empty();
}

bool ResolveHostAddresses(const std::string& name, std::vector<CNetAddress>& out,
                          unsigned int max_count, bool allow_lookup) {
    if (!IsValidCString(name) || name.empty()) return false;
    std::string host = name;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return ResolveViaGetAddrInfo(host, out, max_count, allow_lookup);
}

bool ResolveHostAddress(const std::string& name, CNetAddress& out, bool allow_lookup) {
    if (!IsValidCString(name)) return false;
    std::vector<CNetAddress> found;
    if (!ResolveHostAddresses(name, found, 1, allow_lookup) || found.empty()) return false;
    out = found.front();
    return true;
}

bool ResolveServices(const std::string& name, std::vector<CService>& out, int default_port,
                     bool allow_lookup, unsigned int max_count) {
    if (name.empty() || !IsValidCString(name)) return false;
    uint16_t port = static_cast<uint16_t>(default_port);
    std::string host;
    SplitHostAndPort(name, port, host);
    std::vector<CNetAddress> found;
    if (!ResolveViaGetAddrInfo(host, found, max_count, allow_lookup)) return false;
    out.resize(found.size());
    for (size_t i = 0; i < found.size(); ++i) out[i] = CService::FromAddressAndPort(found[i], port);
    return true;
}

bool ResolveService(const std::string& name, CService& out, int default_port, bool allow_lookup) {
    if (!IsValidCString(name)) return false;
    std::vector<CService> found;
    if (!ResolveServices(name, found, default_port, allow_lookup, 1)) return false;
    out = found.front();
    return true;
}

CService ParseNumericService(const std::string& name, int default_port) {
    CService out;
    if (!IsValidCString(name) || !ResolveService(name, out, default_port, false)) return CService();
    return out;
}

bool ParseSubnet(const std::string& text, CNetSubnet& out) {
    if (!IsValidCString(text)) return false;
    const size_t slash = text.rfind('/');
    const std::string address_part = text.substr(0, slash);
    std::vector<CNetAddress> found;
    if (!ResolveHostAddresses(address_part, found, 1, false)) return false;
    const CNetAddress& network = found.front();
    if (slash == std::string::npos) {
        out = CNetSubnet::SingleAddress(network);
        return out.IsValidSubnet();
    }
    const std::string suffix = text.substr(slash + 1);
    uint8_t prefix;
    if (ParseUInt8Strict(suffix, &prefix)) {
        out = CNetSubnet::FromAddressAndPrefix(network, prefix);
        return out.IsValidSubnet();
    }
    std::vector<CNetAddress> mask;
    if (!ResolveHostAddresses(suffix, mask, 1, false)) return false;
    out = CNetSubnet::FromAddressAndMask(network, mask.front());
    return out.IsValidSubnet();
}

// ---------------------------------------------------------------------------
// Proxy table

namespace {

Mutex g_proxy_mutex;
std::array<ProxySetting, NET_MAX> g_proxies GUARDED_BY(g_proxy_mutex);
ProxySetting g_name_proxy GUARDED_BY(g_proxy_mutex);

}  // namespace

bool SetProxyForNetwork(NetworkId net, const ProxySetting& setting) REQUIRES(!g_proxy_mutex) {
    assert(net >= 0 && net < NET_MAX && "net >= 0 && net < NET_MAX");
    if (!setting.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_proxies[net] = setting;
    return true;
}

bool GetProxyForNetwork(NetworkId net, ProxySetting& out) REQUIRES(!g_proxy_mutex) {
    assert(net >= 0 && net < NET_MAX && "net >= 0 && net < NET_MAX");
    LOCK(g_proxy_mutex);
    if (!g_proxies[net].IsValid()) return false;
    out = g_proxies[net];
    return true;
}

bool SetNameResolutionProxy(const ProxySetting& setting) REQUIRES(!g_proxy_mutex) {
    if (!setting.IsValid()) return false;
    LOCK(g_proxy_mutex);
    g_name_proxy = setting;
    return true;
}

bool GetNameResolutionProxy(ProxySetting& out) REQUIRES(!g_proxy_mutex) {
    LOCK(g_proxy_mutex);
    if (!g_name_proxy.IsValid()) return false;
    out = g_name_proxy;
    return true;
}

bool HasNameResolutionProxy() REQUIRES(!g_proxy_mutex) {
    LOCK(g_proxy_mutex);
    return g_name_proxy.IsValid();
}

bool IsProxyAddress(const CNetAddress& addr) REQUIRES(!g_proxy_mutex) {
    LOCK(g_proxy_mutex);
    for (const ProxySetting& p : g_proxies) {
        if (static_cast<const CNetAddress&>(p.proxy) == addr) return true;
    }
    return false;
}

void ResetProxyTable() REQUIRES(!g_proxy_mutex) {
    LOCK(g_proxy_mutex);
    for (ProxySetting& p : g_proxies) p = ProxySetting();
    g_name_proxy = ProxySetting();
}

// ---------------------------------------------------------------------------
// Sockets

std::string SocketErrorText(int code) {
    std::string message;
    if (SystemSocketErrorMessage(code, message)) return StringFormat("%s (%d)", message, code);
    return StringFormat("Unknown error (%d)", code);
}

timeval MillisecondsToTimeval(int64_t ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

bool CloseSocket(SocketHandle& handle) {
    if (handle == INVALID_SOCKET_HANDLE) return false;
    const bool ok = CloseSocketHandle(handle);
    if (!ok) {
        LogPrintf("Socket close failed: %d. Error: %s\n", handle,
                  SocketErrorText(LastSocketError()));
    }
    handle = INVALID_SOCKET_HANDLE;
    return ok;
}

bool MakeSocketNonBlocking(const SocketHandle& handle, bool non_blocking) {
    return SetSocketNonBlocking(handle, non_blocking);
}

bool SetTcpNoDelay(const SocketHandle& handle) { return SetSocketNoDelay(handle); }

SocketHandle CreateSocket(const CService& service) {
    sockaddr_storage storage;
    uint32_t len = sizeof(storage);
    if (!service.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        LogPrintf("Cannot create socket for %s: unsupported network\n", service.ToText());
        return INVALID_SOCKET_HANDLE;
    }
    SocketHandle handle = OpenStreamSocket(storage.ss_family);
    if (handle == INVALID_SOCKET_HANDLE) return handle;
    (void)SetTcpNoDelay(handle);
    if (!MakeSocketNonBlocking(handle, true)) {
        CloseSocket(handle);
        LogPrintf("CreateSocket: Setting socket to non-blocking failed, error %s\n",
                  SocketErrorText(LastSocketError()));
    }
    return handle;
}

namespace {

template <typename... Args>
void LogConnectError(bool manual, const char* format, const Args&... args) {
    if (!manual && !GetDebugLogger().IsCategoryEnabled(LogCategory::NET)) return;
    const std::string message = StringFormat(format, args...);
    LogPrintf("%s\n", message);
}

}  // namespace

bool ConnectSocketWithTimeout(const CService& service, const SocketHandle& handle, int timeout_ms,
                              bool manual) {
    if (handle == INVALID_SOCKET_HANDLE) {
        LogPrintf("Cannot connect to %s: invalid socket\n", service.ToText());
        return false;
    }
    sockaddr_storage storage;
    uint32_t len = sizeof(storage);
    if (!service.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        LogPrintf("Cannot connect to %s: unsupported network\n", service.ToText());
        return false;
    }
    if (ConnectSocket(handle, reinterpret_cast<const sockaddr*>(&storage), len)) return true;
    const int error = LastSocketError();
    if (IsSocketOpPending(error)) {
        switch (WaitForSocket(handle, true, timeout_ms)) {
            case SocketWait::TIMEOUT:
                LogPrint(LogCategory::NET, "connection to %s timeout\n", service.ToText());
                return false;
            case SocketWait::FAILED:
                LogPrintf("poll() for %s failed: %s\n", service.ToText(),
                          SocketErrorText(LastSocketError()));
                return false;
            case SocketWait::READY:
                break;
        }
        int pending = 0;
        if (!PendingSocketError(handle, pending)) {
            LogPrintf("getsockopt() for %s failed: %s\n", service.ToText(),
                      SocketErrorText(LastSocketError()));
            return false;
        }
        if (pending != 0) {
            LogConnectError(manual, "connect() to %s failed after poll(): %s", service.ToText(),
                            SocketErrorText(pending));
            return false;
        }
        return true;
    }
    if (error == SOCKET_ERR_IS_CONNECTED) return true;
    LogConnectError(manual, "connect() to %s failed: %s", service.ToText(), SocketErrorText(error));
    return false;
}

ReceiveOutcome InterruptibleRecv(uint8_t* data, size_t len, const SocketHandle& handle,
                                 int64_t timeout_ms) {
    const int64_t deadline = SystemTimeMillis() + timeout_ms;
    if (len == 0) return RECV_COMPLETE;
    while (true) {
        const ssize_t n = RecvSome(handle, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
        } else if (n == 0) {
            return RECV_PEER_CLOSED;
        } else {
            if (!IsSocketOpPending(LastSocketError())) return RECV_SOCKET_ERROR;
            const int64_t slice = std::min<int64_t>(deadline - SystemTimeMillis(), 1000);
            if (WaitForSocket(handle, false, slice) == SocketWait::FAILED) {
                return RECV_SOCKET_ERROR;
            }
        }
        if (ProxyReceiveInterrupted.load()) return RECV_INTERRUPTED;
        if (len == 0) return RECV_COMPLETE;
        if (SystemTimeMillis() >= deadline) return RECV_TIMED_OUT;
    }
}

void SetProxyReceiveInterrupt(bool interrupted) { ProxyReceiveInterrupted.store(interrupted); }

// ---------------------------------------------------------------------------
// SOCKS5

namespace {

constexpr uint8_t SOCKS_VERSION = 0x05;
constexpr uint8_t SOCKS_METHOD_NONE = 0x00;
constexpr uint8_t SOCKS_METHOD_USER_PASSWORD = 0x02;
constexpr uint8_t SOCKS_AUTH_VERSION = 0x01;
constexpr uint8_t SOCKS_CMD_CONNECT = 0x01;
constexpr uint8_t SOCKS_ATYP_IPV4 = 0x01;
constexpr uint8_t SOCKS_ATYP_DOMAINNAME = 0x03;
constexpr uint8_t SOCKS_ATYP_IPV6 = 0x04;

std::string Socks5ReplyText(uint8_t code) {
    switch (code) {
        case 0x01:
            return "general failure";
        case 0x02:
            return "connection not allowed";
        case 0x03:
            return "network unreachable";
        case 0x04:
            return "host unreachable";
        case 0x05:
            return "connection refused";
        case 0x06:
            return "TTL expired";
        case 0x07:
            return "protocol error";
        case 0x08:
            return "address type not supported";
        default:
            return "unknown";
    }
}

bool SendMessage(const SocketHandle& handle, const std::vector<uint8_t>& message) {
    return SendWhole(handle, message.data(), message.size()) ==
           static_cast<ssize_t>(message.size());
}

}  // namespace

bool Socks5(const std::string& dest, uint16_t port, const ProxyLogin* login,
            const SocketHandle& handle, int64_t recv_timeout_ms) {
    LogPrint(LogCategory::NET, "SOCKS5 connecting %s\n", dest);
    if (dest.size() > 255) return LogErrorReturnFalse("Hostname too long");

    std::vector<uint8_t> greeting{SOCKS_VERSION, 0x01, SOCKS_METHOD_NONE};
    if (login) greeting = {SOCKS_VERSION, 0x02, SOCKS_METHOD_NONE, SOCKS_METHOD_USER_PASSWORD};
    if (!SendMessage(handle, greeting)) return LogErrorReturnFalse("Error sending to proxy");

    uint8_t choice[2];
    if (InterruptibleRecv(choice, sizeof(choice), handle, recv_timeout_ms) != RECV_COMPLETE) {
        LogPrintf(
            "Socks5() connect to %s:%d failed: InterruptibleRecv() timeout or other failure\n",
            dest, port);
        return false;
    }
    if (choice[0] != SOCKS_VERSION) return LogErrorReturnFalse("Proxy failed to initialize");
    if (choice[1] == SOCKS_METHOD_USER_PASSWORD && login) {
        if (login->username.size() > 255 || login->password.size() > 255) {
            return LogErrorReturnFalse("Proxy username or password too long");
        }
        std::vector<uint8_t> auth{SOCKS_AUTH_VERSION};
        auth.push_back(static_cast<uint8_t>(login->username.size()));
        auth.insert(auth.end(), login->username.begin(), login->username.end());
        auth.push_back(static_cast<uint8_t>(login->password.size()));
        auth.insert(auth.end(), login->password.begin(), login->password.end());
        if (!SendMessage(handle, auth)) {
            return LogErrorReturnFalse("Error sending authentication to proxy");
        }
        LogPrint(LogCategory::PROXY, "SOCKS5 sending proxy authentication %s:%s\n", login->username,
                 login->password);
        uint8_t status[2];
        if (InterruptibleRecv(status, sizeof(status), handle, recv_timeout_ms) != RECV_COMPLETE) {
            return LogErrorReturnFalse("Error reading proxy authentication response");
        }
        if (status[0] != 0x01 || status[1] != 0x00) {
            return LogErrorReturnFalse("Proxy authentication unsuccessful");
        }
    } else if (choice[1] != SOCKS_METHOD_NONE) {
        return LogErrorReturnFalse("Proxy requested wrong authentication method %02x", choice[1]);
    }

    std::vector<uint8_t> request{SOCKS_VERSION, SOCKS_CMD_CONNECT, 0x00, SOCKS_ATYP_DOMAINNAME,
                                 static_cast<uint8_t>(dest.size())};
    request.insert(request.end(), dest.begin(), dest.end());
    request.push_back(static_cast<uint8_t>(port >> 8));
    request.push_back(static_cast<uint8_t>(port & 0xFF));
    if (!SendMessage(handle, request)) return LogErrorReturnFalse("Error sending to proxy");

    uint8_t head[4];
    const ReceiveOutcome outcome = InterruptibleRecv(head, sizeof(head), handle, recv_timeout_ms);
    if (outcome == RECV_TIMED_OUT) return false;
    if (outcome != RECV_COMPLETE) return LogErrorReturnFalse("Error while reading proxy response");
    if (head[0] != SOCKS_VERSION) return LogErrorReturnFalse("Proxy failed to accept request");
    if (head[1] != 0x00) {
        LogPrintf("Socks5() connect to %s:%d failed: %s\n", dest, port, Socks5ReplyText(head[1]));
        return false;
    }
    if (head[2] != 0x00) return LogErrorReturnFalse("Error: malformed proxy response");

    uint8_t bound[256];
    size_t bound_len;
    switch (head[3]) {
        case SOCKS_ATYP_IPV4:
            bound_len = 4;
            break;
        case SOCKS_ATYP_IPV6:
            bound_len = 16;
            break;
        case SOCKS_ATYP_DOMAINNAME: {
            if (InterruptibleRecv(bound, 1, handle, recv_timeout_ms) != RECV_COMPLETE) {
                return LogErrorReturnFalse("Error reading from proxy");
            }
            bound_len = bound[0];
            break;
        }
        default:
            return LogErrorReturnFalse("Error: malformed proxy response");
    }
    if (InterruptibleRecv(bound, bound_len, handle, recv_timeout_ms) != RECV_COMPLETE) {
        return LogErrorReturnFalse("Error reading from proxy");
    }
    uint8_t bound_port[2];
    if (InterruptibleRecv(bound_port, sizeof(bound_port), handle, recv_timeout_ms) !=
        RECV_COMPLETE) {
        return LogErrorReturnFalse("Error reading from proxy");
    }
    LogPrint(LogCategory::NET, "SOCKS5 connected %s\n", dest);
    return true;
}

bool ConnectViaProxy(const ProxySetting& proxy, const std::string& dest, int port,
                     const SocketHandle& handle, int timeout_ms, bool& proxy_failed) {
    if (!ConnectSocketWithTimeout(proxy.proxy, handle, timeout_ms, true)) {
        proxy_failed = true;
        return false;
    }
    if (proxy.randomize_credentials) {
        const int32_t n = ProxyIsolationCounter.fetch_add(1);
        const std::string credential = StringFormat("%i", n);
        const ProxyLogin login{credential, credential};
        return Socks5(dest, static_cast<uint16_t>(port), &login, handle);
    }
    return Socks5(dest, static_cast<uint16_t>(port), nullptr, handle);
}
