/*
 * Pins down what the formatter writes for each kind of argument, which format strings it refuses,
 * and what it leaves behind on a caller's stream. Most expectations sit in tables of finished
 * texts or deferred calls, which a loop then compares. The results differ from printf in several
 * places, because the argument's type decides how a value is read and the conversion letter mostly
 * sets stream options. A change that brings them closer to printf would therefore fail here.
 */
#include <gtest/gtest.h>
#include <tinyformat.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The underlying type is a character type, so the table's "7" for %d shows that the value is
// written as a number and not as the byte 7.
enum class Colour : uint8_t { Red = 7 };
enum Plain { PLAIN_FOUR = 4 };

struct Streamable {
    int v;
};
// Gives the formatter a type it can write solely through operator<<. "%.3s" then cuts the finished
// text "S(3)" to "S(3".
std::ostream& operator<<(std::ostream& os, const Streamable& s) { return os << "S(" << s.v << ")"; }

struct Conversion {
    // Held as std::string, so the comparison covers the full length, including the case with a NUL
    // in the middle of the text.
    std::string got;
    std::string expected;
};

// The letter does not convert the argument: %u of -5 stays "-5", %f of the integer 5 stays "5",
// and %d of 2.5 stays "2.5". %c is the exception and casts to char, so 65.9 is cut to 65 and 0x141
// keeps its low byte 0x41, both giving "A". With %d or %x a char counts as an integer, which is
// why the char -1 prints as eight hex digits.
TEST(TinyformatTest, Conversions) {
    // Sixteen hex digits are expected for this one and eight for the int -1, so the width of the
    // type must survive the call.
    const int64_t minus_one_64 = -1;
    // Longer than the precision of 24 and as long as the width of 30. The expected text has no
    // padding: once a precision cuts a text, the width is dropped, as also in "%5.2s" of "abc",
    // which gives "ab".
    const std::string thirty(30, 'z');
    // Output ends at a null text without an error: in the table neither " after " nor the 5 that
    // follows it is written.
    const char* null_text = nullptr;
    // All the formatting runs while this vector is built, so an exception from any row ends the
    // test before the first comparison. A width or precision taken by * is converted to int: 4.9
    // gives 4, and 0x100000003 keeps its low 32 bits, 3. A width of -5 means left-aligned in 5,
    // and a precision of -1 means none. The space flag turns every plus sign of the result into a
    // space, even those inside a text: "a+b+c" becomes "a b c".
    const std::vector<Conversion> cases = {
        // Literal text and "%%".
        {StringFormat("plain text"), "plain text"},
        {StringFormat("100%%"), "100%"},
        {StringFormat("%%%d%%", 3), "%3%"},
        // Booleans.
        {StringFormat("%s", true), "true"},
        {StringFormat("%d", true), "1"},
        {StringFormat("%.3s", true), "1"},
        {StringFormat("%s %s", false, true), "false true"},
        // Integers: the letter never changes signedness or size.
        {StringFormat("%u", -5), "-5"},
        {StringFormat("%x", -1), "ffffffff"},
        {StringFormat("%x", minus_one_64), "ffffffffffffffff"},
        {StringFormat("%X", 0xabcdu), "ABCD"},
        {StringFormat("%o", 8), "10"},
        {StringFormat("%#o", 8), "010"},
        {StringFormat("%08x", 255), "000000ff"},
        {StringFormat("%05d", -42), "-0042"},
        {StringFormat("%#x", 255), "0xff"},
        {StringFormat("%#X", 255), "0XFF"},
        {StringFormat("%#x", 0), "0"},
        {StringFormat("%#010x", 255), "0x000000ff"},
        {StringFormat("%.3d", 5), "005"},
        {StringFormat("%.3d", -5), "-05"},
        {StringFormat("%+.3d", 5), "+005"},
        {StringFormat("%8.3d", 5), "       5"},
        {StringFormat("%+d %+d", 5, -5), "+5 -5"},
        {StringFormat("%+u", 5u), "5"},
        {StringFormat("%5d|%-5d|", 42, 42), "   42|42   |"},
        {StringFormat("%-05d|", 42), "42   |"},
        {StringFormat("%0-5d|", 42), "42   |"},
        {StringFormat("% d", 5), " 5"},
        {StringFormat("% +d", 5), "+5"},
        {StringFormat("%+ d", 5), "+5"},
        {StringFormat("% 5d", 5), "    5"},
        {StringFormat("%lld %zu %lu %hd", 1LL, size_t{2}, 3UL, 4), "1 2 3 4"},
        {StringFormat("%d", INT64_MIN), "-9223372036854775808"},
        {StringFormat("%u", UINT64_MAX), "18446744073709551615"},
        {StringFormat("%d %s", Colour::Red, PLAIN_FOUR), "7 4"},
        {StringFormat("%s", uint16_t{65535}), "65535"},
        // Characters.
        {StringFormat("%c", 65), "A"},
        {StringFormat("%c", 65.9), "A"},
        {StringFormat("%c", 0x141), "A"},
        {StringFormat("%3c|", 'x'), "  x|"},
        {StringFormat("%s%c", 'a', 'b'), "ab"},
        {StringFormat("%d", 'a'), "97"},
        {StringFormat("%x", static_cast<char>(-1)), "ffffffff"},
        {StringFormat("%d", static_cast<unsigned char>(200)), "200"},
        {StringFormat("%s", static_cast<unsigned char>('q')), "q"},
        // Floating point.
        {StringFormat("%f", 1.5), "1.500000"},
        {StringFormat("%.2f", 2.345f), "2.35"},
        {StringFormat("%.0f", 2.5), "2"},
        {StringFormat("%#.0f", 3.0), "3."},
        {StringFormat("%e", 1.5), "1.500000e+00"},
        {StringFormat("%E", 1e10), "1.000000E+10"},
        {StringFormat("%g", 1e-5), "1e-05"},
        {StringFormat("%g", 0.0001), "0.0001"},
        {StringFormat("%g", 123456789.0), "1.23457e+08"},
        {StringFormat("%G", 1e-10), "1E-10"},
        {StringFormat("%#g", 1.0), "1.00000"},
        {StringFormat("%.0g", 26.0), "3e+01"},
        {StringFormat("%s", 2.5), "2.5"},
        {StringFormat("%d", 2.5), "2.5"},
        {StringFormat("%a", 1.0), "0x1p+0"},
        {StringFormat("%A", 1.0), "0X1P+0"},
        {StringFormat("%+.1f", 1.25), "+1.2"},
        {StringFormat("%08.2f", -1.5), "-0001.50"},
        {StringFormat("%f", 5), "5"},
        // Strings and texts.
        {StringFormat("%.24s", thirty), std::string(24, 'z')},
        {StringFormat("%30.24s|", thirty), std::string(24, 'z') + "|"},
        {StringFormat("%-10s|", "abc"), "abc       |"},
        {StringFormat("%10s|", std::string("abc")), "       abc|"},
        {StringFormat("%010s|", "abc"), "0000000abc|"},
        {StringFormat("%.2s|", "abc"), "ab|"},
        {StringFormat("%5.2s|", "abc"), "ab|"},
        {StringFormat("% s", std::string("a+b+c")), "a b c"},
        {StringFormat("% 6s|", "a+b"), "   a b|"},
        {StringFormat("%s", std::string("a\0b", 3)), std::string("a\0b", 3)},
        {StringFormat("%c|%p", std::string("str"), std::string("ing")), "str|ing"},
        {StringFormat("%.3s", 123456), "123"},
        {StringFormat("%.3s", 1.0 / 3), "0.3"},
        {StringFormat("%x %.2s", 255, 255), "ff 25"},
        {StringFormat("%s", Streamable{3}), "S(3)"},
        {StringFormat("%.3s", Streamable{3}), "S(3"},
        // Null pointers.
        {StringFormat("%p", static_cast<const void*>(nullptr)), "0"},
        {StringFormat("before %s after %d", null_text, 5), "before "},
        {StringFormat("before %.3s after", null_text), "before "},
        // Positional arguments.
        {StringFormat("%2$s %1$s", "a", "b"), "b a"},
        {StringFormat("%1$s%1$s", "x"), "xx"},
        {StringFormat("%2$s", "unused", "used"), "used"},
        {StringFormat("%s %1$s", "a"), "a a"},
        {StringFormat("%1$*2$d|", 7, 4), "   7|"},
        {StringFormat("%1$.*2$f|", 1.0, 2), "1.00|"},
        // Variable width and precision.
        {StringFormat("%.*s", -1, "whole"), "whole"},
        {StringFormat("%.*s", 2, "whole"), "wh"},
        {StringFormat("%*d|", -5, 3), "3    |"},
        {StringFormat("%*d|", 5, 3), "    3|"},
        {StringFormat("%-*d|", 3, 1), "1  |"},
        {StringFormat("%*.*f", 8, 2, 3.14159), "    3.14"},
        {StringFormat("%*d", true, 1), "1"},
        {StringFormat("%*d|", static_cast<char>(3), 1), "  1|"},
        {StringFormat("%*d|", 4.9, 1), "   1|"},
        {StringFormat("%*d|", int64_t{0x100000003}, 1), "  1|"},
        // Unknown letters consume the argument.
        {StringFormat("%y|", 5), "5|"},
        {StringFormat("%5%|", 7), "    7|"},
        {StringFormat("%w%d", 1, 2), "12"},
    };
    // Options must not leak from one conversion to the next: "%x %.2s" with 255 twice gives "ff
    // 25", the second in decimal again.
    for (const Conversion& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

// A char pointer is text for %s and an address for %p, while a pointer to int is an address for
// both. The expected addresses are written by a stream in this process, since they change from run
// to run.
TEST(TinyformatTest, TextPointerFormsAndPaths) {
    const char* text = "hello";
    std::ostringstream addr;
    addr << static_cast<const void*>(text);
    EXPECT_EQ(StringFormat("%p", text), addr.str());
    EXPECT_EQ(StringFormat("%s", text), "hello");

    const int value = 1;
    std::ostringstream int_addr;
    int_addr << static_cast<const void*>(&value);
    EXPECT_EQ(StringFormat("%p", &value), int_addr.str());
    EXPECT_EQ(StringFormat("%s", &value), int_addr.str());
    EXPECT_EQ(StringFormat("%.4s", &value), int_addr.str().substr(0, 4));

    // The array is read as a C string up to its first NUL: three characters padded to five, not
    // the eight of its storage.
    char buffer[8] = "buf";
    EXPECT_EQ(StringFormat("[%5s]", buffer), "[  buf]");

    // Paths are written in double quotes with & as the escape, so an inner quote becomes &\"
    // without the backslash and an inner & is doubled.
    const std::filesystem::path path("/tmp/a\"b&c");
    EXPECT_EQ(StringFormat("%s", path), "\"/tmp/a&\"b&&c\"");
    // The width applies to the opening quote alone, not to the whole path: 13 spaces and the quote
    // make up the 14. Left-aligned in 6, the quote comes first and its five spaces stand before
    // abc.
    EXPECT_EQ(StringFormat("%14s|", std::filesystem::path("abc")),
              std::string(13, ' ') + "\"abc\"|");
    EXPECT_EQ(StringFormat("%-6s|", std::filesystem::path("abc")), "\"     abc\"|");
    // With a precision the quoted text is built first and then cut, so the opening quote counts as
    // one of the four characters.
    EXPECT_EQ(StringFormat("%.4s", std::filesystem::path("abc")), "\"abc");
}

// A variable width uses up an argument: "%*d" with just 5 reads the width and then lacks a value,
// while "%*d" with no arguments already fails on the width. Positions count from 1, so "%0$d" is
// out of range. Once a position has been used, later conversions and their widths need one too;
// the reverse order, "%s %1$s", is allowed by the table above.
TEST(TinyformatTest, Errors) {
    const std::string prefix = "tinyformat: ";
    struct Case {
        // Kept as a callable so that the exception is thrown inside the try block below and not
        // while the table is built.
        std::function<std::string()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[] { return StringFormat("%d"); }, "Too many conversion specifiers in format string"},
        {[] { return StringFormat("%d %d", 1); },
         "Too many conversion specifiers in format string"},
        {[] { return StringFormat("%*d", 5); }, "Too many conversion specifiers in format string"},
        {[] { return StringFormat("no conversion", 1); },
         "Not enough conversion specifiers in format string"},
        {[] { return StringFormat("%d", 1, 2); },
         "Not enough conversion specifiers in format string"},
        {[] { return StringFormat("%0$d", 1); }, "Positional argument out of range"},
        {[] { return StringFormat("%3$d", 1, 2); }, "Positional argument out of range"},
        {[] { return StringFormat("%1$*3$d", 1, 2); }, "Positional argument out of range"},
        {[] { return StringFormat("%1$d %d", 1, 2); },
         "Non-positional argument used after a positional one"},
        {[] { return StringFormat("%1$d %5d", 1, 2); },
         "Non-positional argument used after a positional one"},
        {[] { return StringFormat("%1$*d", 1, 2); },
         "Non-positional argument used after a positional one"},
        {[] { return StringFormat("%1$*2d", 1, 2); },
         "Non-positional argument used after a positional one"},
        {[] { return StringFormat("%*d"); },
         "Not enough arguments to read variable width or precision"},
        {[] { return StringFormat("%.*d"); },
         "Not enough arguments to read variable width or precision"},
        {[] { return StringFormat("%n", 1); }, "%n conversion spec not supported"},
        {[] { return StringFormat("%"); },
         "Conversion spec incorrectly terminated by end of string"},
        {[] { return StringFormat("%d %", 1); },
         "Conversion spec incorrectly terminated by end of string"},
        {[] { return StringFormat("%-5.3l", 1); },
         "Conversion spec incorrectly terminated by end of string"},
        {[] { return StringFormat("%*d", "five", 1); },
         "Cannot convert from argument type to integer for use as variable width or precision"},
        {[] { return StringFormat("%*d", std::string("5"), 1); },
         "Cannot convert from argument type to integer for use as variable width or precision"},
        {[] { return StringFormat("%.*d", std::filesystem::path("5"), 1); },
         "Cannot convert from argument type to integer for use as variable width or precision"},
    };
    for (const Case& c : cases) {
        try {
            const std::string result = c.call();
            // Reached when nothing was thrown; the text that came out is reported to show how the
            // format was read.
            ADD_FAILURE() << "no error, got \"" << result << "\", expected " << c.message;
        } catch (const tinyformat::format_error& e) {
            EXPECT_EQ(e.what(), prefix + c.message);
        }
    }
}

TEST(TinyformatTest, StreamStateAndPartialOutput) {
    // The caller's settings differ from what the format asks for, so both a setting that leaks in
    // and one that is not put back would show.
    std::ostringstream out;
    out.width(7);
    out.precision(3);
    out.fill('*');
    out.setf(std::ios::hex, std::ios::basefield);
    // 2.25 lies exactly between 2.2 and 2.3 and rounds to the even digit. The zero flag then pads
    // to 002.2, and the second field is padded with spaces, not with the caller's asterisks.
    StreamFormat(out, "%05.1f|%-4d|", 2.25, 9);
    EXPECT_EQ(out.str(), "002.2|9   |");
    // Writing to a stream normally resets its width to 0, so the 7 has to be restored explicitly.
    EXPECT_EQ(out.width(), 7);
    EXPECT_EQ(out.precision(), 3);
    EXPECT_EQ(out.fill(), '*');
    EXPECT_TRUE(out.flags() & std::ios::hex);

    // What was written before a fault stays on the stream.
    std::ostringstream partial;
    // The first %d takes the 1 and the b is copied; the second %d finds no argument and throws
    // before the c.
    EXPECT_THROW(StreamFormat(partial, "a%db%dc", 1), tinyformat::format_error);
    EXPECT_EQ(partial.str(), "a1b");

    // A std::string format is read up to its first NUL.
    EXPECT_EQ(StringFormat(std::string("x%d\0%d", 6), 4), "x4");
}

}  // namespace
