/*
 * Keeps one table of commands from which both the lookup by name and the help are built, so a
 * command added there is found and described without a second list. RegisterWalletToolOptions
 * fills an ArgsManager, and the help and version functions then read that same registry, so
 * registration has to come first. The two command-line readers go past the merged settings to the
 * values stored for the command line, so a configuration file cannot answer for them.
 */
#include <chainparamsbase.h>
#include <client_version.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/string.h>
#include <util/system.h>
#include <wallet/walletutil.h>
#include <wallettool/commands.h>
#include <wallettool/options.h>
#include <wallettool/outcome.h>

#include <algorithm>

// The table is built on the first call and lives until the program ends, so a reference to it, and
// the pointers FindToolCommand takes into it, stay valid. An entry's help carries no final full
// stop, because ToolHelpOrVersionText appends ". Options:" to it. An option in the last list must
// stand in the one before it too, or the help would not show it as required.
const std::vector<ToolCommandEntry>& ToolCommands() {
    static const std::vector<ToolCommandEntry> commands = {
        {ToolCommand::INFO,
         "info",
         "What the wallet holds, from its file: format, descriptors or legacy keys, encryption, "
         "HD, key pool, keys, scripts, transactions, address book, stored best block. Nothing is "
         "decrypted and no private key shown",
         RunInfo,
         false,
         {"-wallet"},
         {"-wallet"}},
        {ToolCommand::CREATE,
         "create",
         "A new wallet: legacy keys in a Berkeley DB file, or with -descriptors a descriptor "
         "wallet in SQLite, with a key pool of -keypool keys; refused when the name exists",
         RunCreate,
         true,
         {"-wallet", "-format", "-descriptors", "-blank", "-disableprivatekeys"},
         {"-wallet"}},
        {ToolCommand::DUMP,
         "dump",
         "Every record of the wallet file into -dumpfile, a new file only its owner can read, "
         "written under a temporary name beside it and put in place whole: keys and values in "
         "hex, encrypted keys encrypted, then a checksum",
         RunDump,
         false,
         {"-wallet", "-dumpfile"},
         {"-wallet", "-dumpfile"}},
        {ToolCommand::CREATEFROMDUMP,
         "createfromdump",
         "A new wallet from the dump in -dumpfile, in -format (default: the dump's), built under "
         "a name no node lists, checked, and put in place whole; a damaged dump is refused with "
         "its line, and a dump that holds no wallet (no records, or none that make one) is "
         "refused; neither leaves a wallet",
         RunCreateFromDump,
         true,
         {"-wallet", "-dumpfile", "-format"},
         {"-wallet", "-dumpfile"}},
        {ToolCommand::SALVAGE,
         "salvage",
         "A damaged Berkeley DB wallet: the records the library can still read go into a new "
         "file in its place, those that do not parse are dropped and named, and how much of the "
         "file could be read is told; of several copies of a record the first whole one is kept, "
         "and said so when it is not the first; the damaged file is kept beside it",
         RunSalvage,
         false,
         {"-wallet"},
         {"-wallet"}},
    };
    return commands;
}

// Compares whole names, case included, so "create" does not match createfromdump, and an
// abbreviation or an empty name gives null. The entry belongs to the table and is not the caller's
// to free.
const ToolCommandEntry* FindToolCommand(const std::string& name) {
    for (const ToolCommandEntry& entry : ToolCommands()) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

// Registering an option does not tie it to a command: one of the tool's own must also stand in the
// options list of each ToolCommandEntry that takes it, or that command's help leaves it out. The
// defaults named in these texts are plain words, so a change of a default has to be made here as
// well.
void RegisterWalletToolOptions(ArgsManager& args) {
    args.RegisterHelpOptions();
    args.RegisterOption("-version", "Print version and exit", OPTION_ANY, CAT_GENERAL);
    RegisterDataDirectoryOptions(args);
    RegisterChainSelectionOptions(args);
    RegisterWalletDirectoryOption(args);
    RegisterKeypoolOption(args);
    args.RegisterOption(
        "-wallet=<name>",
        "The wallet to work on: a name in the wallet directory (<walletdir>), or an absolute "
        "path. Read from the command line only, never from a configuration file",
        OPTION_ANY, CAT_WALLET);
    args.RegisterOption("-format=<format>",
                        "The file format of a new wallet (create, createfromdump): bdb or sqlite "
                        "(default: bdb for create, sqlite with -descriptors; the dump's own for "
                        "createfromdump)",
                        OPTION_ANY, CAT_WALLET);
    args.RegisterOption("-descriptors",
                        "create: a descriptor wallet, with the default descriptors of every "
                        "address type (default: legacy keys)",
                        OPTION_ANY, CAT_WALLET);
    args.RegisterOption("-blank",
                        "create: a wallet without keys or descriptors, to import them into later",
                        OPTION_ANY, CAT_WALLET);
    args.RegisterOption("-disableprivatekeys",
                        "create: a wallet that never holds private keys (watch-only)", OPTION_ANY,
                        CAT_WALLET);
    args.RegisterOption("-dumpfile=<file>",
                        "The record dump: written by dump (never over an existing file), read by "
                        "createfromdump. A relative path is taken from the working directory",
                        OPTION_ANY, CAT_WALLET);
    std::vector<std::string> category_names;
    // The names are asked of the logger, so a category added there shows in the help without a
    // change here.
    for (const LogCategoryState& c : ListLogCategories(GetDebugLogger())) {
        category_names.push_back(c.name);
    }
    args.RegisterOption("-debug=<category>",
                        "Log debugging information (default: -nodebug, supplying <category> is "
                        "optional). If <category> is not supplied or if <category> = 1, log all "
                        "debugging information. <category> can be: " +
                            JoinStrings(category_names, ", ") +
                            ". The log goes nowhere but to the console, with -printtoconsole",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-printtoconsole",
                        "Send the wallet layer's log to the console (standard output) (default: 0)",
                        OPTION_ANY, CAT_DEBUG);
}

bool ToolHelpOrVersionRequested(const ArgsManager& args) {
    return args.IsHelpRequested() || args.IsOptionSet("-version");
}

std::string ToolHelpOrVersionText(const ArgsManager& args) {
    std::string text =
        StringFormat("%s wallet tool version %s\n", PACKAGE_NAME_TEXT, ClientVersionString());
    // The version is looked at first, so when both -help and -version are given, the licence is
    // printed and the usage is not.
    if (args.IsOptionSet("-version")) return text + LicenseText();
    text +=
        "\n"
        "Usage:  tarnvale-wallet [options] <command>\n"
        "\n"
        "Works on a wallet file while no node has it open: a wallet that a running\n"
        "node has loaded is refused. It needs no running node and opens no network\n"
        "connection. Results are printed on standard output, failures on standard\n"
        "error. Stopped at any moment (Ctrl-C, SIGTERM, SIGHUP), a command removes\n"
        "what it had begun and ends by that signal; once its result is in place it\n"
        "finishes and succeeds, and a signal it was started with ignored (nohup)\n"
        "stays ignored. What a killed run left under a temporary name the next run\n"
        "of any command there, or the node's start, removes.\n\n";
    text += FormatHelpGroup("Commands:");
    for (const ToolCommandEntry& entry : ToolCommands()) {
        std::string help = entry.help;
        help += ". Options:";
        for (const char* option : entry.options) {
            // The lists hold plain character pointers, and two pointers to equal text need not be
            // equal; the string_view makes find compare the characters. For create this gives "
            // -wallet (required) -format" and so on, the mark standing only after the first.
            const bool required = std::find(entry.required.begin(), entry.required.end(),
                                            std::string_view(option)) != entry.required.end();
            help += StringFormat(" %s%s", option, required ? " (required)" : "");
        }
        text += FormatHelpOption(entry.name, help);
    }
    text += "\n";
    text += FormatHelpGroup("Exit status:");
    // Success is written out here because ToolExitStatusRows lists failures only. The numbers
    // below come from the ToolStatus values themselves, so the help follows the enum.
    text += FormatHelpOption("0", "success");
    for (const auto& [status, meaning] : ToolExitStatusRows()) {
        text += FormatHelpOption(std::to_string(static_cast<int>(status)), meaning);
    }
    return text + args.BuildHelpText();
}

// The lookup runs while the settings are locked and hands back a string of its own, so the result
// stays good after the lock is released.
std::optional<std::string> CommandLineValue(ArgsManager& args, const std::string& name) {
    return args.WithSettingsLocked(
        [&](const util::SettingsStore& store) -> std::optional<std::string> {
            const auto it = store.command_line_values.find(name);
            if (it == store.command_line_values.end() || it->second.empty()) return std::nullopt;
            // Only the last of repeated values counts: -wallet=a -wallet=b gives b, and a last
            // value of false gives none even when a name came before it.
            const util::SettingValue& last = it->second.back();
            if (last.isFalse()) return std::nullopt;
            // A true value is handed on as the text "1", so callers deal with text alone. get_str
            // is reached only when the value is neither true nor false.
            if (last.isTrue()) return std::string("1");
            return last.get_str();
        });
}

// The values are not looked at, so an option whose last value is false is listed here although
// CommandLineValue gives none for it.
std::vector<std::string> CommandLineOptionNames(ArgsManager& args) {
    return args.WithSettingsLocked([](const util::SettingsStore& store) {
        std::vector<std::string> names;
        for (const auto& [name, values] : store.command_line_values) names.push_back(name);
        return names;
    });
}
