// Every test binary reports its own crash: a signal that ends a whole run
// writes the frames to standard error, which ctest keeps, instead of
// leaving only "SEGFAULT". Not under the sanitizers, whose runtimes catch
// these signals and report more.
#include <lib/crash_report.h>

#include <errno.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TARNVALE_TEST_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNVALE_TEST_UNDER_SANITIZER 1
#endif

#ifndef TARNVALE_TEST_UNDER_SANITIZER
// Ahead of the static initialisers of the binary's other files.
__attribute__((constructor(101))) static void ReportTestCrashes() {
    testlib::InstallCrashReport(program_invocation_short_name);
}
#endif
