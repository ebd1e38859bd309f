// getblockstats selections and scantxoutset scan objects over arbitrary
// JSON parameters, on a regtest chain state of a few blocks with a spend:
// every call answers or fails with an error object, never a crash, and no
// call leaves a scan reserved. The input's first line names the command;
// the rest is the parameter array or object as JSON text. Scan objects with
// an explicit range are skipped: a range may ask for a million key
// derivations, which says nothing new at that cost.
#include <lib/fuzz_rpc_call.h>
#include <lib/lsan_scope.h>
#include <lib/regtest_fixture.h>
#include <node/node_context.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/ref.h>
#include <validation.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace {

const std::set<std::string> COMMANDS{"getblockstats", "scantxoutset"};

struct Fixture {
    std::unique_ptr<testlib::RegtestFixture> chain;
    NodeContext node;
    util::Ref context{node};

    Fixture() {
        // The chain state lives as long as the process; the leak checker
        // cannot see pointers inside the byte-packed script buffers it
        // holds and would report them.
        LSAN_SCOPE_BEGIN();
        chain = std::make_unique<testlib::RegtestFixture>();
        chain->MineBlocks(101);
        chain->MineBlock({chain->SpendCoinbase(1, 5000), chain->SpendCoinbase(2, 700)});
        RegisterBlockchainRpcTable(g_rpcCommandTable);
        EndRpcWarmup();
        node.chainman = &g_chainman;
        LSAN_SCOPE_END();
    }
};

bool SkipRanges(const std::string& method, const UniValue& params) {
    return method == "scantxoutset" && params.write().find("range") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (testlib::FuzzRpcCall(fixture.context, COMMANDS, data, size, SkipRanges)) {
        JSONRPCRequest status(fixture.context);
        status.strMethodName = "scantxoutset";
        status.params.setArray();
        status.params.push_back("status");
        assert(g_rpcCommandTable.Execute(status).isNull());
    }
    return 0;
}
