// The tip commands and the block waiters over arbitrary JSON parameters, on
// a node context whose chainstate manager holds a chain of three entries:
// every call answers or fails with an error object, never a crash. The
// waiters are released as when RPC stops, so a waiter ends at once with the
// record. The
// input's first line names the command; the rest is the parameter array or
// object as JSON text.
#include <chain.h>
#include <chainparams.h>
#include <lib/fuzz_rpc_call.h>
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
        ReleaseBlockWaiters();
        node.chainman = &chainman;
    }
    ~Fixture() { node.chainman = nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    testlib::FuzzRpcCall(fixture.context, COMMANDS, data, size);
    return 0;
}
