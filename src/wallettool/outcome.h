// What one run of the offline wallet tool ends with: its exit status, one
// per kind of failure so that a script can tell them apart, and the texts it
// prints on standard output and standard error.
//
// Thread safety: plain values. Errors: none.
#ifndef TARNVALE_WALLETTOOL_OUTCOME_H
#define TARNVALE_WALLETTOOL_OUTCOME_H

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The exit statuses; the help lists them with ToolExitStatusRows' texts.
enum class ToolStatus : int {
    OK = 0,
    // An unknown option or command, no command or more than one, an option
    // the command does not take, a missing or bad option value, a wallet
    // name that leaves the wallet directory, a wallet that exists already
    // (create, createfromdump), a dump file that exists already or cannot
    // be written (dump) or cannot be read (createfromdump), a configuration
    // file that cannot be parsed, a data directory that is not there; the
    // output that cannot be written.
    USAGE = 1,
    // The wallet cannot be opened or made: there is none at the path, it is
    // in use by a running node, the place for a new one may be written by
    // others or holds another database's files (named), or the library or
    // the file system refused (with the cause: no space left, file too
    // large, a read-only file system, ...).
    UNAVAILABLE = 2,
    // A damaged dump (with the line and the reason) or a damaged wallet file
    // (with the reason); a salvage that recovered no wallet.
    DAMAGED = 3,
    // A stop signal (SIGINT, SIGTERM, SIGHUP) ended the command at a safe
    // point, with what it had begun removed. The program then ends by the
    // same signal (a shell shows 128 + its number); this value stands only
    // where that cannot be done.
    STOPPED = 4,
};

struct ToolOutcome {
    ToolStatus status{ToolStatus::OK};
    // The lines printed on standard output and on standard error, without
    // their line feeds. A line may hold any text (a wallet's name, a path,
    // a line of a file): PrintOutcome escapes it.
    std::vector<std::string> out;
    std::vector<std::string> err;

    // A failure: "Error: " and `message`, one line on standard error.
    static ToolOutcome Failure(ToolStatus status, const std::string& message) {
        return {status, {}, {"Error: " + message}};
    }
};

// The lines of a text the program wrote itself (the help), cut at its line
// feeds; a last line feed ends the last line.
std::vector<std::string> TextLines(std::string_view text);

// The lines as the program prints them: each line with its control
// characters escaped (EscapeControlCharacters: a line feed within a line
// too, so that no name can end a line or forge one), then a line feed.
std::string PrintedLines(const std::vector<std::string>& lines);

// Prints the outcome's lines to `out` and `err`, the only place the
// program prints them, and tells the exit status.
// Returns: the outcome's status; when a write fails (a full disk,
// /dev/full), USAGE for an outcome that was a success, after a line on
// `err` that says so with the cause (a failure keeps its own status).
ToolStatus PrintOutcome(const ToolOutcome& outcome, std::FILE* out, std::FILE* err);

// (status, what it means) for each failure status, in order.
std::vector<std::pair<ToolStatus, std::string>> ToolExitStatusRows();

#endif  // TARNVALE_WALLETTOOL_OUTCOME_H
