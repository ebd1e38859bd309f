#include <chainparams.h>
#include <chainparamsbase.h>
#include <crypto/sha256.h>
#include <key.h>
#include <logging.h>
#include <pubkey.h>
#include <tinyformat.h>
#include <util/datadir.h>
#include <util/signals.h>
#include <util/system.h>
#include <wallet/walletutil.h>
#include <wallettool/commands.h>
#include <wallettool/options.h>
#include <wallettool/record_dump.h>
#include <wallettool/tool.h>
#include <wallettool/wallet_path.h>

#include <algorithm>
#include <exception>
#include <set>

namespace {

ToolOutcome Usage(const std::string& message) {
    return ToolOutcome::Failure(ToolStatus::USAGE, message);
}

// The log goes to the console with -printtoconsole and nowhere else; -debug
// enables its categories as the node's -debug does.
std::optional<ToolOutcome> SetUpLogging(ArgsManager& args) {
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings settings = logger.CurrentSettings();
    settings.to_file = false;
    settings.to_console = args.GetFlagArg("-printtoconsole", false);
    logger.ChangeSettings(settings);
    if (args.IsOptionSet("-debug") && !args.IsOptionNegated("-debug")) {
        for (const std::string& category : args.GetStringList("-debug")) {
            if (category.empty() || category == "1") {
                logger.EnableCategory(LogCategory::ALL);
            } else if (!logger.EnableCategoryByName(category)) {
                return Usage(StringFormat("-debug=%s: unknown log category", category));
            }
        }
    }
    return std::nullopt;
}

// The options read: the command line, then the node's configuration file.
// A -conf that names no file is warned about (in `warnings`), as the node
// warns, and the run goes on without it.
std::optional<ToolOutcome> ReadOptions(int argc, const char* const argv[],
                                       std::vector<std::string>& commands,
                                       std::vector<std::string>& warnings) {
    RegisterWalletToolOptions(gArgs);
    std::string error;
    if (!gArgs.ParseCommandLine(argc, argv, error, &commands)) {
        return Usage("Error parsing command line arguments: " + error);
    }
    if (ToolHelpOrVersionRequested(gArgs)) {
        return ToolOutcome{ToolStatus::OK, TextLines(ToolHelpOrVersionText(gArgs)), {}};
    }
    if (!IsDataDirOptionValid()) {
        const std::string datadir = gArgs.GetStringArg("-datadir", "");
        std::error_code ec;
        const bool exists =
            fs::symlink_status(fs::PathFromString(datadir), ec).type() != fs::file_type::not_found;
        return Usage(exists ? StringFormat("-datadir=%s is not a directory", datadir)
                            : StringFormat("-datadir=%s does not exist", datadir));
    }
    if (gArgs.IsOptionSet("-conf")) {
        const fs::path conf = GetConfigFilePath(gArgs.GetStringArg("-conf", "tarnvale.conf"));
        std::error_code ec;
        const fs::file_type type = fs::status(conf, ec).type();
        if (type == fs::file_type::not_found) {
            warnings.push_back(StringFormat("Warning: The specified config file %s does not exist",
                                            fs::PathToString(conf)));
        } else if (type == fs::file_type::directory) {
            warnings.push_back(
                StringFormat("Warning: The specified config file %s is a directory; it is not read",
                             fs::PathToString(conf)));
        }
    }
    // The node's file holds the node's options too: those are skipped.
    fs::path failed_file;
    if (!gArgs.ReadConfigFilesFromDisk(error, /*ignore_invalid_keys=*/true, &failed_file)) {
        return Usage("Cannot parse configuration file: " +
                     DescribeConfigFileError(failed_file, error));
    }
    try {
        SelectNetwork(gArgs.SelectNetworkName());
    } catch (const std::exception& e) {
        return Usage(e.what());
    }
    return SetUpLogging(gArgs);
}

// The one command named, with the options it takes and needs.
std::optional<ToolOutcome> ChooseCommand(const std::vector<std::string>& commands,
                                         const ToolCommandEntry*& entry) {
    std::string names;
    for (const ToolCommandEntry& each : ToolCommands()) {
        names += names.empty() ? each.name : std::string(", ") + each.name;
    }
    if (commands.empty()) return Usage("no command: one of " + names + " (see -help)");
    if (commands.size() > 1) {
        return Usage(StringFormat("one command at a time, and options before it: %s follows %s",
                                  commands[1], commands[0]));
    }
    entry = FindToolCommand(commands[0]);
    if (entry == nullptr) {
        return Usage(StringFormat("unknown command '%s': one of %s", commands[0], names));
    }
    std::set<std::string> command_options;
    for (const ToolCommandEntry& other : ToolCommands()) {
        for (const char* option : other.options) command_options.insert(option + 1);
    }
    for (const std::string& name : CommandLineOptionNames(gArgs)) {
        const bool takes = std::any_of(entry->options.begin(), entry->options.end(),
                                       [&](const char* option) { return name == option + 1; });
        if (command_options.count(name) && !takes) {
            return Usage(StringFormat("-%s is not an option of %s", name, entry->name));
        }
    }
    for (const char* option : entry->required) {
        if (!CommandLineValue(gArgs, option + 1)) {
            return Usage(StringFormat("%s needs %s=<%s>", entry->name, option,
                                      std::string(option) == "-wallet" ? "name" : "file"));
        }
    }
    return std::nullopt;
}

// The request from the options, with the wallet's path resolved.
std::optional<ToolOutcome> BuildRequest(const ToolCommandEntry& entry, ToolRequest& request) {
    request.name = *CommandLineValue(gArgs, "wallet");
    if (const std::optional<std::string> format = CommandLineValue(gArgs, "format")) {
        DatabaseFormatKind kind;
        if (!FormatFromName(*format, kind)) {
            return Usage(StringFormat("-format=%s: bdb or sqlite", *format));
        }
        request.format = kind;
    }
    if (const std::optional<std::string> dumpfile = CommandLineValue(gArgs, "dumpfile")) {
        if (dumpfile->empty()) return Usage("-dumpfile: the file's name is empty");
        request.dumpfile = fs::absolute(fs::PathFromString(*dumpfile));
    }
    request.descriptors = gArgs.GetFlagArg("-descriptors", false);
    request.blank = gArgs.GetFlagArg("-blank", false);
    request.disable_private_keys = gArgs.GetFlagArg("-disableprivatekeys", false);

    // The wallet directory only for a name in it: a wallet given by its
    // absolute path touches no data directory.
    fs::path wallet_dir;
    if (!fs::PathFromString(request.name).is_absolute()) {
        if (entry.makes_wallet) SetDataDirectoryAccess(DataDirectoryAccess::CREATE);
        wallet_dir = ResolveWalletDirectory();
        if (gArgs.IsOptionSet("-walletdir") && wallet_dir.empty()) {
            const std::string given = gArgs.GetStringArg("-walletdir", "");
            std::error_code ec;
            const bool exists = fs::symlink_status(fs::PathFromString(given), ec).type() !=
                                fs::file_type::not_found;
            return Usage(StringFormat("-walletdir=%s %s", given,
                                      exists ? "is not a directory" : "does not exist"));
        }
    }
    std::string error;
    if (!ResolveToolWalletPath(request.name, wallet_dir, request.path, error)) {
        return Usage(error);
    }
    return std::nullopt;
}

ToolOutcome Run(int argc, const char* const argv[]) {
    // Nothing is logged before the options say where; a logger left
    // buffering would keep every line.
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings quiet = logger.CurrentSettings();
    quiet.to_file = false;
    quiet.to_console = false;
    logger.ChangeSettings(quiet);
    (void)logger.OpenLogFile();
    // The node's directories are the node's to make; only the commands that
    // make a wallet make the directories it goes in.
    SetDataDirectoryAccess(DataDirectoryAccess::READ_ONLY);

    std::vector<std::string> commands;
    std::vector<std::string> warnings;
    const ToolCommandEntry* entry = nullptr;
    ToolRequest request;
    std::optional<ToolOutcome> refused = ReadOptions(argc, argv, commands, warnings);
    if (!refused) refused = ChooseCommand(commands, entry);
    if (!refused) refused = BuildRequest(*entry, request);
    ToolOutcome outcome;
    if (refused) {
        outcome = *refused;
    } else {
        Sha256SelectImplementation();
        StartEccSigning();
        VerifyContextRef::Acquire();
        outcome = entry->run(request);
    }
    outcome.err.insert(outcome.err.begin(), warnings.begin(), warnings.end());
    return outcome;
}

}  // namespace

ToolOutcome RunWalletTool(int argc, const char* const argv[]) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        if (StopRequested()) return StoppedOutcome("what the command had begun was removed");
        return ToolOutcome::Failure(ToolStatus::UNAVAILABLE, e.what());
    }
}
