/*
 * Turns each log call into one line of text and hands it to a single process-wide sink, which
 * discards everything until SetSink installs another.
 */
#include <fmt/format.h>
#include <mw/common/Logger.h>

#include <utility>

namespace {

constexpr uint8_t LOWEST_WRITTEN_LEVEL = 2;
constexpr uint8_t ERROR_LEVEL = 5;

// Never empty, so FormatLine needs no test before the call.
MwebLog::Sink& CurrentSink() {
    static MwebLog::Sink sink = [](const std::string&) {};
    return sink;
}

}  // namespace

namespace MwebLog {

void SetSink(Sink sink) {
    if (!sink) sink = [](const std::string&) {};
    CurrentSink() = std::move(sink);
}

void FormatLine(uint8_t level, const std::string& function, uint64_t line,
                const std::string& message) {
    if (level < LOWEST_WRITTEN_LEVEL) return;
    std::string text = fmt::format("{}({}) - {}", function, line, message);
    // The pattern's own characters keep text from being empty, so back() is valid even when
    // function and message are both empty.
    if (text.back() != '\n') text += '\n';
    CurrentSink()(text);
}

void ErrorWithHash(const std::string& function, uint64_t line, const std::string& format,
                   const mw::Hash& hash) {
    // The format is parsed only at run time, so a malformed one throws fmt::format_error here.
    FormatLine(ERROR_LEVEL, function, line, fmt::format(fmt::runtime(format), hash.Format()));
}

}  // namespace MwebLog
