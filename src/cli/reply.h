// From what one HTTP exchange with the node gave to what the command-line
// client reports: the failures of the exchange and of the reply's form, each
// with its message and exit status; and a call's result or error as the
// client prints it. The reply's body is read by the JSON library's reader;
// only its JSON-RPC shape is checked here.
//
// Messages name the node's address and port and never the credentials.
//
// Thread safety: no shared state. Errors: none thrown but allocation; any
// reply, whatever its bytes, gives an outcome.

#ifndef TARNVALE_CLI_REPLY_H
#define TARNVALE_CLI_REPLY_H

#include <cli/http_client.h>
#include <cli/outcome.h>
#include <univalue.h>

#include <cstdint>
#include <optional>
#include <string>

// The node's address for messages: "host:port", "[v6]:port".
std::string AddressText(const std::string& host, uint16_t port);

struct ReplyReading {
    // The failure to report; when empty, `json` holds the reply.
    std::optional<ClientOutcome> failure;
    // A reply object (with "result" or "error"), or for a batch an array of
    // them.
    UniValue json;
    // Whether -rpcwait waits it out and sends the call again: only when the
    // node surely did not run it, for no connection, or the node's warm-up
    // answer (error code -28, in any reply of a batch). Never once a
    // connection was made and lost.
    bool transient{false};
};

// Reads the exchange with the node at `address` (AddressText), which was
// given `timeout_seconds` (for the message). Failures: no connection
// (UNREACHABLE: the address and to check that the node runs with -server),
// the connection ended before the reply (CONNECTION_LOST) or no reply in time
// (REPLY_TIMEOUT), both saying that the node may have run the call and that
// it was not sent again, status 401 or 403 (AUTH), a body that is
// not a reply object, or with `batch` not an array of them (NOT_JSON_RPC,
// with the HTTP status and the start of the body, its unprintable bytes
// shown as '?'). Any other status with such a body is the reply: the node
// answers errors with 404 and 500.
ReplyReading ReadReply(const HttpExchange& exchange, const std::string& address,
                       int64_t timeout_seconds, bool batch);

// A reply object as the client prints it: the error (ErrorOutcome), or the
// result: a string as it is, null as nothing, anything else as JSON indented
// by two; each but nothing with a line end.
ClientOutcome CallReplyOutcome(const UniValue& reply);

// RPC_ERROR: "error code: <code>", "error message:" and the message, one a
// line, for an error object of both; else "error: " and the error as JSON.
ClientOutcome ErrorOutcome(const UniValue& error);

#endif  // TARNVALE_CLI_REPLY_H
