// Authorization headers and "-rpcauth" values from arbitrary bytes: a login
// is accepted only for the account or a matching entry, and nothing
// crashes. The input is the header, a line feed, then the entries one per
// line.
#include <httprpc.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t line_end = text.find('\n');
    const std::string header = text.substr(0, line_end);
    util::SettingValue entries(UniValue::VARR);
    if (line_end != std::string::npos) {
        size_t start = line_end + 1;
        while (start <= text.size() && entries.size() < 16) {
            const size_t end = text.find('\n', start);
            entries.push_back(
                text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    gArgs.WithSettingsLocked([&](util::SettingsStore& s) { s.forced_values["rpcauth"] = entries; });

    const std::string account = "user:secret";
    std::string user;
    const bool accepted = CheckRpcCredentialsAgainst(header, account, user);
    const std::string decoded =
        header.compare(0, 6, "Basic ") == 0 ? FromBase64(header.substr(6)) : std::string();
    if (accepted && header.find_first_of(" \t\n\v\f\r", 6) == std::string::npos) {
        assert(decoded == account || CheckRpcAuthEntries(decoded));
    }
    std::string none_user;
    assert(!CheckRpcCredentialsAgainst(header, "", none_user));
    (void)CheckRpcAuthEntries(header);
    (void)ConstantTimeEquals(header, decoded);
    return 0;
}
