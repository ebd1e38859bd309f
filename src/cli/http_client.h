// One HTTP POST to the node over a connection of its own, through
// libevent's HTTP client on an event loop of its own, run on the calling
// thread until the reply is complete or the exchange fails.
//
// Thread safety: every call has its own loop and connection; calls on
// several threads do not meet. Errors: none thrown but allocation; a
// failed exchange is a value (HttpExchange::failure).

#ifndef TARNVALE_CLI_HTTP_CLIENT_H
#define TARNVALE_CLI_HTTP_CLIENT_H

#include <cstdint>
#include <string>

struct HttpPost {
    // A name or address (no brackets around an IPv6 one) and a port.
    std::string host;
    uint16_t port{0};
    std::string path{"/"};
    // "user:password", sent as Basic authorization.
    std::string credentials;
    // A JSON text, sent as application/json.
    std::string body;
    // Seconds the connection may wait for the node (connecting, sending,
    // each part of the reply); 0 for no limit.
    int64_t timeout_seconds{0};
};

// What one exchange gave.
struct HttpExchange {
    // Whether the request may have reached the node tells the failures
    // apart: only NO_CONNECTION is sure that it did not.
    enum class Failure {
        NONE,
        // No connection was made: refused, unresolved, unreachable, or not
        // made within timeout_seconds. The request never left.
        NO_CONNECTION,
        // The connection was made, then closed, reset or broken before a
        // whole reply: the node may have read the request and run it.
        CONNECTION_LOST,
        // The connection was made and the node sent nothing for
        // timeout_seconds.
        TIMEOUT,
        // What came back is no HTTP reply.
        NOT_HTTP,
    };
    Failure failure{Failure::NONE};
    // libevent's words for a failure ("EOF reached", ...) when it names
    // one; never a secret.
    std::string reason;
    // The reply's status and body when failure is NONE.
    int status{0};
    std::string body;
};

HttpExchange PostOnce(const HttpPost& post);

#endif  // TARNVALE_CLI_HTTP_CLIENT_H
