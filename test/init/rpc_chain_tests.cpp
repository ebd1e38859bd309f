// The block, header, chain, tip, pool and maintenance commands through the
// command table, on a regtest chain that the fixture mines and a pool that
// the tests fill with transactions they build.
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <lib/block_factory.h>
#include <lib/http_client.h>
#include <lib/loopback_rpc_server.h>
#include <lib/node_rpc_tables.h>
#include <lib/pool_admit.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <lib/rpc_warmup_scope.h>
#include <logging.h>
#include <mw/mw_chain_util.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <primitives/block.h>
#include <protocol.h>
#include <rest.h>
#include <rpc/blockchain.h>
#include <rpc/client.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <validation.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;

// Adds the quotes and escapes nothing, so it suits hashes and plain names but not text with quotes
// or backslashes.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The keys come in the order of the object, so comparing them with a list checks their order as
// well as their presence.
std::vector<std::string> Keys(const UniValue& object) { return object.getKeys(); }

// Gives each test a fresh regtest chain and a node context over it, and runs commands through the
// command table against that context. Tests start at height 0 and mine what they need.
class ChainRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    // A base class is constructed before the members, so the base may keep this reference but must
    // not look through it yet.
    ChainRpcTest() : RpcTableCalls(m_context) {}
    static void SetUpTestSuite() { testlib::RegisterNodeRpcTablesOnce(); }
    // The node gets a pool of its own, which the commands read. The fixture has another one,
    // reached through Pool(), so a transaction put into one of them does not show in the other.
    void SetUp() override {
        m_chain = std::make_unique<testlib::RegtestFixture>();
        m_node.chainman = &g_chainman;
        m_node.mempool = std::make_unique<CTxMemPool>();
    }
    // The node lets go of the chain state and its pool before the fixture takes the chain down.
    void TearDown() override {
        m_node.chainman = nullptr;
        m_node.mempool.reset();
        m_chain.reset();
    }

    // The height must be on the active chain, since the entry is used unchecked. The lock is taken
    // here, so callers need not hold it.
    std::string HashAt(int height) {
        LOCK(cs_main);
        return ChainActive().AtHeight(height)->GetBlockHash().ToHex();
    }
    std::string TipHash() { return HashAt(m_chain->Height()); }

    std::unique_ptr<testlib::RegtestFixture> m_chain;
    NodeContext m_node;
    // Refers to m_node, so the tests may change the node's fields at any time and the next command
    // sees the change.
    util::Ref m_context{m_node};
};

// The keys common to all headers, in the order of the answer. Keys that depend on the block, such
// as its neighbours or its extension header, are added by the tests through With().
const std::vector<std::string> HEADER_KEYS{
    "hash",       "confirmations", "height", "version",    "versionHex", "merkleroot", "time",
    "mediantime", "nonce",         "bits",   "difficulty", "chainwork",  "nTx"};
// The keys common to blocks at verbosity 1 and above. They do not start with the header's list:
// the sizes stand between the confirmations and the height.
const std::vector<std::string> BLOCK_KEYS{
    "hash",    "confirmations", "strippedsize", "size",      "weight", "height",
    "version", "versionHex",    "merkleroot",   "tx",        "time",   "mediantime",
    "nonce",   "bits",          "difficulty",   "chainwork", "nTx"};

// Works on a copy, so the shared lists stay as they are. The added keys go last, where the answers
// place the optional ones.
std::vector<std::string> With(std::vector<std::string> keys, const std::vector<std::string>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
}

TEST_F(ChainRpcTest, HeadersAndBlocksShowTheirKeysInOrderWithNeighbours) {
    m_chain->MineBlocks(3);
    const std::string genesis = HashAt(0);
    const std::string middle = HashAt(2);

    // Genesis: no previous block; the tip: no next block.
    const UniValue genesis_header = Call("getblockheader", "[" + Quoted(genesis) + "]");
    EXPECT_EQ(Keys(genesis_header), With(HEADER_KEYS, {"nextblockhash"}));
    // Confirmations are the tip's height minus the block's height plus one: 3 - 0 + 1 = 4 for
    // genesis and 1 for the tip itself.
    EXPECT_EQ(genesis_header["confirmations"].get_int(), 4);
    EXPECT_EQ(genesis_header["nextblockhash"].get_str(), HashAt(1));
    const UniValue tip_header = Call("getblockheader", "[" + Quoted(TipHash()) + "]");
    EXPECT_EQ(Keys(tip_header), With(HEADER_KEYS, {"previousblockhash"}));
    EXPECT_EQ(tip_header["confirmations"].get_int(), 1);

    // The explicit true is the default form, with an entry that has both neighbours; the values
    // are checked here and the keys together with them.
    const UniValue header = Call("getblockheader", "[" + Quoted(middle) + ", true]");
    EXPECT_EQ(Keys(header), With(HEADER_KEYS, {"previousblockhash", "nextblockhash"}));
    EXPECT_EQ(header["hash"].get_str(), middle);
    EXPECT_EQ(header["height"].get_int(), 2);
    EXPECT_EQ(header["confirmations"].get_int(), 2);
    EXPECT_EQ(header["previousblockhash"].get_str(), HashAt(1));
    EXPECT_EQ(header["nextblockhash"].get_str(), HashAt(3));
    EXPECT_EQ(header["bits"].get_str(), "207fffff");
    EXPECT_EQ(header["versionHex"].get_str().size(), 8u);
    EXPECT_EQ(header["nTx"].get_int(), 1);

    const UniValue block = Call("getblock", "[" + Quoted(middle) + "]");
    EXPECT_EQ(Keys(block), With(BLOCK_KEYS, {"previousblockhash", "nextblockhash"}));
    // A verbose block repeats the header's values. Comparing the JSON text covers numbers and
    // strings alike, in type as well as value.
    for (const char* key : {"hash", "confirmations", "height", "version", "versionHex",
                            "merkleroot", "time", "mediantime", "nonce", "bits", "difficulty",
                            "chainwork", "nTx", "previousblockhash", "nextblockhash"}) {
        EXPECT_EQ(block[key].write(), header[key].write()) << key;
    }

    // The hex forms against the stored block.
    const std::shared_ptr<const CBlock> stored = m_chain->ActiveBlocks()[1];
    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    stream << *stored;
    const std::string block_hex = Call("getblock", "[" + Quoted(middle) + ", 0]").get_str();
    // Two hexadecimal digits stand for each byte. ActiveBlocks() starts with block 1 and leaves
    // genesis out, so index 1 is the block at height 2.
    EXPECT_EQ(block_hex.size(), 2 * stream.size());
    const std::string header_hex =
        Call("getblockheader", "[" + Quoted(middle) + ", false]").get_str();
    // A plain header is 80 bytes and thus 160 digits, and the serialized block begins with exactly
    // these.
    EXPECT_EQ(header_hex.size(), 160u);
    EXPECT_EQ(block_hex.substr(0, 160), header_hex);
    EXPECT_EQ(block["size"].get_int64(), static_cast<int64_t>(stream.size()));
    // At verbosity 1 the transactions are listed by txid alone. The match also confirms that the
    // stored block is the one the command was asked for.
    EXPECT_EQ(block["tx"].write(), "[" + Quoted(stored->vtx[0]->GetHash().ToHex()) + "]");
    // Genesis has no previous hash: 64 zero digits after the version.
    EXPECT_EQ(Call("getblockheader", "[" + Quoted(genesis) + ", false]").get_str().substr(8, 64),
              std::string(64, '0'));
}

// Takes the answers to 0, 1 and 2 as references and compares other spellings of the argument with
// them.
TEST_F(ChainRpcTest, VerbosityAcceptsNumbersAndBooleans) {
    m_chain->MineBlocks(1);
    const std::string hash = Quoted(TipHash());
    const std::string hex = Call("getblock", "[" + hash + ", 0]").write();
    const std::string one = Call("getblock", "[" + hash + ", 1]").write();
    const std::string two = Call("getblock", "[" + hash + ", 2]").write();
    EXPECT_NE(one, two);
    // false counts as 0 and true as 1. Numbers are clamped at both ends: 5 answers like 2 and -3
    // like 0. An explicit null gives the default, which is 1.
    const struct {
        std::string verbosity;
        std::string answer;
    } cases[] = {
        {"false", hex}, {"true", one}, {"5", two}, {"-3", hex}, {"null", one},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Call("getblock", "[" + hash + ", " + c.verbosity + "]").write(), c.answer)
            << c.verbosity;
    }
    // The second argument goes by two names, "verbose" and "verbosity", and either one takes a
    // number.
    EXPECT_EQ(Call("getblock", "{\"blockhash\": " + hash + ", \"verbose\": 0}").write(), hex);
    EXPECT_EQ(Call("getblock", "{\"blockhash\": " + hash + ", \"verbosity\": 2}").write(), two);

    // Verbosity 2 lists each transaction as the transaction form with its hex.
    const UniValue block = Call("getblock", "[" + hash + ", 2]");
    const std::shared_ptr<const CBlock> stored = m_chain->ActiveBlocks().back();
    // The size is asserted before the first element is used below.
    ASSERT_EQ(block["tx"].size(), stored->vtx.size());
    UniValue expected(UniValue::VOBJ);
    TransactionToJson(*stored->vtx[0], uint256(), expected, true);
    EXPECT_EQ(block["tx"][0].write(), expected.write());
}

// The console's words become the JSON-RPC arguments: numbers and booleans
// where the commands take them, by position and by name.
TEST_F(ChainRpcTest, ConsoleWordsGiveTheJsonRpcAnswers) {
    m_chain->MineBlocks(2);
    const std::string hash = TipHash();
    // Runs the words through the console's conversion and then through the same command table as
    // Call(). A difference between the two answers can therefore come from the conversion alone.
    const auto console = [&](const std::string& method, const std::vector<std::string>& words,
                             bool named = false) {
        JSONRPCRequest request(m_context);
        request.strMethodName = method;
        request.params =
            named ? ConvertNamedRpcParameters(method, words) : ConvertRpcParameters(method, words);
        return g_rpcCommandTable.Execute(request).write();
    };
    // Each row pairs console words with the JSON arguments that they must amount to. A number left
    // as a string would be refused, as getblock refuses the text "1" with a type error. The named
    // rows use both names of getblock's second argument.
    const struct {
        std::string method;
        std::vector<std::string> words;
        bool named;
        std::string json;
    } cases[] = {
        {"getblock", {hash, "0"}, false, "[" + Quoted(hash) + ", 0]"},
        {"getblock", {hash, "2"}, false, "[" + Quoted(hash) + ", 2]"},
        {"getblock", {hash, "false"}, false, "[" + Quoted(hash) + ", false]"},
        {"getblock", {"blockhash=" + hash, "verbose=0"}, true, "[" + Quoted(hash) + ", 0]"},
        {"getblock", {"blockhash=" + hash, "verbosity=2"}, true, "[" + Quoted(hash) + ", 2]"},
        {"getblockheader", {hash, "false"}, false, "[" + Quoted(hash) + ", false]"},
        {"getchaintxstats", {"1"}, false, "[1]"},
        {"getrawmempool", {"false", "true"}, false, "[false, true]"},
        {"verifychain", {"1", "2"}, false, "[1, 2]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(console(c.method, c.words, c.named), Call(c.method, c.json).write())
            << c.method << " " << c.json;
    }
}

TEST_F(ChainRpcTest, BlockAndHeaderLookupsRefuseBadHashesAndMissingData) {
    const std::string unknown(64, 'a');
    // The short hash has valid digits and the wrong length, and the other one the right length and
    // a wrong digit, so each breaks a single rule and its message is certain.
    const std::string short_hash(63, 'a');
    const std::string non_hex = std::string(63, 'a') + "x";
    // The message names the argument as the command calls it: "blockhash" for getblock and "hash"
    // for getblockheader. In the row with the text "1" the hash is well formed but unknown, and
    // the answer is the type error: the arguments are read before the block is looked up.
    ExpectFailures({
        {"getblock",
         "[" + Quoted(short_hash) + "]",
         {-8, "blockhash must be of length 64 (not 63, for '" + short_hash + "')"}},
        {"getblock",
         "[" + Quoted(non_hex) + "]",
         {-8, "blockhash must be hexadecimal string (not '" + non_hex + "')"}},
        {"getblock", "[" + Quoted(unknown) + "]", {-5, "Block not found"}},
        {"getblock",
         "[" + Quoted(unknown) + ", \"1\"]",
         {-1, "JSON value is not a boolean as expected"}},
        {"getblockheader",
         "[" + Quoted(short_hash) + "]",
         {-8, "hash must be of length 64 (not 63, for '" + short_hash + "')"}},
        {"getblockheader",
         "[" + Quoted(non_hex) + "]",
         {-8, "hash must be hexadecimal string (not '" + non_hex + "')"}},
        {"getblockheader", "[" + Quoted(unknown) + "]", {-5, "Block not found"}},
    });

    // A header whose block never came: the header answers, the block not.
    const std::shared_ptr<const CBlock> block = m_chain->MakeBlock();
    {
        LOCK(cs_main);
        g_chainman.m_blockman.AddHeaderToIndex(block->GetBlockHeader());
    }
    const std::string hash = Quoted(block->GetHash().ToHex());
    // The entry is known but not on the active chain, which is reported as -1 confirmations
    // instead of an error.
    EXPECT_EQ(Call("getblockheader", "[" + hash + "]")["confirmations"].get_int(), -1);
    // The data bit is missing here too, but nothing was ever pruned, so the message differs from
    // the one for pruned data below.
    EXPECT_EQ(FailureOf("getblock", "[" + hash + "]"), (Failure{-1, "Block not found on disk"}));

    // Pruned data: the block was stored once and its data is gone.
    m_chain->MineBlocks(1);
    CBlockIndex* tip = m_chain->Tip();
    {
        LOCK(cs_main);
        // Both settings are needed for the pruned answer: the missing bit says that there is no
        // data, and the flag says that pruning may be the reason.
        tip->nStatus &= ~BLOCK_HAVE_DATA;
        fHavePruned = true;
    }
    const Failure pruned = FailureOf("getblock", "[" + Quoted(TipHash()) + "]");
    {
        LOCK(cs_main);
        // fHavePruned is a global that outlives the fixture, so it is reset before the result is
        // checked.
        tip->nStatus |= BLOCK_HAVE_DATA;
        fHavePruned = false;
    }
    EXPECT_EQ(pruned, (Failure{-1, "Block not available (pruned data)"}));
}

TEST_F(ChainRpcTest, ConfirmationsFollowTheChainEndingAtTheTip) {
    m_chain->MineBlocks(4);
    // Held to the end of the test, because the chain and its entries are read directly here and
    // not through a command.
    LOCK(cs_main);
    const CChain& chain = ChainActive();
    // Starts as a real entry, so that the null expected after the first call must have been
    // written by it.
    const CBlockIndex* successor = chain.Genesis();
    EXPECT_EQ(ConfirmationsAndNextBlock(chain.Tip(), chain.Tip(), successor), 1);
    EXPECT_EQ(successor, nullptr);
    // With the tip at 4, block 1 has 4 - 1 + 1 = 4 confirmations, and its successor on that chain
    // is block 2.
    EXPECT_EQ(ConfirmationsAndNextBlock(chain.Tip(), chain.AtHeight(1), successor), 4);
    EXPECT_EQ(successor, chain.AtHeight(2));
    // Against an older tip, a later block is off its chain.
    EXPECT_EQ(ConfirmationsAndNextBlock(chain.AtHeight(2), chain.AtHeight(3), successor), -1);
    EXPECT_EQ(successor, nullptr);
}

// Builds a chain with two side branches and follows their status through preciousblock,
// invalidateblock and a new tip. The steps build on each other: each one starts from the tips that
// the previous one left.
TEST_F(ChainRpcTest, ChainTipsListEveryBranchWithItsStatus) {
    m_chain->MineBlocks(4);
    const std::vector<std::string> one_tip{"height", "hash", "branchlen", "status"};
    UniValue tips = Call("getchaintips");
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(Keys(tips[0]), one_tip);
    EXPECT_EQ(tips[0]["status"].get_str(), "active");
    EXPECT_EQ(tips[0]["branchlen"].get_int(), 0);

    // A stale block beside the tip: stored, never connected.
    CBlockIndex* tip = m_chain->Tip();
    testlib::BlockContents stale_contents;
    // Another tag in the coinbase gives the block its own txid and hash; with equal contents it
    // could not stand beside the tip as a second block. Its parent is the tip's parent, so both
    // are at height 4.
    stale_contents.coinbase_tag = 7;
    const std::shared_ptr<const CBlock> stale = m_chain->MakeBlock(stale_contents, tip->pprev);
    ASSERT_TRUE(m_chain->Process(stale));
    // The two blocks have equal work, and the one that was connected first remains the tip.
    ASSERT_EQ(m_chain->Tip(), tip);
    // A header-only branch of two from height 2.
    testlib::BlockContents fork_contents;
    // A third tag keeps this branch apart from the chain's own block 3 and from the stale block.
    fork_contents.coinbase_tag = 9;
    const CBlockIndex* at2;
    {
        LOCK(cs_main);
        at2 = ChainActive().AtHeight(2);
    }
    const std::shared_ptr<const CBlock> fork1 = m_chain->MakeBlock(fork_contents, at2);
    uint256 second_hash;
    {
        LOCK(cs_main);
        CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(fork1->GetBlockHeader());
        BlockHeader second = fork1->GetBlockHeader();
        // The second header is a copy of the first that points to it, with the time moved on by a
        // second. The branch is then at heights 3 and 4, and no block data exists for it.
        second.hashPrevBlock = entry->GetBlockHash();
        second.nTime += 1;
        // Headers are checked only for their links here.
        second_hash = g_chainman.m_blockman.AddHeaderToIndex(second)->GetBlockHash();
    }
    tips = Call("getchaintips");
    ASSERT_EQ(tips.size(), 3u) << tips.write();
    // Looks a tip up by hash, because the place of tips with equal heights is not fixed. An absent
    // hash gives a null value, which also serves to check that something is not listed.
    const auto find = [](const UniValue& list, const std::string& hash) {
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i]["hash"].get_str() == hash) return list[i];
        }
        return UniValue();
    };
    // All three end at height 4; equal heights are ordered by entry, not
    // by status.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(tips[i]["height"].get_int(), 4) << tips.write();
    EXPECT_EQ(find(tips, tip->GetBlockHash().ToHex())["status"].get_str(), "active");
    EXPECT_EQ(find(tips, tip->GetBlockHash().ToHex())["branchlen"].get_int(), 0);
    const UniValue stale_tip = find(tips, stale->GetHash().ToHex());
    // A branch's length counts the blocks after the point where it leaves the active chain: 4 - 3
    // = 1 for the stale block, and 4 - 2 = 2 for the headers that leave at height 2.
    EXPECT_EQ(stale_tip["branchlen"].get_int(), 1);
    // The block's data is stored, but it was never connected, so its transactions have not been
    // validated fully.
    EXPECT_EQ(stale_tip["status"].get_str(), "valid-headers");
    EXPECT_EQ(find(tips, second_hash.ToHex())["branchlen"].get_int(), 2);
    EXPECT_EQ(find(tips, second_hash.ToHex())["status"].get_str(), "headers-only");
    // A header whose child is known is no tip.
    EXPECT_TRUE(find(tips, fork1->GetHash().ToHex()).isNull());

    // The stale block wins the tie when made precious; the old tip is then
    // a fully validated fork.
    const std::string old_tip = tip->GetBlockHash().ToHex();
    EXPECT_TRUE(Call("preciousblock", "[" + Quoted(stale->GetHash().ToHex()) + "]").isNull());
    // Asserted, since the status of the old tip below makes sense only if the chain has really
    // switched.
    ASSERT_EQ(TipHash(), stale->GetHash().ToHex());
    EXPECT_EQ(find(Call("getchaintips"), old_tip)["status"].get_str(), "valid-fork");
    // And back: precious alternates two equal tips.
    EXPECT_TRUE(Call("preciousblock", "[" + Quoted(old_tip) + "]").isNull());
    EXPECT_EQ(TipHash(), old_tip);

    // Invalidating the stale block lists its branch as invalid.
    EXPECT_TRUE(Call("invalidateblock", "[" + Quoted(stale->GetHash().ToHex()) + "]").isNull());
    // The branch stays in the list with another status. The active tip does not move, as the block
    // was not on its chain.
    EXPECT_EQ(find(Call("getchaintips"), stale->GetHash().ToHex())["status"].get_str(), "invalid");
    EXPECT_EQ(TipHash(), old_tip);

    // A higher tip comes first; the equal heights follow side by side.
    m_chain->MineBlocks(1);
    tips = Call("getchaintips");
    // The new block takes the place of its parent as a tip, so there are still three: the new one
    // at height 5 and the two side branches at height 4.
    ASSERT_EQ(tips.size(), 3u) << tips.write();
    EXPECT_EQ(tips[0]["height"].get_int(), 5);
    EXPECT_EQ(tips[0]["status"].get_str(), "active");
    EXPECT_EQ(tips[1]["height"].get_int(), 4);
    EXPECT_EQ(tips[2]["height"].get_int(), 4);
}

TEST_F(ChainRpcTest, ChainTxStatsWindowsEndAtTheChosenBlock) {
    m_chain->MineBlocks(100);
    const UniValue stats = Call("getchaintxstats");
    EXPECT_EQ(Keys(stats),
              (std::vector<std::string>{"time", "txcount", "window_final_block_hash",
                                        "window_final_block_height", "window_block_count",
                                        "window_tx_count", "window_interval", "txrate"}));
    // The default window is longer than this chain and is cut to the largest one allowed, the
    // height minus one: 99 at height 100.
    EXPECT_EQ(stats["window_block_count"].get_int(), 99);
    // One coinbase in each of the 100 blocks plus the genesis transaction.
    EXPECT_EQ(stats["txcount"].get_int(), 101);
    // The window's transactions are the difference of two running totals: 101 at block 100 less 2
    // at block 1, where the window starts.
    EXPECT_EQ(stats["window_tx_count"].get_int(), 99);
    EXPECT_EQ(stats["window_final_block_hash"].get_str(), TipHash());
    EXPECT_EQ(stats["window_final_block_height"].get_int(), 100);

    // A window of no blocks has no transactions, interval or rate to report, so those three keys
    // are left out. This also avoids a division by zero in the rate.
    const UniValue empty_window = Call("getchaintxstats", "[0]");
    EXPECT_EQ(Keys(empty_window),
              (std::vector<std::string>{"time", "txcount", "window_final_block_hash",
                                        "window_final_block_height", "window_block_count"}));
    EXPECT_EQ(Call("getchaintxstats", "[99]")["window_block_count"].get_int(), 99);
    const UniValue at_ten = Call("getchaintxstats", "[5, " + Quoted(HashAt(10)) + "]");
    EXPECT_EQ(at_ten["window_final_block_height"].get_int(), 10);
    // Five blocks ending at 10 are the blocks 6 to 10, with one transaction each. Block 5 is where
    // the window starts and is not counted.
    EXPECT_EQ(at_ten["window_tx_count"].get_int(), 5);
    const auto median_time = [&](int height) {
        return Call("getblockheader", "[" + Quoted(HashAt(height)) + "]")["mediantime"].get_int();
    };
    // The interval is taken between median times, not between the times in the two headers, and
    // the rate divides by the same difference.
    EXPECT_EQ(at_ten["window_interval"].get_int(), median_time(10) - median_time(5));
    EXPECT_DOUBLE_EQ(at_ten["txrate"].get_real(), 5.0 / (median_time(10) - median_time(5)));

    // The limit depends on the final block and not on the tip: 99 is accepted and 100 refused at
    // block 100, and at block 1 a window of 1 is already too long.
    const Failure bad_count{-8,
                            "Invalid block count: should be between 0 and the block's height - 1"};
    // A stale block beside the tip.
    CBlockIndex* tip = m_chain->Tip();
    testlib::BlockContents contents;
    contents.coinbase_tag = 3;
    const std::shared_ptr<const CBlock> stale = m_chain->MakeBlock(contents, tip->pprev);
    ASSERT_TRUE(m_chain->Process(stale));
    // The stale block is known to the index, which gives it an error of its own: -8 for not being
    // in the main chain, where an unknown hash gives -5.
    ExpectFailures({
        {"getchaintxstats", "[100]", bad_count},
        {"getchaintxstats", "[-1]", bad_count},
        {"getchaintxstats", "[1, " + Quoted(HashAt(1)) + "]", bad_count},
        {"getchaintxstats",
         "[null, " + Quoted(std::string(64, 'b')) + "]",
         {-5, "Block not found"}},
        {"getchaintxstats",
         "[null, " + Quoted(stale->GetHash().ToHex()) + "]",
         {-8, "Block is not in main chain"}},
        {"getchaintxstats",
         "[null, \"00\"]",
         {-8, "blockhash must be of length 64 (not 2, for '00')"}},
    });
    // At block 1 the default window is cut to 1 - 1 = 0 blocks, so the answer has the five keys of
    // an empty window.
    EXPECT_EQ(Keys(Call("getchaintxstats", "[null, " + Quoted(HashAt(1)) + "]")).size(), 5u);
}

TEST_F(ChainRpcTest, ChainInformationReportsTheDeploymentsAtEachPeriodBoundary) {
    const UniValue info = Call("getblockchaininfo");
    EXPECT_EQ(Keys(info), (std::vector<std::string>{
                              "chain", "blocks", "headers", "bestblockhash", "difficulty",
                              "mediantime", "verificationprogress", "initialblockdownload",
                              "chainwork", "size_on_disk", "pruned", "softforks", "warnings"}));
    EXPECT_EQ(info["chain"].get_str(), "regtest");
    EXPECT_EQ(info["blocks"].get_int(), 0);
    // Headers and blocks agree at this point, since the fixture has added nothing beyond genesis.
    EXPECT_EQ(info["headers"].get_int(), 0);
    EXPECT_FALSE(info["pruned"].get_bool());
    const UniValue& softforks = info["softforks"];
    EXPECT_EQ(Keys(softforks), (std::vector<std::string>{"bip34", "bip66", "bip65", "csv", "segwit",
                                                         "testdummy", "taproot", "mweb"}));
    // A buried rule is a plain height. Height 0 is reached by any next block, while 432 is still
    // far off for csv.
    EXPECT_EQ(softforks["segwit"].write(), R"({"type":"buried","active":true,"height":0})");
    EXPECT_EQ(softforks["csv"].write(), R"({"type":"buried","active":false,"height":432})");
    EXPECT_EQ(softforks["taproot"]["bip9"]["status"].get_str(), "active");

    // The state shown is that of the block after the tip, so each change
    // shows at the tip one below a period boundary.
    struct Step {
        int height;
        std::string status;
    };
    // The periods are 144 blocks long, so the state can change at blocks 144, 288 and 432. At tip
    // 143 the next block is 144 and "started" shows; at 142 it is still "defined". The other pairs
    // test the boundaries at 288 and 432 in the same way.
    const std::vector<Step> steps{
        {142, "defined"},   {143, "started"},   {286, "started"},
        {287, "locked_in"}, {430, "locked_in"}, {431, "active"},
    };
    for (const Step& step : steps) {
        // Mines the difference up to the step's height, so the steps have to be in ascending
        // order.
        m_chain->MineBlocks(step.height - m_chain->Height());
        const UniValue mweb = Call("getblockchaininfo")["softforks"]["mweb"];
        const UniValue& bip9 = mweb["bip9"];
        EXPECT_EQ(bip9["status"].get_str(), step.status) << step.height;
        // The signalling bit and the statistics have a meaning while miners are being counted; the
        // other states leave both out.
        if (step.status == "started") {
            EXPECT_EQ(Keys(bip9), (std::vector<std::string>{"status", "bit", "start_time",
                                                            "timeout", "since", "statistics"}));
            EXPECT_EQ(bip9["bit"].get_int(), 4);
            EXPECT_EQ(
                Keys(bip9["statistics"]),
                (std::vector<std::string>{"period", "threshold", "elapsed", "count", "possible"}));
            EXPECT_EQ(bip9["statistics"]["period"].get_int(), 144);
        } else {
            EXPECT_EQ(Keys(bip9),
                      (std::vector<std::string>{"status", "start_time", "timeout", "since"}));
        }
        // The activation height is known only once the state is active, and then "height" stands
        // before "active" in the object.
        if (step.status == "active") {
            EXPECT_EQ(Keys(mweb), (std::vector<std::string>{"type", "bip9", "height", "active"}));
            EXPECT_EQ(mweb["height"].get_int(), 432);
            EXPECT_TRUE(mweb["active"].get_bool());
        } else {
            EXPECT_EQ(Keys(mweb), (std::vector<std::string>{"type", "bip9", "active"}));
        }
    }
    // csv is enforced from the next block at 432: active already at tip 431.
    EXPECT_TRUE(Call("getblockchaininfo")["softforks"]["csv"]["active"].get_bool());
    m_chain->MineBlocks(1);
    // One block further on the height is still 432: it is the first block of the active state and
    // does not move with the tip.
    EXPECT_EQ(Call("getblockchaininfo")["softforks"]["mweb"]["height"].get_int(), 432);
}

TEST_F(ChainRpcTest, DeploymentBuildersLeaveOutWhatIsNotReported) {
    // A copy, so the schedule changed below is not the one the chain itself uses.
    Consensus::Params params = ActiveChainParams().GetConsensus();
    LOCK(cs_main);
    UniValue softforks(UniValue::VOBJ);
    // The largest int as a height means that the rule is never enforced, and nothing at all is
    // added for it.
    BuriedDeploymentJson(softforks, "never", std::numeric_limits<int>::max());
    // The tip is genesis, so the next block is 1: a rule at height 1 is reported as active, one at
    // height 2 is not yet.
    BuriedDeploymentJson(softforks, "next", 1);
    BuriedDeploymentJson(softforks, "later", 2);
    // A start time of -2 marks a deployment that never starts. The options test below relies on
    // the same value for mweb.
    params.deployments[Consensus::DEPLOYMENT_TESTDUMMY].nStartTime = -2;
    Bip9DeploymentJson(softforks, "disabled", params, Consensus::DEPLOYMENT_TESTDUMMY);
    // Comparing the whole text shows that neither "never" nor "disabled" left an entry, not even
    // an empty one.
    EXPECT_EQ(softforks.write(), R"({"next":{"type":"buried","active":true,"height":1},)"
                                 R"("later":{"type":"buried","active":false,"height":2}})");
}

// The chain options that change the deployments, each on a fresh chain.
TEST(ChainRpcOptions, DeploymentOptionsShowInTheChainInformation) {
    // The parameters must be those of regtest before the two schedules are read from them.
    SelectNetwork("regtest");
    // The schedules are copied by value, since the parameters they come from are replaced each
    // time the network is selected again.
    const Consensus::DeploymentParams mweb_schedule =
        testlib::RegtestFixture::Params().GetConsensus().deployments[Consensus::DEPLOYMENT_MWEB];
    const Consensus::DeploymentParams dummy_schedule =
        testlib::RegtestFixture::Params()
            .GetConsensus()
            .deployments[Consensus::DEPLOYMENT_TESTDUMMY];
    testlib::RegisterNodeRpcTablesOnce();
    // The fixture leaves its options forced to "", which -vbparams does not
    // take: each deployment's own schedule is forced back instead.
    const auto restore = [](const char* name, const Consensus::DeploymentParams& schedule) {
        // The form that "-vbparams" takes: name, start time, timeout, start height and timeout
        // height, separated by colons.
        return StringFormat("%s:%d:%d:%d:%d", name, schedule.nStartTime, schedule.nTimeout,
                            schedule.nStartHeight, schedule.nTimeoutHeight);
    };
    // Builds a chain with the given options, mines to the height and returns the deployments that
    // getblockchaininfo reports. It then puts the option and the network parameters back, so each
    // call leaves the defaults for the next one.
    const auto info = [](const testlib::RegtestFixtureOptions& options, int height,
                         const std::string& vbparams_after) {
        UniValue softforks;
        {
            testlib::RegtestFixture chain(options);
            chain.MineBlocks(height);
            NodeContext node;
            node.chainman = &g_chainman;
            util::Ref context{node};
            JSONRPCRequest request(context);
            request.strMethodName = "getblockchaininfo";
            request.params = UniValue(UniValue::VARR);
            // Copied to the outer variable, because the chain ends with this block. It has to end
            // before the option is forced back, since the fixture resets its options when it goes.
            softforks = g_rpcCommandTable.Execute(request)["softforks"];
        }
        if (!vbparams_after.empty()) gArgs.ForceOption("-vbparams", vbparams_after);
        // Selecting the network again rebuilds the parameters from the options as they are now.
        // Without this the changed schedule would remain for later tests.
        SelectNetwork("regtest");
        return softforks;
    };
    testlib::RegtestFixtureOptions never;
    // With the start time at -2 the deployment must be missing from the answer altogether, not
    // listed as inactive.
    never.args = {{"-vbparams", "mweb:-2:0"}};
    EXPECT_FALSE(info(never, 0, restore("mweb", mweb_schedule)).exists("mweb"));

    testlib::RegtestFixtureOptions by_height;
    // Setting heights in place of times turns the deployment into one that is reported as "bip8",
    // here from height 144 to 1000.
    by_height.args = {{"-vbparams", "testdummy:0:0:144:1000"}};
    // At tip 143 the state shown is that of block 144, the start height, so the bit and the
    // statistics of a started deployment are expected.
    const UniValue dummy = info(by_height, 143, restore("testdummy", dummy_schedule))["testdummy"];
    EXPECT_EQ(Keys(dummy), (std::vector<std::string>{"type", "bip8", "active"}));
    EXPECT_EQ(dummy["type"].get_str(), "bip8");
    EXPECT_EQ(Keys(dummy["bip8"]),
              (std::vector<std::string>{"status", "bit", "start_height", "timeout_height", "since",
                                        "statistics"}));
    EXPECT_EQ(dummy["bip8"]["start_height"].get_int(), 144);
    EXPECT_EQ(dummy["bip8"]["timeout_height"].get_int(), 1000);

    // A buried rule at h: not yet at tip h - 2, enforced from tip h - 1.
    for (const auto& [tip, active] : std::vector<std::pair<int, bool>>{{8, false}, {9, true}}) {
        testlib::RegtestFixtureOptions segwit;
        segwit.args = {{"-segwitheight", "10"}};
        // The empty last argument leaves "-vbparams" alone, because this case changes only the
        // segwit height.
        const UniValue rule = info(segwit, tip, "")["segwit"];
        EXPECT_EQ(rule.write(), StringFormat(R"({"type":"buried","active":%s,"height":10})",
                                             active ? "true" : "false"))
            << tip;
    }
    // Confirms that the last restoration worked: the height of 10 is gone and regtest's 0 is back.
    EXPECT_EQ(testlib::RegtestFixture::Params().GetConsensus().nSegwitHeight, 0);
}

// Transactions built in the test enter the node's pool; every figure is
// checked against the sizes and fees chosen here.
class PoolRpcTest : public ChainRpcTest {
protected:
    // With 110 blocks the coinbases of the lowest heights have the 100 confirmations that spending
    // requires. The standardness rules are switched off because the tests pay to simple scripts.
    void SetUp() override {
        ChainRpcTest::SetUp();
        m_chain->MineBlocks(110);
        g_require_standard = false;
    }
    void TearDown() override {
        // The setting is a global and would otherwise stay off for the tests that run after this
        // one.
        g_require_standard = true;
        ChainRpcTest::TearDown();
    }
    // A failed assertion leaves this helper only; the calling test is marked as failed but goes
    // on.
    void Admit(const CTransactionRef& tx) {
        ASSERT_TRUE(testlib::AdmitToPool(*m_node.mempool, tx));
    }
    // A virtual byte is four weight units, rounded up: a weight of 561 gives (561 + 3) / 4 = 141.
    static int64_t VSize(const CTransactionRef& tx) { return (TxWeight(*tx) + 3) / 4; }
};

// Three transactions, each spending the one before it. The middle one is examined most closely, as
// it has both an ancestor and a descendant.
TEST_F(PoolRpcTest, AChainOfThreeShowsItsRelativesAndTheirTotals) {
    // The three fees differ, so that each sum reveals which transactions went into it: 30000 can
    // be a plus b, and 50000 only b plus c.
    const CAmount fee_a = 10000, fee_b = 20000, fee_c = 30000;
    const CTransactionRef a = m_chain->SpendCoinbase(1, fee_a);
    const CAmount value_a = m_chain->CoinbaseValue(1) - fee_a;
    const CTransactionRef b =
        testlib::RegtestFixture::Spend({COutPoint(a->GetHash(), 0)}, {value_a - fee_b});
    const CTransactionRef c =
        testlib::RegtestFixture::Spend({COutPoint(b->GetHash(), 0)}, {value_a - fee_b - fee_c});
    // Parents go first: a child whose input is neither in the chain nor in the pool would not be
    // admitted.
    for (const CTransactionRef& tx : {a, b, c}) Admit(tx);
    const std::string ta = a->GetHash().ToHex(), tb = b->GetHash().ToHex(),
                      tc = c->GetHash().ToHex();

    // Builds the expected JSON array from the ids. The hexadecimal form shows the bytes in
    // reverse, so sorting the texts would give another order than sorting the hashes.
    const auto sorted = [](std::vector<std::string> ids) {
        // The pool's sets order by the txid's raw bytes.
        std::sort(ids.begin(), ids.end(), [](const std::string& x, const std::string& y) {
            return uint256S(x) < uint256S(y);
        });
        std::string text = "[";
        for (const std::string& id : ids) text += (text.size() > 1 ? "," : "") + Quoted(id);
        return text + "]";
    };
    EXPECT_EQ(Call("getmempoolancestors", "[" + Quoted(tc) + "]").write(), sorted({ta, tb}));
    EXPECT_EQ(Call("getmempooldescendants", "[" + Quoted(ta) + "]").write(), sorted({tb, tc}));
    // A transaction does not belong to its own ancestors here, whereas the counts and sums of its
    // entry further down include it.
    EXPECT_EQ(Call("getmempoolancestors", "[" + Quoted(ta) + "]").write(), "[]");
    // The verbose form is an object keyed by txid, so an empty result is "{}" and not "[]".
    EXPECT_EQ(Call("getmempooldescendants", "[" + Quoted(tc) + ", true]").write(), "{}");
    EXPECT_EQ(Keys(Call("getmempoolancestors", "[" + Quoted(tc) + ", true]")).size(), 2u);

    const UniValue entry = Call("getmempoolentry", "[" + Quoted(tb) + "]");
    EXPECT_EQ(Keys(entry), (std::vector<std::string>{"fees",
                                                     "vsize",
                                                     "weight",
                                                     "mwebweight",
                                                     "fee",
                                                     "modifiedfee",
                                                     "time",
                                                     "height",
                                                     "descendantcount",
                                                     "descendantsize",
                                                     "descendantmwebweight",
                                                     "descendantfees",
                                                     "ancestorcount",
                                                     "ancestorsize",
                                                     "ancestormwebweight",
                                                     "ancestorfees",
                                                     "wtxid",
                                                     "depends",
                                                     "spentby",
                                                     "bip125-replaceable",
                                                     "unbroadcast"}));
    EXPECT_EQ(entry["vsize"].get_int64(), VSize(b));
    EXPECT_EQ(entry["weight"].get_int64(), TxWeight(*b));
    EXPECT_EQ(entry["mwebweight"].get_int64(), 0);
    EXPECT_EQ(entry["fee"].write(), "0.00020000");
    // Amounts are in coins with eight decimals. For the middle transaction the ancestor figure is
    // 10000 + 20000 and the descendant figure 20000 + 30000 of the smallest unit.
    EXPECT_EQ(entry["fees"].write(),
              R"({"base":0.00020000,"modified":0.00020000,"ancestor":0.00030000,)"
              R"("descendant":0.00050000})");
    EXPECT_EQ(entry["height"].get_int(), 110);
    EXPECT_EQ(entry["descendantcount"].get_int(), 2);
    // The totals count the transaction itself, so the descendant size is its own size plus that of
    // its one child, and both counts are 2.
    EXPECT_EQ(entry["descendantsize"].get_int64(), VSize(b) + VSize(c));
    EXPECT_EQ(entry["descendantfees"].get_int64(), fee_b + fee_c);
    EXPECT_EQ(entry["ancestorcount"].get_int(), 2);
    EXPECT_EQ(entry["ancestorsize"].get_int64(), VSize(a) + VSize(b));
    EXPECT_EQ(entry["ancestorfees"].get_int64(), fee_a + fee_b);
    EXPECT_EQ(entry["wtxid"].get_str(), b->GetWitnessHash().ToHex());
    // These two lists name direct relatives: the parent it spends and the child that spends it.
    EXPECT_EQ(entry["depends"].write(), "[" + Quoted(ta) + "]");
    EXPECT_EQ(entry["spentby"].write(), "[" + Quoted(tc) + "]");
    EXPECT_FALSE(entry["bip125-replaceable"].get_bool());
    EXPECT_FALSE(entry["unbroadcast"].get_bool());

    // A fee delta moves the modified figures only; the integer totals are
    // drimlets, the "fees" object coins.
    Call("prioritisetransaction", "[" + Quoted(tc) + ", 0, " + std::to_string(12345 - fee_c) + "]");
    const UniValue prioritised = Call("getmempoolentry", "[" + Quoted(tc) + "]");
    // The delta is 12345 - 30000 = -17655, which brings the modified fee to 12345. This
    // transaction has no descendants, so its descendant total is its own modified fee.
    EXPECT_EQ(prioritised["descendantfees"].get_int64(), 12345);
    EXPECT_EQ(prioritised["fees"]["descendant"].write(), "0.00012345");
    EXPECT_EQ(prioritised["fees"]["base"].write(), "0.00030000");
    EXPECT_EQ(prioritised["fee"].write(), "0.00030000");

    // The verbose listing holds the same reports.
    const UniValue verbose = Call("getrawmempool", "[true]");
    EXPECT_EQ(verbose.size(), 3u);
    EXPECT_EQ(verbose[tb].write(), Call("getmempoolentry", "[" + Quoted(tb) + "]").write());
    const UniValue plain = Call("getrawmempool");
    EXPECT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].get_str(), ta);  // fewest ancestors first
    // Explicit nulls stand for the defaults: the plain list without a sequence number.
    EXPECT_EQ(Call("getrawmempool", "[null, null]").write(), plain.write());
    const UniValue with_sequence = Call("getrawmempool", "[false, true]");
    EXPECT_EQ(Keys(with_sequence), (std::vector<std::string>{"txids", "mempool_sequence"}));
    EXPECT_EQ(with_sequence["txids"].write(), plain.write());
    {
        // The sequence may be read under the pool's lock only. Nothing enters the pool between the
        // command and this line, so the numbers agree.
        LOCK(m_node.mempool->m_pool_lock);
        EXPECT_EQ(with_sequence["mempool_sequence"].get_int64(),
                  static_cast<int64_t>(m_node.mempool->GetSequence()));
    }

    const UniValue info = Call("getmempoolinfo");
    EXPECT_EQ(Keys(info),
              (std::vector<std::string>{"loaded", "size", "bytes", "usage", "maxmempool",
                                        "mempoolminfee", "minrelaytxfee", "unbroadcastcount"}));
    EXPECT_EQ(info["size"].get_int(), 3);
    // The pool's byte count adds up virtual sizes, not serialized ones.
    EXPECT_EQ(info["bytes"].get_int64(), VSize(a) + VSize(b) + VSize(c));
    EXPECT_EQ(info["maxmempool"].get_int64(), 300000000);
    EXPECT_EQ(info["minrelaytxfee"].write(), "0.00001000");
    // No transaction has been evicted yet, so the relay minimum is the one that counts.
    EXPECT_EQ(info["mempoolminfee"].write(), "0.00001000");

    // After an eviction the pool's own floor is the higher one.
    {
        LOCK(m_node.mempool->m_pool_lock);
        // Sets the floor directly, as an eviction would leave it, instead of filling the pool up
        // to its limit.
        m_node.mempool->RaiseRollingMinimum(FeeRate(5000));
    }
    const UniValue raised = Call("getmempoolinfo");
    EXPECT_EQ(raised["mempoolminfee"].write(), "0.00005000");
    // The relay minimum is a setting and does not move with the pool's own floor.
    EXPECT_EQ(raised["minrelaytxfee"].write(), "0.00001000");
}

// Two children of one parent show the order of "spentby"; a child with two inputs from one parent
// shows that "depends" holds no duplicates.
TEST_F(PoolRpcTest, ChildrenAreListedByTheRawBytesOfTheirTxids) {
    // Half of a coinbase's value, so that one coinbase pays for two outputs with something left
    // for the fee.
    const CAmount half = m_chain->CoinbaseValue(1) / 2;
    const CTransactionRef split =
        testlib::RegtestFixture::Spend({m_chain->CoinbaseOutput(2)}, {half - 5000, half - 5000});
    Admit(split);
    std::vector<CTransactionRef> children;
    for (uint32_t n = 0; n < 2; ++n) {
        // Each child spends an output of half - 5000 and pays half - 20000, which leaves a fee of
        // 15000.
        children.push_back(
            testlib::RegtestFixture::Spend({COutPoint(split->GetHash(), n)}, {half - 20000}));
        Admit(children.back());
    }
    // The txids follow from the contents of the transactions, so the expected order cannot be
    // written down in advance. It is computed with the comparison of the hashes themselves.
    std::sort(children.begin(), children.end(),
              [](const CTransactionRef& x, const CTransactionRef& y) {
                  return x->GetHash() < y->GetHash();
              });
    const UniValue entry = Call("getmempoolentry", "[" + Quoted(split->GetHash().ToHex()) + "]");
    EXPECT_EQ(entry["spentby"].write(), "[" + Quoted(children[0]->GetHash().ToHex()) + "," +
                                            Quoted(children[1]->GetHash().ToHex()) + "]");
    // A child spending both outputs of one parent lists it once.
    const CTransactionRef pair =
        testlib::RegtestFixture::Spend({m_chain->CoinbaseOutput(3)}, {half - 5000, half - 5000});
    Admit(pair);
    // The inputs add up to 2 * half - 10000 and the output takes 2 * half - 30000, so the fee is
    // 20000.
    const CTransactionRef both = testlib::RegtestFixture::Spend(
        {COutPoint(pair->GetHash(), 0), COutPoint(pair->GetHash(), 1)}, {2 * half - 30000});
    Admit(both);
    EXPECT_EQ(
        Call("getmempoolentry", "[" + Quoted(both->GetHash().ToHex()) + "]")["depends"].write(),
        "[" + Quoted(pair->GetHash().ToHex()) + "]");
}

TEST_F(PoolRpcTest, PoolCommandsRefuseBadArgumentsBeforeTheyLookAtThePool) {
    const std::string unknown(64, 'c');
    // One digit short of a hash, to reach the length check.
    const std::string short_id(63, 'c');
    const Failure not_in_pool{-5, "Transaction not in mempool"};
    // The row with "zz" and "yes" has two bad arguments and answers for the second: the type of
    // the flag is checked before the txid is parsed. These commands name the txid by its position,
    // "parameter 1". savemempool refuses here because this pool has not been marked as loaded, so
    // an incomplete pool cannot replace a saved one.
    ExpectFailures({
        {"getmempoolentry", "[" + Quoted(unknown) + "]", not_in_pool},
        {"getmempoolancestors", "[" + Quoted(unknown) + "]", not_in_pool},
        {"getmempooldescendants", "[" + Quoted(unknown) + ", true]", not_in_pool},
        {"getmempoolentry",
         "[" + Quoted(short_id) + "]",
         {-8, "parameter 1 must be of length 64 (not 63, for '" + short_id + "')"}},
        {"getmempoolancestors",
         "[\"zz\", \"yes\"]",
         {-1, "JSON value is not a boolean as expected"}},
        {"getmempoolentry", "[1]", {-1, "JSON value is not a string as expected"}},
        {"getrawmempool",
         "[true, true]",
         {-8, "Verbose results cannot contain mempool sequence values."}},
        {"getrawmempool", "[1]", {-1, "JSON value is not a boolean as expected"}},
        {"savemempool", "[]", {-1, "The mempool was not loaded yet"}},
    });
    EXPECT_EQ(Call("getrawmempool").write(), "[]");
    EXPECT_EQ(Call("getrawmempool", "[true]").write(), "{}");
    const UniValue info = Call("getmempoolinfo");
    EXPECT_EQ(info["size"].get_int(), 0);
    EXPECT_EQ(info["bytes"].get_int(), 0);
    EXPECT_EQ(info["unbroadcastcount"].get_int(), 0);
    // A new pool counts as not loaded until SetLoaded() says so.
    EXPECT_FALSE(info["loaded"].get_bool());

    // A witness hash that differs from the txid is not a key.
    const CTransactionRef tx = m_chain->SpendCoinbase(1, 10000);
    Admit(tx);
    // Without a witness the two hashes are equal, and the lookup would rightly find the
    // transaction.
    if (tx->GetWitnessHash() != tx->GetHash()) {
        EXPECT_EQ(FailureOf("getmempoolentry", "[" + Quoted(tx->GetWitnessHash().ToHex()) + "]"),
                  not_in_pool);
    }

    // Without a pool: argument errors first, then -33.
    m_node.mempool.reset();
    const Failure no_pool{-33, "Mempool disabled or instance not found"};
    for (const char* method : {"getmempoolinfo", "getrawmempool", "savemempool"}) {
        EXPECT_EQ(FailureOf(method), no_pool) << method;
    }
    for (const char* method : {"getmempoolentry", "getmempoolancestors", "getmempooldescendants"}) {
        EXPECT_EQ(FailureOf(method, "[" + Quoted(unknown) + "]"), no_pool) << method;
        // "00" is too short for a txid. Its -8 instead of -33 shows that the argument is checked
        // first.
        EXPECT_EQ(FailureOf(method, "[\"00\"]").code, -8) << method;
    }
    // Without a node context at all.
    util::Ref empty;
    for (const char* method : {"getmempoolinfo", "getblockchaininfo", "getchaintips"}) {
        // CallIn() takes the context as an argument, so the same commands run against one that
        // holds nothing. They must answer with an internal error code instead of using a missing
        // node.
        EXPECT_EQ(FailureOfCall([&] { CallIn(empty, method, "[]"); }),
                  (Failure{-32603, "Node context not found"}))
            << method;
    }
}

// Puts a peg-in and an extension-only spend of its output into the pool. The two are linked
// through an extension output and not through a transparent one, and the relations reported must
// show that link just the same.
TEST_F(PoolRpcTest, APegInShowsItsExtensionPartAndItsExtensionChildDependsOnIt) {
    // Extension transactions are accepted once the extension is active, which on this chain is at
    // height 432.
    m_chain->MineBlocks(432 - m_chain->Height());
    mwtest::MwebTxFactory factory;
    const mwtest::BuiltMwebTx pegin = factory.PegIn({40 * COIN}, 1000);
    const mw::Hash& kernel_id = pegin.tx->GetKernels().at(0).GetKernelID();
    // What is pegged in covers the extension output and the extension fee: 40 coins plus 1000.
    const CAmount pegin_amount = 40 * COIN + 1000;
    // The first output pays the pegged amount to a script with the kernel's id, which ties the
    // transparent side to that kernel. The second returns the rest less a transparent fee of
    // 20000.
    CMutableTransaction pay = testlib::SpendMutable(
        {m_chain->CoinbaseOutput(1)},
        {CTxOut(pegin_amount, testlib::PegInScript(kernel_id)),
         CTxOut(m_chain->CoinbaseValue(1) - pegin_amount - 20000, testlib::PaddedTrueScript())});
    pay.m_mwebTx = pegin.tx;
    const CTransactionRef parent = MakeTransactionRef(std::move(pay));
    Admit(parent);
    // The new output and the fee add up to the 40 coins that are spent: 40 * COIN - 5000 + 5000.
    const mwtest::BuiltMwebTx spend = factory.Spend(pegin.coins, {40 * COIN - 5000}, 5000);
    // Has neither transparent inputs nor outputs; all it carries is the extension part.
    CMutableTransaction extension_only;
    extension_only.m_mwebTx = spend.tx;
    const CTransactionRef child = MakeTransactionRef(std::move(extension_only));
    Admit(child);

    const std::string parent_id = parent->GetHash().ToHex();
    const UniValue entry = Call("getmempoolentry", "[" + Quoted(parent_id) + "]");
    // Asserted before the members are read, and the whole entry is printed if the part is missing.
    ASSERT_TRUE(entry.exists("mweb")) << entry.write();
    const UniValue& mweb = entry["mweb"];
    EXPECT_EQ(Keys(mweb), (std::vector<std::string>{"weight", "fee", "lock_height", "pegins",
                                                    "pegouts", "inputs", "outputs"}));
    EXPECT_EQ(mweb["weight"]["base"].get_int64(), entry["mwebweight"].get_int64());
    EXPECT_EQ(mweb["weight"]["base"].get_int64(),
              static_cast<int64_t>(pegin.tx->GetBody().CalcWeight()));
    // This is the extension's own fee of 1000, apart from the 20000 paid on the transparent side.
    EXPECT_EQ(mweb["fee"].write(), "0.00001000");
    EXPECT_EQ(mweb["lock_height"].get_int(), 0);
    EXPECT_EQ(mweb["pegins"].write(), "[{\"amount\":" + std::to_string(pegin_amount) +
                                          ",\"kernel_id\":\"" + BytesToHex(kernel_id.span()) +
                                          "\"}]");
    EXPECT_EQ(mweb["pegouts"].write(), "[]");
    EXPECT_EQ(mweb["inputs"].write(), "[]");
    // An output is listed by its id, the same value that a later spend names as its input.
    EXPECT_EQ(mweb["outputs"].write(),
              "[" + Quoted(BytesToHex(pegin.coins.at(0).output.GetOutputID().span())) + "]");
    EXPECT_EQ(entry["spentby"].write(), "[" + Quoted(child->GetHash().ToHex()) + "]");

    const UniValue child_entry =
        Call("getmempoolentry", "[" + Quoted(child->GetHash().ToHex()) + "]");
    // The child has no transparent input, so this parent can only have been found through the
    // extension input checked in the next line.
    EXPECT_EQ(child_entry["depends"].write(), "[" + Quoted(parent_id) + "]");
    EXPECT_EQ(child_entry["mweb"]["inputs"].write(), mweb["outputs"].write());
    EXPECT_EQ(child_entry["mweb"]["pegins"].write(), "[]");
    // As with the other totals, the ancestor weight includes the transaction's own.
    EXPECT_EQ(child_entry["ancestormwebweight"].get_int64(),
              entry["mwebweight"].get_int64() + child_entry["mwebweight"].get_int64());
    // A transaction without an extension part has none.
    const CTransactionRef plain = m_chain->SpendCoinbase(2, 10000);
    Admit(plain);
    EXPECT_FALSE(
        Call("getmempoolentry", "[" + Quoted(plain->GetHash().ToHex()) + "]").exists("mweb"));
}

// A peg-in mined into an extension block, read back at both verbosities.
TEST_F(PoolRpcTest, ExtensionBlocksShowTheirHeaderOutputsAndKernels) {
    // The parent of the block under test is then itself an extension block, so its totals can be
    // read as the starting point for the comparisons.
    m_chain->MineBlocks(432 - m_chain->Height());
    const std::string parent_hash = TipHash();
    mwtest::MwebTxFactory factory;
    const mwtest::BuiltMwebTx pegin = factory.PegIn({40 * COIN}, 1000);
    const mw::Hash& kernel_id = pegin.tx->GetKernels().at(0).GetKernelID();
    const CAmount pegin_amount = 40 * COIN + 1000;
    testlib::BlockContents contents;
    // The transparent side pays a fee of 1000 here: the coinbase's value less the pegged amount
    // less the second output.
    contents.txs = {MakeTransactionRef(testlib::SpendMutable(
        {m_chain->CoinbaseOutput(1)},
        {CTxOut(pegin_amount, testlib::PegInScript(kernel_id)),
         CTxOut(m_chain->CoinbaseValue(1) - pegin_amount - 1000, testlib::PaddedTrueScript())}))};
    // In a block the extension transactions are handed over apart from the transparent ones, so
    // the transaction above carries no extension part itself.
    contents.mweb_txs = {pegin.tx};
    // The coinbase claims both fees, 1000 from the transparent transaction and 1000 from the
    // extension kernel.
    contents.coinbase_bonus = 2000;
    m_chain->MineBlock(contents);
    const std::string hash = Quoted(TipHash());

    const UniValue parent = Call("getblockheader", "[" + Quoted(parent_hash) + "]");
    const UniValue header = Call("getblockheader", "[" + hash + "]");
    // The block is the tip, so it has no next block. The extension keys stand between the common
    // ones and the previous hash.
    EXPECT_EQ(Keys(header), With(HEADER_KEYS, {"mweb_header", "mweb_amount", "prev_mweb_amount",
                                               "previousblockhash"}));
    EXPECT_EQ(Keys(header["mweb_header"]),
              (std::vector<std::string>{"hash", "height", "kernel_offset", "stealth_offset",
                                        "num_kernels", "num_txos", "kernel_root", "output_root",
                                        "leaf_root"}));
    // The pegged amount is 40 coins plus 1000, and the fee of 1000 leaves the extension again, so
    // its balance grows by exactly 40 coins.
    EXPECT_EQ(header["mweb_amount"].get_int64(), parent["mweb_amount"].get_int64() + 40 * COIN);
    EXPECT_EQ(header["prev_mweb_amount"].get_int64(), parent["mweb_amount"].get_int64());

    const UniValue one = Call("getblock", "[" + hash + ", 1]");
    const UniValue two = Call("getblock", "[" + hash + ", 2]");
    const UniValue& mweb = one["mweb"];
    EXPECT_EQ(Keys(mweb), With(Keys(header["mweb_header"]), {"inputs", "outputs", "kernels"}));
    // The block form repeats the extension header's fields, so the two commands are compared key
    // by key.
    for (const std::string& key : Keys(header["mweb_header"])) {
        EXPECT_EQ(mweb[key].write(), header["mweb_header"][key].write()) << key;
    }
    // The counters in the extension header run over the whole chain. The block's own share is
    // therefore the difference from its parent.
    EXPECT_EQ(mweb["num_txos"].get_int64(),
              parent["mweb_header"]["num_txos"].get_int64() + pegin.tx->GetOutputs().size());
    EXPECT_EQ(mweb["num_kernels"].get_int64(),
              parent["mweb_header"]["num_kernels"].get_int64() + pegin.tx->GetKernels().size());
    EXPECT_EQ(mweb["inputs"].write(), "[]");
    // At verbosity 1 the outputs are a list of ids; at verbosity 2 each one is an object, which is
    // checked further down.
    EXPECT_EQ(mweb["outputs"].write(),
              "[" + Quoted(BytesToHex(pegin.coins.at(0).output.GetOutputID().span())) + "]");

    const UniValue& kernel = two["mweb"]["kernels"][0];
    EXPECT_EQ(Keys(kernel), (std::vector<std::string>{"kernel_id", "features", "commit", "fee",
                                                      "lock_height", "excess", "signature"}));
    // Verbosity 1 lists a kernel by its commitment, and verbosity 2 gives the same value twice, as
    // "commit" and as "excess". The kernel's id is a different value, and it is the one that the
    // peg-in script refers to.
    EXPECT_EQ(kernel["commit"].get_str(), mweb["kernels"][0].get_str());
    EXPECT_EQ(kernel["excess"].get_str(), mweb["kernels"][0].get_str());
    EXPECT_EQ(kernel["kernel_id"].get_str(), BytesToHex(kernel_id.span()));
    EXPECT_NE(kernel["kernel_id"].get_str(), kernel["commit"].get_str());
    EXPECT_EQ(kernel["fee"].get_int64(), 1000);
    EXPECT_EQ(kernel["lock_height"].get_int64(), 0);
    const UniValue& output = two["mweb"]["outputs"][0];
    EXPECT_EQ(Keys(output),
              (std::vector<std::string>{"output_id", "commit", "sender_pubkey", "receiver_pubkey",
                                        "range_proof", "message"}));
    EXPECT_EQ(output["output_id"].get_str(), mweb["outputs"][0].get_str());
    // A range proof has a fixed length of 675 bytes, so 1350 digits.
    EXPECT_EQ(output["range_proof"].get_str().size(), 2 * 675u);
    // The extension block counts in "size" only.
    const std::shared_ptr<const CBlock> block = m_chain->ActiveBlocks().back();
    EXPECT_EQ(one["size"].get_int64(),
              static_cast<int64_t>(BlockSerializedSize(*block, PROTOCOL_VERSION)));
    // Serialized without the extension the block must be smaller than the reported size, which
    // shows that the extension block was counted in it.
    EXPECT_LT(
        static_cast<int64_t>(BlockSerializedSize(*block, PROTOCOL_VERSION | SERIALIZE_NO_MWEB)),
        one["size"].get_int64());
    EXPECT_EQ(one["weight"].get_int64(), static_cast<int64_t>(BlockWeight(*block)));
}

TEST_F(PoolRpcTest, SaveMempoolWritesOnceTheLoadHasFinished) {
    const CTransactionRef tx = m_chain->SpendCoinbase(1, 10000);
    Admit(tx);
    // Lifts the refusal that the command gives for a pool that is still loading.
    m_node.mempool->SetLoaded(true);
    EXPECT_TRUE(Call("savemempool").isNull());
    // The file goes to the data directory that the chain's fixture has set up.
    EXPECT_TRUE(fs::exists(GetDataDirectory() / "mempool.dat"));
    EXPECT_TRUE(Call("getmempoolinfo")["loaded"].get_bool());
}

TEST_F(PoolRpcTest, InvalidatingTenBlocksReturnsTheirTransactionsAndReconsideringRestores) {
    // One spend in each of the last ten blocks.
    std::vector<CTransactionRef> spends;
    // Block 110 + n spends the coinbase of block n: the first one mined here is 111, the last 120.
    // The spends go straight into blocks and not through a pool.
    for (int height = 1; height <= 10; ++height) {
        spends.push_back(m_chain->SpendCoinbase(height, 10000));
        m_chain->MineBlock({spends.back()});
    }
    const std::string tip = TipHash();
    // The lowest of the ten blocks. Invalidating it takes all the blocks above it off the chain as
    // well.
    const std::string first = HashAt(111);
    EXPECT_TRUE(Call("invalidateblock", "[" + Quoted(first) + "]").isNull());
    EXPECT_EQ(m_chain->Height(), 110);
    // The transactions of the disconnected blocks come back to the fixture's pool, which is the
    // one that the chain state works with, not to the pool in m_node.
    for (const CTransactionRef& tx : spends) {
        EXPECT_TRUE(m_chain->Pool().HasTx(tx->GetHash())) << tx->GetHash().ToHex();
    }
    EXPECT_TRUE(Call("reconsiderblock", "[" + Quoted(first) + "]").isNull());
    // Reconsidering the first block clears its descendants too; otherwise the chain could not
    // return to the old tip.
    EXPECT_EQ(TipHash(), tip);
    // Connecting the blocks again removes their transactions from the pool.
    EXPECT_EQ(m_chain->Pool().size(), 0u);
    // Reconsidering a block without marks still answers null.
    EXPECT_TRUE(Call("reconsiderblock", "[" + Quoted(tip) + "]").isNull());
}

// Runs each refusal and then looks at the chain to see that nothing was changed on the way.
TEST_F(ChainRpcTest, MaintenanceCommandsRefuseWithoutChangingAnything) {
    m_chain->MineBlocks(30);
    const std::string tip = TipHash();
    const std::string unknown = Quoted(std::string(64, 'd'));
    // Outside prune mode the mode is checked before the value: -1 gets the same answer as 10,
    // while in prune mode below it is refused as a negative height.
    ExpectFailures({
        {"invalidateblock", "[" + unknown + "]", {-5, "Block not found"}},
        {"reconsiderblock", "[" + unknown + "]", {-5, "Block not found"}},
        {"preciousblock", "[" + unknown + "]", {-5, "Block not found"}},
        {"preciousblock", "[\"0\"]", {-8, "blockhash must be of length 64 (not 1, for '0')"}},
        // The genesis block stays: without it the chain would be empty.
        {"invalidateblock",
         "[" + Quoted(HashAt(0)) + "]",
         {-8, "Invalid parameter, the genesis block cannot be invalidated"}},
        {"pruneblockchain", "[10]", {-1, "Cannot prune blocks because node is not in prune mode."}},
        {"pruneblockchain", "[-1]", {-1, "Cannot prune blocks because node is not in prune mode."}},
    });
    EXPECT_EQ(TipHash(), tip);
    EXPECT_EQ(Call("getblockcount").get_int(), 30);
    // All 31 blocks, genesis included, are still on the active chain.
    EXPECT_EQ(Call("getblockheader", "[" + Quoted(HashAt(0)) + "]")["confirmations"].get_int(), 31);

    // In prune mode on a chain too short to prune: every refusal keeps the
    // blocks.
    fPruneMode = true;
    const Failure too_short{-1, "Blockchain is too short for pruning."};
    // 1000000000 is still taken as a height and meets the chain's length. 2000000000 is taken as a
    // time, and the search for a block that late fails first, with an error of its own.
    ExpectFailures({
        {"pruneblockchain", "[-1]", {-8, "Negative block height."}},
        {"pruneblockchain", "[10]", too_short},
        {"pruneblockchain", "[1000000000]", too_short},
        {"pruneblockchain",
         "[2000000000]",
         {-8, "Could not find block with at least the specified timestamp."}},
        {"pruneblockchain", "[\"10\"]", {-1, "JSON value is not an integer as expected"}},
    });
    // Any "-prune" value but 1 prunes automatically and shows its target.
    const uint64_t saved_target = g_prune_target_bytes;
    // 600 MiB in bytes, 629145600. The target and the mode are globals, so both are put back right
    // after the one command and before anything is checked.
    g_prune_target_bytes = 600 << 20;
    const UniValue automatic = Call("getblockchaininfo");
    g_prune_target_bytes = saved_target;
    fPruneMode = false;
    EXPECT_TRUE(automatic["pruned"].get_bool());
    EXPECT_EQ(automatic["pruneheight"].get_int(), 0);
    const std::vector<std::string> keys = Keys(automatic);
    // Ten keys, "chain" to "size_on_disk", come before "pruned". The four from index 10 are the
    // part that prune mode extends.
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 10, keys.begin() + 14),
              (std::vector<std::string>{"pruned", "pruneheight", "automatic_pruning",
                                        "prune_target_size"}));
    EXPECT_TRUE(automatic["automatic_pruning"].get_bool());
    EXPECT_EQ(automatic["prune_target_size"].get_int64(), 600 << 20);
    // The oldest block after genesis can still be read, so none of the refused commands deleted
    // anything.
    EXPECT_EQ(Call("getblock", "[" + Quoted(HashAt(1)) + "]")["height"].get_int(), 1);
}

// Pruning on request: the height is lowered to keep the last 288 blocks, a
// value above 1000000000 is a time, and the answer is the lowest height from
// which every block still has its data (all of them here: the one block file
// is the current one, which is never pruned).
TEST_F(ChainRpcTest, PruneblockchainKeepsTheLastBlocks) {
    // Long enough for pruning to be allowed, unlike the chain of 30 blocks in the previous test.
    m_chain->MineBlocks(1300);
    fPruneMode = true;
    const Failure shorter{-8, "Blockchain is shorter than the attempted prune height."};
    // 1301 is one above the tip. The billion counts as a height too and is refused for the same
    // reason.
    ExpectFailures({
        {"pruneblockchain", "[1301]", shorter},
        {"pruneblockchain", "[1000000000]", shorter},
        {"pruneblockchain",
         "[2000000000]",
         {-8, "Could not find block with at least the specified timestamp."}},
    });
    struct Case {
        // The argument as JSON text, and whether the command is expected to log that it lowered
        // the height.
        std::string height;
        bool lowered;
    };
    // The limit is 1300 - 288 = 1012. So 1013 is the smallest height that gets lowered and 1012
    // the largest that does not. 1000000001 is read as a time and leads to a height that needs no
    // lowering.
    for (const Case& c : std::vector<Case>{{"1300", true},
                                           {"1013", true},
                                           {"1012", false},
                                           {"1000000001", false},
                                           {"0", false}}) {
        // A capture for each case, so the text contains the messages of this one call. The
        // category is enabled for the call alone, because the message is a debug message.
        LogCapture log;
        GetDebugLogger().EnableCategory(LogCategory::RPC);
        const UniValue answer = Call("pruneblockchain", "[" + c.height + "]");
        GetDebugLogger().DisableCategory(LogCategory::RPC);
        const std::string text = log.NewText();
        EXPECT_EQ(answer.write(), "0") << c.height;
        // The answer is the same for all cases, so the log message is what tells whether the
        // height was lowered.
        EXPECT_EQ(text.find("Attempt to prune blocks close to the tip.  Retaining the minimum "
                            "number of blocks.") != std::string::npos,
                  c.lowered)
            << c.height << ": " << text;
    }
    const UniValue info = Call("getblockchaininfo");
    // The mode is a global; it is reset before the checks.
    fPruneMode = false;
    EXPECT_EQ(info["pruneheight"].get_int(), 0);
    EXPECT_EQ(Call("getblock", "[" + Quoted(HashAt(1)) + "]")["height"].get_int(), 1);
}

TEST_F(ChainRpcTest, VerifychainChecksTheStoredBlocks) {
    m_chain->MineBlocks(30);
    // Levels outside 0 to 4 and a negative depth are accepted as well and still answer true on a
    // sound chain. The arguments are the level and then the number of blocks, with 0 for all of
    // them.
    for (const char* params : {"[]", "[4, 0]", "[9]", "[-1]", "[0, 5]", "[3, -1]"}) {
        EXPECT_TRUE(Call("verifychain", params).get_bool()) << params;
    }
    EXPECT_EQ(FailureOf("verifychain", "[\"3\"]").code, -1);

    // A byte flipped inside a block within the depth fails the check.
    const CBlockIndex* entry;
    {
        LOCK(cs_main);
        entry = ChainActive().AtHeight(28);
    }
    // The chain is short enough to fit into the first block file, so the block is certainly in
    // this one.
    const fs::path file = GetBlocksDirectory() / "blk00000.dat";
    std::FILE* handle = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(handle, nullptr) << file;
    // Inside the coinbase's output script, past the 80-byte header.
    const long offset = static_cast<long>(WITH_LOCK(cs_main, entry->nDataPos)) + 80 + 50;
    ASSERT_EQ(std::fseek(handle, offset, SEEK_SET), 0);
    const int byte = std::fgetc(handle);
    // Reading the byte moved the position on, so it is set back to overwrite the same byte. C also
    // requires a positioning call between a read and a write on a stream opened for update.
    ASSERT_EQ(std::fseek(handle, offset, SEEK_SET), 0);
    // Flips all eight bits, so the new byte surely differs. Closing the file then flushes it
    // before the command reads the block.
    std::fputc(byte ^ 0xff, handle);
    std::fclose(handle);
    // A depth of 5 covers the blocks 26 to 30 and therefore the damaged one at 28; a depth of 1
    // covers the tip alone.
    EXPECT_FALSE(Call("verifychain", "[1, 5]").get_bool());
    // Below the depth nothing is read.
    EXPECT_TRUE(Call("verifychain", "[1, 1]").get_bool());
}

TEST_F(ChainRpcTest, HelpListsTheVisibleRowsAndNamedArgumentsMatch) {
    const std::string listing = Call("help").get_str();
    for (const char* name :
         {"getblockchaininfo", "getchaintxstats", "getblock", "getblockheader", "getchaintips",
          "getmempoolancestors", "getmempooldescendants", "getmempoolentry", "getmempoolinfo",
          "getrawmempool", "pruneblockchain", "savemempool", "verifychain", "preciousblock"}) {
        // Each command starts a line of the listing, so the name is searched for together with the
        // newline before it.
        EXPECT_NE(listing.find(std::string("\n") + name), std::string::npos) << name;
        // The help text of a single command begins with its name.
        EXPECT_EQ(Call("help", "[\"" + std::string(name) + "\"]").get_str().rfind(name, 0), 0u)
            << name;
    }
    // These two work when called, as the tests above show, but are kept out of the listing.
    for (const char* name : {"invalidateblock", "reconsiderblock"}) {
        EXPECT_EQ(listing.find(std::string("\n") + name), std::string::npos) << name;
    }
    const std::string verifychain_help = Call("help", "[\"verifychain\"]").get_str();
    // The defaults and the range are part of the help text and are easily forgotten when the
    // command changes.
    EXPECT_NE(verifychain_help.find("default=3, range=0-4"), std::string::npos) << verifychain_help;
    EXPECT_NE(verifychain_help.find("default=24, 0=all"), std::string::npos);
    EXPECT_NE(verifychain_help.find("How thorough the block verification is:\n"),
              std::string::npos);
    const std::string tips_help = Call("help", "[\"getchaintips\"]").get_str();
    EXPECT_NE(tips_help.find("4.  \"valid-fork\"            This branch"), std::string::npos)
        << tips_help;
}

// A file that cannot be opened gives an empty string and no error, so a caller has to check for
// that. Binary mode keeps the bytes as they are.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// An entry's fields as they were before the writer started.
struct SavedEntry {
    CBlockIndex* entry;
    uint32_t status;
    uint32_t tx_count;
    uint32_t chain_tx_count;
    CAmount mweb_amount;
    // Keeps the original header alive while the entry's own pointer is replaced again and again,
    // and is what the writer copies from.
    mw::Header::CPtr mweb_header;
};

// The block, header and chain-count reports, by RPC and by REST, while
// another thread writes the entries' fields that validation changes under
// the main lock (status bits, transaction counts, extension header and
// amounts), as a block's data arriving, invalidateblock and reconsiderblock
// do. The answers must stay those of the unchanged entries; under
// ThreadSanitizer a report that read such a field without the lock is
// flagged.
class EntryLockTest : public ChainRpcTest {
protected:
    // The REST server comes first: it sets the data directory the chain's
    // fixture then replaces with its own, as a node's start-up orders them.
    void SetUp() override {
        // The handlers get the context by reference. The node behind it is still empty at this
        // point and is filled by the set-up of the base class.
        m_server = std::make_unique<testlib::LoopbackRpcServer>(
            std::vector<std::pair<std::string, std::string>>{{"-rpcthreads", "2"}},
            [this] { StartREST(m_context); });
        ChainRpcTest::SetUp();
        // The warm-up ends once the chain and the node are ready, so no request is served from a
        // half-built node.
        m_warmup.End();
    }
    // The chain is taken down first and the server afterwards, as in the set-up order reversed. No
    // request is running by then, because each one waits for its reply.
    void TearDown() override {
        ChainRpcTest::TearDown();
        StopRestServer();
        m_server.reset();
    }

    // The REST reply's status and body.
    std::string RestAnswer(const std::string& path) {
        // A connection of its own for each request. The status stands in front of the body, so an
        // error can never equal a stored good answer.
        testlib::HttpConnection connection(m_server->port);
        const testlib::HttpReply reply =
            connection.Exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return std::to_string(reply.status) + " " + reply.body;
    }

    // The result's JSON, or the failure's code and message.
    std::string Answer(const std::string& method, const std::string& params) {
        // A default Failure means that the call succeeded. Failures become text too, so that an
        // expected error can be compared in the same way as a result.
        UniValue result;
        const Failure failure = FailureOfCall([&] { result = Call(method, params); });
        if (failure != Failure{}) return StringFormat("error %d %s", failure.code, failure.message);
        return result.write();
    }

    testlib::RpcWarmupScope m_warmup;
    std::unique_ptr<testlib::LoopbackRpcServer> m_server;
};

TEST_F(EntryLockTest, ReportsStayRightWhileAnotherThreadWritesTheEntries) {
    // Two blocks with extension headers above the one that activates them.
    m_chain->MineBlocks(434);
    // The tip is block 434 and the examined entry 433. Its parent, 432, has an extension header as
    // well, from which the previous amount is read.
    CBlockIndex* tip = m_chain->Tip();
    CBlockIndex* entry = tip->pprev;
    const std::string hash = Quoted(entry->GetBlockHash().ToHex());
    // The coinbase of block 5, a real transaction that is not in the examined block, which leads
    // getrawtransaction to its error.
    const uint256 other_txid = m_chain->ActiveBlocks()[4]->vtx[0]->GetHash();
    // Nothing left for a flush to write from the entries while they are
    // being changed.
    m_chain->State().ForceFlushStateToDisk();

    // Commands that read the entry's changeable fields: its counts and extension data, the
    // window's two ends, and the status that says whether the data is there.
    const struct {
        const char* method;
        std::string params;
    } calls[] = {
        {"getblockheader", "[" + hash + "]"},
        {"getblock", "[" + hash + ", 1]"},
        {"getblock", "[" + hash + ", 2]"},
        {"getchaintxstats", "[5, " + hash + "]"},
        {"getchaintxstats", "[]"},
        {"getrawtransaction", "[" + Quoted(other_txid.ToHex()) + ", false, " + hash + "]"},
    };
    std::vector<std::string> expected;
    // The reference answers are taken before the writer starts, while nothing changes the entries.
    for (const auto& c : calls) expected.push_back(Answer(c.method, c.params));
    const std::string bare_hash = entry->GetBlockHash().ToHex();
    const std::string rest_paths[] = {
        "/rest/block/" + bare_hash + ".json",
        "/rest/block/notxdetails/" + bare_hash + ".json",
        "/rest/headers/3/" + entry->GetAncestor(entry->nHeight - 1)->GetBlockHash().ToHex() +
            ".json",
    };
    std::vector<std::string> rest_expected;
    for (const std::string& path : rest_paths) {
        rest_expected.push_back(RestAnswer(path));
        // The entries' own fields, as the commands' answers below are checked.
        EXPECT_EQ(rest_expected.back().rfind("200 ", 0), 0u) << rest_expected.back();
        EXPECT_NE(rest_expected.back().find("\"nTx\":"), std::string::npos) << path;
    }
    // The answers compared against are those of the entries' own fields.
    {
        // Held so that the fields are read consistently with the answers. The main lock is
        // recursive, so the commands can take it again in this thread; a REST request could not,
        // as another thread answers it.
        LOCK(cs_main);
        const UniValue header = Call("getblockheader", "[" + hash + "]");
        ASSERT_TRUE(entry->mweb_header != nullptr);
        EXPECT_EQ(header["nTx"].get_int64(), entry->nTx);
        EXPECT_EQ(header["mweb_header"]["height"].get_int64(), entry->mweb_header->GetHeight());
        EXPECT_EQ(header["mweb_amount"].get_int64(), entry->mweb_amount);
        EXPECT_EQ(header["prev_mweb_amount"].get_int64(), entry->pprev->mweb_amount);
        const UniValue stats = Call("getchaintxstats", "[5, " + hash + "]");
        // The window's count is the difference between the running totals of block 433 and block
        // 428, the two ends that the writer will be changing.
        EXPECT_EQ(stats["txcount"].get_int64(), entry->nChainTx);
        EXPECT_EQ(stats["window_tx_count"].get_int64(),
                  entry->nChainTx - entry->GetAncestor(entry->nHeight - 5)->nChainTx);
    }
    // Pins down the one call that is expected to fail. The message shows that it got as far as
    // searching the block and did not stop at an argument.
    EXPECT_EQ(expected[5],
              "error -5 No such transaction found in the provided block. Use "
              "gettransaction for wallet transactions.");

    // The same figures are also offered by the interfaces that the wallet and the GUI use, so
    // their progress estimates are checked along with the commands.
    std::unique_ptr<interfaces::Chain> chain = interfaces::CreateChainInterface(m_node);
    std::unique_ptr<interfaces::Node> node = interfaces::CreateNodeInterface(&m_node);
    // Progress is never negative, so -1 shows that the handler has not run yet.
    std::atomic<double> tip_progress{-1.0};
    // The returned handler keeps the subscription alive and has to stay in scope for as long as
    // the signal is used.
    std::unique_ptr<interfaces::Handler> tips =
        node->handleNotifyBlockTip([&](SynchronizationState, interfaces::BlockTip,
                                       double progress) { tip_progress = progress; });
    double expected_progress;
    {
        LOCK(cs_main);
        expected_progress = EstimateVerificationProgress(ActiveChainParams().TxStats(), tip);
    }
    ASSERT_GT(expected_progress, 0.0);
    // The first dump of the coins serves as the reference, for its answer and for the bytes of its
    // file.
    const std::string first_dump = Answer("dumptxoutset", "[\"dump0.dat\"]");
    const std::string first_dump_bytes = ReadFile(GetDataDirectory(true) / "dump0.dat");
    ASSERT_FALSE(first_dump_bytes.empty()) << first_dump;

    // The window's ends, the entry, its parent and the tip (the dump's base):
    // failure bit flipped, counts and amounts written again, the extension
    // header replaced by an equal copy, so the previous one may be freed.
    std::vector<SavedEntry> saved;
    {
        LOCK(cs_main);
        // The entries at 428, 432, 433 and 434. The originals are copied under the lock, so that
        // they belong together and can be restored at the end.
        for (CBlockIndex* e : {entry->GetAncestor(entry->nHeight - 5), entry->pprev, entry, tip}) {
            saved.push_back({e, e->nStatus, e->nTx, e->nChainTx, e->mweb_amount, e->mweb_header});
        }
    }
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    // Each pass takes the lock, writes all four entries and lets go of it. A reader that holds the
    // lock sees an entry as it is between two passes.
    std::thread writer([&] {
        while (!stop) {
            {
                LOCK(cs_main);
                for (const SavedEntry& s : saved) {
                    CBlockIndex* e = s.entry;
                    // XOR flips the bit on each pass. The entries are marked as failed about half
                    // the time, and none of the reports may depend on it.
                    e->nStatus ^= BLOCK_FAILED_VALID;
                    // The values stay the same, but they are written, and that alone makes an
                    // unlocked read elsewhere a data race.
                    e->nTx = s.tx_count;
                    e->nChainTx = s.chain_tx_count;
                    e->mweb_amount = s.mweb_amount;
                    // The entry at 428 is from before the activation and has no extension header
                    // to replace.
                    if (s.mweb_header) {
                        e->mweb_header = std::make_shared<const mw::Header>(*s.mweb_header);
                    }
                }
            }
            ++writes;
            // Gives the other threads a chance at the lock, which this loop would otherwise take
            // again at once.
            std::this_thread::yield();
        }
    });
    while (writes == 0) std::this_thread::yield();

    const uint256 tip_hash = tip->GetBlockHash();
    // Repeats all the reports while the writer runs; one round could miss an unlucky interleaving.
    for (int round = 0; round < 30; ++round) {
        for (size_t i = 0; i < std::size(calls); ++i) {
            EXPECT_EQ(Answer(calls[i].method, calls[i].params), expected[i])
                << calls[i].method << " " << calls[i].params << " round " << round;
        }
        for (size_t i = 0; i < std::size(rest_paths); ++i) {
            EXPECT_EQ(RestAnswer(rest_paths[i]), rest_expected[i])
                << rest_paths[i] << " round " << round;
        }
        // The doubles are compared exactly: the same inputs give the same result, and any
        // difference means that a count was read wrongly.
        EXPECT_EQ(chain->VerificationProgressOf(tip_hash), expected_progress);
        EXPECT_EQ(node->VerificationProgressEstimate(), expected_progress);
        // As invalidateblock emits it: without the main lock.
        g_node_ui_signals.EmitBlockTip(SynchronizationState::POST_INIT, tip);
        // The signal calls its handlers before it returns, so the value can be checked right away.
        EXPECT_EQ(tip_progress.load(), expected_progress);
        // Dumps are slower, so one is made in every tenth round: 9, 19 and 29.
        if (round % 10 == 9) {
            // A new name for each dump keeps the first file untouched as the reference.
            const std::string name = StringFormat("dump%d.dat", round);
            std::string answer = Answer("dumptxoutset", "[" + Quoted(name) + "]");
            EXPECT_EQ(ReadFile(GetDataDirectory(true) / name), first_dump_bytes) << name;
            const size_t at = answer.find(name);
            ASSERT_NE(at, std::string::npos) << answer;
            // The answer contains the file's path. With the name put back to that of the first
            // dump, everything else must be equal.
            EXPECT_EQ(answer.replace(at, name.size(), "dump0.dat"), first_dump);
        }
    }
    stop = true;
    // Joined before the main lock is taken below, since a writer waiting for that lock could not
    // finish. It also has to end before the variables it refers to do.
    writer.join();
    // More than the one pass that was waited for at the start, so the writer did run beside the
    // reports.
    EXPECT_GT(writes.load(), 1);

    LOCK(cs_main);
    for (const SavedEntry& s : saved) {
        // The failure bit may have been left flipped by an odd number of passes, and the header is
        // a copy, so both are put back. The counts and amounts were written with their own values
        // and need nothing.
        s.entry->nStatus = s.status;
        s.entry->mweb_header = s.mweb_header;
    }
}

}  // namespace
