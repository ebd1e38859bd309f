// What the command-line client sends: the call its arguments make, through
// the console's conversion table (rpc/client.h) or as -named pairs; the
// endpoint path of -rpcwallet; and the bounded reading of standard input's
// lines (-stdin, -stdinrpcpass).
//
// Thread safety: no shared state.
// Errors: std::runtime_error with the text the client prints, see each
// function; nothing else fails but allocation.

#ifndef TARNVALE_CLI_CALL_H
#define TARNVALE_CLI_CALL_H

#include <univalue.h>

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

// The longest line standard input may give: the node's limit of a request
// body (32 MiB), which no longer argument could fit in.
inline constexpr size_t MAX_STDIN_LINE = 0x2000000;

struct ClientCall {
    std::string method;
    // An array (positional) or an object (-named).
    UniValue params;
};

// The method is args[0]; the rest are its arguments, converted as the GUI
// console converts them (a listed parameter read as JSON, any other a
// string), or with `named` as name=value pairs.
// Throws: std::runtime_error "too few parameters (need at least command)"
// for no arguments, and what ConvertRpcParameters and
// ConvertNamedRpcParameters throw ("Error parsing JSON: <text>", "No '=' in
// named argument '<arg>', ...").
ClientCall MakeClientCall(const std::vector<std::string>& args, bool named);

// The request body of `call`, one JSON-RPC request object with id 1.
std::string CallBody(const ClientCall& call);

// "/" without a wallet; "/wallet/" and the name URL-encoded with one (the
// empty name included: the node's default wallet).
std::string EndpointPath(const std::optional<std::string>& wallet);

// Reads the next line of `in` into `line`, without its line end.
// Returns: false at the end of the input when nothing more was read (a last
// line without a line end counts).
// Throws: std::runtime_error "a line on standard input is longer than <max>
// bytes" as soon as a line passes `max` bytes; the rest of the input stays
// unread.
[[nodiscard]] bool ReadBoundedLine(std::istream& in, std::string& line,
                                   size_t max = MAX_STDIN_LINE);

#endif  // TARNVALE_CLI_CALL_H
