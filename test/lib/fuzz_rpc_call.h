// The command-set fuzz targets' input: "<command>\n<parameters as JSON>".
// FuzzRpcCall runs it through the process-wide command table when the
// command is one of `commands` (any command when the set is empty), the
// parameters are an array or an object and `skip` (when given) does not
// refuse the call; a failure must be an error object with a numeric code
// and a text message (an assertion otherwise).
#ifndef TARNVALE_TEST_LIB_FUZZ_RPC_CALL_H
#define TARNVALE_TEST_LIB_FUZZ_RPC_CALL_H

#include <rpc/server.h>
#include <univalue.h>
#include <util/ref.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace testlib {

// Returns: whether the input made a call.
inline bool FuzzRpcCall(
    const util::Ref& context, const std::set<std::string>& commands, const uint8_t* data,
    size_t size,
    const std::function<bool(const std::string& method, const UniValue& params)>& skip = {}) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t newline = text.find('\n');
    if (newline == std::string::npos) return false;
    JSONRPCRequest request(context);
    request.strMethodName = text.substr(0, newline);
    if (!commands.empty() && !commands.count(request.strMethodName)) return false;
    if (!request.params.read(text.substr(newline + 1))) return false;
    if (!request.params.isArray() && !request.params.isObject()) return false;
    if (skip && skip(request.strMethodName, request.params)) return false;
    try {
        (void)g_rpcCommandTable.Execute(request);
    } catch (const UniValue& error) {
        assert(error.isObject());
        assert(find_value(error, "code").isNum());
        assert(find_value(error, "message").isStr());
    }
    return true;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_RPC_CALL_H
