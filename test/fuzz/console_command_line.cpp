// Console command lines as a user (or a page they pasted from) types them:
// the scanner never fails badly in either mode; a line it accepts without
// executing is accepted the same way when run against a node that answers
// every call with its parameters; and a line without a sensitive command
// name goes into the history unchanged.
#include <qt/rpcexecutor.h>
#include <univalue.h>

#include <cassert>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "../qt/stub_node.h"

extern "C" void TarnvaleFuzzSetUp() {}

namespace {

class EchoNode : public StubNode {
public:
    UniValue ExecuteRpcCommand(const std::string&, const UniValue& params,
                               const std::string&) override {
        return params;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string result;
    std::string filtered;
    bool parsed = false;
    try {
        parsed = ParseConsoleCommandLine(nullptr, result, line, false, &filtered);
    } catch (const std::runtime_error&) {
        return 0;
    }
    // A line without any sensitive name keeps its text in the history.
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool sensitive = false;
    for (const char* name : {"importprivkey", "importmulti", "sethdseed", "signmessagewithprivkey",
                             "signrawtransactionwithkey", "walletpassphrase", "encryptwallet",
                             "createwallet", "importdescriptors"}) {
        sensitive = sensitive || lower.find(name) != std::string::npos;
    }
    if (!sensitive) assert(filtered == line);
    EchoNode node;
    try {
        const bool ran = ParseConsoleCommandLine(&node, result, line, true);
        assert(ran == parsed);
    } catch (const std::runtime_error&) {
        // Result queries and calls without a method fail only when run.
    } catch (const UniValue&) {
        // Parameters the conversion table reads as JSON may not be JSON.
    }
    return 0;
}
