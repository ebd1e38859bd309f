// The library's log lines: dropped levels, the line format, the sink.
#include <gtest/gtest.h>
#include <mw/common/Logger.h>

#include <string>
#include <vector>

#include "mw/mw_test_util.h"

namespace {

// Collects what the logger writes by installing a sink that appends to m_lines, so a test can
// compare whole lines. The sink belongs to MwebLog and not to the fixture, and it captures the
// fixture's address. TearDown therefore has to remove it, or a later log call would write into a
// destroyed object.
class MwLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        MwebLog::SetSink([this](const std::string& line) { m_lines.push_back(line); });
    }
    void TearDown() override { MwebLog::SetSink({}); }

    std::vector<std::string> m_lines;
};

}  // namespace

TEST_F(MwLogTest, LineFormatAndLevels) {
    struct Case {
        uint8_t level;
        std::string function;
        uint64_t line;
        std::string message;
        std::vector<std::string> written;
    };
    // A newline is added only when the message does not already end in one; newlines inside it
    // stay. Levels 0 and 1 are dropped, while 2 and above are written, even 255.
    const Case cases[] = {
        {5,
         "AddTransaction",
         16,
         "Exceeds max block weight",
         {"AddTransaction(16) - Exceeds max block weight\n"}},
        {2, "Flush", 0, "already ends\n", {"Flush(0) - already ends\n"}},
        {3, "F", 18446744073709551615ULL, "", {"F(18446744073709551615) - \n"}},
        {255, "", 7, "two\nlines", {"(7) - two\nlines\n"}},
        {1, "Progress", 1, "detail", {}},
        {0, "Progress", 1, "detail", {}},
    };
    for (const Case& c : cases) {
        m_lines.clear();
        MwebLog::FormatLine(c.level, c.function, c.line, c.message);
        EXPECT_EQ(m_lines, c.written) << int(c.level) << " " << c.message;
    }
}

TEST_F(MwLogTest, ErrorWithHash) {
    MwebLog::ErrorWithHash("AddTransaction", 42, "Input {} not found on chain", mwtest::Id(0xab));
    ASSERT_EQ(m_lines.size(), 1u);
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += "ab";
    EXPECT_EQ(m_lines[0], "AddTransaction(42) - Input " + hex + " not found on chain\n");
}

TEST_F(MwLogTest, EmptySinkDropsLines) {
    // With an empty sink the call must return quietly, since invoking an empty std::function would
    // throw std::bad_function_call.
    MwebLog::SetSink({});
    MwebLog::FormatLine(5, "Validate", 1, "nobody listens");
    EXPECT_TRUE(m_lines.empty());

    std::vector<std::string> other;
    MwebLog::SetSink([&](const std::string& line) { other.push_back(line); });
    MwebLog::FormatLine(5, "Validate", 2, "x");
    EXPECT_TRUE(m_lines.empty());
    EXPECT_EQ(other, std::vector<std::string>{"Validate(2) - x\n"});
}
