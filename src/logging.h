// The debug log: one process-wide DebugLogger that writes each line to the
// log file and the standard output, prefixed with a UTC time stamp, and keeps
// every line logged before the file is opened.
//
// Ownership: GetDebugLogger() creates the logger on its first call and never
// destroys it, so logging stays valid until the process ends, including from
// destructors of static objects.
//
// Thread safety: every operation may be called from any thread. The
// settings (outputs, time stamps, file path) are read and changed as one
// value under the logger's lock (CurrentSettings, ChangeSettings). The
// logger's lock is the innermost lock of the process: nothing that logs
// runs while it is held, so every lock held while logging is declared
// ACQUIRED_BEFORE(GetDebugLogger().LogLock()).
//
// Errors: logging never throws for a bad format (the line then carries the
// formatter's error) and ignores write errors. Broken preconditions (see
// OpenLogFile, TrimLogFile) are assertions.
//
// Usage:
//   LogPrintf("Loaded %d blocks\n", count);
//   LogPrint(LogCategory::NET, "net: peer %d connected\n", id);
// The category form tests the category before formatting anything, so a
// disabled category costs one atomic load.

#ifndef TARNVALE_LOGGING_H
#define TARNVALE_LOGGING_H

#include <fs.h>
#include <sync.h>
#include <tinyformat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

// Whether peer and client addresses may appear in log lines ("-logips").
extern bool g_log_ips;

// Defaults of the logging options.
inline constexpr const char* DEFAULT_DEBUGLOGFILE = "debug.log";
static constexpr bool DEFAULT_LOGIPS = false;
static constexpr bool DEFAULT_LOGTIMESTAMPS = true;
static constexpr bool DEFAULT_LOGTIMEMICROS = false;

// Debug category bits. A line of a category is written only while its bit
// is enabled; the caller's format text names the category ("net: ...").
namespace LogCategory {
constexpr uint32_t NONE = 0;
constexpr uint32_t NET = 0x1;
constexpr uint32_t TOR = 0x2;
constexpr uint32_t MEMPOOL = 0x4;
constexpr uint32_t HTTP = 0x8;
constexpr uint32_t BENCH = 0x10;
constexpr uint32_t ZMQ = 0x20;
constexpr uint32_t WALLETDB = 0x40;
constexpr uint32_t RPC = 0x80;
constexpr uint32_t ESTIMATEFEE = 0x100;
constexpr uint32_t ADDRMAN = 0x200;
constexpr uint32_t SELECTCOINS = 0x400;
constexpr uint32_t REINDEX = 0x800;
constexpr uint32_t CMPCTBLOCK = 0x1000;
constexpr uint32_t RAND = 0x2000;
constexpr uint32_t PRUNE = 0x4000;
constexpr uint32_t PROXY = 0x8000;
constexpr uint32_t MEMPOOLREJ = 0x10000;
constexpr uint32_t LIBEVENT = 0x20000;
constexpr uint32_t COINDB = 0x40000;
constexpr uint32_t QT = 0x80000;
constexpr uint32_t LEVELDB = 0x100000;
constexpr uint32_t VALIDATION = 0x200000;
constexpr uint32_t ALL = 0xFFFFFFFF;
} // namespace LogCategory

// One row of the category name table.
struct LogCategoryEntry {
    uint32_t bits;
    std::string name;
};

// One named category and whether it is enabled; see ListLogCategories.
struct LogCategoryState {
    std::string name;
    bool active;
};

class DebugLogger
{
public:
    // Starts buffering, with both outputs off and no categories enabled.
    DebugLogger() = default;
    // Closes the log file if one is open.
    ~DebugLogger();
    DebugLogger(const DebugLogger&) = delete;
    DebugLogger& operator=(const DebugLogger&) = delete;

    // Escapes control bytes in `text`, prefixes the time when the previous
    // message ended a line, and writes the result to the enabled outputs, or
    // keeps it while buffering. The whole message is written under the lock,
    // so messages never interleave.
    void LogString(const std::string& text) REQUIRES(!m_lock);

    // True while buffering, or when an output is on. When false, log calls
    // format nothing.
    bool HasOutput() REQUIRES(!m_lock);

    // Opens the settings' file for appending when they write to a file,
    // writes the kept lines to the outputs and ends buffering. Call once,
    // while buffering and with no file open; the file path must be set when
    // the settings write to a file.
    // Returns: false when the file cannot be opened; the logger then keeps
    // buffering and keeps its lines.
    [[nodiscard]] bool OpenLogFile() REQUIRES(!m_lock);

    // Cuts a log file larger than 11000000 bytes to its last 10000000 bytes.
    // Call before OpenLogFile, with the file path set. A missing file is left
    // missing; failures leave the file as it was.
    void TrimLogFile() REQUIRES(!m_lock);

    // Back to buffering: closes and forgets the log file.
    void DisconnectOutputs() REQUIRES(!m_lock);

    // Lock-free category tests and changes; any thread may call them.
    bool IsCategoryEnabled(uint32_t bits) const
    {
        return (m_category_mask.load(std::memory_order_relaxed) & bits) != 0;
    }
    bool HasNoCategories() const { return m_category_mask.load() == 0; }
    uint32_t CategoryMask() const { return m_category_mask.load(); }
    void EnableCategory(uint32_t bits) { m_category_mask.fetch_or(bits); }
    void DisableCategory(uint32_t bits) { m_category_mask.fetch_and(~bits); }
    // Returns false and changes nothing for a name that is no category.
    bool EnableCategoryByName(const std::string& name);
    bool DisableCategoryByName(const std::string& name);

    // The settings as one value, read and changed under the lock, so they
    // may change while other threads log (a test capturing the log).
    struct Settings {
        bool to_console{false};
        bool to_file{false};
        bool timestamps{true};
        fs::path file_path;
        bool timestamp_micros{false};
    };
    Settings CurrentSettings() REQUIRES(!m_lock);
    void ChangeSettings(const Settings& settings) REQUIRES(!m_lock);

    // The logger's lock, for annotations only (it cannot be locked through
    // this): the last lock taken, so others are ACQUIRED_BEFORE it.
    const Mutex& LogLock() const RETURN_CAPABILITY(m_lock) { return m_lock; }

private:
    // The time stamp and a space before `line` when one is due; reads the
    // real clock (never the mock time) and shows the mock time when set.
    std::string TimestampPrefix(const std::string& line) const REQUIRES(m_lock);

    Mutex m_lock;
    bool m_to_console GUARDED_BY(m_lock){false};
    bool m_to_file GUARDED_BY(m_lock){false};
    bool m_timestamps GUARDED_BY(m_lock){true};
    bool m_timestamp_micros GUARDED_BY(m_lock){false};
    fs::path m_file_path GUARDED_BY(m_lock);
    FILE* m_fileout GUARDED_BY(m_lock){nullptr};
    std::list<std::string> m_pending_lines GUARDED_BY(m_lock);
    bool m_buffering GUARDED_BY(m_lock){true};
    // Decides whether the next message gets a time prefix.
    bool m_at_line_start GUARDED_BY(m_lock){true};
    std::atomic<uint32_t> m_category_mask{0};
};

// The process's logger; created on the first call, never destroyed.
DebugLogger& GetDebugLogger();

// Looks `name` up in the category table (case-sensitive). The empty name
// means all categories.
// Returns: true and the bits in `bits`; false (bits unchanged) otherwise.
bool LookupLogCategory(const std::string& name, uint32_t& bits);

// Every named category ("net" ... "validation", in table order) with its
// state in `logger`.
std::vector<LogCategoryState> ListLogCategories(const DebugLogger& logger);

// `text` with every control byte other than the newline, and 0x7F, written
// as "\x%02x"; bytes 0x80 and above pass unchanged.
std::string EscapeLogText(const std::string& text);

// The time stamp of a log line: "%04i-%02i-%02iT%02i:%02i:%02iZ" of
// `now_micros`, with ".%06d" before the Z when `with_micros`, and
// " (mocktime: <time>)" after it when `mock_seconds` is not 0.
std::string FormatLogTimestamp(int64_t now_micros, bool with_micros, int64_t mock_seconds);

// The log call: formats `format` with `args` and logs the text. A format
// that does not fit its arguments logs the formatter's error in its place.
template <typename... Args>
void LogPrintfFormatted(const char* format, const Args&... args)
{
    DebugLogger& logger = GetDebugLogger();
    if (!logger.HasOutput()) return;
    std::string text;
    try {
        text = StringFormat(format, args...);
    } catch (const tinyformat::format_error& e) {
        text = std::string("Error \"") + e.what() + "\" while formatting log message: " + format;
    }
    logger.LogString(text);
}

template <typename... Args>
void LogPrintfFormatted(const std::string& format, const Args&... args)
{
    LogPrintfFormatted(format.c_str(), args...);
}

#define LogPrintf(...) LogPrintfFormatted(__VA_ARGS__)

#define LogPrint(category, ...)                                    \
    do {                                                           \
        if (GetDebugLogger().IsCategoryEnabled(category)) {        \
            LogPrintfFormatted(__VA_ARGS__);                       \
        }                                                          \
    } while (0)

// Logs "ERROR: " and the formatted message, and returns false, so a failing
// check can log and fail in one statement. The message is formatted even
// when the log has no output.
// Throws: tinyformat::format_error when `format` does not fit `args`.
template <typename... Args>
bool LogErrorReturnFalse(const char* format, const Args&... args)
{
    LogPrintfFormatted("ERROR: %s\n", StringFormat(format, args...));
    return false;
}

// A scoped timer: logs "<prefix>: <title> started" when created and
// "<prefix>: <title> completed (<elapsed><unit>)" when destroyed, timed on
// the mockable clock. TimeUnit is std::chrono::milliseconds ("ms") or
// std::chrono::seconds ("s"). With a category other than LogCategory::ALL
// the lines are written only while that category is enabled. A timer
// belongs to the thread that created it.
template <typename TimeUnit>
class LogTimer
{
public:
    LogTimer(std::string prefix, std::string title, uint32_t category = LogCategory::ALL);
    ~LogTimer();
    LogTimer(const LogTimer&) = delete;
    LogTimer& operator=(const LogTimer&) = delete;

    // Logs "<prefix>: <message>", with the elapsed time once started.
    void LogMessage(const std::string& message) const;

private:
    // Whether a line would be written now (the category on, an output).
    bool Writes() const;

    int64_t m_start_micros{0};
    std::string m_prefix;
    std::string m_title;
    uint32_t m_category;
};

// The body wrapper of the node's long-lived threads: logs "<name> thread
// start", runs `func`, and logs "<name> thread exit". An interruption of the
// thread library is logged as "<name> thread interrupt"; any other exception
// is reported through ReportUncaughtException. Every exception is rethrown.
void RunNamedThread(const char* name, const std::function<void()>& func);

// Threads keep no names in this system: these record nothing, and
// ThreadLogName() is always the same empty text.
void RenameCurrentThread(const char* name);
void SetThreadLogName(const char* name);
const std::string& ThreadLogName();

#endif // TARNVALE_LOGGING_H
