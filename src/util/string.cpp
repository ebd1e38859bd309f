#include <util/string.h>

#include <locale>
#include <sstream>

namespace {

template <typename T>
std::string ToDecimal(T value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

}  // namespace

std::string UInt32ToText(uint32_t value) { return ToDecimal(value); }

std::string UInt64ToText(uint64_t value) { return ToDecimal(value); }
