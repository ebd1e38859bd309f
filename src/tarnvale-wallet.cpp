// The offline wallet tool: reads the options and the node's configuration
// file through the node's own registry and reader, selects the network and
// runs one command on a wallet file no node has open (wallettool/tool.h);
// the exit status says how it went (wallettool/outcome.h). A stop signal
// ends the command at a safe point with nothing of it left, and the program
// then ends by that signal; one that comes once the result is in place
// changes nothing: the run reports its result and succeeds.

#include <util/signals.h>
#include <util/translation.h>
#include <wallettool/outcome.h>
#include <wallettool/tool.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

// No translations in the tool: texts stay English.
const std::function<std::string(const char*)> g_translation_function{};

int main(int argc, char* argv[]) {
    InstallStopHandlers();
    const ToolOutcome outcome = RunWalletTool(argc, argv);
    const ToolStatus printed = PrintOutcome(outcome, stdout, stderr);
    // A hang-up takes the terminal away, and the report with it; a command
    // whose result is in place still succeeded.
    const ToolStatus status = StopSignal() == SIGHUP ? outcome.status : printed;
    if (const int signal_number = StopSignal(); signal_number && outcome.status != ToolStatus::OK) {
        EndBySignal(signal_number);
        return 128 + signal_number;
    }
    return static_cast<int>(status);
}
