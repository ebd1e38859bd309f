/*
 * Converts derivation paths between vectors of 32-bit elements and slash-separated text, showing
 * an element's top bit as a trailing apostrophe. Text from WriteKeyPath parses back to the same
 * elements, which ParseKeyPath adds to whatever the vector already holds.
 */
#include <util/bip32.h>

#include <tinyformat.h>
#include <util/strencodings.h>

namespace {

constexpr uint32_t HARDENED = 0x80000000;

}  // namespace

std::string FormatKeyPath(const std::vector<uint32_t>& path) {
    std::string out;
    for (const uint32_t element : path) {
        out += StringFormat("/%i", element & ~HARDENED);
        if (element & HARDENED) out += '\'';
    }
    return out;
}

std::string WriteKeyPath(const std::vector<uint32_t>& path) { return "m" + FormatKeyPath(path); }

bool ParseKeyPath(const std::string& text, std::vector<uint32_t>& path) {
    size_t pos = 0;
    bool first = true;
    while (pos < text.size() || (first && !text.empty())) {
        const size_t slash = text.find('/', pos);
        const size_t end = slash == std::string::npos ? text.size() : slash;
        std::string item = text.substr(pos, end - pos);
        // A slash at the very end moves pos to the text's size, which ends the loop before an
        // empty item is read.
        pos = slash == std::string::npos ? text.size() : slash + 1;
        const bool was_first = first;
        first = false;

        if (item == "m") {
            if (was_first) continue;
            return false;
        }
        uint32_t hardened = 0;
        const size_t mark = item.find('\'');
        if (mark != std::string::npos) {
            if (mark != item.size() - 1) return false;
            hardened = HARDENED;
            item.pop_back();
        }
        // Signs and spaces are refused here, before the number parser sees them.
        if (item.find_first_not_of("0123456789") != std::string::npos) return false;
        uint32_t number;
        if (!ParseUInt32Strict(item, &number)) return false;
        if (number & HARDENED) return false;
        // For example, "1'" is stored as 0x80000001.
        path.push_back(number | hardened);
    }
    return true;
}
