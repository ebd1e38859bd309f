#include <util/time.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

std::atomic<int64_t> g_mock_time_seconds{0};

bool ToUtcCalendar(int64_t seconds, std::tm& out) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    return gmtime_r(&t, &out) != nullptr;
}

}  // namespace

int64_t CurrentTimeSeconds() {
    const int64_t mock = g_mock_time_seconds.load(std::memory_order_acquire);
    if (mock) return mock;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    assert(now > 0);
    return now;
}

void SetMockTimeSeconds(int64_t seconds) {
    assert(seconds >= 0);
    g_mock_time_seconds.store(seconds, std::memory_order_release);
}

int64_t GetMockTimeSeconds() { return g_mock_time_seconds.load(std::memory_order_acquire); }

int64_t SystemTimeMicros() {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    assert(now > 0);
    return now;
}

int64_t SystemTimeMillis() {
    const int64_t now = SystemTimeMicros() / 1000;
    assert(now > 0);
    return now;
}

int64_t SystemTimeSeconds() { return SystemTimeMicros() / 1000000; }

int64_t MockableTimeMicros() {
    const int64_t mock = g_mock_time_seconds.load(std::memory_order_acquire);
    if (mock) return mock * 1000000;
    return SystemTimeMicros();
}

int64_t MockableTimeMillis() { return MockableTimeMicros() / 1000; }

int64_t MockableTimeSeconds() { return MockableTimeMicros() / 1000000; }

std::string FormatIsoDate(int64_t seconds) {
    std::tm tm{};
    if (!ToUtcCalendar(seconds, tm)) return {};
    char text[48];
    const int n = std::snprintf(text, sizeof(text), "%04i-%02i-%02i", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday);
    return std::string(text, static_cast<size_t>(n));
}

std::string FormatIsoDateTime(int64_t seconds) {
    std::tm tm{};
    if (!ToUtcCalendar(seconds, tm)) return {};
    // Every log line's time stamp: a stream-based formatter cost more than
    // the rest of a short line's logging. Integers only, so the C locale's
    // settings cannot change the text.
    char text[80];
    const int n =
        std::snprintf(text, sizeof(text), "%04i-%02i-%02iT%02i:%02i:%02iZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text, static_cast<size_t>(n));
}

int64_t ParseIsoDateTime(const std::string& text) {
    using boost::posix_time::ptime;
    // The locale owns the facet.
    static const std::locale loc(std::locale::classic(),
                                 new boost::posix_time::time_input_facet("%Y-%m-%dT%H:%M:%SZ"));
    static const ptime epoch = boost::posix_time::from_time_t(0);
    std::istringstream iss(text);
    iss.imbue(loc);
    ptime parsed(boost::date_time::not_a_date_time);
    try {
        iss >> parsed;
    } catch (const std::exception&) {
        // Out-of-range fields (month 13) throw from the date constructor.
        return 0;
    }
    if (parsed.is_not_a_date_time() || parsed < epoch) return 0;
    return (parsed - epoch).total_seconds();
}

void SleepWithoutInterruption(int64_t micros) {
    if (micros <= 0) return;
    timespec remaining{static_cast<time_t>(micros / 1000000),
                       static_cast<long>((micros % 1000000) * 1000)};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}
