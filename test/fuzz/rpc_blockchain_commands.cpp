// The tip commands and the block waiters over arbitrary JSON parameters, on
// a node context whose chainstate manager holds a chain of three entries:
// every call answers or fails with an error object, never a crash. The RPC
// server is not running, so a waiter ends at once with the record. The
// input's first line names the command; the rest is the parameter array or
// object as JSON text.
#include <chain.h>
#include <chainparams.h>
#include <lib/index_tree.h>
#include <node/node_context.h>
#include <rpc/blockchain.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/ref.h>
#include <validation.h>

#include <cassert>
#include <cstdint>
#include <set>
#include <string>

namespace {

const std::set<std::string> COMMANDS{"getbestblockhash",  "getblockcount",   "getblockhash",
                                     "getdifficulty",     "waitfornewblock", "waitforblock",
                                     "waitforblockheight"};

struct Fixture {
    CTxMemPool pool;
    ChainstateManager chainman;
    testlib::IndexTree tree;
    NodeContext node;
    util::Ref context{node};

    Fixture() {
        SelectNetwork("regtest");
        RegisterBlockchainRpcTable(g_rpcCommandTable);
        EndRpcWarmup();
        Chainstate& chainstate = chainman.CreateChainstate(pool);
        CBlockIndex* tip = nullptr;
        for (int height = 0; height < 3; ++height) tip = tree.Add(tip, 1000 + height);
        LOCK(cs_main);
        chainstate.m_chain.SetTip(tip);
        RecordLatestBlockForWaiters(tip);
        node.chainman = &chainman;
    }
    ~Fixture() { node.chainman = nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t newline = text.find('\n');
    if (newline == std::string::npos) return 0;
    JSONRPCRequest request(fixture.context);
    request.strMethodName = text.substr(0, newline);
    if (!COMMANDS.count(request.strMethodName)) return 0;
    if (!request.params.read(text.substr(newline + 1))) return 0;
    if (!request.params.isArray() && !request.params.isObject()) return 0;
    try {
        const UniValue result = g_rpcCommandTable.Execute(request);
        assert(!result.isNull());
    } catch (const UniValue& error) {
        assert(error.isObject());
        assert(find_value(error, "code").isNum());
        assert(find_value(error, "message").isStr());
    }
    return 0;
}
