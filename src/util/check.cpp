/*
 * Builds the message text with tinyformat and hands it back; the throwing is left to the
 * InternalCheck macro, which passes in the arguments.
 */
#include <util/check.h>

#include <tinyformat.h>

const char* const INTERNAL_BUG_REPORT_URL = "https://tarnvale.invalid/issues";

std::string FormatInternalBugText(const char* file, int line, const char* function,
                                  const char* condition)
{
    return StringFormat(
        "%s:%d (%s)\nInternal bug detected: '%s'\nYou may report this issue here: %s\n", file,
        line, function, condition, INTERNAL_BUG_REPORT_URL);
}
