// The command-line client: reads the options and the node's configuration
// file through the node's own registry and reader, selects the network,
// sends one call to the running node and prints its reply (cli/client.h);
// the exit status says how it went (cli/outcome.h).

#include <chainparamsbase.h>
#include <cli/client.h>
#include <cli/options.h>
#include <cli/outcome.h>
#include <logging.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/translation.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

// No translations in the client: texts stay English.
const std::function<std::string(const char*)> g_translation_function{};

namespace {

ClientOutcome Run(int argc, char* argv[]) {
    // The registry and configuration reader log what they skip; the client
    // has no log, and a logger left buffering would keep every line.
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings settings = logger.CurrentSettings();
    settings.to_file = false;
    settings.to_console = false;
    logger.ChangeSettings(settings);
    (void)logger.OpenLogFile();

    // The node's directories are the node's to make: the client reads its
    // configuration file and cookie where they would be, and makes nothing.
    SetDataDirectoryAccess(DataDirectoryAccess::READ_ONLY);

    const Utf8CommandLine command_line = CommandLineToUtf8Args(argc, argv);
    RegisterClientOptions(gArgs);
    std::string error;
    std::vector<std::string> args;
    if (!gArgs.ParseCommandLine(command_line.argc, command_line.argv, error, &args)) {
        return ClientOutcome::Failure(ClientStatus::USAGE,
                                      "Error parsing command line arguments: " + error);
    }
    if (ClientHelpOrVersionRequested(gArgs)) {
        return {ClientStatus::OK, ClientHelpOrVersionText(gArgs), ""};
    }
    // Checked first too: without a data directory a relative -conf would be
    // looked for in the working directory.
    if (!IsDataDirOptionValid()) {
        return ClientOutcome::Failure(ClientStatus::USAGE, "Error: Specified data directory \"" +
                                                               gArgs.GetStringArg("-datadir", "") +
                                                               "\" does not exist.");
    }
    // The node's file holds the node's options too: those are skipped.
    fs::path failed_file;
    if (!gArgs.ReadConfigFilesFromDisk(error, /*ignore_invalid_keys=*/true, &failed_file)) {
        return ClientOutcome::Failure(
            ClientStatus::USAGE,
            "Error reading configuration file: " + DescribeConfigFileError(failed_file, error));
    }
    try {
        SelectBaseNetwork(gArgs.SelectNetworkName());
    } catch (const std::exception& e) {
        return ClientOutcome::Failure(ClientStatus::USAGE, std::string("Error: ") + e.what());
    }
    return RunClient(args, RealClientIo());
}

}  // namespace

int main(int argc, char* argv[]) {
    // Lines of standard input are read a byte at a time.
    std::ios::sync_with_stdio(false);
    ClientOutcome outcome;
    try {
        outcome = Run(argc, argv);
    } catch (const std::exception& e) {
        outcome = ClientOutcome::Failure(ClientStatus::USAGE, std::string("error: ") + e.what());
    }
    std::cout << outcome.out << std::flush;
    std::cerr << outcome.err << std::flush;
    return static_cast<int>(outcome.status);
}
