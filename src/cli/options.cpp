/*
 * Tells the argument registry which options the command-line client takes, and builds the text
 * printed for -help and -version. RegisterClientOptions has to run before the text is asked for,
 * because the option list in the help is built from what the registry holds by then. The
 * exit-status part of the help comes from ExitStatusRows, so a status added there appears in the
 * help without a change here.
 */
#include <chainparamsbase.h>
#include <cli/options.h>
#include <cli/outcome.h>
#include <client_version.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/system.h>

// An option's name, help text and category sit in one call. Defaults that exist as constants are
// formatted into the help; those of -named and -rpcwaittimeout are plain words in the text and
// have to be changed by hand when the default does.
void RegisterClientOptions(ArgsManager& args) {
    args.RegisterHelpOptions();
    args.RegisterOption("-help-debug", "Print help message with debugging options and exit",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-version", "Print version and exit", OPTION_ANY, CAT_GENERAL);
    RegisterDataDirectoryOptions(args);
    RegisterChainSelectionOptions(args);
    RegisterRpcCredentialOptions(args);

    args.RegisterOption(
        "-getinfo",
        "Print a summary of the node: chain, blocks, headers, verification progress, "
        "difficulty, connections in and out, proxy, the wallet's balance when one is loaded, "
        "and warnings; answered by one batch request",
        OPTION_ANY, CAT_COMMANDS);
    args.RegisterOption(
        "-named",
        "Pass named instead of positional arguments: each argument after the command is "
        "name=value (default: false)",
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-rpcclienttimeout=<n>",
        StringFormat("Timeout in seconds for the node's reply, 0 for none (default: %d)",
                     DEFAULT_CLIENT_TIMEOUT),
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcconnect=<ip>",
        StringFormat("Send commands to the node running on <ip> (default: %s). A port given "
                     "with it (<ip>:<port>, [<ipv6>]:<port>) is used unless -rpcport is given",
                     DEFAULT_RPC_CONNECT),
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_RPC);
    // Builds the named network's base parameters only to read the port from them, so the help
    // quotes the defaults of all four networks whichever one is selected, and no port number is
    // repeated here.
    const auto port = [](const std::string& network) {
        return CreateBaseChainParams(network)->RpcPort();
    };
    args.RegisterOption(
        "-rpcport=<port>",
        StringFormat("Connect to JSON-RPC on <port> (default: %u, testnet: %u, signet: %u, "
                     "regtest: %u)",
                     port(ChainBaseParams::MAIN), port(ChainBaseParams::TESTNET),
                     port(ChainBaseParams::SIGNET), port(ChainBaseParams::REGTEST)),
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_RPC);
    args.RegisterOption(
        "-rpcwait",
        "Wait for the node's RPC server: a refused connection and the node's start-up "
        "(warm-up) answer are waited out. A connection that ends after it was made is not, and "
        "the call is not sent again: the node may have run it",
        OPTION_ANY, CAT_RPC);
    args.RegisterOption("-rpcwaittimeout=<n>",
                        "With -rpcwait, give up after <n> seconds, 0 for never (default: 0)",
                        OPTION_ANY, CAT_RPC);
    args.RegisterOption("-rpcwallet=<walletname>",
                        "Send the call to the wallet <walletname> loaded in the node: the endpoint "
                        "/wallet/<walletname>, the name URL-encoded",
                        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-stdin",
        "Read extra arguments from standard input, one per line until its end (for secrets such "
        "as passphrases, which then appear in no process list). With -stdinrpcpass the first "
        "line is the RPC password",
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-stdinrpcpass",
        "Read the RPC password from the first line of standard input, so that it appears in no "
        "process list; with -stdin the further lines are arguments",
        OPTION_ANY, CAT_GENERAL);
}

// Gives one answer for both requests; which of the two texts is due is decided in
// ClientHelpOrVersionText.
bool ClientHelpOrVersionRequested(const ArgsManager& args) {
    return args.IsHelpRequested() || args.IsOptionSet("-version");
}

// The version line opens the text in either case. What follows depends only on -version, so
// without that option the full usage is returned even if no help was asked for.
std::string ClientHelpOrVersionText(const ArgsManager& args) {
    std::string text =
        StringFormat("%s RPC client version %s\n", PACKAGE_NAME_TEXT, ClientVersionString());
    // Tested first, so -version wins when help is requested too: the licence follows and the usage
    // is left out.
    if (args.IsOptionSet("-version")) return text + LicenseText();
    text +=
        "\n"
        "Usage:  tarnvale-cli [options] <command> [params]         Send a command to the node\n"
        "or:     tarnvale-cli [options] -named <command> [name=value]...\n"
        "                                                          The same, arguments by name\n"
        "or:     tarnvale-cli [options] help                       List the commands\n"
        "or:     tarnvale-cli [options] help <command>             Help for a command\n"
        "or:     tarnvale-cli [options] -getinfo                   A summary of the node\n"
        "\n"
        "A string result is printed as it is, a null result not at all, any other result\n"
        "as indented JSON. Failures are told on standard error.\n\n";
    text += FormatHelpGroup("Exit status:");
    // Success is written here by hand because ExitStatusRows lists failures only.
    text += FormatHelpOption("0", "success");
    // A scoped enum does not convert to a number by itself, hence the cast: ClientStatus::USAGE is
    // shown as "1", RPC_ERROR as "2".
    for (const auto& [status, meaning] : ExitStatusRows()) {
        text += FormatHelpOption(std::to_string(static_cast<int>(status)), meaning);
    }
    return text + args.BuildHelpText();
}
