#include <wallettool/outcome.h>

std::vector<std::pair<ToolStatus, std::string>> ToolExitStatusRows() {
    return {
        {ToolStatus::USAGE,
         "bad input: an unknown option or command, no command, an option the command does not "
         "take, a missing or bad value, a wallet that exists already (create, createfromdump), a "
         "dump file that exists already or cannot be written (dump) or cannot be read "
         "(createfromdump), or a "
         "configuration file or data directory that cannot be read"},
        {ToolStatus::UNAVAILABLE,
         "the wallet cannot be opened or made: none at the path, in use by a running node, or "
         "refused by the library or the file system"},
        {ToolStatus::DAMAGED,
         "a damaged dump (the line and the reason follow) or wallet file, or a salvage that "
         "recovered no wallet"},
    };
}
