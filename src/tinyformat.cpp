/*
 * Turns a printf-style text and type-erased arguments into stream output. FormatList alternates
 * between PrintLiteral, which copies text up to the next conversion, and ParseFormatSpec, which
 * translates that conversion into width, precision, fill and flags of the stream itself. The
 * argument's own function then prints under those settings, often through the writers in namespace
 * detail. What stream state cannot express travels separately: the cut-off length for text and the
 * request to blank a plus sign.
 */
#include <tinyformat.h>

#include <algorithm>
#include <cstring>
#include <locale>

namespace tinyformat {

namespace {

// What one conversion may set. ParseFormatSpec clears it all first, so that in "%+d %d" the second
// number gets no plus sign.
constexpr std::ios::fmtflags CONVERSION_FLAGS =
    std::ios::adjustfield | std::ios::basefield | std::ios::floatfield | std::ios::showbase |
    std::ios::showpoint | std::ios::showpos | std::ios::uppercase | std::ios::boolalpha;

[[noreturn]] void Fail(const char* message) { throw format_error(message); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of decimal digits; absurdly long runs saturate instead of
// overflowing.
int ParseDigits(const char*& c) {
    // n is at most INT_MAX after each step, so the next n * 10 + 9 is about 2.1e10 at most and
    // fits a long long.
    long long n = 0;
    for (; IsDigit(*c); ++c) {
        n = n * 10 + (*c - '0');
        if (n > std::numeric_limits<int>::max()) n = std::numeric_limits<int>::max();
    }
    return static_cast<int>(n);
}

// Internal adjustment puts the zeros between sign and digits: -42 in a field of 6 becomes
// "-00042", where right adjustment would give "000-42".
void SetInternalZeroFill(std::ostream& out) {
    out.fill('0');
    out.setf(std::ios::internal, std::ios::adjustfield);
}

void SetLeftSpaceFill(std::ostream& out) {
    out.fill(' ');
    out.setf(std::ios::left, std::ios::adjustfield);
}

// A width or precision: digits, or "*" taking an argument. Returns false
// when neither is there.
bool ReadValue(const char*& c, bool positional, const ErasedArg* args, int& index, int count,
               int& value) {
    if (IsDigit(*c)) {
        value = ParseDigits(c);
        return true;
    }
    if (*c != '*') return false;
    ++c;
    if (!positional) {
        if (index >= count)
            Fail("tinyformat: Not enough arguments to read variable width or precision");
        // The star uses up an argument of its own: "%*d" with 5 and 42 reads the 5 here and leaves
        // index on the 42.
        value = args[index].m_toIntImpl(args[index].m_value);
        ++index;
        return true;
    }
    // In positional mode the star must name its argument: "%2$*1$d" prints argument 2 with
    // argument 1 as the width. index stays, because it already points to the value to print.
    const int n = ParseDigits(c);
    if (*c != '$') Fail("tinyformat: Non-positional argument used after a positional one");
    if (n < 1 || n > count) Fail("tinyformat: Positional argument out of range");
    value = args[n - 1].m_toIntImpl(args[n - 1].m_value);
    ++c;
    return true;
}

// Writes the literal text up to the next conversion; "%%" yields "%".
// Returns the position of the terminating NUL or of the conversion's "%".
const char* PrintLiteral(std::ostream& out, const char* fmt) {
    const char* c = fmt;
    for (;; ++c) {
        if (*c == '\0') {
            out.write(fmt, c - fmt);
            return c;
        }
        if (*c == '%') {
            out.write(fmt, c - fmt);
            if (c[1] != '%') return c;
            // The next run starts at the second '%', which it then prints.
            fmt = ++c;
        }
    }
}

}  // namespace

// Leading digits are ambiguous until the character after them is seen, so they are read first: an
// argument number before '$', otherwise a width. Each '*' moves a sequential index on, so on
// return it stands on the value to print.
const char* ParseFormatSpec(std::ostream& out, bool& positional, bool& space_for_plus,
                            int& truncation, const char* start, const ErasedArg* args, int& index,
                            int count) {
    const char* c = start + 1;
    // WriteTruncated and other unformatted writes leave the width in place; without this reset it
    // would pad the next conversion.
    out.width(0);
    out.precision(6);
    out.fill(' ');
    out.unsetf(CONVERSION_FLAGS);
    space_for_plus = false;
    truncation = -1;
    bool width_set = false;
    bool precision_set = false;
    bool integer_conversion = false;
    int width_extra = 0;

    if (IsDigit(*c)) {
        const char first = *c;
        const int n = ParseDigits(c);
        if (*c == '$') {
            if (n < 1 || n > count) Fail("tinyformat: Positional argument out of range");
            index = n - 1;
            ++c;
            positional = true;
        } else {
            if (positional) Fail("tinyformat: Non-positional argument used after a positional one");
            // The digit run has swallowed the zero flag: "%05d" gives first '0' and n 5, so 42
            // prints as "00042". With "%0-5d" n is 0, and the flag loop below goes on at the '-'.
            if (first == '0') SetInternalZeroFill(out);
            if (n != 0) {
                out.width(n);
                width_set = true;
            }
        }
    } else if (positional) {
        Fail("tinyformat: Non-positional argument used after a positional one");
    }

    if (!width_set) {
        for (;; ++c) {
            if (*c == '#') {
                out.setf(std::ios::showbase | std::ios::showpoint);
            } else if (*c == '0') {
                // '-' beats '0' in either order: "%-05d" skips the zero fill here, "%0-5d" has it
                // replaced in the next branch.
                if (!(out.flags() & std::ios::left)) SetInternalZeroFill(out);
            } else if (*c == '-') {
                SetLeftSpaceFill(out);
            } else if (*c == ' ') {
                if (!(out.flags() & std::ios::showpos)) space_for_plus = true;
            } else if (*c == '+') {
                out.setf(std::ios::showpos);
                // '+' likewise beats ' ' in either order. The extra column holds the sign when an
                // integer's precision becomes a width at the end.
                space_for_plus = false;
                width_extra = 1;
            } else {
                break;
            }
        }
        int width = 0;
        if (ReadValue(c, positional, args, index, count, width)) {
            if (width < 0) {
                SetLeftSpaceFill(out);
                // -INT_MIN does not exist; the widest field will do.
                width = width == std::numeric_limits<int>::min() ? std::numeric_limits<int>::max()
                                                                 : -width;
            }
            out.width(width);
            width_set = true;
        }
    }

    if (*c == '.') {
        ++c;
        int precision = 0;
        // A lone '.' leaves precision at 0, so "%.f" prints no decimals. A negative '*' value
        // counts as no precision, and the default of 6 stands.
        ReadValue(c, positional, args, index, count, precision);
        if (precision >= 0) {
            out.precision(precision);
            precision_set = true;
        }
    }

    while (*c == 'l' || *c == 'h' || *c == 'L' || *c == 'j' || *c == 'z' || *c == 't') ++c;

    switch (*c) {
        case 'd':
        case 'i':
        case 'u':
            out.setf(std::ios::dec, std::ios::basefield);
            integer_conversion = true;
            break;
        case 'o':
            out.setf(std::ios::oct, std::ios::basefield);
            integer_conversion = true;
            break;
        case 'X':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'x':
        case 'p':
            out.setf(std::ios::hex, std::ios::basefield);
            integer_conversion = true;
            break;
        case 'E':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'e':
            out.setf(std::ios::scientific, std::ios::floatfield);
            out.setf(std::ios::dec, std::ios::basefield);
            break;
        case 'F':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'f':
            out.setf(std::ios::fixed, std::ios::floatfield);
            break;
        case 'G':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'g':
            out.setf(std::ios::dec, std::ios::basefield);
            out.unsetf(std::ios::floatfield);
            break;
        case 'A':
            out.setf(std::ios::uppercase);
            [[fallthrough]];
        case 'a':
            out.setf(std::ios::fixed | std::ios::scientific, std::ios::floatfield);
            break;
        case 's':
            out.setf(std::ios::boolalpha);
            // For text the precision is a maximum length: "%.3s" cuts "abcdef" to "abc". Streams
            // have no such setting, so it is handed back separately.
            if (precision_set) truncation = static_cast<int>(out.precision());
            break;
        case 'n':
            Fail("tinyformat: %n conversion spec not supported");
        case '\0':
            Fail("tinyformat: Conversion spec incorrectly terminated by end of string");
        default:
            break;
    }

    // The precision of an integer is a zero-padded field width in which the
    // sign counts.
    if (integer_conversion && precision_set && !width_set) {
        // "%.3d" prints 7 as "007"; with "%+.3d" the width is 3 + 1, giving "+007".
        out.width(out.precision() + width_extra);
        SetInternalZeroFill(out);
    }
    // FormatImpl finds the conversion letter in the character before this position.
    return c + 1;
}

void FormatList(std::ostream& out, const char* fmt, const ErasedArg* args, int count) {
    const std::streamsize orig_width = out.width();
    const std::streamsize orig_precision = out.precision();
    const std::ios::fmtflags orig_flags = out.flags();
    const char orig_fill = out.fill();

    bool positional = false;
    int index = 0;
    for (;;) {
        fmt = PrintLiteral(out, fmt);
        if (*fmt == '\0') {
            // Leftover arguments are an error in sequential mode only; numbered conversions may
            // use an argument twice or not at all.
            if (!positional && index < count) {
                Fail("tinyformat: Not enough conversion specifiers in format string");
            }
            break;
        }
        bool space_for_plus = false;
        int truncation = -1;
        const char* const conversion = fmt;
        fmt = ParseFormatSpec(out, positional, space_for_plus, truncation, conversion, args, index,
                              count);
        // Also catches "%*d" with a single argument, which the star has already taken.
        if (index >= count) Fail("tinyformat: Too many conversion specifiers in format string");
        const ErasedArg& arg = args[index];
        if (!space_for_plus) {
            arg.m_formatImpl(out, conversion, fmt, truncation, arg.m_value);
        } else {
            // printf's space flag: format with a plus sign, then blank it.
            std::ostringstream tmp;
            // The copied settings include the width, so padding happens in tmp: 42 under "% 5d"
            // becomes "  +42" and then "   42".
            tmp.copyfmt(out);
            tmp.setf(std::ios::showpos);
            arg.m_formatImpl(tmp, conversion, fmt, truncation, arg.m_value);
            std::string text = tmp.str();
            for (char& ch : text) {
                if (ch == '+') ch = ' ';
            }
            out << text;
        }
        if (!positional) ++index;
    }

    out.width(orig_width);
    out.precision(orig_precision);
    out.flags(orig_flags);
    out.fill(orig_fill);
}

namespace detail {

void ThrowNotConvertible() {
    Fail(
        "tinyformat: Cannot convert from argument type to integer for use as variable width or "
        "precision");
}

void WriteTruncated(std::ostream& out, const std::string& text, int truncation) {
    // truncation must not be negative: the cast would make it huge and nothing would be cut. The
    // callers test for that first.
    const size_t n = std::min(text.size(), static_cast<size_t>(truncation));
    out.write(text.data(), static_cast<std::streamsize>(n));
}

void WriteCharCode(std::ostream& out, long long code) {
    // operator<< applies the width. 321 & 0xff is 65 and prints "A".
    out << static_cast<char>(static_cast<unsigned char>(code & 0xff));
}

void FormatText(std::ostream& out, char letter, int truncation, const char* text) {
    if (letter == 'p') {
        out << static_cast<const void*>(text);
        return;
    }
    if (text == nullptr) {
        // Nothing to write; like the stream itself, mark the stream bad so
        // the rest of this output is visibly dropped.
        out.setstate(std::ios::badbit);
        return;
    }
    if (truncation >= 0) {
        // strnlen stops at the limit, so a text without a NUL in its first truncation bytes is not
        // read further.
        out.write(text,
                  static_cast<std::streamsize>(strnlen(text, static_cast<size_t>(truncation))));
    } else {
        out << text;
    }
}

void FormatString(std::ostream& out, int truncation, const std::string& text) {
    if (truncation >= 0) {
        WriteTruncated(out, text, truncation);
    } else {
        out << text;
    }
}

void FormatPointer(std::ostream& out, char letter, int truncation, const void* ptr) {
    // WriteTruncatedForm comes back here with truncation -1 and takes this branch, which ends the
    // recursion.
    if (letter == 'p' || truncation < 0) {
        out << ptr;
    } else {
        WriteTruncatedForm(out, ptr, truncation);
    }
}

void FormatPath(std::ostream& out, int truncation, const std::filesystem::path& path) {
    if (truncation >= 0) {
        // The complete quoted form is built first and then cut, so quotes and '&' count towards
        // the limit.
        std::ostringstream ss;
        ResetToDefault(ss);
        FormatPath(ss, -1, path);
        WriteTruncated(out, ss.str(), truncation);
        return;
    }
    // Quoted with '&' as the escape character; each character is its own
    // formatted write, so a width pads only at the opening quotation mark.
    out << '"';
    for (const char ch : path.string()) {
        // The name a"b is written as "a&"b".
        if (ch == '"' || ch == '&') out << '&';
        out << ch;
    }
    out << '"';
}

// A new stream starts with the global locale, which might put grouping separators into numbers.
void ResetToDefault(std::ostringstream& ss) { ss.imbue(std::locale::classic()); }

}  // namespace detail

}  // namespace tinyformat
