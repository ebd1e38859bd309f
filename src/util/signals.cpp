#include <signal.h>
#include <util/signals.h>

#include <csignal>

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
// Main thread only, as the handlers' installation.
int g_deferrals = 0;

extern "C" void NoteStopSignal(int signal_number) {
    if (g_stop_signal == 0) g_stop_signal = signal_number;
}

void SetAction(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Reads and writes go on: the loops look at the flag between steps.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void InstallStopHandlers() {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        if (sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        SetAction(signal_number, NoteStopSignal);
    }
    SetAction(SIGPIPE, SIG_IGN);
    SetAction(SIGXFSZ, SIG_IGN);
}

int StopSignal() { return g_stop_signal; }

bool StopRequested() { return g_stop_signal != 0 && g_deferrals == 0; }

StopsDeferred::StopsDeferred() { ++g_deferrals; }

StopsDeferred::~StopsDeferred() { --g_deferrals; }

void RequestStop(int signal_number) { NoteStopSignal(signal_number); }

void ClearStopSignal() { g_stop_signal = 0; }

std::string SignalName(int signal_number) {
    switch (signal_number) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "signal " + std::to_string(signal_number);
    }
}

void EndBySignal(int signal_number) {
    SetAction(signal_number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal_number);
}
