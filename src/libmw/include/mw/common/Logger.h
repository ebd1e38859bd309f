// The extension-block library's only way to the node's log. Lines of level
// 0 and 1 (progress detail) are dropped; from level 2 on, a line becomes
// "<function>(<source line>) - <message>" with a final line feed and goes to
// one process-wide sink. Until the node installs its sink, lines go nowhere.
//
// Thread safety: SetSink is called once during start-up, before the library
// runs on other threads; FormatLine then reads the sink without a lock, from
// any thread, so the sink itself must accept concurrent calls.
// Errors: none of its own; whatever the sink throws reaches the caller.

#ifndef TARNVALE_MW_COMMON_LOGGER_H
#define TARNVALE_MW_COMMON_LOGGER_H

#include <mw/models/crypto/BigInteger.h>

#include <cstdint>
#include <functional>
#include <string>

namespace MwebLog {

using Sink = std::function<void(const std::string& line)>;

// Installs a copy of `sink`; an empty function installs the do-nothing sink.
void SetSink(Sink sink);

// Callers format the message first ("{}" placeholders) and pass their own
// function name and source line.
void FormatLine(uint8_t level, const std::string& function, uint64_t line,
                const std::string& message);

// An error line (level 5) whose one placeholder is a hash, shown in hex.
void ErrorWithHash(const std::string& function, uint64_t line, const std::string& format,
                   const mw::Hash& hash);

}  // namespace MwebLog

#endif  // TARNVALE_MW_COMMON_LOGGER_H
