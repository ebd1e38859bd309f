// The headless node: runs the start-up steps, then waits for SIGINT or
// SIGTERM and shuts down.

#include <init.h>
#include <logging.h>
#include <node/ui_console.h>
#include <node/ui_interface.h>
#include <rpc/server.h>
#include <util/datadir.h>
#include <util/ref.h>
#include <util/system.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

// No translations in the headless program: texts stay English.
const std::function<std::string(const char*)> g_translation_function{};

namespace {

int RunNode(int argc, char* argv[]) {
    // Signals wait for the main loop; one that arrives during start-up is
    // acted on as soon as the loop starts.
    BlockShutdownSignals();
    SetupProcessEnvironment();
    const Utf8CommandLine args = CommandLineToUtf8Args(argc, argv);

    const boost::signals2::scoped_connection message_box =
        g_node_ui_signals.ConnectMessageBox(ConsoleMessageBox);
    const boost::signals2::scoped_connection question =
        g_node_ui_signals.ConnectQuestion(ConsoleQuestion);
    const boost::signals2::scoped_connection init_message =
        g_node_ui_signals.ConnectInitMessage(ConsoleInitMessage);

    RegisterNodeOptions(gArgs);
    if (!ParseArguments(gArgs, args.argc, args.argv)) return EXIT_FAILURE;
    if (HelpOrVersionRequested(gArgs)) {
        std::fputs(HelpOrVersionText(gArgs, "tarnvaled").c_str(), stdout);
        return EXIT_SUCCESS;
    }
    if (!ReadConfigAndSelectNetwork(gArgs)) return EXIT_FAILURE;
    if (!InitSettings(gArgs)) return EXIT_FAILURE;
    InitLogging(gArgs);
    if (!InitSanityChecks()) return EXIT_FAILURE;
    if (!LockDataDirectory(true)) return EXIT_FAILURE;
    if (!LockDataDirectory(false)) return EXIT_FAILURE;
    if (!OpenDebugLog(gArgs)) return EXIT_FAILURE;

    gArgs.LogSectionArgs();
    // No node context yet: the server's own commands need none.
    static const util::Ref context;
    const bool started = AppInitServers(gArgs, context);
    if (started) {
        EndRpcWarmup();
        LogPrintf("Startup complete; waiting for SIGINT or SIGTERM\n");
        const int sig = WaitForShutdown();
        if (sig != 0) {
            LogPrintf("Received signal %d, shutting down\n", sig);
        } else {
            LogPrintf("Shutdown requested, shutting down\n");
        }
    }
    InterruptServers();
    StopServers();
    Shutdown();
    return started ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char* argv[]) {
    try {
        return RunNode(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        std::fputs("Error: unknown exception\n", stderr);
    }
    return EXIT_FAILURE;
}
