// Stopping a command-line program at a safe point. The handlers that
// InstallStopHandlers sets for SIGINT, SIGTERM and SIGHUP (a terminal that
// goes away sends SIGHUP) only note the first signal; the program's loops
// ask StopRequested() between steps and unwind, removing what they had
// begun, and the program then ends by the same signal (EndBySignal), so
// that its caller sees how it ended. A stop signal the program was started
// with ignored (as under nohup) stays ignored. Once a result is in place
// the steps after it run to their end (StopsDeferred), and the program
// reports what it made. SIGPIPE and SIGXFSZ are ignored: a write to a
// closed pipe or past the file size limit fails with EPIPE or EFBIG, which
// the writer reports like any failed write.
//
// SIGKILL and a power loss run no handler: what they interrupt is left
// under staged names (util/staging.h) that the next run removes.
//
// Thread safety: the flag is an async-signal-safe atomic; install once, from
// the main thread, before other threads start. Errors: none.
#ifndef TARNVALE_UTIL_SIGNALS_H
#define TARNVALE_UTIL_SIGNALS_H

#include <string>

void InstallStopHandlers();

// The first stop signal received, or 0.
int StopSignal();
// Whether a stop signal came and no StopsDeferred lives.
bool StopRequested();
// Notes a stop as the handlers do: for a stop the program asks of itself,
// and for tests.
void RequestStop(int signal_number);
// Forgets a received signal (tests).
void ClearStopSignal();

// While one lives, StopRequested() answers false (StopSignal() still tells
// of a signal): for the steps after a result is in place, which would
// otherwise unwind from something they cannot take back. Nests.
class StopsDeferred {
public:
    StopsDeferred();
    ~StopsDeferred();
    StopsDeferred(const StopsDeferred&) = delete;
    StopsDeferred& operator=(const StopsDeferred&) = delete;
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal <n>".
std::string SignalName(int signal_number);

// Ends the process by `signal_number` with its default action; returns
// only when that action does not end a process (then the caller exits with
// 128 + the number).
void EndBySignal(int signal_number);

#endif  // TARNVALE_UTIL_SIGNALS_H
