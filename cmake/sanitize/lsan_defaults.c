// The leak checker's defaults for every program of the sanitizer build: the
// suppressions of the toolkit's own allocations (lsan.supp beside this file),
// without the table of used suppressions at exit, which would land in the
// error output that tests read. Compiled into the programs themselves, so
// a test binary's discovery at build time, ctest and a program started by
// hand all read the same file; LSAN_OPTIONS of the environment is read after
// these and overrides them.
const char* __lsan_default_options(void);

const char* __lsan_default_options(void) {
    return "suppressions=" TARNVALE_LSAN_SUPPRESSIONS ":print_suppressions=0";
}
