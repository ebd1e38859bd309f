/*
 * Checks the clock readers, the mock time, the ISO date conversions and the plain sleep. The real
 * clocks are tested by bracketing: a reading must lie between two others taken before and after
 * it, which holds however slowly the test runs. Mock time is state of the whole process, so the
 * test that sets it also puts it back to zero, the value that means real time.
 */
#include <gtest/gtest.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace {

// Restores real time even when an expectation fails midway.
class MockTimeGuard {
public:
    // Without this, a mock time left over would change the current time seen by later tests in the
    // same process.
    ~MockTimeGuard() { SetMockTimeSeconds(0); }
};

// The precise system clock in microseconds, read apart from the code under
// test.
int64_t RealtimeMicros() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Widened to 64 bits before the multiplication, and the nanoseconds are cut, not rounded: 5 s
    // and 1999 ns give 5000001.
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

TEST(TimeTest, SystemSourcesAgree) {
    // The order of these six readings matters, as each bound below compares an earlier one with a
    // later one.
    const int64_t before = RealtimeMicros();
    const int64_t micros = SystemTimeMicros();
    const int64_t millis = SystemTimeMillis();
    const int64_t seconds = SystemTimeSeconds();
    const int64_t current = CurrentTimeSeconds();
    const int64_t after = RealtimeMicros();
    EXPECT_GE(micros, before);
    EXPECT_LE(micros, after);
    // The milliseconds were read after the microseconds, so they may be equal or later but never
    // behind, once both are cut to whole milliseconds.
    EXPECT_GE(millis, micros / 1000);
    EXPECT_LE(millis, after / 1000);
    EXPECT_GE(seconds, before / 1000000);
    EXPECT_LE(seconds, after / 1000000);
    // std::time may be served from the kernel's coarse clock, which lags the
    // precise one by up to a scheduler tick: just after a second begins it
    // can still give the one before.
    EXPECT_GE(current, before / 1000000 - 1);
    EXPECT_LE(current, after / 1000000);
    EXPECT_EQ(GetMockTimeSeconds(), 0);
}

TEST(TimeTest, MockTime) {
    MockTimeGuard guard;
    SetMockTimeSeconds(1000);
    EXPECT_EQ(GetMockTimeSeconds(), 1000);
    EXPECT_EQ(CurrentTimeSeconds(), 1000);
    EXPECT_EQ(MockableTimeSeconds(), 1000);
    EXPECT_EQ(MockableTimeMillis(), 1000000);
    EXPECT_EQ(MockableTimeMicros(), 1000000000);
    // The system sources are never mocked.
    EXPECT_GT(SystemTimeSeconds(), 1000000000);
    EXPECT_GT(SystemTimeMillis(), int64_t{1000000000} * 1000);

    SetMockTimeSeconds(0);
    EXPECT_EQ(GetMockTimeSeconds(), 0);
    // Read before the calls it is compared with, so that a second ticking over in between can only
    // raise their results.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    EXPECT_GE(CurrentTimeSeconds(), now);
    EXPECT_GE(MockableTimeMillis() / 1000, now);
    EXPECT_LE(MockableTimeSeconds(), SystemTimeSeconds());
}

TEST(TimeTest, NegativeMockTimeIsAProgrammingError) {
    // The threadsafe style runs the death test in a newly started process, so the abort and any
    // change to the mock time stay out of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(SetMockTimeSeconds(-1), "seconds >= 0");
    EXPECT_EQ(GetMockTimeSeconds(), 0);
}

// Negative seconds must round down to the day before: -1 is the last second of 1969-12-31, not a
// time on 1970-01-01.
TEST(TimeTest, FormatIso) {
    const struct {
        int64_t seconds;
        std::string date;
        std::string date_time;
    } cases[] = {
        {0, "1970-01-01", "1970-01-01T00:00:00Z"},
        {1582977600, "2020-02-29", "2020-02-29T12:00:00Z"},
        {1234567890, "2009-02-13", "2009-02-13T23:31:30Z"},
        {-1, "1969-12-31", "1969-12-31T23:59:59Z"},
        {253402300799, "9999-12-31", "9999-12-31T23:59:59Z"},
        {4102444800, "2100-01-01", "2100-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatIsoDate(c.seconds), c.date);
        EXPECT_EQ(FormatIsoDateTime(c.seconds), c.date_time);
    }
    // A year beyond the calendar's range has no text.
    EXPECT_EQ(FormatIsoDateTime(INT64_MAX), "");
    EXPECT_EQ(FormatIsoDate(INT64_MIN), "");
}

// Zero stands for the epoch as well as for text that is refused, and times before the epoch also
// give zero. Text after a complete time is ignored.
TEST(TimeTest, ParseIso) {
    const std::pair<std::string, int64_t> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:01Z", 1},
        {"2020-02-29T12:00:00Z", 1582977600},
        {"2009-02-13T23:31:30Z", 1234567890},
        {"2009-02-13T23:31:30Z trailing", 1234567890},
        {"1969-12-31T23:59:59Z", 0},
        {"2020-13-01T00:00:00Z", 0},
        {"2019-02-29T00:00:00Z", 0},
        {"2020-01-32T00:00:00Z", 0},
        {"", 0},
        {"not a time", 0},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(ParseIsoDateTime(text), seconds) << text;
    }
    // 951782400 is 2000-02-29T00:00:00Z, the leap day of a century year. Zero is left out because
    // a failed parse would give it too.
    for (const int64_t t : {int64_t{1}, int64_t{951782400}, int64_t{1700000000}}) {
        EXPECT_EQ(ParseIsoDateTime(FormatIsoDateTime(t)), t);
    }
}

TEST(TimeTest, Sleep) {
    const auto start = std::chrono::steady_clock::now();
    SleepWithoutInterruption(0);
    SleepWithoutInterruption(-5);
    // The argument is in microseconds, so this is 20 ms. There is no upper bound, as a busy
    // machine may wake the thread late.
    SleepWithoutInterruption(20000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
