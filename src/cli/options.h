// The command-line client's options and the texts of -help and -version.
// The data directory, configuration file, network and credential options are
// the node's own registrations (chainparamsbase.h, rpc/request.h), so the
// client reads the node's files through the same registry and reader; the
// rest are the client's.
//
// Thread safety: as the registry's. Errors: none; registering into a
// registry that holds one of these names already is the registry's
// assertion.

#ifndef TARNVALE_CLI_OPTIONS_H
#define TARNVALE_CLI_OPTIONS_H

#include <cstdint>
#include <string>

class ArgsManager;

// -rpcconnect's default.
inline constexpr const char* DEFAULT_RPC_CONNECT = "127.0.0.1";
// -rpcclienttimeout's default, in seconds.
inline constexpr int64_t DEFAULT_CLIENT_TIMEOUT = 900;

// Registers every option tarnvale-cli takes.
void RegisterClientOptions(ArgsManager& args);

// Whether the command line asked for the help or the version.
bool ClientHelpOrVersionRequested(const ArgsManager& args);

// The version line, then the licence (-version) or the usage, the exit
// statuses and the option list.
std::string ClientHelpOrVersionText(const ArgsManager& args);

#endif  // TARNVALE_CLI_OPTIONS_H
