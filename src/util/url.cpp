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
