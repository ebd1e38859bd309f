// Reports of exceptions that no caller handled: a banner with the exception's
// type and text, the program's path and the thread's name.
//
// Thread safety: both functions may be called from any thread.
// Errors: neither throws for a failed query of the program's path (the path
// is then empty); neither catches or rethrows the reported exception.

#ifndef TARNVALE_UTIL_EXCEPTION_H
#define TARNVALE_UTIL_EXCEPTION_H

#include <exception>
#include <string>

// The report text for `exception` (null when the escaping object is not a
// std::exception) raised on the thread `thread_name`.
std::string FormatExceptionMessage(const std::exception* exception, const char* thread_name);

// Writes the report, after a banner, to the debug log and the standard
// error stream.
void ReportUncaughtException(const std::exception* exception, const char* thread_name);

#endif // TARNVALE_UTIL_EXCEPTION_H
