// The mining commands over arbitrary JSON parameters, on a node without a
// chain: every call answers or fails with an error object or a standard
// exception the command table reports, never a crash. The input's first
// line names the command; the rest is the parameter array or object as JSON
// text. Blocks and headers in hex reach their decoders and the block-index
// lookups; requests that would read the active chain are skipped, since the
// node here has none.
#include <chainparams.h>
#include <key.h>
#include <lib/fuzz_rpc_call.h>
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
bool ReadsTheChain(const std::string& method, const UniValue& params) {
    if (method == "getnetworkhashps" || method == "getmininginfo") return true;
    return method == "getblocktemplate" && params.write().find("proposal") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = Initialise();
    (void)initialised;
    static NodeContext node;
    static const util::Ref context{node};

    testlib::FuzzRpcCall(context, {}, data, size, ReadsTheChain);
    return 0;
}
