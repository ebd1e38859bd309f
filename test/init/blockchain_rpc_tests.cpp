// The blockchain command set through the command table: the tip commands
// over a chain of block-index entries, the difficulty of compact bits, the
// node-context accessors, and the block waiters with their time-outs,
// wake-ups and the stop of the RPC server.
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <lib/node_rpc_tables.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <node/node_context.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/ref.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;

class BlockchainRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    BlockchainRpcTest() : RpcTableCalls(m_context) {}
    static void SetUpTestSuite() { testlib::RegisterNodeRpcTablesOnce(); }
    void SetUp() override {
        LOCK(cs_main);
        Chainstate& chainstate = m_chainman.CreateChainstate(m_pool);
        CBlockIndex* entry = nullptr;
        for (int height = 0; height <= 2; ++height) entry = m_tree.Add(entry, 1000 + height);
        chainstate.m_chain.SetTip(entry);
        m_node.chainman = &m_chainman;
    }
    void TearDown() override { m_node.chainman = nullptr; }

    const CBlockIndex* At(int height) {
        LOCK(cs_main);
        return m_chainman.ActiveChain().AtHeight(height);
    }

    CTxMemPool m_pool;
    ChainstateManager m_chainman;
    testlib::IndexTree m_tree;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

TEST_F(BlockchainRpcTest, TipCommandsAnswerFromTheActiveChain) {
    EXPECT_EQ(Call("getblockcount").get_int(), 2);
    const std::string best = Call("getbestblockhash").get_str();
    EXPECT_EQ(best, At(2)->GetBlockHash().ToHex());
    EXPECT_EQ(Call("getblockhash", "[2]").get_str(), best);
    EXPECT_EQ(Call("getblockhash", "[0]").get_str(), At(0)->GetBlockHash().ToHex());
    EXPECT_DOUBLE_EQ(Call("getdifficulty").get_real(), 65535.0 / 8388607.0 / 16777216.0);
    // Every digit the double needs to come back the same.
    EXPECT_EQ(Call("getdifficulty").getValStr(), "4.6565423739069247e-10");

    const Failure out_of_range{-8, "Block height out of range"};
    EXPECT_EQ(FailureOf("getblockhash", "[3]"), out_of_range);
    EXPECT_EQ(FailureOf("getblockhash", "[-1]"), out_of_range);
    EXPECT_EQ(FailureOf("getblockhash", "[\"1\"]").code, -1);
    EXPECT_EQ(FailureOf("getblockhash", "[]").code, -1);
}

TEST_F(BlockchainRpcTest, TheTableListsTheVisibleRowsAndHidesTheWaiters) {
    const std::string listing = Call("help").get_str();
    ASSERT_EQ(listing.rfind("== Blockchain ==\n", 0), 0u) << listing;
    const std::string section = listing.substr(0, listing.find("\n\n"));
    for (const char* name :
         {"getbestblockhash", "getblockcount", "getblockhash", "getdifficulty"}) {
        EXPECT_NE(section.find(std::string("\n") + name), std::string::npos) << name;
    }
    for (const char* name : {"waitfornewblock", "waitforblock", "waitforblockheight",
                             "syncwithvalidationinterfacequeue"}) {
        EXPECT_EQ(listing.find(std::string("\n") + name), std::string::npos) << name;
        EXPECT_EQ(Call("help", std::string("[\"") + name + "\"]").get_str().rfind(name, 0), 0u);
    }
}

TEST(BlockchainRpcDifficulty, EachExponentStepScalesBy256) {
    const struct {
        uint32_t bits;
        double difficulty;
    } cases[] = {
        {0x1d00ffff, 1.0},
        {0x1e00ffff, 1.0 / 256},
        {0x1c00ffff, 256.0},
        {0x1e0ffff0, 0.000244140625},
        {0x207fffff, 4.6565423739069247e-10},
        {0x1b0404cb, 16307.420938523983},
    };
    for (const auto& c : cases) {
        CBlockIndex entry;
        entry.nBits = c.bits;
        EXPECT_DOUBLE_EQ(GetDifficulty(&entry), c.difficulty) << std::hex << c.bits;
    }
    EXPECT_THROW(GetDifficulty(nullptr), NonFatalCheckError);
}

TEST_F(BlockchainRpcTest, AccessorsNameTheMissingComponent) {
    util::Ref empty;
    EXPECT_EQ(FailureIn(empty, "getblockcount", "[]"), (Failure{-32603, "Node context not found"}));
    m_node.chainman = nullptr;
    EXPECT_EQ(FailureOf("getblockcount"), (Failure{-32603, "Node chainman not found"}));

    const auto failure = [&](auto accessor) { return FailureOfCall([&] { accessor(m_context); }); };
    EXPECT_EQ(failure(RequireMempool), (Failure{-33, "Mempool disabled or instance not found"}));
    EXPECT_EQ(failure(RequireConnman),
              (Failure{-31, "Error: Peer-to-peer functionality missing or disabled"}));
    EXPECT_EQ(&RequireNodeContext(m_context), &m_node);
}

// The waiters answer the recorded tip, not the chain.
TEST_F(BlockchainRpcTest, WaitersAnswerTheRecordAtTheEndOfTheWait) {
    // As a start-up does: an earlier test may have released the waiters.
    RearmBlockWaiters();
    StartRpcServer();
    RecordLatestBlockForWaiters(At(1));
    const std::string h1 = At(1)->GetBlockHash().ToHex();
    const auto record = [](const UniValue& v) {
        return find_value(v, "hash").get_str() + "@" +
               std::to_string(find_value(v, "height").get_int());
    };
    const std::string at1 = h1 + "@1";
    // Conditions that hold on entry, time-outs and a negative time-out.
    EXPECT_EQ(record(Call("waitforblock", "[\"" + h1 + "\"]")), at1);
    EXPECT_EQ(record(Call("waitforblockheight", "[0]")), at1);
    EXPECT_EQ(record(Call("waitfornewblock", "[1]")), at1);
    EXPECT_EQ(record(Call("waitforblockheight", "[5, 1]")), at1);
    EXPECT_EQ(record(Call("waitfornewblock", "[-5]")), at1);
    EXPECT_EQ(FailureOf("waitforblock", "[\"00ff\"]").code, -8);

    // A new tip wakes a waiter without time-out; the answer is the new one.
    auto new_block = std::async(std::launch::async, [&] { return Call("waitfornewblock"); });
    auto height_two =
        std::async(std::launch::async, [&] { return Call("waitforblockheight", "[2]"); });
    EXPECT_EQ(new_block.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    RecordLatestBlockForWaiters(At(2));
    const std::string at2 = At(2)->GetBlockHash().ToHex() + "@2";
    EXPECT_EQ(record(new_block.get()), at2);
    EXPECT_EQ(record(height_two.get()), at2);

    // Stopping RPC ends every wait with the record (the time-out only
    // bounds a failing run).
    auto never =
        std::async(std::launch::async, [&] { return Call("waitforblockheight", "[99, 60000]"); });
    EXPECT_EQ(never.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    InterruptRPC();
    // What the server's stopped hook does.
    ReleaseBlockWaiters();
    ASSERT_EQ(never.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(record(never.get()), at2);
    EXPECT_EQ(record(Call("waitfornewblock", "[60000]")), at2);

    // RPC started again: a waiter waits once more, here for its time-out.
    StartRpcServer();
    RearmBlockWaiters();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(record(Call("waitfornewblock", "[200]")), at2);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    InterruptRPC();
}

}  // namespace
