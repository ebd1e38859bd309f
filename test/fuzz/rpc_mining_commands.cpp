// The mining commands over arbitrary JSON parameters, on a node without a
// chain: every call answers or fails with an error object or a standard
// exception the command table reports, never a crash. The input's first
// line names the command; the rest is the parameter array or object as JSON
// text. Blocks and headers in hex reach their decoders and the block-index
// lookups; requests that would read the active chain are skipped, since the
// node here has none.
#include <chainparams.h>
#include <key.h>
#include <node/node_context.h>
#include <pubkey.h>
#include <rpc/mining.h>
#include <rpc/server.h>
#include <util/ref.h>

#include <cassert>
#include <cstdint>
#include <string>

namespace {

bool Initialise() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    RegisterMiningRpcTable(g_rpcCommandTable);
    EndRpcWarmup();
    return true;
}

// getnetworkhashps and getmininginfo read the chain at once, and a
// proposal of a decodable block compares it with the tip.
bool ReadsTheChain(const std::string& method, const std::string& params) {
    if (method == "getnetworkhashps" || method == "getmininginfo") return true;
    return method == "getblocktemplate" && params.find("proposal") != std::string::npos;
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
    const std::string params = text.substr(newline + 1);
    if (ReadsTheChain(request.strMethodName, params)) return 0;
    if (!request.params.read(params)) return 0;
    if (!request.params.isArray() && !request.params.isObject()) return 0;
    try {
        (void)g_rpcCommandTable.Execute(request);
    } catch (const UniValue& error) {
        assert(error.isObject());
        assert(find_value(error, "code").isNum());
        assert(find_value(error, "message").isStr());
    }
    return 0;
}
