/*
 * Puts into words what each failing exit status of the client means, as rows the help text prints
 * one after the other.
 */
#include <cli/outcome.h>

// Builds a new vector on each call, in the order of the enum's values, 1 to 8. Nothing ties the
// two together at compile time: a status added to ClientStatus is missing from the help until it
// gets a row here.
std::vector<std::pair<ClientStatus, std::string>> ExitStatusRows() {
    return {
        {ClientStatus::USAGE,
         "bad input: an unknown option, no command, a named argument without '=', an argument "
         "that is not the JSON its parameter needs, a line on standard input that is too long, "
         "or a configuration file or data directory that cannot be read"},
        {ClientStatus::RPC_ERROR,
         "the node answered with an error (\"error code:\" and \"error message:\" follow)"},
        {ClientStatus::UNREACHABLE,
         "the node cannot be reached at the address and port (is it running with -server?): the "
         "call did not reach it"},
        {ClientStatus::AUTH, "no credentials to send, or the node refused them"},
        {ClientStatus::NOT_JSON_RPC, "the node's reply is not JSON-RPC"},
        {ClientStatus::WAIT_TIMEOUT, "-rpcwaittimeout passed before the node answered"},
        {ClientStatus::REPLY_TIMEOUT,
         "no reply within -rpcclienttimeout: the node may have run the call"},
        {ClientStatus::CONNECTION_LOST,
         "the connection ended after it was made and before the node's whole reply: the node may "
         "have run the call"},
    };
}
