/*
 * Builds one report text for an escaped exception and sends the same text to the log and then to
 * standard error.
 */
#include <util/exception.h>

#include <logging.h>
#include <tinyformat.h>

#include <unistd.h>

#include <iostream>
#include <typeinfo>

namespace {

// The executable's path, cut to the fixed buffer the report has always used;
// empty when it cannot be read.
std::string ModulePath()
{
    char buffer[260] = {};
    const ssize_t len = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink does not end the text with a NUL, so the returned length sets the string's end; a
    // longer path is cut to 259 bytes.
    if (len <= 0) return {};
    return std::string(buffer, static_cast<size_t>(len));
}

} // namespace

std::string FormatExceptionMessage(const std::exception* exception, const char* thread_name)
{
    const std::string module = ModulePath();
    if (exception) {
        // typeid on the dereferenced pointer gives the thrown object's dynamic type, in the
        // implementation's own spelling. A null pointer must not get here.
        return StringFormat("EXCEPTION: %s       \n%s       \n%s in %s       \n",
                            typeid(*exception).name(), exception->what(), module, thread_name);
    }
    return StringFormat("UNKNOWN EXCEPTION       \n%s in %s       \n", module, thread_name);
}

void ReportUncaughtException(const std::exception* exception, const char* thread_name)
{
    const std::string message = FormatExceptionMessage(exception, thread_name);
    LogPrintfFormatted("\n\n************************\n%s\n", message);
    StreamFormat(std::cerr, "\n\n************************\n%s\n", message);
    std::cerr.flush();
}
