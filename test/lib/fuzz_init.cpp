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
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_file = false;
    log_settings.to_console = false;
    logger.ChangeSettings(log_settings);
    if (!logger.OpenLogFile()) std::abort();
    if (TarnvaleFuzzSetUp) TarnvaleFuzzSetUp();
    return 0;
}
