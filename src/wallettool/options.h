// The offline wallet tool's options, its commands and the texts of -help and
// -version. The data directory, configuration file and network options and
// "-walletdir" and "-keypool" are the node's own registrations
// (chainparamsbase.h, wallet/walletutil.h), so the tool reads the node's
// configuration file through the same registry and reader and finds the
// wallets where the node keeps them; the rest are the tool's.
//
// Thread safety: as the registry's. Errors: none; registering into a
// registry that holds one of these names already is the registry's
// assertion.
#ifndef TARNVALE_WALLETTOOL_OPTIONS_H
#define TARNVALE_WALLETTOOL_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

class ArgsManager;
struct ToolOutcome;
struct ToolRequest;

// The commands, in the order the help lists them.
enum class ToolCommand { INFO, CREATE, DUMP, CREATEFROMDUMP, SALVAGE };

struct ToolCommandEntry {
    ToolCommand command;
    const char* name;
    const char* help;
    // Runs the command (wallettool/commands.h).
    ToolOutcome (*run)(const ToolRequest& request);
    // Whether it makes a wallet, and so may make the directories it goes in.
    bool makes_wallet;
    // The tool's own options (with dash) the command takes; the options it
    // shares with the node (the data directory, configuration, network and
    // -walletdir and -keypool) and -debug and -printtoconsole go with every
    // command.
    std::vector<const char*> options;
    // Of those, the ones it needs.
    std::vector<const char*> required;
};
const std::vector<ToolCommandEntry>& ToolCommands();
// The command of that name, or null.
const ToolCommandEntry* FindToolCommand(const std::string& name);

// Registers every option tarnvale-wallet takes.
void RegisterWalletToolOptions(ArgsManager& args);

// Whether the command line asked for the help or the version.
bool ToolHelpOrVersionRequested(const ArgsManager& args);

// The version line, then the licence (-version) or the usage, the commands,
// the exit statuses and the option list.
std::string ToolHelpOrVersionText(const ArgsManager& args);

// The last value of `name` (without dash) given on the command line itself,
// not read from a configuration file; none when absent or negated.
std::optional<std::string> CommandLineValue(ArgsManager& args, const std::string& name);
// The names (without dash) of the options given on the command line.
std::vector<std::string> CommandLineOptionNames(ArgsManager& args);

#endif  // TARNVALE_WALLETTOOL_OPTIONS_H
