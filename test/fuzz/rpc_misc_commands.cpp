// The utility and control commands over arbitrary JSON parameters: every
// call answers or fails with an error object or a standard exception the
// command table reports, never a crash. The input's first line names the
// command; the rest is the parameter array or object as JSON text.
#include <chainparams.h>
#include <key.h>
#include <node/node_context.h>
#include <pubkey.h>
#include <rpc/misc.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/ref.h>
#include <util/time.h>

#include <cassert>
#include <cstdint>
#include <exception>
#include <string>

namespace {

// A request that would derive more positions than this is skipped: a
// million derivations are correct but slow, not a fault.
constexpr int64_t MAX_POSITIONS = 1000;

bool Initialise() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    RegisterMiscRpcTable(g_rpcCommandTable);
    EndRpcWarmup();
    return true;
}

bool TooManyPositions(const std::string& method, const UniValue& params) {
    if (method != "deriveaddresses" || !params.isArray() || params.size() < 2) return false;
    try {
        const auto [begin, end] = ParseRpcRange(params[1]);
        return end - begin >= MAX_POSITIONS;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = Initialise();
    (void)initialised;
    static NodeContext node;
    static const util::Ref context{node};

    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t newline = text.find('\n');
    if (newline == std::string::npos) return 0;
    JSONRPCRequest request(context);
    request.strMethodName = text.substr(0, newline);
    if (!request.params.read(text.substr(newline + 1))) return 0;
    if (!request.params.isArray() && !request.params.isObject()) return 0;
    if (TooManyPositions(request.strMethodName, request.params)) return 0;
    try {
        (void)g_rpcCommandTable.Execute(request);
    } catch (const UniValue& error) {
        assert(error.isObject());
        assert(find_value(error, "code").isNum());
        assert(find_value(error, "message").isStr());
    }
    SetMockTimeSeconds(0);
    return 0;
}
