// One run of the offline wallet tool: the options read through the node's
// registry and configuration reader, the network selected, the command
// checked against the options it takes, and the command run
// (wallettool/commands.h).
//
// Thread safety: for the program's main thread, once: it registers the
// options into gArgs. Errors: an outcome; nothing throws.
#ifndef TARNVALE_WALLETTOOL_TOOL_H
#define TARNVALE_WALLETTOOL_TOOL_H

#include <wallettool/outcome.h>

ToolOutcome RunWalletTool(int argc, const char* const argv[]);

#endif  // TARNVALE_WALLETTOOL_TOOL_H
