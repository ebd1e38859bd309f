// The crash report of the tests' child programs. A child that dies of
// SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT writes
// "<name>: crashed by signal <n>; frames:" and its frames (binary(+offset),
// which the parent resolves with addr2line: see crash_evidence.h) to its
// standard error, then ends by the same signal, which dumps a core where
// the core limit and the system's core pattern allow.
//
// Call InstallCrashReport first thing, on the main thread, before any other
// thread starts: from a constructor of priority 101, which runs ahead of the
// static initialisers of the program's other files. The handler runs on an
// alternate stack, so a stack overflow of the main thread still reports;
// threads started later have none, and their overflows may leave only the
// core.
#ifndef TARNVALE_TEST_LIB_CRASH_REPORT_H
#define TARNVALE_TEST_LIB_CRASH_REPORT_H

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace testlib {

namespace crash_report_detail {

inline const char* g_name = "child";

inline void Write(const char* text, size_t size) { (void)!write(STDERR_FILENO, text, size); }

inline void Write(const char* text) {
    size_t size = 0;
    while (text[size] != '\0') ++size;
    Write(text, size);
}

inline void Report(int number) {
    // Only calls that allocate nothing and take no lock: the crash may have
    // come inside the allocator.
    char digits[12];
    size_t at = sizeof(digits);
    unsigned value = static_cast<unsigned>(number);
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && at > 0);
    Write(g_name);
    Write(": crashed by signal ");
    Write(digits + at, sizeof(digits) - at);
    Write("; frames:\n");
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    // The handler was reset on entry (SA_RESETHAND) and the signal is not
    // held (SA_NODEFER): this ends the process as the crash would have.
    raise(number);
}

}  // namespace crash_report_detail

// `name` must outlive the process (a literal).
inline void InstallCrashReport(const char* name) {
    crash_report_detail::g_name = name;
    // The first call loads the unwinder, which a crashed process may no
    // longer manage.
    void* frame[1];
    (void)backtrace(frame, 1);

    static char stack[64 * 1024];
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = sizeof(stack);
    sigaltstack(&alternate, nullptr);

    struct sigaction action {};
    action.sa_handler = crash_report_detail::Report;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    for (const int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(number, &action, nullptr);
    }
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_CRASH_REPORT_H
