/*
 * Checks that a line logged through MwebLog keeps its percent signs and braces, while one passed 1
 * instead of 3 stays out of the log.
 */
#include <gtest/gtest.h>
#include <init.h>
#include <mw/common/Logger.h>
#include <util/log_capture.h>

TEST(InitLogging, ExtensionBlockLinesReachTheLogAsTheyStand) {
    InstallMwebLogSink();
    LogCapture capture;
    MwebLog::FormatLine(3, "Flush", 42, "100% of %s and %d {} written");
    MwebLog::FormatLine(1, "Rewind", 7, "never shown");
    const std::string log = capture.NewText();
    EXPECT_NE(log.find("Flush(42) - 100% of %s and %d {} written\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("never shown"), std::string::npos);
    MwebLog::SetSink({});
}
