// The console's conversion of typed texts: any method name and arguments
// give a parameter array or object of the right size, or the conversion's
// own error, never a crash.
#include <rpc/client.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Lines: the method first, then one argument each.
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::string method = lines.front();
    const std::vector<std::string> args(lines.begin() + 1, lines.end());
    try {
        const UniValue params = ConvertRpcParameters(method, args);
        assert(params.isArray() && params.size() == args.size());
    } catch (const std::runtime_error& e) {
        assert(std::string(e.what()).rfind("Error parsing JSON: ", 0) == 0);
    }
    try {
        const UniValue named = ConvertNamedRpcParameters(method, args);
        assert(named.isObject() && named.size() <= args.size());
    } catch (const std::runtime_error&) {
    }
    for (const std::string& arg : args) {
        try {
            (void)ParseLooseJson(arg);
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
