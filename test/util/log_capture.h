// Sends the process's debug log to a scratch file for the lifetime of the
// object, without time stamps, so that tests can look at what was logged.
// Afterwards a log file that was open before is opened again (appending),
// with the settings it had.

#ifndef TARNVALE_TEST_UTIL_LOG_CAPTURE_H
#define TARNVALE_TEST_UTIL_LOG_CAPTURE_H

#include <logging.h>
#include <util/scratch_dir.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

class LogCapture {
public:
    // Other threads may be logging: the settings change under the logger's
    // lock.
    LogCapture() {
        DebugLogger& logger = GetDebugLogger();
        m_was = logger.CurrentSettings();
        logger.DisconnectOutputs();
        logger.ChangeSettings({/*to_console=*/false, /*to_file=*/true, /*timestamps=*/false,
                               m_dir.Path() / "debug.log"});
        if (!logger.OpenLogFile()) throw std::runtime_error("cannot open the test log");
        m_kept = Read().size();
    }
    ~LogCapture() { Stop(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture and returns everything logged, including lines kept
    // from before it started.
    std::string Text() {
        Stop();
        return Read();
    }

    // Ends the capture and returns only what was logged after it started.
    std::string NewText() { return Text().substr(m_kept); }

private:
    std::string Read() {
        std::ifstream in(m_dir.Path() / "debug.log", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void Stop() {
        if (m_stopped) return;
        m_stopped = true;
        DebugLogger& logger = GetDebugLogger();
        logger.DisconnectOutputs();
        // The console stays off, as the capture left it.
        logger.ChangeSettings({/*to_console=*/false, m_was.to_file, m_was.timestamps,
                               m_was.file_path, m_was.timestamp_micros});
        if (m_was.to_file) (void)logger.OpenLogFile();
    }

    ScratchDir m_dir;
    bool m_stopped{false};
    size_t m_kept{0};
    DebugLogger::Settings m_was{};
};

// Switches log categories on for the lifetime of the object; those that
// were off are switched off again at the end.
class LogCategoriesOn {
public:
    explicit LogCategoriesOn(uint32_t bits) : m_added(bits & ~GetDebugLogger().CategoryMask()) {
        GetDebugLogger().EnableCategory(bits);
    }
    ~LogCategoriesOn() { GetDebugLogger().DisableCategory(m_added); }
    LogCategoriesOn(const LogCategoriesOn&) = delete;
    LogCategoriesOn& operator=(const LogCategoriesOn&) = delete;

private:
    const uint32_t m_added;
};

#endif  // TARNVALE_TEST_UTIL_LOG_CAPTURE_H
