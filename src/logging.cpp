/*
 * Routes log text from any thread to the log file and standard output through one shared logger. A
 * message is formatted, escaped, stamped and then written or queued, the last three under the
 * logger's lock. Lines queue until OpenLogFile replays them in order and ends buffering, so
 * outputs are configured first and the file is trimmed before it is opened. Category bits sit in a
 * separate atomic mask that callers test before formatting. Scoped timers and the thread wrapper
 * are built on the same log calls.
 */
#include <logging.h>

#include <util/exception.h>
#include <util/time.h>

#include <boost/thread/exceptions.hpp>

#include <cassert>
#include <cstdio>
#include <memory>

bool g_log_ips = false;

namespace {

// Lookups scan from the top, so the aliases "0"/"none" and "1"/"all" come
// first and last; ListLogCategories keeps the order.
const std::vector<LogCategoryEntry>& InitLogCategoryTable()
{
    static const std::vector<LogCategoryEntry> table{
        {LogCategory::NONE, "0"},
        {LogCategory::NONE, "none"},
        {LogCategory::NET, "net"},
        {LogCategory::TOR, "tor"},
        {LogCategory::MEMPOOL, "mempool"},
        {LogCategory::HTTP, "http"},
        {LogCategory::BENCH, "bench"},
        {LogCategory::ZMQ, "zmq"},
        {LogCategory::WALLETDB, "walletdb"},
        {LogCategory::RPC, "rpc"},
        {LogCategory::ESTIMATEFEE, "estimatefee"},
        {LogCategory::ADDRMAN, "addrman"},
        {LogCategory::SELECTCOINS, "selectcoins"},
        {LogCategory::REINDEX, "reindex"},
        {LogCategory::CMPCTBLOCK, "cmpctblock"},
        {LogCategory::RAND, "rand"},
        {LogCategory::PRUNE, "prune"},
        {LogCategory::PROXY, "proxy"},
        {LogCategory::MEMPOOLREJ, "mempoolrej"},
        {LogCategory::LIBEVENT, "libevent"},
        {LogCategory::COINDB, "coindb"},
        {LogCategory::QT, "qt"},
        {LogCategory::LEVELDB, "leveldb"},
        {LogCategory::VALIDATION, "validation"},
        {LogCategory::ALL, "1"},
        {LogCategory::ALL, "all"},
    };
    return table;
}

// Built before main; lookups from other static initialisers still go through
// the function, so the order of initialisation does not matter.
[[maybe_unused]] const std::vector<LogCategoryEntry>& g_log_category_table = InitLogCategoryTable();

// The gap between the two sizes means a freshly trimmed file must grow by more than 1000000 bytes
// before it is rewritten again.
constexpr long TRIM_THRESHOLD_BYTES = 11000000;
constexpr long TRIM_KEEP_BYTES = 10000000;

} // namespace

DebugLogger& GetDebugLogger()
{
    // Never destroyed: static objects may log from their destructors.
    static DebugLogger* const logger = new DebugLogger();
    return *logger;
}

// Does not run for the logger from GetDebugLogger, which is never deleted; it serves separately
// created instances.
DebugLogger::~DebugLogger()
{
    if (m_fileout) std::fclose(m_fileout);
}

std::string EscapeLogText(const std::string& text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the range test
        // below, so UTF-8 text would be escaped.
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b > 0x1F || b == 0x0A) && b != 0x7F) {
            out.push_back(c);
        } else {
            // Byte 0x1B becomes the four characters \x1b: the high nibble gives 1, the low nibble
            // b. A backslash already in the text is not escaped, so the result cannot be reliably
            // turned back.
            out += "\\x";
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 0xF]);
        }
    }
    return out;
}

std::string FormatLogTimestamp(int64_t now_micros, bool with_micros, int64_t mock_seconds)
{
    std::string stamp = FormatIsoDateTime(now_micros / 1000000);
    // Drops the final Z so the fraction can go before it: 1500000 gives 1970-01-01T00:00:01Z, then
    // 1970-01-01T00:00:01.500000Z. The empty check matters because pop_back on an empty string is
    // undefined.
    if (with_micros && !stamp.empty()) {
        stamp.pop_back();
        char micros[24];
        const int n =
            std::snprintf(micros, sizeof(micros), ".%06dZ", static_cast<int>(now_micros % 1000000));
        stamp.append(micros, static_cast<size_t>(n));
    }
    if (mock_seconds != 0) {
        stamp += " (mocktime: " + FormatIsoDateTime(mock_seconds) + ")";
    }
    return stamp;
}

std::string DebugLogger::TimestampPrefix(const std::string& line) const
{
    if (!m_timestamps || !m_at_line_start) return line;
    return FormatLogTimestamp(SystemTimeMicros(), m_timestamp_micros, GetMockTimeSeconds()) + " " +
           line;
}

void DebugLogger::LogString(const std::string& text)
{
    LOCK(m_lock);
    // Must run before m_at_line_start is updated, since the prefix depends on how the previous
    // message ended. Stamping before the buffering check gives queued lines the time they were
    // logged, not the time they are replayed.
    std::string line = TimestampPrefix(EscapeLogText(text));
    m_at_line_start = !text.empty() && text.back() == '\n';

    if (m_buffering) {
        m_pending_lines.push_back(std::move(line));
        return;
    }
    if (m_to_console) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    if (m_to_file) {
        // Only OpenLogFile sets m_fileout, so switching to_file on after it ran without a file
        // trips this assertion.
        assert(m_fileout != nullptr);
        std::fwrite(line.data(), 1, line.size(), m_fileout);
    }
}

// The answer can be out of date once the lock is dropped; LogString tests the outputs again under
// its own lock.
bool DebugLogger::HasOutput()
{
    LOCK(m_lock);
    return m_buffering || m_to_console || m_to_file;
}

bool DebugLogger::OpenLogFile()
{
    LOCK(m_lock);
    assert(m_buffering);
    assert(m_fileout == nullptr);

    if (m_to_file) {
        assert(!m_file_path.empty());
        m_fileout = fsbridge::OpenCFile(m_file_path, "a");
        // Leaves before m_buffering or the queue is touched, so the call can be repeated, for
        // example with another path.
        if (!m_fileout) return false;
        // Unbuffered, because LogString never flushes the file; each fwrite is handed to the
        // system at once.
        std::setbuf(m_fileout, nullptr);
        // Separates this run's lines from the previous run's.
        std::fwrite("\n\n\n\n\n", 1, 5, m_fileout);
    }

    m_buffering = false;
    while (!m_pending_lines.empty()) {
        const std::string& line = m_pending_lines.front();
        if (m_to_file) std::fwrite(line.data(), 1, line.size(), m_fileout);
        if (m_to_console) std::fwrite(line.data(), 1, line.size(), stdout);
        m_pending_lines.pop_front();
    }
    if (m_to_console) std::fflush(stdout);
    return true;
}

DebugLogger::Settings DebugLogger::CurrentSettings() {
    LOCK(m_lock);
    return {m_to_console, m_to_file, m_timestamps, m_file_path, m_timestamp_micros};
}

// An open file is not reopened when the path changes. Reading with CurrentSettings and writing
// back here takes the lock twice, so a change made by another thread in between is overwritten.
void DebugLogger::ChangeSettings(const Settings& settings) {
    LOCK(m_lock);
    m_to_console = settings.to_console;
    m_to_file = settings.to_file;
    m_timestamps = settings.timestamps;
    m_file_path = settings.file_path;
    m_timestamp_micros = settings.timestamp_micros;
}

void DebugLogger::DisconnectOutputs()
{
    LOCK(m_lock);
    // With m_to_file still set, this flag is what keeps LogString from reaching its assertion on
    // the null file.
    m_buffering = true;
    if (m_fileout) {
        std::fclose(m_fileout);
        m_fileout = nullptr;
    }
}

void DebugLogger::TrimLogFile()
{
    // A copy: the trimming logs its failures, which takes the lock.
    const fs::path path = WITH_LOCK(m_lock, m_file_path);
    assert(!path.empty());
    FILE* file = fsbridge::OpenCFile(path, "r");
    if (!file) return;

    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // A file of exactly 11000000 bytes is left alone; one of 11000001 is cut.
    if (ec || size <= static_cast<std::uintmax_t>(TRIM_THRESHOLD_BYTES)) {
        std::fclose(file);
        return;
    }

    std::vector<char> buffer(TRIM_KEEP_BYTES, 0);
    if (std::fseek(file, -TRIM_KEEP_BYTES, SEEK_END) != 0) {
        std::fclose(file);
        LogPrintfFormatted("Failed to shrink debug log file: fseek(...) failed\n");
        return;
    }
    const size_t read = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);

    // Opening with "w" empties the file, so the tail must already be in memory. The cut falls at a
    // byte count, so the first kept line may be partial.
    FILE* out = fsbridge::OpenCFile(path, "w");
    if (out) {
        std::fwrite(buffer.data(), 1, read, out);
        std::fclose(out);
    }
}

// The empty name enables every category, while "0" and "none" succeed but add no bits.
bool DebugLogger::EnableCategoryByName(const std::string& name)
{
    uint32_t bits;
    if (!LookupLogCategory(name, bits)) return false;
    EnableCategory(bits);
    return true;
}

bool DebugLogger::DisableCategoryByName(const std::string& name)
{
    uint32_t bits;
    if (!LookupLogCategory(name, bits)) return false;
    DisableCategory(bits);
    return true;
}

bool LookupLogCategory(const std::string& name, uint32_t& bits)
{
    if (name.empty()) {
        bits = LogCategory::ALL;
        return true;
    }
    for (const LogCategoryEntry& entry : InitLogCategoryTable()) {
        if (entry.name == name) {
            bits = entry.bits;
            return true;
        }
    }
    return false;
}

std::vector<LogCategoryState> ListLogCategories(const DebugLogger& logger)
{
    std::vector<LogCategoryState> out;
    for (const LogCategoryEntry& entry : InitLogCategoryTable()) {
        // Skips the alias rows, which stand for no bits or all of them rather than one category.
        if (entry.bits == LogCategory::NONE || entry.bits == LogCategory::ALL) continue;
        out.push_back({entry.name, logger.IsCategoryEnabled(entry.bits)});
    }
    return out;
}

template <typename TimeUnit>
struct LogTimerUnit;
template <>
struct LogTimerUnit<std::chrono::milliseconds> {
    // Divisors are microseconds per unit: 1500000 elapsed prints as 1500.00ms or 1.50s.
    static constexpr const char* TEXT = "ms";
    static constexpr float DIVISOR = 1000.0f;
};
template <>
struct LogTimerUnit<std::chrono::seconds> {
    static constexpr const char* TEXT = "s";
    static constexpr float DIVISOR = 1000000.0f;
};

template <typename TimeUnit>
LogTimer<TimeUnit>::LogTimer(std::string prefix, std::string title, uint32_t category)
    : m_prefix(std::move(prefix)), m_title(std::move(title)), m_category(category)
{
    if (Writes()) LogMessage(StringFormat("%s started", m_title));
    // Set after the "started" line, which therefore sees 0 and prints no elapsed time.
    m_start_micros = MockableTimeMicros();
}

template <typename TimeUnit>
LogTimer<TimeUnit>::~LogTimer()
{
    if (Writes()) LogMessage(StringFormat("%s completed", m_title));
}

template <typename TimeUnit>
bool LogTimer<TimeUnit>::Writes() const
{
    DebugLogger& logger = GetDebugLogger();
    // ALL bypasses the mask; testing it as bits would silence default timers whenever no category
    // is enabled.
    return (m_category == LogCategory::ALL || logger.IsCategoryEnabled(m_category)) &&
           logger.HasOutput();
}

template <typename TimeUnit>
void LogTimer<TimeUnit>::LogMessage(const std::string& message) const
{
    // Timers stand in paths taken at every block: a line that would not
    // be written is not formatted either.
    if (!Writes()) return;
    const int64_t now = MockableTimeMicros();
    std::string text;
    if (m_start_micros <= 0) {
        text = StringFormat("%s: %s", m_prefix, message);
    } else {
        // Subtracts as integers first: present-day microsecond counts exceed float precision, and
        // converting each one would lose whole seconds.
        const float elapsed =
            static_cast<float>(now - m_start_micros) / LogTimerUnit<TimeUnit>::DIVISOR;
        text = StringFormat("%s: %s (%.2f%s)", m_prefix, message, elapsed,
                            LogTimerUnit<TimeUnit>::TEXT);
    }
    if (m_category == LogCategory::ALL) {
        // The text is passed as an argument, so a percent sign in it is not read as a format.
        LogPrintfFormatted("%s\n", text);
    } else {
        LogPrint(m_category, "%s\n", text);
    }
}

// The member templates are defined only here, so other units link against these instantiations; a
// new time unit needs a LogTimerUnit specialisation and a line here.
template class LogTimer<std::chrono::milliseconds>;
template class LogTimer<std::chrono::seconds>;

void RunNamedThread(const char* name, const std::function<void()>& func)
{
    RenameCurrentThread(name);
    try {
        LogPrintfFormatted("%s thread start\n", name);
        func();
        LogPrintfFormatted("%s thread exit\n", name);
    } catch (const boost::thread_interrupted&) {
        LogPrintfFormatted("%s thread interrupt\n", name);
        throw;
    } catch (const std::exception& e) {
        ReportUncaughtException(&e, name);
        throw;
    } catch (...) {
        ReportUncaughtException(nullptr, name);
        throw;
    }
}

void RenameCurrentThread(const char*) {}

void SetThreadLogName(const char*) {}

const std::string& ThreadLogName()
{
    // Static, so the returned reference stays valid after the call.
    static const std::string empty;
    return empty;
}
