// The block, header, chain-tip, transaction-statistics and pool commands
// over arbitrary JSON parameters, on a node context whose chainstate
// manager knows a chain of headers (no block data behind them, so block
// reads fail as they do for headers whose blocks never came) with a stale
// branch, and an empty pool: every call answers or fails with an error
// object, never a crash. The input's first line names the command; the rest
// is the parameter array or object as JSON text.
#include <chain.h>
#include <chainparams.h>
#include <lib/fuzz_rpc_call.h>
#include <lib/header_chain.h>
#include <node/node_context.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/ref.h>
#include <validation.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> COMMANDS{
    "getblock",        "getblockheader",      "getchaintips",
    "getchaintxstats", "getmempoolinfo",      "getrawmempool",
    "getmempoolentry", "getmempoolancestors", "getmempooldescendants",
    "pruneblockchain", "savemempool"};

struct Fixture {
    CTxMemPool pool;
    ChainstateManager chainman;
    NodeContext node;
    util::Ref context{node};

    CBlockIndex* AddHeader(const CBlockIndex* prev, uint32_t tag) {
        return testlib::AddHeaderOn(chainman, prev, tag);
    }

    Fixture() {
        SelectNetwork("regtest");
        RegisterNodeRpcTables(g_rpcCommandTable);
        EndRpcWarmup();
        Chainstate& chainstate = chainman.CreateChainstate(pool);
        LOCK(cs_main);
        CBlockIndex* tip = nullptr;
        for (int height = 0; height < 6; ++height) tip = AddHeader(tip, 0);
        chainstate.m_chain.SetTip(tip);
        AddHeader(AddHeader(chainstate.m_chain.AtHeight(3), 1), 1);
        node.chainman = &chainman;
        node.mempool = std::make_unique<CTxMemPool>();
    }
    ~Fixture() {
        node.chainman = nullptr;
        node.mempool.reset();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    testlib::FuzzRpcCall(fixture.context, COMMANDS, data, size);
    return 0;
}
