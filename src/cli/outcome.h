// What one run of the command-line client ends with: its exit status, one
// per kind of failure so that a script can tell them apart, and the texts it
// prints on standard output and standard error.
//
// Thread safety: plain values. Errors: none.

#ifndef TARNVALE_CLI_OUTCOME_H
#define TARNVALE_CLI_OUTCOME_H

#include <string>
#include <utility>
#include <vector>

// The exit statuses; the help lists them with ExitStatusRows' texts.
enum class ClientStatus : int {
    OK = 0,
    // Unknown options, a missing command, a named argument without '=',
    // an argument that is not the JSON its parameter needs, an over-long
    // line on standard input, a configuration file or data directory that
    // cannot be read.
    USAGE = 1,
    // The node answered the call with an error.
    RPC_ERROR = 2,
    // No connection to the node: the call did not reach it.
    UNREACHABLE = 3,
    // No credentials to send, or the node refused them (or the user).
    AUTH = 4,
    // The node's reply is not JSON-RPC.
    NOT_JSON_RPC = 5,
    // -rpcwaittimeout passed before the node answered.
    WAIT_TIMEOUT = 6,
    // No reply within -rpcclienttimeout: the node may have run the call.
    REPLY_TIMEOUT = 7,
    // The connection ended after it was made and before the whole reply:
    // the node may have run the call.
    CONNECTION_LOST = 8,
};

struct ClientOutcome {
    ClientStatus status{ClientStatus::OK};
    // Printed on standard output, as it stands.
    std::string out;
    // Printed on standard error, as it stands.
    std::string err;

    // A failure: `message` and a line end on standard error.
    static ClientOutcome Failure(ClientStatus status, const std::string& message) {
        return {status, "", message + "\n"};
    }
};

// (status, what it means) for each failure status, in order.
std::vector<std::pair<ClientStatus, std::string>> ExitStatusRows();

#endif  // TARNVALE_CLI_OUTCOME_H
