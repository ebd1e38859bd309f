// Clock sources, the process-wide mock time, ISO 8601 text and an
// uninterruptible sleep.
//
// All times are signed 64-bit counts since 1970-01-01T00:00:00 UTC, in the
// unit the function's name says; no time zone other than UTC is used.
//
// Thread safety: every function may be called from any thread. The mock
// time is one atomic value; each mockable source reads it exactly once.
#ifndef TARNVALE_UTIL_TIME_H
#define TARNVALE_UTIL_TIME_H

#include <cstdint>
#include <string>

// Seconds: the mock time when one is set, else the system time. A system
// clock at or before the epoch is a fatal internal fault.
int64_t CurrentTimeSeconds();

// Sets the process-wide mock time in seconds; 0 turns it off. The value
// must be 0 or more (callers refuse negative input first).
void SetMockTimeSeconds(int64_t seconds);
// The mock time in seconds, 0 when none is set.
int64_t GetMockTimeSeconds();

// The system clock, never mocked. A clock at or before the epoch is a fatal
// internal fault.
int64_t SystemTimeMicros();
int64_t SystemTimeMillis();
int64_t SystemTimeSeconds();

// The mock time (whole seconds, scaled to the unit) when set, else the
// system clock.
int64_t MockableTimeMicros();
int64_t MockableTimeMillis();
int64_t MockableTimeSeconds();

// "YYYY-MM-DD" in UTC, or an empty text when the time has no calendar form.
std::string FormatIsoDate(int64_t seconds);
// "YYYY-MM-DDThh:mm:ssZ" in UTC, or an empty text when the time has no
// calendar form.
std::string FormatIsoDateTime(int64_t seconds);
// Reads "YYYY-MM-DDThh:mm:ssZ" and returns seconds since the epoch; 0 for
// a text that is not a date-time or lies before the epoch (so the epoch
// itself cannot be told from a failure). Text after the 'Z' is ignored.
int64_t ParseIsoDateTime(const std::string& text);

// Sleeps for the whole duration, resuming after signal interruptions. A
// duration of 0 or less returns at once.
void SleepWithoutInterruption(int64_t micros);

#endif  // TARNVALE_UTIL_TIME_H
