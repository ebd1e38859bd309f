#include <chainparams.h>
#include <chainparamsbase.h>
#include <client_version.h>
#include <crypto/sha256.h>
#include <fs.h>
#include <httprpc.h>
#include <httpserver.h>
#include <init.h>
#include <logging.h>
#include <mw/common/Logger.h>
#include <node/ui_interface.h>
#include <random.h>
#include <rpc/server.h>
#include <shutdown_request.h>
#include <signal.h>
#include <tinyformat.h>
#include <txdb.h>
#include <util/datadir.h>
#include <util/sanity.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const DEFAULT_DEBUGLOGFILE = "debug.log";

// Only the locked directory is released at shutdown.
fs::path g_locked_data_dir;

bilingual_str Untranslated(const std::string& text) { return bilingual_str{text, text}; }

// A translated format filled in both languages.
template <typename... Args>
bilingual_str FormatBilingual(const char* format, const Args&... args) {
    const bilingual_str model = Translate(format);
    return bilingual_str{StringFormat(model.m_original, args...),
                         StringFormat(model.m_translated, args...)};
}

std::string DataSubdirectoryOf(const std::string& network) {
    return CreateBaseChainParams(network)->DataSubdirectory();
}

}  // namespace

void RegisterNodeOptions(ArgsManager& args) {
    args.RegisterHelpOptions();
    args.RegisterOption("-help-debug", "Print help message with debugging options and exit",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-version", "Print version and exit", OPTION_ANY, CAT_GENERAL);

    const std::string datadir_default = fs::PathToString(DefaultDataDirectory());
    args.RegisterOption(
        "-blocksdir=<dir>",
        "Specify directory to hold blocks subdirectory for *.dat files (default: <datadir>)",
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-conf=<file>",
        StringFormat("Specify path to read-only configuration file. Relative paths will be "
                     "prefixed by datadir location (only usable from the command line, not a "
                     "configuration file) (default: %s)",
                     "tarnvale.conf"),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-datadir=<dir>",
        StringFormat("Specify data directory (default: %s). Every network but main keeps its "
                     "files in a subdirectory of it (test: %s, signet: %s, regtest: %s)",
                     datadir_default, DataSubdirectoryOf(ChainBaseParams::TESTNET),
                     DataSubdirectoryOf(ChainBaseParams::SIGNET),
                     DataSubdirectoryOf(ChainBaseParams::REGTEST)),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-debuglogfile=<file>",
        StringFormat("Specify location of debug log file. Relative paths will be prefixed by a "
                     "net-specific datadir location. (-nodebuglogfile to disable; default: %s)",
                     DEFAULT_DEBUGLOGFILE),
        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-includeconf=<file>",
                        "Specify additional configuration file, relative to the -datadir path "
                        "(only usable from configuration file, not command line)",
                        OPTION_ANY, CAT_GENERAL);
    args.RegisterOption(
        "-settings=<file>",
        StringFormat("Specify path to dynamic settings data file. Can be disabled with "
                     "-nosettings. File is written at runtime and not meant to be edited by "
                     "users (use %s instead for custom settings). Relative paths will be "
                     "prefixed by datadir location. (default: %s)",
                     "tarnvale.conf", "settings.json"),
        OPTION_ANY, CAT_GENERAL);

    args.RegisterOption("-debug=<category>",
                        "Output debugging information (default: -nodebug, supplying <category> "
                        "is optional). If <category> is not supplied or if <category> = 1, "
                        "output all debugging information.",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-debugexclude=<category>",
                        "Exclude debugging information for a category. Can be used in "
                        "conjunction with -debug=1 to output debug logs for all categories "
                        "except the specified category. This option can be specified multiple "
                        "times to exclude multiple categories.",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-logips",
                        StringFormat("Include IP addresses in debug output (default: %u)", 0),
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-logtimestamps",
                        StringFormat("Prepend debug output with timestamp (default: %u)", 1),
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption(
        "-logtimemicros",
        StringFormat("Add microsecond precision to debug timestamps (default: %u)", 0),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-printtoconsole",
                        "Send trace/debug info to console (default: 1 when no -daemon. To "
                        "disable logging to file, set -nodebuglogfile)",
                        OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-shrinkdebugfile",
                        "Shrink debug.log file on client startup (default: 1 when no -debug)",
                        OPTION_ANY, CAT_DEBUG);

    args.RegisterOption("-deprecatedrpc=<method>", "Allows deprecated RPC method(s) to be used",
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-dbbatchsize",
                        StringFormat("Maximum database write batch size in bytes (default: %u)",
                                     DEFAULT_DB_BATCH_SIZE),
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);

    RegisterChainSelectionOptions(args);
    RegisterRpcServerOptions(args);
    args.RegisterHiddenOptions({"-logthreadnames", "-daemon", "-dbcrashratio"});
}

void ShowCoinsReadError() {
    g_node_ui_signals.EmitMessageBox(_("Error reading from database, shutting down."), "",
                                     StyleError);
}

void RegisterRpcServerOptions(ArgsManager& args) {
    args.RegisterOption(
        "-rpcallowip=<ip>",
        "Allow JSON-RPC connections from specified source. Valid for <ip> are a single IP (e.g. "
        "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0) or a network/CIDR (e.g. "
        "1.2.3.4/24). This option can be specified multiple times",
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcauth=<userpw>",
        "Username and HMAC-SHA-256 hashed password for JSON-RPC connections. The field <userpw> "
        "comes in the format: <USERNAME>:<SALT>$<HASH>. A canonical python script is included "
        "in share/rpcauth. The client then connects normally using the "
        "rpcuser=<USERNAME>/rpcpassword=<PASSWORD> pair of arguments. This option can be "
        "specified multiple times",
        OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption(
        "-rpcbind=<addr>[:port]",
        "Bind to given address to listen for JSON-RPC connections. Do not expose the RPC server "
        "to untrusted networks such as the public internet! This option is ignored unless "
        "-rpcallowip is also passed. Port is optional and overrides -rpcport. Use [host]:port "
        "notation for IPv6. This option can be specified multiple times (default: 127.0.0.1 and "
        "::1 i.e., localhost)",
        OPTION_ANY | OPTION_NETWORK_ONLY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption("-rpccookiefile=<loc>",
                        "Location of the auth cookie. Relative paths will be prefixed by a "
                        "net-specific datadir location. (default: data dir)",
                        OPTION_ANY, CAT_RPC);
    args.RegisterOption("-rpcpassword=<pw>", "Password for JSON-RPC connections",
                        OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption(
        "-rpcport=<port>",
        StringFormat("Listen for JSON-RPC connections on <port> (default: %u, testnet: %u, "
                     "signet: %u, regtest: %u)",
                     CreateBaseChainParams(ChainBaseParams::MAIN)->RpcPort(),
                     CreateBaseChainParams(ChainBaseParams::TESTNET)->RpcPort(),
                     CreateBaseChainParams(ChainBaseParams::SIGNET)->RpcPort(),
                     CreateBaseChainParams(ChainBaseParams::REGTEST)->RpcPort()),
        OPTION_ANY | OPTION_NETWORK_ONLY, CAT_RPC);
    args.RegisterOption(
        "-rpcserialversion",
        StringFormat("Sets the serialization of raw transaction or block hex returned in "
                     "non-verbose mode, non-segwit(0) or segwit(1) (default: %d)",
                     2),
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcservertimeout=<n>",
        StringFormat("Timeout during HTTP requests (default: %d)", DEFAULT_HTTP_SERVER_TIMEOUT),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RPC);
    args.RegisterOption("-rpcthreads=<n>",
                        StringFormat("Set the number of threads to service RPC calls (default: %d)",
                                     DEFAULT_HTTP_THREADS),
                        OPTION_ANY, CAT_RPC);
    args.RegisterOption("-rpcuser=<user>", "Username for JSON-RPC connections",
                        OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption(
        "-rpcwhitelist=<whitelist>",
        "Set a whitelist to filter incoming RPC calls for a specific user. The field <whitelist> "
        "comes in the format: <USERNAME>:<rpc 1>,<rpc 2>,...,<rpc n>. If multiple whitelists "
        "are set for a given user, they are set-intersected. See -rpcwhitelistdefault "
        "documentation for information on default whitelist behavior.",
        OPTION_ANY, CAT_RPC);
    args.RegisterOption(
        "-rpcwhitelistdefault",
        "Sets default behavior for rpc whitelisting. Unless rpcwhitelistdefault is set to 0, if "
        "any -rpcwhitelist is set, the rpc server acts as if all rpc users are subject to "
        "empty-unless-otherwise-specified whitelists. If rpcwhitelistdefault is set to 1 and no "
        "-rpcwhitelist is set, rpc server acts as if all rpc users are subject to empty "
        "whitelists.",
        OPTION_BOOL, CAT_RPC);
    args.RegisterOption(
        "-rpcworkqueue=<n>",
        StringFormat("Set the depth of the work queue to service RPC calls (default: %d)",
                     DEFAULT_HTTP_WORKQUEUE),
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_RPC);
    args.RegisterOption("-server", "Accept command line and JSON-RPC commands", OPTION_ANY,
                        CAT_RPC);
}

bool ParseArguments(ArgsManager& args, int argc, const char* const argv[]) {
    std::string error;
    if (!args.ParseCommandLine(argc, argv, error)) {
        return NodeUiSignals::EmitInitError(
            FormatBilingual("Error parsing command line arguments: %s.", error));
    }
    return true;
}

bool HelpOrVersionRequested(const ArgsManager& args) {
    return args.IsHelpRequested() || args.IsOptionSet("-version");
}

std::string HelpOrVersionText(const ArgsManager& args, const std::string& program) {
    std::string text = StringFormat("%s version %s\n", PACKAGE_NAME_TEXT, ClientVersionString());
    if (args.IsOptionSet("-version")) {
        text += CopyrightText(StringFormat("Copyright (C) %i-%i ", 2011, 2024)) + "\n";
    } else {
        text += "\nUsage:  " + program + " [options]                     Start " +
                PACKAGE_NAME_TEXT + "\n\n";
        text += args.BuildHelpText();
    }
    return text;
}

bool ReadConfigAndSelectNetwork(ArgsManager& args) {
    std::string error;
    if (!args.ReadConfigFilesFromDisk(error)) {
        // The console prefixes every init error with "Error: " itself.
        return NodeUiSignals::EmitInitError(
            FormatBilingual("Cannot parse configuration file: %s.", error));
    }
    try {
        SelectNetwork(args.SelectNetworkName());
    } catch (const std::exception& e) {
        return NodeUiSignals::EmitInitError(Untranslated(e.what()));
    }
    return true;
}

bool InitSettings(ArgsManager& args) {
    std::string error;
    if (!args.InitSettingsFile(error)) {
        return NodeUiSignals::EmitInitError(
            FormatBilingual("Error initializing settings: %s", error));
    }
    return true;
}

void InstallMwebLogSink() {
    // The extension-block library's lines are finished text: they go to the
    // log as they stand, never through a format, so a "%" in them stays.
    MwebLog::SetSink([](const std::string& line) { GetDebugLogger().LogString(line); });
}

void InitLogging(const ArgsManager& args) {
    InstallMwebLogSink();
    DebugLogger& logger = GetDebugLogger();
    logger.m_to_file = !args.IsOptionNegated("-debuglogfile");
    logger.m_file_path = ResolvePathInDataDir(
        fs::PathFromString(args.GetStringArg("-debuglogfile", DEFAULT_DEBUGLOGFILE)));
    logger.m_to_console = args.GetFlagArg("-printtoconsole", !args.GetFlagArg("-daemon", false));
    logger.m_timestamps = args.GetFlagArg("-logtimestamps", true);
    logger.m_timestamp_micros = args.GetFlagArg("-logtimemicros", false);
    g_log_ips = args.GetFlagArg("-logips", false);

    if (args.IsOptionSet("-debug")) {
        const std::vector<std::string> categories = args.GetStringList("-debug");
        bool none = false;
        for (const std::string& c : categories) none |= (c == "0" || c == "none");
        if (!none) {
            for (const std::string& c : categories) {
                if (!logger.EnableCategoryByName(c)) {
                    NodeUiSignals::EmitInitWarning(
                        FormatBilingual("Unsupported logging category %s=%s.", "-debug", c));
                }
            }
        }
    }
    for (const std::string& c : args.GetStringList("-debugexclude")) {
        if (!logger.DisableCategoryByName(c)) {
            NodeUiSignals::EmitInitWarning(
                FormatBilingual("Unsupported logging category %s=%s.", "-debugexclude", c));
        }
    }
    LogPrintf("%s version %s (release build)\n", PACKAGE_NAME_TEXT, ClientVersionString());
}

bool InitSanityChecks() {
    LogPrintf("Using the '%s' SHA256 implementation\n", Sha256SelectImplementation());
    InitHardwareRandomness();
    const bilingual_str failed = FormatBilingual(
        "Initialization sanity check failed. %s is shutting down.", PACKAGE_NAME_TEXT);
    if (!CheckCRuntimeSanity() || !CheckCxxRuntimeSanity()) {
        return NodeUiSignals::EmitInitError(failed);
    }
    if (!CheckRandomnessSanity()) {
        NodeUiSignals::EmitInitError(
            Translate("OS cryptographic RNG sanity check failure. Aborting."));
        return NodeUiSignals::EmitInitError(failed);
    }
    return true;
}

bool LockDataDirectory(bool probe_only) {
    const fs::path datadir = GetDataDirectory();
    if (!IsDirectoryWritable(datadir)) {
        return NodeUiSignals::EmitInitError(FormatBilingual(
            "Cannot write to data directory '%s'; check permissions.", fs::PathToString(datadir)));
    }
    if (!LockDirectoryFile(datadir, ".lock", probe_only)) {
        return NodeUiSignals::EmitInitError(
            FormatBilingual("Cannot obtain a lock on data directory %s. %s is probably already "
                            "running.",
                            fs::PathToString(datadir), PACKAGE_NAME_TEXT));
    }
    if (!probe_only) g_locked_data_dir = datadir;
    return true;
}

bool OpenDebugLog(const ArgsManager& args) {
    DebugLogger& logger = GetDebugLogger();
    if (logger.m_to_file && args.GetFlagArg("-shrinkdebugfile", logger.HasNoCategories())) {
        logger.TrimLogFile();
    }
    if (!logger.OpenLogFile()) {
        return NodeUiSignals::EmitInitError(FormatBilingual("Could not open debug log file %s",
                                                            fs::PathToString(logger.m_file_path)));
    }
    if (!logger.m_timestamps) {
        LogPrintf("Startup time: %s\n", FormatIsoDateTime(CurrentTimeSeconds()));
    }
    return true;
}

bool InitMockTime(const ArgsManager& args) {
    const int64_t seconds = args.GetIntegerArg("-mocktime", 0);
    // SetMockTimeSeconds takes a negative value as a broken invariant.
    if (seconds < 0) {
        return NodeUiSignals::EmitInitError(
            Untranslated(StringFormat("-mocktime cannot be negative: %d.", seconds)));
    }
    SetMockTimeSeconds(seconds);
    return true;
}

namespace {
sigset_t ShutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void BlockShutdownSignals() {
    const sigset_t set = ShutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForShutdown() {
    const sigset_t set = ShutdownSignals();
    const timespec tick{0, 100 * 1000 * 1000};
    while (!IsShutdownPending()) {
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig > 0) return sig;
    }
    return 0;
}

int WaitForShutdownSignal() {
    const sigset_t set = ShutdownSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    return sig;
}

bool AppInitServers(const ArgsManager& args, const util::Ref& context) {
    if (!args.GetFlagArg("-server", false)) return true;
    const int64_t serial_version = args.GetIntegerArg("-rpcserialversion", 2);
    if (serial_version < 0) {
        return NodeUiSignals::EmitInitError(Untranslated("rpcserialversion must be non-negative."));
    }
    if (serial_version > 2) {
        return NodeUiSignals::EmitInitError(Untranslated("Unknown rpcserialversion requested."));
    }
    std::string error;
    if (!CheckHttpServerOptions(error)) return NodeUiSignals::EmitInitError(Untranslated(error));

    // The warm-up answer follows the start-up messages.
    g_node_ui_signals.ConnectInitMessage(UpdateRpcWarmupStatus);
    if (!SetUpHttpServer()) {
        return NodeUiSignals::EmitInitError(
            Translate("Unable to start HTTP server. See debug log for details."));
    }
    StartRpcServer();
    if (!StartHTTPRPC(context)) {
        return NodeUiSignals::EmitInitError(
            Translate("Unable to start HTTP server. See debug log for details."));
    }
    LaunchHttpServer();
    return true;
}

void InterruptServers() {
    HaltHttpServerIntake();
    HaltHttpRpc();
    InterruptRPC();
}

void StopServers() {
    ShutDownHttpRpc();
    StopRPC();
    ShutDownHttpServer();
}

void Shutdown() {
    LogPrintf("%s: In progress...\n", __func__);
    if (!g_locked_data_dir.empty()) {
        ReleaseDirectoryLock(g_locked_data_dir, ".lock");
        g_locked_data_dir.clear();
    }
    LogPrintf("%s: done\n", __func__);
}
