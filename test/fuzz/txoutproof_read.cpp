// The proof reader of "verifytxoutproof" over arbitrary bytes, through the
// command table on a node with no blocks: every proof is answered with an
// empty array (a tree that does not reproduce its root), -5 (a consistent
// proof of an unknown block), -1 (a stream failure) or -8 (no bytes), never
// a crash, and never by allocating ahead of the bytes present.
#include <chainparams.h>
#include <lib/node_rpc_tables.h>
#include <node/node_context.h>
#include <rpc/server.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/strencodings.h>

#include <cassert>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = [] {
        SelectNetwork("regtest");
        testlib::RegisterNodeRpcTablesOnce();
        return true;
    }();
    (void)initialised;
    static NodeContext node;
    static const util::Ref context{node};

    JSONRPCRequest request(context);
    request.strMethodName = "verifytxoutproof";
    request.params = UniValue(UniValue::VARR);
    request.params.push_back(BytesToHex(std::span<const unsigned char>(data, size)));
    try {
        const UniValue answer = g_rpcCommandTable.Execute(request);
        assert(answer.isArray() && answer.empty());
    } catch (const UniValue& error) {
        const int code = find_value(error, "code").get_int();
        assert(code == -1 || code == -5 || code == -8);
    }
    return 0;
}
