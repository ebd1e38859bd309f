// FormatPrintable: the "{}"-placeholder formatter of the extension-block
// library's messages. Arguments of this library's types are turned into
// their text forms first:
//   printable value        -> its Format()
//   list of printables     -> "[" + texts joined by "," + "]"
//   shared pointer         -> the pointee's Format(), or "NULL" when empty
//   std::error_code        -> "<value> - <category message>"
//   std::exception         -> what()
//   texts and numbers      -> as fmt prints them
//
// Errors: a format text that does not match its arguments throws
// fmt::format_error.

#ifndef TARNVALE_MW_COMMON_FORMAT_H
#define TARNVALE_MW_COMMON_FORMAT_H

#include <fmt/format.h>
#include <mw/traits/Printable.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace mw::detail {

template <typename T>
concept PrintableValue = std::is_base_of_v<Traits::IPrintable, T>;

template <PrintableValue T>
std::string PrintableText(const T& value) {
    return value.Format();
}

template <typename T>
std::string PrintableText(const std::shared_ptr<T>& ptr) requires
    PrintableValue<std::remove_const_t<T>> {
    return ptr ? ptr->Format() : std::string("NULL");
}

template <PrintableValue T>
std::string PrintableText(const std::vector<T>& list) {
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ",";
        text += list[i].Format();
    }
    return text + "]";
}

template <typename T>
std::string PrintableText(const std::vector<std::shared_ptr<T>>& list) requires
    PrintableValue<std::remove_const_t<T>> {
    std::string text = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ",";
        text += PrintableText(list[i]);
    }
    return text + "]";
}

inline std::string PrintableText(const std::error_code& ec) {
    return std::to_string(ec.value()) + " - " + ec.message();
}

template <typename T>
std::string PrintableText(const T& e) requires(std::is_base_of_v<std::exception, T> &&
                                               !PrintableValue<T>) {
    return e.what();
}

// Everything else goes to fmt unchanged.
template <typename T>
const T& PrintableText(const T& value) requires(!PrintableValue<T> &&
                                                !std::is_base_of_v<std::exception, T>) {
    return value;
}

}  // namespace mw::detail

template <typename... Args>
std::string FormatPrintable(const std::string& format, const Args&... args) {
    return fmt::format(fmt::runtime(format), mw::detail::PrintableText(args)...);
}

#endif  // TARNVALE_MW_COMMON_FORMAT_H
