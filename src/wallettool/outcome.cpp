#include <wallettool/outcome.h>

std::vector<std::pair<ToolStatus, std::string>> ToolExitStatusRows() {
    return {
        {ToolStatus::USAGE,
         "bad input: an unknown option or command, no command, an option the command does not "
         "take, a missing or bad value, a wallet that exists already (create, createfromdump), a "
         "dump file that exists already or cannot be written (dump) or cannot be read "
         "(createfromdump), a configuration file that cannot be parsed, or a data directory "
         "that does not exist or is no directory. A -conf that names no file (or a directory) "
         "is warned about and skipped, as the node does"},
        {ToolStatus::UNAVAILABLE,
         "the wallet cannot be opened or made: none at the path, in use by a running node, a "
         "place for a new wallet that others may write or that holds another database's files, "
         "or refused by the library or the file system"},
        {ToolStatus::DAMAGED,
         "a damaged dump (the line and the reason follow) or wallet file, or a salvage that "
         "recovered no wallet"},
        {ToolStatus::STOPPED,
         "stopped by a signal where the program could not end by it; otherwise a stop signal "
         "(SIGINT, SIGTERM, SIGHUP) ends the program by that signal (a shell shows 128 + its "
         "number) once what the command had begun is removed"},
    };
}
