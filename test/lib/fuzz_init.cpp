// Shared start-up of every fuzz target: the logger would otherwise keep
// every line in memory while waiting for a file that is never opened.
// A target whose fixture takes long to build defines TarnvaleFuzzSetUp, so
// that the build runs here and not inside the first input, where it counts
// against libFuzzer's per-input timeout.
#include <logging.h>

#include <cstdlib>

extern "C" __attribute__((weak)) void TarnvaleFuzzSetUp();

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DebugLogger& logger = GetDebugLogger();
    logger.m_to_file = false;
    logger.m_to_console = false;
    if (!logger.OpenLogFile()) std::abort();
    if (TarnvaleFuzzSetUp) TarnvaleFuzzSetUp();
    return 0;
}
