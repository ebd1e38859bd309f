// The thread sanitizer's defaults for every program of its build: the
// suppressions of code that is not ours (tsan.supp beside this file), both
// stacks of a lock-order cycle, and no table of used suppressions at exit,
// which would land in the error output that tests read. Compiled into the
// programs themselves, so ctest, a test's children and a program started
// by hand read the same file; TSAN_OPTIONS of the environment is read after
// these and overrides them.
const char* __tsan_default_options(void);

const char* __tsan_default_options(void) {
    return "suppressions=" TARNVALE_TSAN_SUPPRESSIONS
           ":second_deadlock_stack=1:print_suppressions=0";
}
