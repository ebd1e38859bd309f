// The ban and added-node commands over arbitrary JSON parameters, on a
// connection manager that is not started (and may not connect) and a ban
// manager in a scratch directory: every call answers or fails with an
// error object, never a crash. The input's first line names the command
// (setban, addnode, disconnectnode, getaddednodeinfo, listbanned or
// clearbanned); the rest is the parameter array or object as JSON text.
#include <banman.h>
#include <chainparams.h>
#include <lib/fuzz_rpc_call.h>
#include <net.h>
#include <node/node_context.h>
#include <rpc/net.h>
#include <rpc/server.h>
#include <util/ref.h>
#include <util/scratch_dir.h>
#include <util/time.h>

#include <cassert>
#include <cstdint>
#include <set>
#include <string>

namespace {

const std::set<std::string> COMMANDS{"setban",           "addnode",    "disconnectnode",
                                     "getaddednodeinfo", "listbanned", "clearbanned"};

struct Fixture {
    ScratchDir dir;
    NodeContext node;
    util::Ref context{node};

    Fixture() {
        SelectNetwork("regtest");
        RegisterNetRpcTable(g_rpcCommandTable);
        EndRpcWarmup();
        node.banman = std::make_unique<BanMan>(dir.Path() / "banlist.dat", nullptr,
                                               BanMan::DEFAULT_MISBEHAVING_BANTIME);
        // Inactive and interrupted: "onetry" never resolves or connects.
        node.connman = std::make_unique<CConnman>(1, 2, /*network_active=*/false);
        node.connman->InterruptThreads();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (!testlib::FuzzRpcCall(fixture.context, COMMANDS, data, size)) return 0;
    // Every input starts from no bans and no added nodes.
    CConnman& connman = *fixture.node.connman;
    for (const AddedNodeStatusRecord& row : connman.AddedNodeStatus()) {
        connman.RemoveManualNode(row.m_added_node);
    }
    banmap_t bans;
    fixture.node.banman->CopyBanList(bans);
    if (!bans.empty()) fixture.node.banman->RemoveAllBans();
    return 0;
}
