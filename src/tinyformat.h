// Printf-style formatting of typed arguments.
//
// Every argument travels with its type, so a conversion letter never decides
// how many bytes an argument has or whether it is signed: it only selects
// base, notation and a few special cases, and length modifiers ("l", "h",
// "L", "j", "z", "t") are read and ignored. "%s" prints any argument. A
// format text that does not fit its arguments is never tolerated: every
// mismatch throws tinyformat::format_error.
//
// Thread safety: there is no shared state. Any number of threads may format
// at once; a stream must not be used by two threads at the same time.
//
// Errors: only tinyformat::format_error is thrown, and nothing is caught.
// StringFormat then returns nothing; StreamFormat leaves on the stream what
// was written before the fault. A null "const char*" argument (without "p")
// writes nothing and sets the stream's bad state, after which every later
// write to that stream is dropped; StringFormat then returns, without an
// exception, the text written before that argument.
#ifndef TARNVALE_TINYFORMAT_H
#define TARNVALE_TINYFORMAT_H

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace tinyformat {

// Every message begins with "tinyformat: ".
class format_error : public std::runtime_error {
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

// One argument of a call. The record neither copies nor owns the value: it
// is valid during the call only. None of the members is ever null.
struct ErasedArg {
    const void* m_value;
    // Writes the argument. fmt_begin is the conversion's "%", fmt_end just
    // past its letter; truncation is -1 for none.
    void (*m_formatImpl)(std::ostream& out, const char* fmt_begin, const char* fmt_end,
                         int truncation, const void* value);
    // The argument as a "*" width or precision; throws format_error for
    // kinds without an integer value.
    int (*m_toIntImpl)(const void* value);
};

// Formats fmt (NUL-terminated) with args[0..count) onto out. On a normal
// return the stream's width, precision, flags and fill are as on entry.
void FormatList(std::ostream& out, const char* fmt, const ErasedArg* args, int count);

// Parses the conversion whose "%" is at start into out's formatting state.
// Used only by FormatList; returns the position just past the letter.
const char* ParseFormatSpec(std::ostream& out, bool& positional, bool& space_for_plus,
                            int& truncation, const char* start, const ErasedArg* args, int& index,
                            int count);

namespace detail {

[[noreturn]] void ThrowNotConvertible();

// Writes at most truncation bytes of text, unformatted.
void WriteTruncated(std::ostream& out, const std::string& text, int truncation);
// The "%c" form of a numeric value: its low 8 bits as one padded character.
void WriteCharCode(std::ostream& out, long long code);
void FormatText(std::ostream& out, char letter, int truncation, const char* text);
void FormatString(std::ostream& out, int truncation, const std::string& text);
void FormatPointer(std::ostream& out, char letter, int truncation, const void* ptr);
void FormatPath(std::ostream& out, int truncation, const std::filesystem::path& path);
// Fresh stream in the default state (decimal, general notation, precision
// 6, no flags, classic locale), used for the truncated form.
void ResetToDefault(std::ostringstream& ss);

template <typename T>
inline constexpr bool is_char_v =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <typename T>
inline constexpr bool is_text_v =
    std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>;

template <typename T>
inline constexpr bool is_numeric_v =
    (std::is_integral_v<T> && !is_char_v<T>) || std::is_floating_point_v<T> || std::is_enum_v<T>;

// The value as the stream prints it: enumerations as their integer value
// (the unary + keeps a char-sized underlying type numeric), float widened.
template <typename T>
auto StreamValue(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return +static_cast<std::underlying_type_t<T>>(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return static_cast<double>(value);
    } else {
        return value;
    }
}

template <typename F>
long long TruncateToInteger(F value) {
    // Out-of-range values have no integer; clamp rather than invoke UB.
    if (!(value == value)) return 0;
    if (value >= static_cast<F>(std::numeric_limits<long long>::max())) {
        return std::numeric_limits<long long>::max();
    }
    if (value <= static_cast<F>(std::numeric_limits<long long>::min())) {
        return std::numeric_limits<long long>::min();
    }
    return static_cast<long long>(value);
}

template <typename T>
void WriteTruncatedForm(std::ostream& out, const T& value, int truncation);

template <typename T>
void FormatValue(std::ostream& out, char letter, int truncation, const T& value) {
    if constexpr (is_numeric_v<T>) {
        if (letter == 'c') {
            if constexpr (std::is_floating_point_v<T>) {
                WriteCharCode(out, TruncateToInteger(value));
            } else {
                WriteCharCode(out, static_cast<long long>(StreamValue(value)));
            }
        } else if (truncation >= 0) {
            WriteTruncatedForm(out, value, truncation);
        } else {
            out << StreamValue(value);
        }
    } else if constexpr (is_char_v<T>) {
        switch (letter) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                out << static_cast<int>(value);
                break;
            default:
                out << static_cast<char>(value);
        }
    } else if constexpr (std::is_same_v<T, std::string>) {
        FormatString(out, truncation, value);
    } else if constexpr (std::is_array_v<T>) {
        static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>,
                      "only character arrays can be formatted");
        FormatText(out, letter, truncation, value);
    } else if constexpr (is_text_v<T>) {
        FormatText(out, letter, truncation, value);
    } else if constexpr (std::is_pointer_v<T>) {
        FormatPointer(out, letter, truncation, static_cast<const void*>(value));
    } else if constexpr (std::is_base_of_v<std::filesystem::path, T>) {
        FormatPath(out, truncation, value);
    } else {
        if (truncation >= 0) {
            WriteTruncatedForm(out, value, truncation);
        } else {
            out << value;
        }
    }
}

template <typename T>
void WriteTruncatedForm(std::ostream& out, const T& value, int truncation) {
    std::ostringstream ss;
    ResetToDefault(ss);
    FormatValue(ss, 's', -1, value);
    WriteTruncated(out, ss.str(), truncation);
}

template <typename T>
void FormatImpl(std::ostream& out, const char* /*fmt_begin*/, const char* fmt_end, int truncation,
                const void* value) {
    FormatValue(out, fmt_end[-1], truncation, *static_cast<const T*>(value));
}

template <typename T>
int ToIntImpl(const void* value) {
    [[maybe_unused]] const T& v = *static_cast<const T*>(value);
    if constexpr (std::is_same_v<T, bool>) {
        return v ? 1 : 0;
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<int>(static_cast<uint32_t>(TruncateToInteger(v)));
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
        // A 64-bit value keeps its low 32 bits.
        return static_cast<int>(static_cast<uint32_t>(StreamValue(v)));
    } else {
        ThrowNotConvertible();
    }
}

template <typename T>
ErasedArg MakeErasedArg(const T& value) {
    return ErasedArg{&value, &FormatImpl<T>, &ToIntImpl<T>};
}

}  // namespace detail

}  // namespace tinyformat

// Appends the formatted text to out, which the caller owns. Throws
// tinyformat::format_error when fmt does not fit the arguments.
template <typename... Args>
void StreamFormat(std::ostream& out, const char* fmt, const Args&... args) {
    const std::array<tinyformat::ErasedArg, sizeof...(Args)> list{
        tinyformat::detail::MakeErasedArg(args)...};
    tinyformat::FormatList(out, fmt, list.data(), static_cast<int>(list.size()));
}

template <typename... Args>
void StreamFormat(std::ostream& out, const std::string& fmt, const Args&... args) {
    StreamFormat(out, fmt.c_str(), args...);
}

// Returns the formatted text. Throws tinyformat::format_error when fmt does
// not fit the arguments. A std::string format is used up to its first NUL.
template <typename... Args>
std::string StringFormat(const char* fmt, const Args&... args) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    StreamFormat(out, fmt, args...);
    return out.str();
}

template <typename... Args>
std::string StringFormat(const std::string& fmt, const Args&... args) {
    return StringFormat(fmt.c_str(), args...);
}

#endif  // TARNVALE_TINYFORMAT_H
