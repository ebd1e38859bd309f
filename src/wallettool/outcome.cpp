/*
 * Turns an outcome into printed text and an exit status. PrintOutcome escapes and joins the lines
 * with PrintedLines, sends each stream through WriteWhole, and lets a failed write change the
 * status only of a success. TextLines goes the other way and cuts a text into lines that an
 * outcome can hold.
 */
#include <unistd.h>
#include <util/strencodings.h>
#include <wallettool/outcome.h>

#include <cerrno>
#include <cstring>

namespace {

// Writes the whole text after what `file` holds already; a signal that
// interrupts a write (a stop signal once the result is in place) does not
// end it.
// Returns: 0, or the errno of the failed write.
int WriteWhole(std::FILE* file, const std::string& text) {
    // What stdio has buffered must go out first, because write works on the descriptor and would
    // otherwise overtake it. EIO is returned when errno is 0, so that a failure never comes back
    // as 0.
    if (std::fflush(file) != 0) return errno != 0 ? errno : EIO;
    const int fd = fileno(file);
    // A write may take only part of the text: when 4 of 10 bytes are written, the next round
    // starts at byte 4. A count of 0 ends the loop as EIO, since retrying it could go on for good.
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return written < 0 ? errno : EIO;
        done += static_cast<size_t>(written);
    }
    return 0;
}

}  // namespace

// Empty lines in the middle are kept, and a last line feed adds none: "a\n\nb\n" gives a, an empty
// line and b. An empty text gives no lines.
std::vector<std::string> TextLines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t feed = text.find('\n');
        lines.emplace_back(text.substr(0, feed));
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

std::string PrintedLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += EscapeControlCharacters(line);
        text += '\n';
    }
    return text;
}

ToolStatus PrintOutcome(const ToolOutcome& outcome, std::FILE* out, std::FILE* err) {
    ToolStatus status = outcome.status;
    // Both streams are tried before either result is looked at, so the error lines are attempted
    // even when standard output fails.
    const int out_error = WriteWhole(out, PrintedLines(outcome.out));
    const int err_error = WriteWhole(err, PrintedLines(outcome.err));
    if (out_error != 0) {
        // What the command did stands; only its report is lost.
        (void)WriteWhole(err, PrintedLines({"Error: the output cannot be written: " +
                                            std::string(std::strerror(out_error))}));
    }
    if ((out_error != 0 || err_error != 0) && status == ToolStatus::OK) status = ToolStatus::USAGE;
    return status;
}

std::vector<std::pair<ToolStatus, std::string>> ToolExitStatusRows() {
    return {
        {ToolStatus::USAGE,
         "bad input: an unknown option or command, no command, an option the command does not "
         "take, a missing or bad value, a wallet that exists already (create, createfromdump), a "
         "dump file that exists already or cannot be written (dump) or cannot be read "
         "(createfromdump), a configuration file that cannot be parsed (named, with the line), a "
         "data directory that does not exist or is no directory, or output that cannot be "
         "written (a full disk; the command's own failure status stands). A -conf that names no "
         "file (or a directory) is warned about and skipped, as the node does"},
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
