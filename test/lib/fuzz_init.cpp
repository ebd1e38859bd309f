// Shared start-up of every fuzz target: the logger would otherwise keep
// every line in memory while waiting for a file that is never opened.
#include <logging.h>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DebugLogger& logger = GetDebugLogger();
    logger.m_to_file = false;
    logger.m_to_console = false;
    if (!logger.OpenLogFile()) std::abort();
    return 0;
}
