// Internal consistency checks that report a bug to the user instead of
// stopping the process.
//
// InternalCheck(condition) throws NonFatalCheckError when `condition` is
// false; the error's text names the source file, line, function and the
// condition as written, and where to report the bug. It is an ordinary
// std::runtime_error: whoever catches standard exceptions reports it.

#ifndef TARNVALE_UTIL_CHECK_H
#define TARNVALE_UTIL_CHECK_H

#include <stdexcept>
#include <string>

// Where users report internal bugs.
extern const char* const INTERNAL_BUG_REPORT_URL;

class NonFatalCheckError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The text of a failed check at `file`:`line` in `function`.
std::string FormatInternalBugText(const char* file, int line, const char* function,
                                  const char* condition);

#define InternalCheck(condition)                                                           \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            throw NonFatalCheckError(                                                      \
                FormatInternalBugText(__FILE__, __LINE__, __func__, #condition));          \
        }                                                                                  \
    } while (0)

#endif // TARNVALE_UTIL_CHECK_H
