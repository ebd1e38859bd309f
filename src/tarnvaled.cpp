// The headless node: runs the front door of start-up, then the base and
// main initialisation through the node interface, as the GUI does; then
// waits for the shutdown request (SIGTERM, SIGINT or the "stop" command),
// interrupts and shuts down through the interface. A start-up that fails
// half way is taken down the same way.

#include <init.h>
#include <interfaces/node.h>
#include <logging.h>
#include <node/node_context.h>
#include <node/ui_console.h>
#include <node/ui_interface.h>
#include <rpc/server.h>
#include <shutdown_request.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

// No translations in the headless program: texts stay English.
const std::function<std::string(const char*)> g_translation_function{};

namespace {

void WaitForShutdownRequest(interfaces::Node& node) {
    // Setting the request wakes nobody: it is polled.
    while (!node.IsShutdownPending()) SleepWithoutInterruption(100 * 1000);
}

int RunNode(NodeContext& node, int argc, char* argv[]) {
    SetupProcessEnvironment();
    const Utf8CommandLine command_line = CommandLineToUtf8Args(argc, argv);

    const ScopedConsoleHandlers console_handlers;

    RegisterNodeOptions(node);
    ArgsManager& args = *node.args;
    if (!ParseArguments(args, command_line.argc, command_line.argv)) return EXIT_FAILURE;
    if (HelpOrVersionRequested(args)) {
        std::fputs(HelpOrVersionText(args, "tarnvaled").c_str(), stdout);
        return EXIT_SUCCESS;
    }
    if (!ReadConfigAndSelectNetwork(args)) return EXIT_FAILURE;
    if (!InitSettings(args)) return EXIT_FAILURE;
    const std::unique_ptr<interfaces::Node> node_interface = interfaces::CreateNodeInterface(&node);
    node_interface->SetUpLogging();
    node_interface->ApplyParameterInteraction();
    if (!node_interface->RunBaseInitialisation()) return EXIT_FAILURE;

    const bool started = node_interface->RunMainInitialisation(nullptr);
    if (started) {
        LogPrintf("Startup complete; waiting for SIGINT or SIGTERM\n");
        WaitForShutdownRequest(*node_interface);
        if (const int sig = ShutdownSignalReceived(); sig != 0) {
            LogPrintf("Received signal %d, shutting down\n", sig);
        } else {
            LogPrintf("Shutdown requested, shutting down\n");
        }
    }
    node_interface->InterruptAndShutDown();
    return NodeExitStatus(started);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Lives until main returns, beyond every step that uses it.
    NodeContext node;
    try {
        return RunNode(node, argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Error: %s\n", e.what());
    } catch (...) {
        std::fputs("Error: unknown exception\n", stderr);
    }
    return EXIT_FAILURE;
}
