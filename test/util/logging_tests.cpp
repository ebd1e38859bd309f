/*
 * Tests the debug logger: buffering before the log file is opened, escaping, time prefixes,
 * categories, trimming, timers and the lines around named threads. LoggerFileTest gives each test
 * a logger of its own that writes to a scratch file, and the test compares the whole file.
 * GlobalLogTest redirects the process-wide logger, since the logging macros, timers and thread
 * wrapper write there, and looks only at text added after its setup. In both, lines logged before
 * OpenLogFile are kept and written by it, so the order of logging and opening matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <logging.h>
#include <util/scratch_dir.h>
#include <util/time.h>

#include <atomic>
#include <boost/thread/exceptions.hpp>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened reads as an empty string, so tests that care whether it exists ask
// the file system.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Clears the process-wide mock time however a test ends.
struct MockTimeGuard {
    explicit MockTimeGuard(int64_t seconds) { SetMockTimeSeconds(seconds); }
    ~MockTimeGuard() { SetMockTimeSeconds(0); }
};

constexpr const char* STAMP = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";

// Changes some of the logger's settings, keeping the others.
template <typename Change>
void ChangeSome(DebugLogger& logger, Change&& change) {
    DebugLogger::Settings settings = logger.CurrentSettings();
    change(settings);
    logger.ChangeSettings(settings);
}

// A logger of its own writing "debug.log" in a scratch directory.
class LoggerFileTest : public ::testing::Test
{
protected:
    LoggerFileTest()
    {
        // This only sets the path; the file appears when a test calls OpenLogFile.
        ChangeSome(m_logger, [this](DebugLogger::Settings& s) {
            s.to_file = true;
            s.timestamps = false;
            s.file_path = m_dir.Path() / "debug.log";
        });
    }
    fs::path Path() { return m_logger.CurrentSettings().file_path; }
    std::string Contents() { return ReadFile(Path()); }

    // Declared before the logger and so destroyed after it: the directory is still there while the
    // logger shuts down.
    ScratchDir m_dir;
    DebugLogger m_logger;
};

TEST_F(LoggerFileTest, KeepsLinesUntilOpenThenWritesAtOnce)
{
    m_logger.LogString("first\n");
    m_logger.LogString("second\n");
    EXPECT_FALSE(fs::exists(Path()));

    ASSERT_TRUE(m_logger.OpenLogFile());
    // The five newlines are written at every open, even at the top of a new file, so most expected
    // texts in this fixture begin with them.
    EXPECT_EQ(Contents(), "\n\n\n\n\nfirst\nsecond\n");

    // Unbuffered: visible without closing the file.
    m_logger.LogString("third\n");
    EXPECT_EQ(Contents(), "\n\n\n\n\nfirst\nsecond\nthird\n");

    // A second run appends, separated by five newlines.
    m_logger.DisconnectOutputs();
    m_logger.LogString("next run\n");
    ASSERT_TRUE(m_logger.OpenLogFile());
    EXPECT_EQ(Contents(), "\n\n\n\n\nfirst\nsecond\nthird\n\n\n\n\n\nnext run\n");
}

TEST_F(LoggerFileTest, FailedOpenKeepsBuffering)
{
    // Taken before the change, because Path() reads the current settings and would return the bad
    // path afterwards.
    const fs::path good = Path();
    ChangeSome(m_logger, [this](DebugLogger::Settings& s) {
        s.file_path = m_dir.Path() / "missing" / "debug.log";
    });
    m_logger.LogString("kept\n");
    EXPECT_FALSE(m_logger.OpenLogFile());
    // Lines being kept count as output, so callers go on logging after a failed open, and nothing
    // is lost once a later one succeeds.
    EXPECT_TRUE(m_logger.HasOutput());
    m_logger.LogString("also kept\n");

    ChangeSome(m_logger, [&good](DebugLogger::Settings& s) { s.file_path = good; });
    ASSERT_TRUE(m_logger.OpenLogFile());
    EXPECT_EQ(Contents(), "\n\n\n\n\nkept\nalso kept\n");
}

TEST_F(LoggerFileTest, EscapesControlBytes)
{
    ASSERT_TRUE(m_logger.OpenLogFile());
    m_logger.LogString("tab\there\r\n");
    // The length 8 is given because the literal contains a zero byte that would otherwise end it.
    // The two bytes of the accented letter are above 0x7f and pass unchanged.
    m_logger.LogString(std::string("nul\0del\x7f", 8) + " caf\xc3\xa9\n");
    EXPECT_EQ(Contents(), "\n\n\n\n\ntab\\x09here\\x0d\nnul\\x00del\\x7f caf\xc3\xa9\n");
}

TEST(EscapeLogText, Bytes)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain text\n", "plain text\n"},
        {std::string("\x00", 1), "\\x00"},
        {"\x01\x1f\x20", "\\x01\\x1f "},
        {"\x0a\x0b\x0d", "\n\\x0b\\x0d"},
        {"~\x7f\x80\xff", "~\\x7f\x80\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLogText(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST_F(LoggerFileTest, TimePrefixOnlyAtLineStarts)
{
    ChangeSome(m_logger, [](DebugLogger::Settings& s) { s.timestamps = true; });
    ASSERT_TRUE(m_logger.OpenLogFile());
    // No newline yet, so the next call continues this line and gets no prefix.
    m_logger.LogString("start of line ");
    m_logger.LogString("end of line\n");
    // The prefix belongs to the call, not to each line in its text: "two" gets none.
    m_logger.LogString("one\ntwo\n");
    // Empty text writes no prefix and leaves the logger at a line start, so the next call is
    // stamped once.
    m_logger.LogString("");
    m_logger.LogString("after empty\n");
    m_logger.LogString("last\n");

    const std::string s = STAMP;
    const std::regex expected("\n\n\n\n\n" + s + " start of line end of line\n" + s +
                              " one\ntwo\n" + s + " after empty\n" + s + " last\n");
    EXPECT_TRUE(std::regex_match(Contents(), expected)) << Contents();
}

TEST_F(LoggerFileTest, MicrosecondsAndMockTimeInPrefix)
{
    ChangeSome(m_logger, [](DebugLogger::Settings& s) {
        s.timestamps = true;
        s.timestamp_micros = true;
    });
    ASSERT_TRUE(m_logger.OpenLogFile());
    {
        // The stamp itself shows real time even while the clock is mocked; the mock time is added
        // in brackets. Leaving the block clears it, so the second line has no such note.
        MockTimeGuard mock(1577836800);
        m_logger.LogString("mocked\n");
    }
    m_logger.LogString("real\n");

    const std::regex expected(
        R"(\n{5}\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z \(mocktime: 2020-01-01T00:00:00Z\) mocked)"
        R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z real\n)");
    EXPECT_TRUE(std::regex_match(Contents(), expected)) << Contents();
}

// Threads log while another changes the settings, as a test capturing the
// log does: the settings are read and changed under the logger's lock only
// (in the ThreadSanitizer set), and every line comes out whole, with the
// time stamp the settings held when it was written or without one.
TEST_F(LoggerFileTest, SettingsChangeWhileOtherThreadsLog) {
    ASSERT_TRUE(m_logger.OpenLogFile());
    std::atomic<int> lines{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            while (!stop) {
                m_logger.LogString("line\n");
                ++lines;
            }
        });
    }
    // Runs until there are at least 300 lines and 100 changes, so that the two really overlap. The
    // remainders 2 and 3 go through all four combinations of the two settings every six rounds.
    for (int i = 0; lines < 300 || i < 100; ++i) {
        ChangeSome(m_logger, [i](DebugLogger::Settings& s) {
            s.timestamps = i % 2 == 0;
            s.timestamp_micros = i % 3 == 0;
        });
    }
    stop = true;
    // All writers must end before the file is read and the count compared, and before the locals
    // they refer to go away.
    for (std::thread& writer : writers) writer.join();
    m_logger.DisconnectOutputs();

    std::istringstream text(Contents());
    const std::regex line_form(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?Z )?line)");
    std::string line;
    int seen = 0;
    while (std::getline(text, line)) {
        // Skips the blank lines written when the file was opened.
        if (line.empty()) continue;
        EXPECT_TRUE(std::regex_match(line, line_form)) << line;
        ++seen;
    }
    EXPECT_EQ(seen, lines.load());
}

TEST(FormatLogTimestamp, KnownAnswers)
{
    // The time is in microseconds and the mock time in seconds, where 0 stands for none.
    const int64_t t = 1614834367LL * 1000000 + 42; // 2021-03-04T05:06:07Z and 42us
    EXPECT_EQ(FormatLogTimestamp(t, false, 0), "2021-03-04T05:06:07Z");
    EXPECT_EQ(FormatLogTimestamp(t, true, 0), "2021-03-04T05:06:07.000042Z");
    // 42 + 999957 = 999999, the last microsecond of the same second: the fraction must not round
    // up into the next.
    EXPECT_EQ(FormatLogTimestamp(t + 999957, true, 0), "2021-03-04T05:06:07.999999Z");
    EXPECT_EQ(FormatLogTimestamp(t, false, 1577836800),
              "2021-03-04T05:06:07Z (mocktime: 2020-01-01T00:00:00Z)");
}

TEST(DebugLogger, ConsoleOnlyGetsKeptLinesWithoutSeparator)
{
    DebugLogger logger;
    ChangeSome(logger, [](DebugLogger::Settings& s) {
        s.to_console = true;
        s.timestamps = false;
    });
    logger.LogString("early\n");
    // Capturing starts after the first line was logged, so its appearance proves that opening
    // wrote it out. The five newlines belong to the file and are absent on the console.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(logger.OpenLogFile());
    logger.LogString("late\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "early\nlate\n");
}

TEST(DebugLogger, NoOutputsDropsKeptLines)
{
    DebugLogger logger;
    logger.LogString("dropped\n");
    // True although no output is set, because until the open the logger cannot know that the line
    // has nowhere to go.
    EXPECT_TRUE(logger.HasOutput());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(logger.OpenLogFile());
    EXPECT_FALSE(logger.HasOutput());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LogCategories, Lookup)
{
    const struct {
        const char* name;
        bool found;
        uint32_t bits;
    } cases[] = {
        {"", true, LogCategory::ALL},         {"0", true, 0},
        {"none", true, 0},                    {"net", true, LogCategory::NET},
        {"mempoolrej", true, 0x10000},        {"validation", true, 0x200000},
        {"1", true, 0xFFFFFFFF},              {"all", true, 0xFFFFFFFF},
        {"NET", false, 0},                    {"net ", false, 0},
        {"bogus", false, 0},
    };
    for (const auto& c : cases) {
        // Starts with a marker value, so the test sees that a failed lookup leaves the caller's
        // variable untouched.
        uint32_t bits = 0x12345678;
        EXPECT_EQ(LookupLogCategory(c.name, bits), c.found) << c.name;
        EXPECT_EQ(bits, c.found ? c.bits : 0x12345678u) << c.name;
    }
}

TEST(LogCategories, EnableAndDisableByName)
{
    DebugLogger logger;
    EXPECT_TRUE(logger.HasNoCategories());
    EXPECT_TRUE(logger.EnableCategoryByName("none"));
    EXPECT_TRUE(logger.HasNoCategories());
    EXPECT_FALSE(logger.EnableCategoryByName("NET"));
    EXPECT_TRUE(logger.HasNoCategories());

    EXPECT_TRUE(logger.EnableCategoryByName("net"));
    EXPECT_TRUE(logger.EnableCategoryByName("leveldb"));
    EXPECT_EQ(logger.CategoryMask(), LogCategory::NET | LogCategory::LEVELDB);
    // One shared bit is enough: NET is on and TOR is off, and asking for both together answers
    // true.
    EXPECT_TRUE(logger.IsCategoryEnabled(LogCategory::NET | LogCategory::TOR));
    EXPECT_FALSE(logger.IsCategoryEnabled(LogCategory::TOR));
    EXPECT_TRUE(logger.DisableCategoryByName("net"));
    EXPECT_EQ(logger.CategoryMask(), LogCategory::LEVELDB);
    EXPECT_FALSE(logger.DisableCategoryByName("bogus"));
    EXPECT_EQ(logger.CategoryMask(), LogCategory::LEVELDB);

    EXPECT_TRUE(logger.EnableCategoryByName(""));
    EXPECT_EQ(logger.CategoryMask(), 0xFFFFFFFFu);
    EXPECT_TRUE(logger.DisableCategoryByName("all"));
    EXPECT_TRUE(logger.HasNoCategories());
}

TEST(LogCategories, ListInTableOrder)
{
    DebugLogger logger;
    logger.EnableCategory(LogCategory::TOR | LogCategory::VALIDATION);
    std::vector<std::string> names;
    std::vector<std::string> active;
    for (const LogCategoryState& state : ListLogCategories(logger)) {
        names.push_back(state.name);
        if (state.active) active.push_back(state.name);
    }
    // The position in the list matches the bit: "mempoolrej" is entry 16 counting from zero with
    // mask 0x10000, and "validation" is entry 21 with 0x200000. Names such as "all" and "none" are
    // not listed.
    EXPECT_THAT(names,
                testing::ElementsAre("net", "tor", "mempool", "http", "bench", "zmq", "walletdb",
                                     "rpc", "estimatefee", "addrman", "selectcoins", "reindex",
                                     "cmpctblock", "rand", "prune", "proxy", "mempoolrej",
                                     "libevent", "coindb", "qt", "leveldb", "validation"));
    EXPECT_THAT(active, testing::ElementsAre("tor", "validation"));
}

// Bytes whose period (a prime) divides no offset the trimming could pick, so a
// tail cut at the wrong place compares unequal.
std::string PatternBytes(size_t size)
{
    // 65521 is 26 * 2520 + 1, so the cycle of 26 letters slips by one place at each block border
    // and does not simply run on through the data.
    std::string block(65521, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i * 7 % 26);
    std::string data;
    data.reserve(size + block.size());
    while (data.size() < size) data += block;
    // Whole blocks were appended, so the data may be longer than asked; this cuts it to the exact
    // size.
    data.resize(size);
    return data;
}

TEST_F(LoggerFileTest, TrimKeepsLastTenMillionBytes)
{
    const struct {
        size_t size;
        bool trimmed;
    } cases[] = {{11000000, false}, {11000001, true}};
    for (const auto& c : cases) {
        const std::string data = PatternBytes(c.size);
        WriteFile(Path(), data);
        m_logger.TrimLogFile();
        const std::string after = Contents();
        if (c.trimmed) {
            EXPECT_EQ(after.size(), 10000000u) << c.size;
            // Compared as a plain condition, because an equality macro would print both texts of
            // ten million bytes when they differ.
            EXPECT_TRUE(after == data.substr(data.size() - 10000000)) << c.size;
        } else {
            EXPECT_TRUE(after == data) << c.size;
        }
    }
}

TEST_F(LoggerFileTest, TrimLeavesMissingFileMissing)
{
    // Trimming must not create the file as a side effect.
    m_logger.TrimLogFile();
    EXPECT_FALSE(fs::exists(Path()));
    // A directory in its place is no regular file: left alone.
    fs::create_directory(Path());
    m_logger.TrimLogFile();
    EXPECT_TRUE(fs::is_directory(Path()));
}

// Points the process-wide logger at a scratch file for one test; Captured()
// is what was written after the test began.
class GlobalLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DebugLogger& logger = GetDebugLogger();
        logger.DisconnectOutputs();
        // Saved before anything that can fail: googletest calls TearDown even after a fatal
        // failure in SetUp, and it stores these settings back.
        m_saved = logger.CurrentSettings();
        DebugLogger::Settings settings = m_saved;
        settings.to_file = true;
        settings.to_console = false;
        settings.timestamps = false;
        settings.file_path = m_dir.Path() / "debug.log";
        logger.ChangeSettings(settings);
        // Other tests' lines, kept since the last open, land before our mark.
        ASSERT_TRUE(logger.OpenLogFile());
        m_start = fs::file_size(settings.file_path);
    }
    void TearDown() override
    {
        DebugLogger& logger = GetDebugLogger();
        // Disconnects first, so that the scratch file is closed before its directory goes. The
        // file is not opened again here; later lines are kept until some test opens the log.
        logger.DisconnectOutputs();
        logger.ChangeSettings(m_saved);
    }
    // Reads the file anew on each call and returns everything since the mark, so a test that calls
    // it several times has to cut off what it has already seen.
    std::string Captured() const { return ReadFile(m_dir.Path() / "debug.log").substr(m_start); }

    ScratchDir m_dir;
    size_t m_start{0};
    DebugLogger::Settings m_saved{};
};

TEST_F(GlobalLogTest, LogCallAndFormatErrors)
{
    LogPrintf("%s has %d items\n", "queue", 3);
    LogPrintfFormatted(std::string("%s\n"), "string format");
    // A wrong number of arguments does not throw out of a log call. The error is logged with the
    // raw format text, whose own newline ends the line. The message names the fault from the
    // format's side: one argument too few reads as too many specifiers.
    LogPrintf("%s and %s\n", "only one");
    LogPrintf("%s\n", "one", "two");
    EXPECT_EQ(Captured(),
              "queue has 3 items\n"
              "string format\n"
              "Error \"tinyformat: Too many conversion specifiers in format string\" while "
              "formatting log message: %s and %s\n"
              "Error \"tinyformat: Not enough conversion specifiers in format string\" while "
              "formatting log message: %s\n");
}

TEST_F(GlobalLogTest, CategoryFormTestsTheCategoryFirst)
{
    DebugLogger& logger = GetDebugLogger();
    const uint32_t saved = logger.CategoryMask();
    logger.DisableCategory(LogCategory::ALL);
    logger.EnableCategory(LogCategory::NET);
    int formatted = 0;
    // Counts how often the argument is evaluated. With the category off the call must not even
    // compute its arguments, so the count stays at 1.
    const auto count = [&formatted] { return ++formatted; };
    LogPrint(LogCategory::NET, "net: %d\n", count());
    LogPrint(LogCategory::TOR, "tor: %d\n", count());
    logger.DisableCategory(LogCategory::ALL);
    // Enabling only adds bits, so everything is switched off first to get back exactly the saved
    // mask.
    logger.EnableCategory(saved);
    EXPECT_EQ(Captured(), "net: 1\n");
    EXPECT_EQ(formatted, 1);
}

TEST_F(GlobalLogTest, LogErrorReturnFalse)
{
    EXPECT_FALSE(LogErrorReturnFalse("%s: failed to commit file %d", "Flush", 7));
    EXPECT_EQ(Captured(), "ERROR: Flush: failed to commit file 7\n");
    // Unlike the plain log call, a wrong number of arguments throws here.
    EXPECT_THROW(LogErrorReturnFalse("%s %s", "one"), tinyformat::format_error);
}

TEST_F(GlobalLogTest, LogErrorReturnFalseFormatsEvenWithoutOutput)
{
    DebugLogger& logger = GetDebugLogger();
    logger.DisconnectOutputs();
    ChangeSome(logger, [](DebugLogger::Settings& s) { s.to_file = false; });
    // Opening with no output set succeeds and ends the keeping of lines; only then does the logger
    // report that it has no output.
    ASSERT_TRUE(logger.OpenLogFile());
    EXPECT_FALSE(logger.HasOutput());
    EXPECT_FALSE(LogErrorReturnFalse("%s", "nowhere"));
    // The format is checked although nothing would be written, so a wrong call shows up whatever
    // the log settings are.
    EXPECT_THROW(LogErrorReturnFalse("%s %s", "x"), tinyformat::format_error);
}

TEST_F(GlobalLogTest, TimersOnMockTime)
{
    DebugLogger& logger = GetDebugLogger();
    const uint32_t saved = logger.CategoryMask();
    logger.DisableCategory(LogCategory::ALL);
    {
        MockTimeGuard mock(1600000000);
        {
            // Its category is off, so neither its start nor its end appears in the expected text.
            LogTimer<std::chrono::milliseconds> ms("Flush", "write index", LogCategory::BENCH);
            LogTimer<std::chrono::milliseconds> ms_all("Flush", "all ms");
            LogTimer<std::chrono::seconds> s("Dump", "write anchors");
            ms_all.LogMessage("midway");
            // Moves the clock three seconds on just before the block ends. The timers end in
            // reverse order of declaration, so the "Dump" line comes before "all ms", and the same
            // span reads 3.00s in one and 3000.00ms in the other.
            SetMockTimeSeconds(1600000003);
        }
        // Declared after the mock guard and so destroyed before it: the clock still stands still
        // and the timer shows zero.
        LogTimer<std::chrono::milliseconds> same("Step", "instant");
    }
    logger.EnableCategory(saved);
    EXPECT_EQ(Captured(),
              "Flush: all ms started\n"
              "Dump: write anchors started\n"
              "Flush: midway (0.00ms)\n"
              "Dump: write anchors completed (3.00s)\n"
              "Flush: all ms completed (3000.00ms)\n"
              "Step: instant started\n"
              "Step: instant completed (0.00ms)\n");
}

TEST_F(GlobalLogTest, TimerOfEnabledCategory)
{
    DebugLogger& logger = GetDebugLogger();
    // Remembered so that the category is switched off afterwards only if this test switched it on.
    const bool was_enabled = logger.IsCategoryEnabled(LogCategory::BENCH);
    logger.EnableCategory(LogCategory::BENCH);
    {
        MockTimeGuard mock(1600000000);
        LogTimer<std::chrono::milliseconds> ms("Flush", "write index", LogCategory::BENCH);
        SetMockTimeSeconds(1600000001);
    }
    if (!was_enabled) logger.DisableCategory(LogCategory::BENCH);
    EXPECT_EQ(Captured(),
              "Flush: write index started\n"
              "Flush: write index completed (1000.00ms)\n");
}

// Has no std::exception base, so it reaches the branch for unknown exceptions.
struct NotAnException {};

TEST_F(GlobalLogTest, NamedThreadLines)
{
    RunNamedThread("net", [] {});
    EXPECT_EQ(Captured(), "net thread start\nnet thread exit\n");
}

TEST_F(GlobalLogTest, NamedThreadInterrupted)
{
    // An interruption is passed on to the caller but is no error: the log gets an "interrupt" line
    // in place of the "exit" line, and no report.
    EXPECT_THROW(RunNamedThread("loadblk", [] { throw boost::thread_interrupted(); }),
                 boost::thread_interrupted);
    EXPECT_EQ(Captured(), "loadblk thread start\nloadblk thread interrupt\n");
}

TEST_F(GlobalLogTest, NamedThreadReportsOtherExceptions)
{
    // The report names the running program, so the expected text is built from the link Linux
    // keeps to it.
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::string banner = "\n\n************************\n";
    const struct {
        std::function<void()> body;
        std::string report;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); },
         "EXCEPTION: St13runtime_error       \nboom       \n" + program + " in net       \n"},
        {[] { throw NotAnException(); }, "UNKNOWN EXCEPTION       \n" + program + " in net       \n"},
    };
    size_t seen = 0;
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        try {
            RunNamedThread("net", c.body);
            ADD_FAILURE() << "not rethrown";
        } catch (...) {
        }
        // The same report goes to standard error and to the log. The log has the start line before
        // it and no exit line after it.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), banner + c.report + "\n");
        const std::string all = Captured();
        EXPECT_EQ(all.substr(seen), "net thread start\n" + banner + c.report + "\n");
        // The log grows from case to case, so the next comparison begins where this one ended.
        seen = all.size();
    }
}

TEST(ThreadNames, KeepNothing)
{
    RenameCurrentThread("scheduler");
    SetThreadLogName("main");
    // Neither call leaves a name to read back: the result stays empty after both.
    EXPECT_EQ(ThreadLogName(), "");
}

} // namespace
