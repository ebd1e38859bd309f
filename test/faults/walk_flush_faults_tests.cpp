// The UTXO-set walks that flush the chain state first (scantxoutset and
// dumptxoutset), with the flush's first fsync failing. Run under
// `fiu-run -x`.
//
// The command must fail with the flush's own error instead of walking a
// store that lacks the cache, and change nothing: the coins database keeps
// its older best block, the scan's reservation is free again, the dump
// leaves no snapshot, and the failure takes the node's fatal path (a
// shutdown request). Once the disk works again both go through.

#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <lib/node_rpc_tables.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_failure.h>
#include <node/node_context.h>
#include <rpc/server.h>
#include <shutdown_request.h>
#include <txdb.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/datadir.h>
#include <util/ref.h>
#include <validation.h>

#include <memory>
#include <string>

namespace {

using testlib::Failure;

TEST(WalkFlushFaults, AFailedFlushFailsTheWalkAndChangesNothing) {
    testlib::RegisterNodeRpcTablesOnce();
    testlib::RegtestFixture chain;
    chain.MineBlocks(3);
    chain.State().ForceFlushStateToDisk();
    NodeContext node;
    node.chainman = &g_chainman;
    node.mempool = std::make_unique<CTxMemPool>();
    util::Ref context{node};
    const auto call = [&](const std::string& method, const std::string& params) {
        JSONRPCRequest request(context);
        request.strMethodName = method;
        request.params = testlib::Json(params);
        return g_rpcCommandTable.Execute(request);
    };

    const struct {
        std::string method;
        std::string params;
    } walks[] = {
        {"scantxoutset", R"j(["start", ["raw(51)"]])j"},
        {"dumptxoutset", R"j(["walk.dat"])j"},
    };
    const fs::path snapshot = GetDataDirectory(true) / "walk.dat";
    for (const auto& walk : walks) {
        SCOPED_TRACE(walk.method);
        // A block in the cache only: the store is one block behind.
        chain.MineBlock();
        const uint256 stored = WITH_LOCK(cs_main, &chain.State().CoinsDB())->GetBestBlock();
        ASSERT_NE(stored, chain.Tip()->GetBlockHash());

        // The tip's block files were committed with it: bytes no commit
        // covers yet, a block stored beside the chain, make the walk's
        // flush sync the block file itself.
        {
            LOCK(cs_main);
            ASSERT_FALSE(SaveBlockToDisk(*chain.MakeBlock(), chain.Height() + 1,
                                         testlib::RegtestFixture::Params(), nullptr)
                             .IsNull());
        }
        faults::Arm("posix/io/sync/fsync", 1);
        const Failure failure = testlib::FailureOfCall([&] { call(walk.method, walk.params); });
        faults::Disarm("posix/io/sync/fsync");
        EXPECT_EQ(failure, (Failure{-20,
                                    "Failed to flush the chain state: Flushing block or undo "
                                    "file to disk failed"}));
        EXPECT_EQ(WITH_LOCK(cs_main, &chain.State().CoinsDB())->GetBestBlock(), stored);
        EXPECT_TRUE(call("scantxoutset", R"j(["status"])j").isNull());
        EXPECT_FALSE(fs::exists(snapshot));
        EXPECT_TRUE(IsShutdownPending());
        CancelShutdownRequest();
    }

    // The disk works again.
    const UniValue scan = call("scantxoutset", R"j(["start", ["raw(51)"]])j");
    EXPECT_TRUE(scan["success"].get_bool());
    EXPECT_EQ(scan["height"].get_int(), chain.Height());
    EXPECT_EQ(WITH_LOCK(cs_main, &chain.State().CoinsDB())->GetBestBlock(),
              chain.Tip()->GetBlockHash());
    const UniValue dump = call("dumptxoutset", R"j(["walk.dat"])j");
    EXPECT_EQ(dump["base_height"].get_int(), chain.Height());
    EXPECT_TRUE(fs::exists(snapshot));
    node.mempool.reset();
    node.chainman = nullptr;
}

}  // namespace
