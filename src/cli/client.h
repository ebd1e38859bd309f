// One run of the command-line client once its options are parsed, the
// configuration read and the network selected (all in gArgs, which the
// cookie and data-directory code read too): the node's address, the
// credentials, the call (or the -getinfo batch), the exchange with the node,
// repeated while -rpcwait waits, and what to print. The call is sent again
// only when the node surely did not run it: no connection was made, the
// node gave its warm-up answer, or it refused a cookie that changed since.
//
// Address: -rpcconnect (DEFAULT_RPC_CONNECT), with the port it names
// unless -rpcport is given, else the network's RPC port. Credentials:
// -rpcuser and -rpcpassword (or the first line of standard input with
// -stdinrpcpass) when the password is not empty, else the cookie file
// (-rpccookiefile in the network's data directory), read again before every
// attempt, so that a node that starts while -rpcwait waits is reached with
// its new cookie, and once more after a refusal when it changed.
//
// Thread safety: reads gArgs; one run at a time. Errors: none thrown but
// allocation; every failure is an outcome with its status (cli/outcome.h).

#ifndef TARNVALE_CLI_CLIENT_H
#define TARNVALE_CLI_CLIENT_H

#include <cli/http_client.h>
#include <cli/outcome.h>

#include <chrono>
#include <functional>
#include <istream>
#include <string>
#include <vector>

// What a run reaches outside itself; RealClientIo() is the process's own.
struct ClientIo {
    // One exchange with the node.
    std::function<HttpExchange(const HttpPost&)> post;
    // -rpcwait's pause between attempts.
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Turns the terminal's echo off (false) and on again (true) around the
    // password line of -stdinrpcpass; nothing when standard input is no
    // terminal.
    std::function<void(bool)> echo;
    // Standard input.
    std::istream* in{nullptr};
};

// PostOnce, a sleep, the steady clock, the terminal of file descriptor 0
// and std::cin.
ClientIo RealClientIo();

// How long -rpcwait pauses between attempts.
inline constexpr std::chrono::milliseconds RPC_WAIT_PAUSE{250};

// Runs the client over `args`, the command-line arguments after the
// options (the command and its parameters).
ClientOutcome RunClient(const std::vector<std::string>& args, const ClientIo& io);

#endif  // TARNVALE_CLI_CLIENT_H
