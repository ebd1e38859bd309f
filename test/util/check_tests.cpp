/*
 * Pins the exact texts that internal errors produce, and when they are thrown. A failed
 * InternalCheck throws NonFatalCheckError, util::Ref uses the same check to guard its typed
 * access, and FormatExceptionMessage turns an exception into a report.
 */
#include <util/check.h>
#include <util/exception.h>
#include <util/ref.h>

#include <fs.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace {

struct Context {
    int value{0};
};

// Must equal the line of the InternalCheck call below. Adding or removing a line between the two
// breaks the expected text, so the offset has to change with it.
constexpr int CHECK_LINE = __LINE__ + 4;

int CheckedHalf(int even)
{
    InternalCheck(even % 2 == 0);
    return even / 2;
}

TEST(InternalCheck, TextNamesTheSite)
{
    EXPECT_EQ(CheckedHalf(8), 4);
    try {
        CheckedHalf(3);
        FAIL() << "no throw";
    } catch (const NonFatalCheckError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string(__FILE__) + ":" + std::to_string(CHECK_LINE) +
                      " (CheckedHalf)\nInternal bug detected: 'even % 2 == 0'\n"
                      "You may report this issue here: https://tarnvale.invalid/issues\n");
    }
    // Caught like any standard runtime error.
    EXPECT_THROW(CheckedHalf(1), std::runtime_error);
}

TEST(Ref, GetChecksTheType)
{
    Context context;
    int other = 0;
    util::Ref empty;
    util::Ref holding_other(other);
    util::Ref holding_context(context);

    EXPECT_FALSE(empty.Has<Context>());
    EXPECT_FALSE(holding_other.Has<Context>());
    EXPECT_TRUE(holding_context.Has<Context>());
    // The Ref refers to `context` itself, so a write through Get shows up in the original.
    holding_context.Get<Context>().value = 5;
    EXPECT_EQ(context.value, 5);

    // The directory prefix and line number are left open, so edits to ref.h do not break the
    // match. The function name and the condition text are fixed.
    const std::regex report(
        R"(.*util/ref\.h:\d+ \(Get\)\nInternal bug detected: 'Has<T>\(\)'\n)"
        R"(You may report this issue here: https://tarnvale\.invalid/issues\n)");
    // An empty Ref and one holding another type fail the same check with the same text.
    for (const util::Ref* ref : {&empty, &holding_other}) {
        try {
            ref->Get<Context>();
            ADD_FAILURE() << "no throw";
        } catch (const NonFatalCheckError& e) {
            EXPECT_TRUE(std::regex_match(e.what(), report)) << e.what();
        }
    }

    holding_context.Clear();
    EXPECT_THROW(holding_context.Get<Context>(), NonFatalCheckError);
}

TEST(FormatExceptionMessage, Texts)
{
    // Linux's link to the running binary, whose full path the message contains.
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    const std::runtime_error runtime("boom");
    const std::logic_error logic("wrong");
    // The type appears as its mangled name: St for std, then the length 13 and runtime_error. The
    // trailing spaces are part of the text.
    EXPECT_EQ(FormatExceptionMessage(&runtime, "net"),
              "EXCEPTION: St13runtime_error       \nboom       \n" + program + " in net       \n");
    EXPECT_EQ(FormatExceptionMessage(&logic, "Runaway exception"),
              "EXCEPTION: St11logic_error       \nwrong       \n" + program +
                  " in Runaway exception       \n");
    // A null exception gives neither type nor description, only the program and the given place.
    EXPECT_EQ(FormatExceptionMessage(nullptr, "scheduler"),
              "UNKNOWN EXCEPTION       \n" + program + " in scheduler       \n");
}

} // namespace
