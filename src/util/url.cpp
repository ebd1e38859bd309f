#include <util/url.h>

#include <cstdlib>
#include <memory>

#include <event2/http.h>

std::optional<std::string> DecodeUrlComponent(const std::string& text) {
    if (text.empty()) return std::string{};
    size_t decoded_size = 0;
    std::unique_ptr<char, decltype(&std::free)> decoded(
        evhttp_uridecode(text.c_str(), /*decode_plus=*/0, &decoded_size), &std::free);
    if (!decoded) return std::nullopt;
    std::string result(decoded.get(), decoded_size);
    // A NUL, decoded or already in the input, would cut the name short.
    if (result.find('\0') != std::string::npos || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return result;
}

std::string EncodeUrlComponent(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const unsigned char c : text) {
        // Not isalnum: the locale must not widen the unreserved set.
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xf]);
        }
    }
    return out;
}
