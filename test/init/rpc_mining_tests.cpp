// The mining commands through the command table, as the HTTP door and the
// console run them, and the helpers they answer with.
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <core_io.h>
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <lib/best_block.h>
#include <lib/block_factory.h>
#include <lib/block_hex.h>
#include <lib/node_rpc_tables.h>
#include <lib/peg_in_block.h>
#include <lib/pool_admit.h>
#include <lib/refused_extension_blocks.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <miner.h>
#include <net.h>
#include <node/node_context.h>
#include <policy/fees.h>
#include <pow.h>
#include <protocol.h>
#include <pubkey.h>
#include <rpc/mining.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/standard.h>
#include <streams.h>
#include <txmempool.h>
#include <unistd.h>
#include <util/check.h>
#include <util/fees.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using testlib::BlockHex;

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;

// Runs commands through the command table against a node context whose parts start out empty. A
// test adds only the parts it needs, so the failure it gets also shows how far a command went: a
// missing mempool, chain-state manager or context each has its own code and text, and reaching one
// means the checks before it passed. Derived fixtures add the parts step by step, up to a real
// regtest chain.
class MiningRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    // Bases are constructed before members, so m_context does not exist yet when it is passed
    // here. The base constructor may do no more than bind a reference to it.
    MiningRpcTest() : RpcTableCalls(m_context) {}
    // gtest runs this once per suite, and each derived fixture class is a suite of its own that
    // inherits it. The set-up therefore repeats in one process and has to be balanced by the
    // tear-down below.
    static void SetUpTestSuite() {
        StartEccSigning();
        VerifyContextRef::Acquire();
        testlib::RegisterNodeRpcTablesOnce();
    }
    static void TearDownTestSuite() {
        // Given back in the reverse of the order in which they were taken.
        VerifyContextRef::Release();
        StopEccSigning();
    }
    // The selected network is process-wide state. Tests here rely on regtest addresses and
    // parameters, and the tear-down puts the main network back so that later suites do not inherit
    // regtest.
    void SetUp() override { SelectNetwork("regtest"); }
    void TearDown() override { SelectNetwork("main"); }

    // A call with the wrong number of arguments answers code -1 with the command's help text as
    // its message, so tests compare with the text from HelpOf instead of a literal.
    static Failure HelpFailure(const std::string& help) { return {-1, help}; }

    // Must stay declared before m_context, whose initializer refers to it: members are built in
    // declaration order and destroyed in the reverse one.
    NodeContext m_node;
    util::Ref m_context{m_node};
};

TEST_F(MiningRpcTest, TheTableRegistersEachCommandWithItsArgumentNames) {
    const std::vector<std::string> names = g_rpcCommandTable.ListCommandNames();
    const std::vector<std::string> visible{
        "getnetworkhashps", "getmininginfo",   "prioritisetransaction", "getblocktemplate",
        "submitblock",      "submitheader",    "generatetoaddress",     "generatetodescriptor",
        "generateblock",    "estimatesmartfee"};
    // The listing has one command per line, so the searches below put a line break before the
    // name. Without it a name mentioned inside other text would count as a listed command.
    const std::string listing_text = Call("help").get_str();
    for (const std::string& name : visible) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        // rfind with position 0 can match only at the start, so this asks whether the help text
        // begins with the command's name.
        EXPECT_EQ(HelpOf(name).rfind(name, 0), 0u) << name;
        EXPECT_NE(listing_text.find("\n" + name), std::string::npos) << name;
    }
    // Hidden commands: present in the table's names but left out of the listing. Both a space and
    // a line break are tried after the name, because "\ngenerate" alone would also match the
    // listed "generateblock" and "generatetoaddress".
    for (const std::string name : {"estimaterawfee", "generate"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
        EXPECT_EQ(listing_text.find("\n" + name + " "), std::string::npos) << name;
        EXPECT_EQ(listing_text.find("\n" + name + "\n"), std::string::npos) << name;
    }
    EXPECT_NE(listing_text.find("== Generating =="), std::string::npos) << listing_text;
    const std::string listing = Call("help").get_str();
    EXPECT_NE(listing.find("== Mining =="), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nestimatesmartfee "), std::string::npos) << listing;
    EXPECT_EQ(listing.find("\nestimaterawfee"), std::string::npos) << listing;

    // Named calls match the rows' argument names; others are refused.
    m_node.mempool = std::make_unique<CTxMemPool>();
    // 64 hex digits, the length of a transaction id, so that the call below gets past the id
    // check.
    const std::string txid(64, 'a');
    EXPECT_TRUE(
        Call("prioritisetransaction", "{\"txid\":\"" + txid + "\",\"dummy\":0,\"fee_delta\":7}")
            .get_bool());
    // The decode error shows that the value given as "hexdata" reached the command and that
    // "dummy" is a known name as well; an unknown name would have been refused earlier.
    EXPECT_EQ(FailureOf("submitblock", "{\"hexdata\":\"zz\",\"dummy\":\"x\"}"),
              (Failure{-22, "Block decode failed"}));
    // "data" is not the argument's name in the table. Passed by position, "00" would be too short
    // for a header and give -22, so -8 shows that the name itself was refused.
    EXPECT_EQ(FailureOf("submitheader", "{\"data\":\"00\"}").code, -8);
}

TEST_F(MiningRpcTest, AFreshEstimatorHasNoSmartFee) {
    // With no data the command still succeeds: the problem is told in "errors" and "blocks" is 0.
    // Comparing the written JSON also fixes the order of the keys.
    EXPECT_EQ(Call("estimatesmartfee", "[6]").write(),
              R"({"errors":["Insufficient data or no feerate found"],"blocks":0})");
    // The mode is matched without regard to case.
    for (const std::string mode : {"economical", "ECONOMICAL", "Conservative", "unset"}) {
        // Call returns a result only when the command succeeds, so reading "blocks" here shows
        // that the mode's spelling was accepted.
        EXPECT_EQ(Call("estimatesmartfee", "[2, \"" + mode + "\"]")["blocks"].get_int(), 0) << mode;
    }
    // Pairs of parameters and the failure they must give. The targets 0 and 1009 lie just outside
    // the accepted range of 1 to 1008, and an explicit null is a type error for either argument,
    // not an omitted value.
    ExpectFailures("estimatesmartfee",
                   {
                       {"[]", HelpFailure(HelpOf("estimatesmartfee"))},
                       {"[1, \"x\", 3]", HelpFailure(HelpOf("estimatesmartfee"))},
                       {"[\"6\"]", {-3, "Expected type number, got string"}},
                       {"[null]", {-3, "Expected type number, got null"}},
                       {"[6, null]", {-3, "Expected type string, got null"}},
                       {"[6, 1]", {-3, "Expected type string, got number"}},
                       {"[0]", {-8, "Invalid conf_target, must be between 1 and 1008"}},
                       {"[1009]", {-8, "Invalid conf_target, must be between 1 and 1008"}},
                       {"[6, \"fast\"]", {-8, InvalidFeeModeText()}},
                   });
    // The row above compares the command's message with this same function, which would pass for
    // whatever text it returned. The literal here pins the wording.
    EXPECT_EQ(InvalidFeeModeText(),
              "Invalid estimate_mode parameter, must be one of: \"unset\", \"economical\", "
              "\"conservative\"");
}

// A process forked from one whose estimator is in use (a death test's
// child) ends through exit: the estimator's worker stayed in the parent.
TEST_F(MiningRpcTest, AChildForkedAfterAnEstimateEndsThroughExit) {
    // The estimate comes before the fork, so that the parent's estimator is in use when the child
    // is made.
    EXPECT_EQ(Call("estimatesmartfee", "[6]")["blocks"].get_int(), 0);
    // A forked child has only the thread that called fork, while std::exit still runs the
    // destructors of static objects. If one of them waited for a thread left in the parent, the
    // alarm signal would end the child, and ending by a signal does not count as exiting with code
    // 0.
    EXPECT_EXIT(
        {
            // A wait for the worker fails the test instead of hanging it.
            alarm(20);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(MiningRpcTest, RawEstimatesShowOnlyTheHorizonsThatTrackTheTarget) {
    struct Case {
        int target;
        std::vector<std::string> horizons;
    };
    // Targets on both sides of each limit: the short horizon is reported up to 12, the medium one
    // up to 48 and the long one up to 1008. Target 13 therefore drops "short" and 49 drops
    // "medium".
    for (const Case& c : std::vector<Case>{{1, {"short", "medium", "long"}},
                                           {12, {"short", "medium", "long"}},
                                           {13, {"medium", "long"}},
                                           {48, {"medium", "long"}},
                                           {49, {"long"}},
                                           {1008, {"long"}}}) {
        const UniValue result = Call("estimaterawfee", "[" + std::to_string(c.target) + "]");
        // The vectors compare in order, so the horizons must also come shortest first.
        EXPECT_EQ(result.getKeys(), c.horizons) << c.target;
        for (const std::string& name : c.horizons) {
            const UniValue& horizon = result[name];
            // Without an estimate: no feerate and no pass, but the fail range.
            EXPECT_EQ(horizon.getKeys(),
                      (std::vector<std::string>{"decay", "scale", "fail", "errors"}))
                << c.target << " " << name;
            EXPECT_EQ(horizon["errors"].write(),
                      R"(["Insufficient data or no feerate found which meets threshold"])");
            EXPECT_EQ(horizon["fail"].getKeys(),
                      (std::vector<std::string>{"startrange", "endrange", "withintarget",
                                                "totalconfirmed", "inmempool", "leftmempool"}));
        }
    }
    // Both ends of the range, 0 and 1, are allowed, and null is accepted for the threshold, unlike
    // for the target below. An empty Failure means that the call succeeded.
    for (const std::string threshold : {"0", "1", "null", "0.5"}) {
        EXPECT_EQ(FailureOf("estimaterawfee", "[6, " + threshold + "]"), Failure{}) << threshold;
    }
    // The thresholds 1.01 and -0.1 lie just outside the range from 0 to 1; the targets have the
    // same limits as in estimatesmartfee.
    ExpectFailures("estimaterawfee",
                   {
                       {"[]", HelpFailure(HelpOf("estimaterawfee"))},
                       {"[6, 1.01]", {-8, "Invalid threshold"}},
                       {"[6, -0.1]", {-8, "Invalid threshold"}},
                       {"[6, \"0.5\"]", {-3, "Expected type number, got string"}},
                       {"[null]", {-3, "Expected type number, got null"}},
                       {"[0]", {-8, "Invalid conf_target, must be between 1 and 1008"}},
                       {"[1009, 0.5]", {-8, "Invalid conf_target, must be between 1 and 1008"}},
                   });
}

TEST_F(MiningRpcTest, BucketRangesRoundHalvesAwayFromZero) {
    EstimateBucketStats range;
    // The two range ends round to whole numbers and the other fields to two decimals: 1102.5
    // becomes 1103, 2.125 becomes 2.13 and -2.125 becomes -2.13, away from zero on both sides. The
    // value 2.125 is exact in binary, so it is a true half; 2.124 falls to 2.12.
    range.startrange = 1102.5;
    range.endrange = -1;
    range.withintarget = 2.125;
    range.totalconfirmed = 2.124;
    range.inmempool = -2.125;
    range.leftmempool = 0.005;
    EXPECT_EQ(FeeBucketRangeToJson(range).write(),
              R"({"startrange":1103,"endrange":-1,"withintarget":2.13,"totalconfirmed":2.12,)"
              R"("inmempool":-2.13,"leftmempool":0.01})");
}

TEST_F(MiningRpcTest, PrioritisationRefusesBadInputAndChangesNothing) {
    const std::string txid(64, 'b');
    const std::string quoted = "\"" + txid + "\"";
    // Without a mempool, after the parameters are read.
    EXPECT_EQ(FailureOf("prioritisetransaction", "[" + quoted + ", 0, 5]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
    // The answer is -8 and not -33, so the dummy is checked before the mempool is looked up.
    EXPECT_EQ(FailureOf("prioritisetransaction", "[" + quoted + ", 1, 5]").code, -8);

    m_node.mempool = std::make_unique<CTxMemPool>();
    const std::string priority_text =
        "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.";
    // The rows fix which check answers first. A dummy given as text fails on its type with -1,
    // while 0.5 and -1 are numbers and so reach the value check with its -8.
    ExpectFailures(
        "prioritisetransaction",
        {
            {"[" + quoted + ", 0]", HelpFailure(HelpOf("prioritisetransaction"))},
            {"[" + quoted + "]", HelpFailure(HelpOf("prioritisetransaction"))},
            {"[5, 0, 5]", {-1, "JSON value is not a string as expected"}},
            {"[\"abc\", 0, 5]", {-8, "txid must be of length 64 (not 3, for 'abc')"}},
            {"[\"" + std::string(64, 'g') + "\", 0, 5]",
             {-8, "txid must be hexadecimal string (not '" + std::string(64, 'g') + "')"}},
            {"[" + quoted + ", 0, 1.5]", {-1, "JSON integer out of range"}},
            {"[" + quoted + ", 0, \"10\"]", {-1, "JSON value is not an integer as expected"}},
            {"[" + quoted + ", 0, null]", {-1, "JSON value is not an integer as expected"}},
            // A bad fee_delta is reported before the dummy.
            {"[" + quoted + ", 1, 1.5]", {-1, "JSON integer out of range"}},
            {"[" + quoted + ", \"0\", 5]", {-1, "JSON value is not a number as expected"}},
            {"[" + quoted + ", 0.5, 5]", {-8, priority_text}},
            {"[" + quoted + ", -1, 5]", {-8, priority_text}},
        });
    // The delta map is read under the pool's lock. It must be empty, as a refused call may not
    // leave even a zero entry for the id.
    LOCK(m_node.mempool->m_pool_lock);
    EXPECT_TRUE(m_node.mempool->FeeDeltas().empty());
}

TEST_F(MiningRpcTest, PrioritisationDeltasAddUpAndStayInTheMoneyRange) {
    m_node.mempool = std::make_unique<CTxMemPool>();
    // 62 digits and "0A" make the 64 of an id. The lookups below use the id parsed from the
    // lower-case text, so a delta found there shows that both spellings name the same transaction.
    const std::string hex = std::string(62, 'c') + "0A";  // upper case accepted
    uint256 txid;
    ASSERT_TRUE(ParseHexHash(std::string(62, 'c') + "0a", txid));
    // Empty when the pool has no entry for the id, which keeps a missing entry apart from an entry
    // whose sum is 0. The amount is copied out, so it can be used after the lock is released.
    const auto delta = [&] {
        LOCK(m_node.mempool->m_pool_lock);
        const auto& deltas = m_node.mempool->FeeDeltas();
        const auto it = deltas.find(txid);
        return it == deltas.end() ? std::optional<CAmount>() : it->second;
    };
    // The dummy is put into the JSON as given, which lets a caller pass 0, 0.0 or null. The answer
    // is an empty Failure on success.
    const auto prioritise = [&](const std::string& dummy, CAmount amount) {
        return FailureOf("prioritisetransaction",
                         "[\"" + hex + "\", " + dummy + ", " + std::to_string(amount) + "]");
    };
    for (const std::string dummy : {"0", "0.0", "null"})
        EXPECT_EQ(prioritise(dummy, 1000), Failure{});
    // Three accepted calls of 1000 each: deltas are added to the stored sum and do not replace it.
    EXPECT_EQ(delta(), 3000);
    EXPECT_EQ(prioritise("0", -3000), Failure{});
    EXPECT_EQ(delta(), 0);  // the entry stays, at 0

    // A total outside the money range is refused and the stored sum kept.
    const Failure out_of_range{-8,
                               "Fee delta out of range: the transaction's total delta must stay "
                               "within plus or minus the money range"};
    // The sum was 0, so this brings it exactly to the upper limit, which is still allowed. One
    // unit more is refused on the next line.
    EXPECT_EQ(prioritise("0", MAX_MONEY), Failure{});
    EXPECT_EQ(prioritise("0", 1), out_of_range);
    // Added to the stored MAX_MONEY, this amount would overflow a 64-bit integer, so the case
    // checks that the refusal does not depend on a wrapped sum.
    EXPECT_EQ(prioritise("0", std::numeric_limits<int64_t>::max()), out_of_range);
    EXPECT_EQ(delta(), MAX_MONEY);
    // The total would be MAX_MONEY - MAX_MONEY - 1 = -1, well inside the range, yet the call is
    // refused: the single amount is held to the limits as well as the sum.
    EXPECT_EQ(prioritise("0", -MAX_MONEY - 1), out_of_range);  // beyond the range by itself
    // Two calls are needed to cross the range: the first takes the sum from MAX_MONEY to 0, the
    // second from 0 to the lower limit.
    EXPECT_EQ(prioritise("0", -MAX_MONEY), Failure{});
    EXPECT_EQ(prioritise("0", -MAX_MONEY), Failure{});
    EXPECT_EQ(delta(), -MAX_MONEY);
    EXPECT_EQ(prioritise("0", -1), out_of_range);
    // The mirror of the largest value above: added to -MAX_MONEY it would overflow downwards.
    EXPECT_EQ(prioritise("0", std::numeric_limits<int64_t>::min()), out_of_range);
    EXPECT_EQ(delta(), -MAX_MONEY);
}

TEST_F(MiningRpcTest, SubmissionRefusesWhatDoesNotDecode) {
    // Two blocks that decode but lack a coinbase in front: this one has no transactions at all,
    // the later one starts with an ordinary spend. The check must cope with an empty list before
    // it looks at a first transaction.
    CBlock empty = testlib::BlockOf(uint256(), 1, {});
    CMutableTransaction spend;
    spend.vin.emplace_back(testlib::FakeOutPoint(0));
    spend.vout.emplace_back(COIN, testlib::TrueScript());
    CBlock no_coinbase = testlib::BlockOf(uint256(), 1, {MakeTransactionRef(spend)});
    const std::string no_coinbase_text = "Block does not start with a coinbase";
    // "zz" is not hex and "abc" has an odd number of digits; both end as the same decode failure.
    // The second argument of the last row does not change the answer.
    ExpectFailures("submitblock", {
                                      {"[]", HelpFailure(HelpOf("submitblock"))},
                                      {"[5]", {-1, "JSON value is not a string as expected"}},
                                      {"[\"zz\"]", {-22, "Block decode failed"}},
                                      {"[\"abc\"]", {-22, "Block decode failed"}},
                                      {"[\"" + BlockHex(empty) + "\"]", {-22, no_coinbase_text}},
                                      {"[\"" + BlockHex(no_coinbase) + "\", \"anything\"]",
                                       {-22, no_coinbase_text}},
                                  });
    // A decodable block gets as far as the chain-state manager.
    uint256 parent;
    ASSERT_TRUE(ParseHexHash(std::string(63, '0') + "1", parent));
    CBlock block = testlib::BlockOf(parent, 1, {testlib::CoinbaseTx(1)});
    // This node has no chain-state manager, so the failure about it shows that the block passed
    // the decoding and the coinbase check.
    EXPECT_EQ(FailureOf("submitblock", "[\"" + BlockHex(block) + "\"]"),
              (Failure{-32603, "Node chainman not found"}));
    // A reference that holds no object stands for a call made without any node context, which has
    // a failure of its own.
    const util::Ref no_node;
    EXPECT_EQ(FailureIn(no_node, "submitblock", "[\"" + BlockHex(block) + "\"]"),
              (Failure{-32603, "Node context not found"}));

    // Headers: at least 80 bytes of hex, further bytes ignored; the parent
    // must be known.
    const std::string header_hex = BlockHex(block).substr(0, 160);
    // Nothing was put into the block index here, so the parent, whose hash is the number 1, is
    // unknown. The message names it.
    const std::string parent_text =
        "Must submit previous header (" + block.hashPrevBlock.ToHex() + ") first";
    // The first 160 hex digits are the 80 bytes of a header; 158 digits are 79 bytes, one too few.
    // With "00ff" added the answer is the same as for the plain header, the one about its parent.
    ExpectFailures("submitheader", {
                                       {"[5]", {-1, "JSON value is not a string as expected"}},
                                       {"[\"zz\"]", {-22, "Block header decode failed"}},
                                       {"[\"\"]", {-22, "Block header decode failed"}},
                                       {"[\"" + header_hex.substr(0, 158) + "\"]",
                                        {-22, "Block header decode failed"}},
                                       {"[\"" + header_hex + "\"]", {-25, parent_text}},
                                       {"[\"" + header_hex + "00ff\"]", {-25, parent_text}},
                                   });
    EXPECT_EQ(block.hashPrevBlock.ToHex(),
              "0000000000000000000000000000000000000000000000000000000000000001");
}

// The three kinds of outcome: a valid state gives null, an invalid one gives its reject reason as
// text, and an error of the node itself is no verdict on the block, so it is thrown as an RPC
// error.
TEST_F(MiningRpcTest, BlockVerdictsFollowBip22) {
    BlockCheckState valid;
    EXPECT_TRUE(BlockCheckResultToJson(valid).isNull());
    BlockCheckState invalid;
    invalid.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-txnmrklroot", "hashMerkleRoot mismatch");
    EXPECT_EQ(BlockCheckResultToJson(invalid).get_str(), "bad-txnmrklroot");
    // Invalid without a reason: the caller still gets a word, "rejected", since an empty answer
    // would tell it nothing.
    BlockCheckState unnamed;
    unnamed.Invalid(BlockCheckResult::BLOCK_INVALID);
    EXPECT_EQ(BlockCheckResultToJson(unnamed).get_str(), "rejected");
    BlockCheckState error;
    error.Error("disk full");
    // The RPC error is a thrown UniValue object with "code" and "message". The ADD_FAILURE line is
    // reached only if nothing was thrown, which would otherwise let the test pass unnoticed.
    try {
        BlockCheckResultToJson(error);
        ADD_FAILURE() << "an error state must throw";
    } catch (const UniValue& e) {
        EXPECT_EQ(find_value(e, "code").get_int(), -25);
        EXPECT_EQ(find_value(e, "message").get_str(), "disk full");
    }
}

// The catcher is told of checked blocks through the validation interface and keeps a state only
// when the hash is the one it was made for. A verdict on another block leaves found false, and a
// later verdict on its own block replaces the earlier one.
TEST_F(MiningRpcTest, TheStateCatcherKeepsTheLatestVerdictForItsBlock) {
    CBlock mine = testlib::BlockOf(uint256(), 1, {testlib::CoinbaseTx(1)});
    CBlock other = testlib::BlockOf(uint256(), 2, {testlib::CoinbaseTx(1)});
    auto catcher = std::make_shared<submitblock_StateCatcher>(mine.GetHash());
    CValidationInterface& listener = *catcher;
    BlockCheckState first;
    first.Invalid(BlockCheckResult::BLOCK_INVALID, "first");
    listener.BlockChecked(other, first);
    EXPECT_FALSE(catcher->found);
    listener.BlockChecked(mine, first);
    BlockCheckState second;
    second.Invalid(BlockCheckResult::BLOCK_BAD_HEADER, "second", "why");
    listener.BlockChecked(mine, second);
    EXPECT_TRUE(catcher->found);
    EXPECT_EQ(catcher->state.GetRejectReason(), "second");
    EXPECT_EQ(catcher->state.GetDebugMessage(), "why");
    EXPECT_EQ(catcher->state.GetResult(), BlockCheckResult::BLOCK_BAD_HEADER);
}

// A chain of `height` + 1 entries, each adding `work` to the chain work,
// with header times from `time_of`.
struct TestChain {
    // Owns the entries that the chain and the pprev links point to. Held by pointer, they stay at
    // their addresses when the vector grows; declared before the chain, they outlive it.
    std::vector<std::unique_ptr<CBlockIndex>> entries;
    CChain chain;
    // A plain function pointer, so SquareTime and lambdas without captures both fit.
    TestChain(int height, uint64_t work, int64_t (*time_of)(int)) {
        for (int h = 0; h <= height; ++h) {
            auto entry = std::make_unique<CBlockIndex>();
            entry->nHeight = h;
            entry->nTime = static_cast<uint32_t>(time_of(h));
            // The new entry is not in the vector yet, so back() is its parent. For the genesis
            // entry the vector is empty and back() must not be called.
            entry->pprev = h == 0 ? nullptr : entries.back().get();
            // Work is the running total: height h holds work * (h + 1), so a window of n blocks
            // spans exactly n * work.
            entry->nChainWork = arith_uint256(work) * arith_uint256(static_cast<uint64_t>(h + 1));
            entries.push_back(std::move(entry));
        }
        chain.SetTip(entries.back().get());
    }
};

// Squares make the gap between blocks grow with the height, so windows of the same length at
// different heights take different times. A window off by one block or placed at the wrong height
// gives another rate.
int64_t SquareTime(int h) { return 1000000 + int64_t{h} * h; }

TEST_F(MiningRpcTest, HashRateWindows) {
    const uint64_t work = 1000;
    // Over n intervals below `top` with increasing times.
    const auto rate = [&](int top, int n) {
        // The expected rate is work over time. For top 100 and n 10 the work is 10 * 1000 and the
        // time 10000 - 8100 = 1900 seconds, about 5.26 hashes per second.
        return static_cast<double>(work * n) /
               static_cast<double>(SquareTime(top) - SquareTime(top - n));
    };
    const TestChain chain(4033, work, &SquareTime);
    struct Case {
        int nblocks;
        int height;
        double expected;
    };
    // A count of 0 or less means the blocks since the last multiple of 2016: 4033 % 2016 + 1 = 2
    // for the tip, and 2016 % 2016 + 1 = 1 at height 2016. A height of -1 or beyond the tip means
    // the tip, and a count larger than the height is cut to the height, so 5000 at height 300
    // becomes 300.
    for (const Case& c : std::vector<Case>{
             {120, -1, rate(4033, 120)},
             {0, -1, rate(4033, 2)},  // 4033 % 2016 + 1
             {-1, -1, rate(4033, 2)},
             {-7, -1, rate(4033, 2)},
             {10, 100, rate(100, 10)},
             {5000, 300, rate(300, 300)},  // down to the genesis block
             {10, 1000000, rate(4033, 10)},
             {10, 4033, rate(4033, 10)},
             {-1, 2016, rate(2016, 1)},
         }) {
        EXPECT_DOUBLE_EQ(NetworkHashesPerSecond(chain.chain, c.nblocks, c.height, 2016).get_real(),
                         c.expected)
            << c.nblocks << " " << c.height;
    }
    // Height 0 has no block before it and so no interval to measure; the answer is 0.
    EXPECT_EQ(NetworkHashesPerSecond(chain.chain, 10, 0, 2016).write(), "0");

    // More cases without a rate: only a genesis block, no blocks at all, and a chain with equal
    // times, where the span is 0 and would otherwise be the divisor.
    const TestChain genesis_only(0, work, &SquareTime);
    EXPECT_EQ(NetworkHashesPerSecond(genesis_only.chain, 120, -1, 2016).write(), "0");
    const CChain empty;
    EXPECT_EQ(NetworkHashesPerSecond(empty, 120, -1, 2016).write(), "0");
    const TestChain flat(20, work, [](int) -> int64_t { return 1234567; });
    EXPECT_EQ(NetworkHashesPerSecond(flat.chain, 10, -1, 2016).write(), "0");
    // Times that go down inside the window: the span is max minus min.
    const TestChain zigzag(4, work, [](int h) -> int64_t {
        const int64_t times[] = {5000, 5600, 5300, 5900, 5200};
        return times[h];
    });
    EXPECT_DOUBLE_EQ(NetworkHashesPerSecond(zigzag.chain, 3, -1, 2016).get_real(),
                     3.0 * work / (5900 - 5200));
}

TEST_F(MiningRpcTest, MiningInfoNeedsTheMempoolAndTakesNoArguments) {
    // The argument count is checked before the node's parts: the mempool is missing here too, yet
    // the answer is the help text.
    EXPECT_EQ(FailureOf("getmininginfo", "[1]"), HelpFailure(HelpOf("getmininginfo")));
    EXPECT_EQ(FailureOf("getmininginfo", "[]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
    const util::Ref no_node;
    EXPECT_EQ(FailureIn(no_node, "getmininginfo", "[]"),
              (Failure{-32603, "Node context not found"}));
    ExpectFailures("getnetworkhashps",
                   {
                       {"[1, 2, 3]", HelpFailure(HelpOf("getnetworkhashps"))},
                       {"[\"5\"]", {-1, "JSON value is not an integer as expected"}},
                       {"[5, 1.5]", {-1, "JSON integer out of range"}},
                   });
}

// Does no escaping, so it fits only text without quotes or backslashes, such as hex, addresses and
// descriptors.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string StealthAddressText() {
    // Two fresh random keys, so the address differs from call to call. The address text depends on
    // the selected network, so this has to run while regtest is selected.
    return DestinationToAddressText(StealthAddress(PublicKey::Random(), PublicKey::Random()));
}

TEST_F(MiningRpcTest, GenerationRefusesBadOutputsBeforeMining) {
    CKey key;
    key.GenerateRandom(true);
    const std::string address = DestinationToAddressText(WitnessV0KeyHash(key.DerivePubKey()));
    const std::string stealth = StealthAddressText();
    // The network is switched only to write an address in the main network's form, then set back
    // before the calls. The same key's address must be refused on regtest.
    SelectNetwork("main");
    const std::string main_address = DestinationToAddressText(PKHash(key.DerivePubKey()));
    SelectNetwork("regtest");
    const Failure bad_address{-5, "Error: Invalid address"};
    // The node has neither mempool nor chain-state manager here. A bad address answering -5
    // instead of -33 shows that the output is checked before those are looked up.
    ExpectFailures(
        "generatetoaddress",
        {
            {"[1]", HelpFailure(HelpOf("generatetoaddress"))},
            {"[\"1\", " + Quoted(address) + "]", {-1, "JSON value is not an integer as expected"}},
            {"[1, 5]", {-1, "JSON value is not a string as expected"}},
            {"[1, " + Quoted(address) + ", \"9\"]",
             {-1, "JSON value is not an integer as expected"}},
            {"[1, \"notanaddress\"]", bad_address},
            {"[1, " + Quoted(stealth) + "]", bad_address},
            {"[1, " + Quoted(main_address) + "]", bad_address},
            // A good address gets as far as the node's objects.
            {"[1, " + Quoted(address) + "]", {-33, "Mempool disabled or instance not found"}},
        });
    // With a mempool present the next missing part is the manager. The null in third place is
    // accepted as an omitted number of tries.
    m_node.mempool = std::make_unique<CTxMemPool>();
    EXPECT_EQ(FailureOf("generatetoaddress", "[1, " + Quoted(address) + ", null]"),
              (Failure{-32603, "Node chainman not found"}));
    EXPECT_EQ(FailureOf("generatetodescriptor", "[1, \"raw(51)\"]"),
              (Failure{-32603, "Node chainman not found"}));

    const Failure bad_output{-5, "Error: Invalid address or descriptor"};
    const std::string missing_txid(64, 'd');
    // generateblock needs the mempool to look up ids, so one is set by now. An entry of 64 hex
    // digits is looked up as an id and answers -5 when absent; the shorter texts are decoded as
    // raw transactions and answer -22.
    ExpectFailures(
        "generateblock",
        {
            {"[" + Quoted(address) + "]", HelpFailure(HelpOf("generateblock"))},
            {"[5, []]", {-1, "JSON value is not a string as expected"}},
            {"[\"nothing\", []]", bad_output},
            {"[" + Quoted(stealth) + ", []]", bad_output},
            // A descriptor's parse error is dropped for the address one.
            {"[\"wpkh(02aa)\", []]", bad_output},
            {"[" + Quoted(address) + ", 5]", {-1, "JSON value is not an array as expected"}},
            {"[" + Quoted(address) + ", [5]]", {-1, "JSON value is not a string as expected"}},
            {"[" + Quoted(address) + ", [" + Quoted(missing_txid) + "]]",
             {-5, "Transaction " + missing_txid + " not in mempool."}},
            {"[" + Quoted(address) + ", [\"00ff\"]]",
             {-22,
              "Transaction decode failed for 00ff. Make sure the tx has at least "
              "one input."}},
            {"[\"raw(51)\", [\"zz\"]]",
             {-22,
              "Transaction decode failed for zz. Make sure the tx has at least "
              "one input."}},
        });
    // Without the pool the same valid address with an empty list is refused, so the pool is
    // required even when there is no id to look up.
    m_node.mempool.reset();
    EXPECT_EQ(FailureOf("generateblock", "[" + Quoted(address) + ", []]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
}

TEST_F(MiningRpcTest, DescriptorsGiveOneScriptToMineTo) {
    CKey compressed;
    compressed.GenerateRandom(true);
    CKey uncompressed;
    uncompressed.GenerateRandom(false);
    const CPubKey pub = compressed.DerivePubKey();
    const CPubKey full = uncompressed.DerivePubKey();
    const std::string pub_hex = BytesToHex(std::span<const unsigned char>(pub.begin(), pub.end()));
    const std::string full_hex =
        BytesToHex(std::span<const unsigned char>(full.begin(), full.end()));
    struct Case {
        std::string descriptor;
        CScript script;
    };
    // A combo descriptor stands for several scripts, of which one must be chosen: the witness key
    // hash for a compressed key, the plain key hash for an uncompressed one, which cannot be used
    // in a witness program. A descriptor is accepted with or without its checksum.
    for (const Case& c : std::vector<Case>{
             {"combo(" + pub_hex + ")", DestinationToOutputScript(WitnessV0KeyHash(pub))},
             {"combo(" + full_hex + ")", DestinationToOutputScript(PKHash(full))},
             {"pkh(" + pub_hex + ")", DestinationToOutputScript(PKHash(pub))},
             {AppendDescriptorChecksum("wpkh(" + pub_hex + ")"),
              DestinationToOutputScript(WitnessV0KeyHash(pub))},
             {"raw(51)", testlib::TrueScript()},
         }) {
        CScript script;
        std::string error;
        ASSERT_TRUE(getScriptFromDescriptor(c.descriptor, script, error)) << c.descriptor << error;
        EXPECT_EQ(script, c.script) << c.descriptor;
    }
    CScript script;
    std::string error;
    // On failure the function returns false and explains itself in error, which
    // generatetodescriptor passes on with code -5.
    EXPECT_FALSE(getScriptFromDescriptor("nothing(1)", script, error));
    EXPECT_FALSE(error.empty());

    CKey seed_key;
    seed_key.GenerateRandom(true);
    ExtPrivateKey master;
    master.SetFromSeed(std::span<const unsigned char>(seed_key.begin(), seed_key.end()));
    const std::string xpub = EncodeExtPublicKeyText(master.ToPublic());
    const std::string xprv = EncodeExtPrivateKeyText(master);
    const std::string good_checksum = AppendDescriptorChecksum("raw(51)");
    // A checksum sure to be wrong: eight times "q", or eight times "p" in the unlikely case that
    // the first is the right one. "raw(51)#" is 8 characters long, so substr(8) below yields just
    // the checksum.
    const std::string bad_checksum =
        "raw(51)#" + std::string(good_checksum.substr(good_checksum.size() - 8) == "qqqqqqqq"
                                     ? "pppppppp"
                                     : "qqqqqqqq");
    // The step "0h" is hardened and cannot be derived from a public key, so the xpub row fails
    // with -5, while the xprv row gets past the derivation and stops at the missing mempool.
    ExpectFailures(
        "generatetodescriptor",
        {
            {"[1, " + Quoted(bad_checksum) + "]",
             {-5, "Provided checksum '" + bad_checksum.substr(8) +
                      "' does not match computed checksum '" +
                      good_checksum.substr(good_checksum.size() - 8) + "'"}},
            {"[1, " + Quoted("wpkh(" + xpub + "/0/*)") + "]",
             {-8, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"}},
            {"[1, " + Quoted("wpkh(" + xpub + "/0h/1)") + "]",
             {-5, "Cannot derive script without private keys"}},
            // The same path below the private key derives: on to the mempool.
            {"[1, " + Quoted("wpkh(" + xprv + "/0h/1)") + "]",
             {-33, "Mempool disabled or instance not found"}},
        });
    // Stealth outputs are refused as an internal check, naming it.
    for (const std::string& descriptor : {"addr(" + StealthAddressText() + ")"}) {
        // An internal check answers -1 with a message that quotes the failed condition and the
        // function. The three searches below depend on those names, so renaming the function or
        // rewording its condition breaks them.
        const Failure failure =
            FailureOf("generatetodescriptor", "[1, " + Quoted(descriptor) + "]");
        EXPECT_EQ(failure.code, -1) << descriptor;
        EXPECT_NE(failure.message.find("Internal bug detected"), std::string::npos) << failure;
        EXPECT_NE(failure.message.find("!script.IsMWEB()"), std::string::npos) << failure;
        EXPECT_NE(failure.message.find("getScriptFromDescriptor"), std::string::npos) << failure;
        EXPECT_EQ(FailureOf("generateblock", "[" + Quoted(descriptor) + ", []]").code, -1);
    }
}

TEST_F(MiningRpcTest, TheRetiredGenerateOnlyAnswersItsHelp) {
    const std::string help = HelpOf("generate");
    EXPECT_EQ(help.rfind("generate", 0), 0u);
    EXPECT_NE(help.find("has been replaced by the -generate cli option. Refer to -help for more "
                        "information."),
              std::string::npos);
    // Called properly, the command answers code -32601 with its help as the message; with an
    // argument too many it gives the same text under -1. Only the code tells the two apart.
    EXPECT_EQ(FailureOf("generate", "[]"), (Failure{-32601, help}));
    EXPECT_EQ(FailureOf("generate", "[1]"), HelpFailure(help));
}

// Adds the connection manager and the mempool but no chain-state manager. That is enough for the
// checks on a template request, which end before a chain is needed.
class TemplateRpcTest : public MiningRpcTest {
protected:
    void SetUp() override {
        MiningRpcTest::SetUp();
        m_node.connman = std::make_unique<CConnman>(1, 2);
        m_node.mempool = std::make_unique<CTxMemPool>();
    }
    Failure TemplateFailure(const std::string& request) {
        return FailureOf("getblocktemplate", "[" + request + "]");
    }
};

// Used as a marker too: in the long-poll test this refusal shows that the request has left the
// wait, as the rules are looked at only after it.
const Failure RULES_REFUSAL{-8,
                            "getblocktemplate must be called with the segwit & mweb rule sets "
                            "(call with {\"rules\": [\"mweb\", \"segwit\"]})"};

TEST_F(TemplateRpcTest, RequestsAreCheckedBeforeAnyTemplateIsBuilt) {
    const std::string short_id(63, 'a');
    struct Case {
        std::string request;
        Failure failure;
    };
    // The rows without a good rule list also fix the details: names are matched with their case, a
    // "rules" value that is not an array counts as none, and one of the two rules is not enough. A
    // wrong mode or a broken longpollid is reported before the rules. Of a longpollid only the
    // first 64 characters are the block hash; what follows, here "1", is not part of it.
    for (const Case& c : std::vector<Case>{
             {"", RULES_REFUSAL},
             {"{}", RULES_REFUSAL},
             {"null", RULES_REFUSAL},
             {R"({"rules": ["segwit"]})", RULES_REFUSAL},
             {R"({"rules": ["mweb"]})", RULES_REFUSAL},
             {R"({"rules": ["SEGWIT", "MWEB"]})", RULES_REFUSAL},
             {R"({"rules": "segwit"})", RULES_REFUSAL},
             {R"({"mode": null, "rules": ["segwit"]})", RULES_REFUSAL},
             {R"({"capabilities": ["proposal"]})", RULES_REFUSAL},
             {"5", {-1, "JSON value is not an object as expected"}},
             {R"({"rules": ["segwit", 5]})", {-1, "JSON value is not a string as expected"}},
             {R"({"mode": 5})", {-8, "Invalid mode"}},
             {R"({"mode": "templates", "rules": ["mweb", "segwit"]})", {-8, "Invalid mode"}},
             {R"({"mode": "proposal"})", {-3, "Missing data String key for proposal"}},
             {R"({"mode": "proposal", "data": 5})", {-3, "Missing data String key for proposal"}},
             {R"({"mode": "proposal", "data": "zz"})", {-22, "Block decode failed"}},
             {R"({"longpollid": ")" + short_id + R"("})",
              {-8, "longpollid must be of length 64 (not 63, for '" + short_id + "')"}},
             {R"({"longpollid": ")" + std::string(64, 'x') + R"(1"})",
              {-8, "longpollid must be hexadecimal string (not '" + std::string(64, 'x') + "')"}},
         }) {
        // An empty request means a call with no argument at all, which differs from passing null
        // or an empty object.
        const std::string params = c.request.empty() ? "[]" : "[" + c.request + "]";
        EXPECT_EQ(FailureOf("getblocktemplate", params), c.failure) << c.request;
    }
    EXPECT_EQ(FailureOf("getblocktemplate", "[{}, 1]"), HelpFailure(HelpOf("getblocktemplate")));

    // Without the node's parts.
    m_node.mempool.reset();
    EXPECT_EQ(TemplateFailure("{}"), (Failure{-33, "Mempool disabled or instance not found"}));
    // Now both parts are gone and the answer names the peer-to-peer part, so that one is looked up
    // before the mempool.
    m_node.connman.reset();
    EXPECT_EQ(TemplateFailure("{}"),
              (Failure{-31, "Error: Peer-to-peer functionality missing or disabled"}));
    const util::Ref no_node;
    EXPECT_EQ(FailureIn(no_node, "getblocktemplate", "[{}]"),
              (Failure{-32603, "Node context not found"}));
    // A proposal needs none of them.
    EXPECT_EQ(FailureIn(no_node, "getblocktemplate", R"([{"mode": "proposal", "data": "zz"}])"),
              (Failure{-22, "Block decode failed"}));
}

TEST_F(TemplateRpcTest, TheMainNetworkWantsPeersFirst) {
    SelectNetwork("main");
    // The request names no rules, and on regtest it would get the rules refusal. Here the missing
    // peers are reported first, so that check comes before the rules and applies to the main
    // network only of the two.
    EXPECT_EQ(TemplateFailure("{}"), (Failure{-9, "Tarnvale Core is not connected!"}));
    EXPECT_EQ(TemplateFailure(R"({"rules": ["mweb", "segwit"]})"),
              (Failure{-9, "Tarnvale Core is not connected!"}));
}

TEST_F(TemplateRpcTest, LongPollsWakeOnANewTipAndEndWhenTheServerStops) {
    // A longpollid is a block hash followed by a counter, here 0. It names the block published as
    // best, so the call waits for a change.
    const std::string watched =
        "{\"longpollid\": \"" + testlib::PublishedBestBlock().ToHex() + "0\"}";
    // The server's state is left over from whatever ran earlier in the process, so this part runs
    // only if the server is not started yet.
    if (!IsRPCRunning()) {
        // A poll that starts after the server stopped does not wait.
        EXPECT_EQ(TemplateFailure(watched), (Failure{-9, "Shutting down"}));
    }
    StartRpcServer();
    // A poll naming another block does not wait either: on to the rules.
    EXPECT_EQ(TemplateFailure("{\"longpollid\": \"" + std::string(64, '1') + "7\"}"),
              RULES_REFUSAL);

    // Kept so that the second half can publish the old tip again, which makes the id in watched
    // name the current block once more.
    const uint256 before = testlib::PublishedBestBlock();
    // The pause lets the poll begin its wait first. If the poll should start later than that, its
    // id names an outdated block and it goes on at once, with the same answer, so the result does
    // not depend on the timing.
    std::thread new_tip([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        uint256 other;
        ASSERT_TRUE(ParseHexHash(std::string(64, '2'), other));
        testlib::PublishBestBlock(other);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TemplateFailure(watched), RULES_REFUSAL);
    new_tip.join();
    // Far above the 100 ms pause, which leaves room for a slow machine but fails a poll that
    // missed the wake and ended much later.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // The same poll again, on the old tip, ends when the server stops.
    testlib::PublishBestBlock(before);
    std::thread stop([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The server must be stopped before the wake. In the other order the poll could wake, find
        // the same tip and a running server, and go back to waiting.
        InterruptRPC();
        // The same tip again: only the wake.
        testlib::PublishBestBlock(before);
    });
    EXPECT_EQ(TemplateFailure(watched), (Failure{-9, "Shutting down"}));
    stop.join();
}

// Entries put straight into the node's block index, removed again after
// each test.
class BlockIndexRpcTest : public MiningRpcTest {
protected:
    // The unload frees the entries, so the best-header pointer, which may refer to one of them, is
    // cleared under the same lock before another thread can follow it.
    void TearDown() override {
        LOCK(cs_main);
        g_chainman.UnloadAll();
        g_best_header = nullptr;
        MiningRpcTest::TearDown();
    }
    // The index owns the returned entry; the pointer is good until the tear-down unloads it.
    static CBlockIndex* AddToIndex(const BlockHeader& header) {
        LOCK(cs_main);
        return g_chainman.m_blockman.AddHeaderToIndex(header);
    }
};

TEST_F(BlockIndexRpcTest, KnownBlocksAreAnsweredFromTheIndex) {
    uint256 parent;
    ASSERT_TRUE(ParseHexHash(std::string(64, '3'), parent));
    const CBlock block = testlib::BlockOf(parent, 1, {testlib::CoinbaseTx(1)});
    CBlockIndex* entry = AddToIndex(block);
    const std::string hex = BlockHex(block);
    const std::string proposal = R"([{"mode": "proposal", "data": ")" + hex + R"("}])";
    struct Case {
        uint32_t status;
        std::string proposal_answer;
        std::string submit_answer;  // empty: goes on to validation
    };
    // The failure bits win over the level reached: an entry with its scripts checked and a failure
    // bit is "duplicate-invalid", not "duplicate". An entry known only by its header is
    // inconclusive as a proposal and is still worth validating as a submission.
    for (const Case& c : std::vector<Case>{
             {BLOCK_VALID_TREE, "duplicate-inconclusive", ""},
             {BLOCK_VALID_SCRIPTS_DONE, "duplicate", "duplicate"},
             {BLOCK_VALID_SCRIPTS_DONE | BLOCK_FAILED_VALID, "duplicate-invalid",
              "duplicate-invalid"},
             {BLOCK_VALID_TREE | BLOCK_FAILED_ANCESTOR, "duplicate-invalid", "duplicate-invalid"},
         }) {
        {
            // The status is written under the main lock, and the block scope releases it before
            // the commands run.
            LOCK(cs_main);
            entry->nStatus = c.status;
        }
        EXPECT_EQ(Call("getblocktemplate", proposal).get_str(), c.proposal_answer) << c.status;
        if (c.submit_answer.empty()) {
            // Not fully validated: handed on, and this node has no manager.
            EXPECT_EQ(FailureOf("submitblock", "[\"" + hex + "\"]"),
                      (Failure{-32603, "Node chainman not found"}));
        } else {
            EXPECT_EQ(Call("submitblock", "[\"" + hex + "\"]").get_str(), c.submit_answer);
        }
    }
}

TEST_F(BlockIndexRpcTest, GrindingSpendsTheBudgetOnFailedNoncesOnly) {
    // A parent at height 0 and bits no hash meets.
    BlockHeader parent_header;
    parent_header.nTime = 1;
    parent_header.nBits = 0x207fffff;
    const CBlockIndex* parent = AddToIndex(parent_header);
    ASSERT_NE(parent, nullptr);
    // Fresh for each case, because grinding changes the nonce, the coinbase and the merkle root in
    // place. In compact form the bits 0x03000001 are the target 1.
    const auto fresh_block = [&](uint32_t nonce) {
        CBlock block =
            testlib::BlockOf(parent->GetBlockHash(), 2, {testlib::CoinbaseTx(1)}, 0x03000001);
        block.nNonce = nonce;
        return block;
    };
    struct Case {
        uint32_t start_nonce;
        uint64_t budget;
        bool returns;
        uint32_t end_nonce;
        uint64_t budget_left;
    };
    constexpr uint32_t LAST = std::numeric_limits<uint32_t>::max();
    // The result tells why the loop ended: false when the budget is used up, true when the nonces
    // are. From LAST - 2 the nonces LAST - 2 and LAST - 1 are tried, which costs 2 of the 100 and
    // stops at LAST. Starting at LAST tries none and leaves all 5.
    for (const Case& c : std::vector<Case>{
             {0, 0, false, 0, 0},              // nothing tested
             {0, 1, false, 1, 0},              // nonce 0 only
             {0, 3, false, 3, 0},              // 0, 1 and 2
             {LAST - 2, 100, true, LAST, 98},  // the nonce space runs out first
             {LAST, 5, true, LAST, 5},         // the largest nonce is never tested
         }) {
        CBlock block = fresh_block(c.start_nonce);
        uint64_t budget = c.budget;
        unsigned int extra_nonce = 0;
        uint256 hash;
        // Starts as a non-zero value, so that a null hash afterwards shows that the function
        // cleared it and did not just leave it alone.
        ASSERT_TRUE(ParseHexHash(std::string(64, 'f'), hash));
        EXPECT_EQ(ProcessGeneratedBlock(g_chainman, block, budget, extra_nonce, hash), c.returns)
            << c.start_nonce << " " << c.budget;
        EXPECT_TRUE(hash.IsNull());
        EXPECT_EQ(block.nNonce, c.end_nonce) << c.start_nonce << " " << c.budget;
        EXPECT_EQ(budget, c.budget_left) << c.start_nonce << " " << c.budget;
        // The coinbase was renewed for the block's own parent: height 1 first.
        CScript expected_sig;
        // The parent is at height 0, so the coinbase's script is the height 1 followed by the
        // extra nonce the call left behind.
        expected_sig.PushInt64(1);
        expected_sig.PushBytes(ScriptNumber::Serialize(static_cast<int64_t>(extra_nonce)));
        EXPECT_EQ(block.vtx[0]->vin[0].scriptSig, expected_sig);
        // The new coinbase changes the merkle root, so the header must hold the root worked out
        // after that change; hashes over the old one would not belong to this block.
        EXPECT_EQ(block.hashMerkleRoot, MerkleRootOfBlockTxs(block));
        EXPECT_GE(extra_nonce, 1u);
    }
    // Further blocks on the same parent count the extra nonce up.
    CBlock block = fresh_block(LAST);
    // Started at the last nonce, the call returns without a hash being tried, so the one effect to
    // see is the step of the extra nonce from 4 to 5.
    uint64_t budget = 1;
    unsigned int extra_nonce = 4;
    uint256 hash;
    EXPECT_TRUE(ProcessGeneratedBlock(g_chainman, block, budget, extra_nonce, hash));
    EXPECT_EQ(extra_nonce, 5u);
}

// The regtest genesis block as the tip of the node's chain, with the node's
// mempool and connection manager.
class GenesisChainRpcTest : public TemplateRpcTest {
protected:
    // A real chain state holding only the genesis block, so templates are
    // checked by a real block connection.
    void SetUp() override {
        // The base selects regtest first, as the fixture builds the chain for the selected
        // network. The manager's pointer is set only when there is a chain state behind it.
        TemplateRpcTest::SetUp();
        m_chain = std::make_unique<testlib::RegtestFixture>();
        m_node.chainman = &g_chainman;
        LOCK(cs_main);
        m_genesis = g_chainman.ActiveChain().Tip();
    }
    void TearDown() override {
        // Undone in the reverse order: the context lets go of the manager before its chain state
        // goes away, and the network changes last.
        m_node.chainman = nullptr;
        m_chain.reset();
        TemplateRpcTest::TearDown();
    }
    std::unique_ptr<testlib::RegtestFixture> m_chain;
    // Owned by the block index and good only as long as the chain state that m_chain built.
    CBlockIndex* m_genesis{nullptr};
};

TEST_F(GenesisChainRpcTest, StatusOnTheGenesisBlock) {
    // As in a process that never built a template; earlier tests may have.
    const auto was =
        std::make_tuple(g_lastTemplateTxCount, g_lastTemplateWeight, g_lastTemplateMwebWeight);
    // The three values are process-wide and empty until a template is built. They were copied into
    // the tuple above, so clearing them loses nothing.
    g_lastTemplateTxCount.reset();
    g_lastTemplateWeight.reset();
    g_lastTemplateMwebWeight.reset();
    EXPECT_EQ(Call("getnetworkhashps").write(), "0");
    const UniValue info = Call("getmininginfo");
    EXPECT_EQ(info["blocks"].get_int(), 0);
    EXPECT_EQ(info["networkhashps"].write(), "0");
    EXPECT_EQ(info["pooledtx"].get_int(), 0);
    EXPECT_EQ(info["chain"].get_str(), "regtest");
    // The keys about the last template are left out while there is none, instead of being reported
    // as 0. The comparison includes their order.
    EXPECT_EQ(info.getKeys(), (std::vector<std::string>{"blocks", "difficulty", "networkhashps",
                                                        "pooledtx", "chain", "warnings"}));
    // A built template's selection is reported after "blocks".
    Call("getblocktemplate", R"([{"rules": ["segwit", "mweb"]}])");
    const UniValue after = Call("getmininginfo");
    EXPECT_EQ(after.getKeys(),
              (std::vector<std::string>{"blocks", "currentblockweight", "currentblockmwebweight",
                                        "currentblocktx", "difficulty", "networkhashps", "pooledtx",
                                        "chain", "warnings"}));
    // The coinbase is not counted, so a template from an empty pool reports 0.
    EXPECT_EQ(after["currentblocktx"].get_int(), 0);
    // The checks above are EXPECTs, which go on after a failure, so the saved values are put back
    // even when one of them fails.
    std::tie(g_lastTemplateTxCount, g_lastTemplateWeight, g_lastTemplateMwebWeight) = was;
}

TEST_F(GenesisChainRpcTest, TheTemplateOnRegtestHasItsFixedFields) {
    const UniValue tmpl = Call("getblocktemplate", R"([{"rules": ["segwit", "mweb"]}])");
    EXPECT_EQ(tmpl.getKeys().front(), "capabilities");
    EXPECT_EQ(tmpl["capabilities"].write(), R"(["proposal"])");
    EXPECT_EQ(tmpl["vbrequired"].get_int(), 0);
    EXPECT_EQ(tmpl["noncerange"].get_str(), "00000000ffffffff");
    EXPECT_EQ(tmpl["sigoplimit"].get_int64(), 80000);
    EXPECT_EQ(tmpl["sizelimit"].get_int64(), 4000000);
    EXPECT_EQ(tmpl["weightlimit"].get_int64(), 4000000);
    EXPECT_EQ(tmpl["bits"].get_str(), "207fffff");
    EXPECT_EQ(tmpl["height"].get_int(), 1);
    EXPECT_EQ(tmpl["previousblockhash"].get_str(), m_genesis->GetBlockHash().ToHex());
    EXPECT_EQ(tmpl["mutable"].write(), R"(["time","transactions","prevblock"])");
    EXPECT_EQ(tmpl["coinbaseaux"].write(), "{}");
    EXPECT_EQ(tmpl["transactions"].write(), "[]");
    // The tip's hash and the pool's update counter in one string, so a client that sends it back
    // tells which tip and which pool contents it has seen.
    EXPECT_EQ(tmpl["longpollid"].get_str(),
              m_genesis->GetBlockHash().ToHex() + std::to_string(m_node.mempool->UpdateCounter()));
    // A block's time must be greater than the median time of the blocks before it, hence one
    // second more.
    EXPECT_EQ(tmpl["mintime"].get_int64(), m_genesis->MedianPastTime() + 1);
    EXPECT_FALSE(tmpl.exists("mweb"));  // not active at height 1
    // The same rules in another order, with more, use the cached template.
    const UniValue again =
        Call("getblocktemplate", R"([{"rules": ["mweb", "anything", "segwit"]}])");
    // The counter is part of this id, so an equal id means the same tip and the same pool state.
    EXPECT_EQ(again["longpollid"].get_str(), tmpl["longpollid"].get_str());
    // Now a template was assembled.
    const UniValue info = Call("getmininginfo");
    EXPECT_TRUE(info.exists("currentblockweight"));
    EXPECT_EQ(info["currentblockmwebweight"].get_int64(), 0);
    EXPECT_EQ(info["currentblocktx"].get_int64(), 0);
}

TEST_F(GenesisChainRpcTest, ProposalsOnAnotherParentAreInconclusive) {
    uint256 other;
    ASSERT_TRUE(ParseHexHash(std::string(64, '4'), other));
    const CBlock block = testlib::BlockOf(other, 1, {testlib::CoinbaseTx(1)});
    EXPECT_EQ(
        Call("getblocktemplate", R"([{"mode": "proposal", "data": ")" + BlockHex(block) + R"("}])")
            .get_str(),
        "inconclusive-not-best-prevblk");
    // The genesis block does not build on the tip either, yet the answer is the one for a known
    // block, so the index is asked before the parent is compared.
    EXPECT_EQ(Call("getblocktemplate", R"([{"mode": "proposal", "data": ")" +
                                           BlockHex(ActiveChainParams().GenesisBlock()) + R"("}])")
                  .get_str(),
              "duplicate-inconclusive");
}

TEST_F(GenesisChainRpcTest, GenerationWithoutBlocksOrBudgetMinesNothing) {
    const std::string descriptor = "\"raw(51)\"";
    // A count of 0, a negative count and a budget of 0 each give an empty list and no failure.
    for (const std::string& params :
         {"[0, " + descriptor + "]", "[-5, " + descriptor + "]", "[3, " + descriptor + ", 0]"}) {
        EXPECT_EQ(Call("generatetodescriptor", params).write(), "[]") << params;
    }
    CKey key;
    key.GenerateRandom(true);
    const std::string address = DestinationToAddressText(WitnessV0KeyHash(key.DerivePubKey()));
    EXPECT_EQ(Call("generatetoaddress", "[2, \"" + address + "\", 0]").write(), "[]");
    EXPECT_EQ(Call("getmininginfo")["blocks"].get_int(), 0);
}

std::string ProposalOf(const CBlock& block) {
    return R"([{"mode": "proposal", "data": ")" + BlockHex(block) + R"("}])";
}

std::string Submission(const CBlock& block) { return "[\"" + BlockHex(block) + "\"]"; }

TEST_F(GenesisChainRpcTest, SubmittedBlocksGetTheirVerdicts) {
    const std::shared_ptr<const CBlock> solved = m_chain->MakeBlock();
    // A null answer is the success case: the block was accepted and became the tip.
    EXPECT_TRUE(Call("submitblock", Submission(*solved)).isNull());
    EXPECT_EQ(m_chain->Tip()->GetBlockHash(), solved->GetHash());
    EXPECT_EQ(Call("submitblock", Submission(*solved)).get_str(), "duplicate");
    EXPECT_EQ(Call("getblocktemplate", ProposalOf(*solved)).get_str(), "duplicate");

    // A branch of the same work as the tip is stored but not connected.
    testlib::BlockContents other;
    // The tag sets this block's coinbase apart, so that it gets another hash than the block
    // already at height 1.
    other.coinbase_tag = 1;
    const std::shared_ptr<const CBlock> fork = m_chain->MakeBlock(other, m_genesis);
    // With equal work the block that came first stays the tip, so the new one is not connected and
    // no verdict on it exists. Sent again, it is a plain "duplicate" as a submission, while as a
    // proposal it stays inconclusive.
    EXPECT_EQ(Call("submitblock", Submission(*fork)).get_str(), "inconclusive");
    EXPECT_EQ(Call("submitblock", Submission(*fork)).get_str(), "duplicate");
    EXPECT_EQ(m_chain->Tip()->GetBlockHash(), solved->GetHash());
    EXPECT_EQ(Call("getblocktemplate", ProposalOf(*fork)).get_str(), "duplicate-inconclusive");

    // No coinbase first, on the real chain.
    CBlock no_coinbase = *m_chain->MakeBlock();
    no_coinbase.vtx.erase(no_coinbase.vtx.begin());
    EXPECT_EQ(FailureOf("submitblock", Submission(no_coinbase)),
              (Failure{-22, "Block does not start with a coinbase"}));

    // A nonce whose hash misses the target is refused with its reason.
    CBlock weak = *m_chain->MakeBlock();
    const Consensus::Params& consensus = ActiveChainParams().GetConsensus();
    // The block was made with a valid nonce, so the nonce is raised before the first test. About
    // half of the hashes meet the target at these bits, so the loop ends after a few steps.
    do {
        ++weak.nNonce;
    } while (ProofOfWorkSatisfied(weak.ComputePowHash(), weak.nBits, consensus));
    EXPECT_EQ(Call("submitblock", Submission(weak)).get_str(), "high-hash");
    EXPECT_EQ(m_chain->Tip()->GetBlockHash(), solved->GetHash());
}

TEST_F(GenesisChainRpcTest, SubmissionFillsInTheWitnessNonce) {
    const std::shared_ptr<const CBlock> solved = m_chain->MakeBlock();
    // The test has a meaning only if the coinbase carried a witness to take away.
    ASSERT_FALSE(solved->vtx[0]->vin[0].witness.IsNull());
    CBlock bare = *solved;
    CMutableTransaction coinbase(*bare.vtx[0]);
    coinbase.vin[0].witness.SetNull();
    bare.vtx[0] = MakeTransactionRef(std::move(coinbase));
    // Neither the coinbase's id nor the merkle root covers the witness, so the block hash and the
    // proof of work stay valid without it.
    ASSERT_EQ(bare.GetHash(), solved->GetHash());
    // The block's witness commitment is checked with the value from the coinbase's witness, so
    // acceptance shows that the command put it back before validation.
    EXPECT_TRUE(Call("submitblock", Submission(bare)).isNull());
    EXPECT_EQ(m_chain->Tip()->GetBlockHash(), solved->GetHash());
}

TEST_F(GenesisChainRpcTest, GeneratedHashesAreTheChainsAndASmallBudgetMinesFewer) {
    CKey key;
    key.GenerateRandom(true);
    const std::string address = DestinationToAddressText(WitnessV0KeyHash(key.DerivePubKey()));
    struct Case {
        std::string method;
        std::string target;
    };
    // Runs on across the cases, since they extend one chain: the second begins at height 6 and the
    // third at 11.
    int height = 0;
    for (const Case& c : std::vector<Case>{{"generatetodescriptor", "raw(51)"},
                                           {"generatetoaddress", address},
                                           {"generatetodescriptor", "addr(" + address + ")"}}) {
        const UniValue hashes = Call(c.method, "[5, " + Quoted(c.target) + "]");
        ASSERT_EQ(hashes.size(), 5u) << c.method << " " << c.target;
        for (size_t i = 0; i < hashes.size(); ++i) {
            ++height;
            // The returned list has to be in chain order, the lowest block first.
            EXPECT_EQ(hashes[i].get_str(),
                      Call("getblockhash", "[" + std::to_string(height) + "]").get_str())
                << c.method << " " << height;
        }
        EXPECT_EQ(m_chain->Height(), height);
    }
    // The budget counts failed nonces; about half of them fail at these
    // bits, so one failure ends the call long before 100 blocks.
    const UniValue few = Call("generatetodescriptor", "[100, \"raw(51)\", 1]");
    EXPECT_LT(few.size(), 100u);
    // Holds even when no block was mined, which is a possible result: the first nonce tried may be
    // the one failure allowed.
    EXPECT_EQ(m_chain->Height(), height + static_cast<int>(few.size()));
}

// A chain past coinbase maturity, with the node's mempool at its tip.
class MatureChainRpcTest : public GenesisChainRpcTest {
protected:
    void SetUp() override {
        // The chain is made long enough that the early coinbases, which the tests spend by height
        // from 1 upwards, have matured.
        GenesisChainRpcTest::SetUp();
        m_chain->MineBlocks(110);
        // As on a regtest node: the anyone-can-spend outputs are not
        // standard.
        g_require_standard = false;
    }
    void TearDown() override {
        // A process-wide policy switch, put back so that later suites get the standardness checks
        // again.
        g_require_standard = true;
        GenesisChainRpcTest::TearDown();
    }
    void Admit(const CTransactionRef& tx) {
        // An ASSERT in a helper returns from the helper only. After a refused admission the test
        // is marked failed but runs on.
        ASSERT_TRUE(testlib::AdmitToPool(*m_node.mempool, tx));
    }
    CTransactionRef Decoded(const std::string& hex) {
        CMutableTransaction tx;
        EXPECT_TRUE(DecodeTransactionHex(tx, hex, false, true)) << hex;
        return MakeTransactionRef(std::move(tx));
    }
};

TEST_F(MatureChainRpcTest, GenerateBlockMinesTheListedTransactionsAndLeavesTheirFees) {
    const CAmount fee = 5000;
    // One transaction known only by its hex and one that waits in the pool: the list may mix raw
    // transactions with ids.
    const CTransactionRef raw = m_chain->SpendCoinbase(1, fee);
    const CTransactionRef pooled = m_chain->SpendCoinbase(2, fee);
    Admit(pooled);
    const std::string raw_hex = TransactionToHex(*raw);
    const UniValue result = Call("generateblock", "[\"raw(51)\", [" + Quoted(raw_hex) + ", " +
                                                      Quoted(pooled->GetHash().ToHex()) + "]]");
    ASSERT_EQ(m_chain->Height(), 111);
    EXPECT_EQ(result["hash"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    // Holds the blocks while the reference on the next line is in use; without this variable the
    // block could be freed under it.
    const std::vector<std::shared_ptr<const CBlock>> blocks = m_chain->ActiveBlocks();
    const CBlock& mined = *blocks.back();
    ASSERT_EQ(mined.vtx.size(), 3u);
    EXPECT_EQ(mined.vtx[1]->GetHash(), raw->GetHash());
    EXPECT_EQ(mined.vtx[2]->GetHash(), pooled->GetHash());
    // The two fees, 2 * 5000, are left unclaimed: the coinbase pays the plain value for height
    // 111.
    EXPECT_EQ(mined.vtx[0]->GetValueOut(), m_chain->CoinbaseValue(111));

    // A parent listed after its child; an id the pool does not hold.
    const CTransactionRef parent = m_chain->SpendCoinbase(3, fee);
    // The parent already gave up one fee, so taking off two leaves one for the child.
    const CTransactionRef child = testlib::RegtestFixture::Spend(
        {COutPoint(parent->GetHash(), 0)}, {m_chain->CoinbaseValue(3) - 2 * fee});
    const Failure out_of_order =
        FailureOf("generateblock", "[\"raw(51)\", [" + Quoted(TransactionToHex(*child)) + ", " +
                                       Quoted(TransactionToHex(*parent)) + "]]");
    EXPECT_EQ(out_of_order.code, -25) << out_of_order;
    // Only the beginning is compared; the reason that validation gives follows it.
    EXPECT_EQ(out_of_order.message.rfind("TestBlockValidity failed: ", 0), 0u) << out_of_order;
    const std::string missing = parent->GetHash().ToHex();
    // The parent was sent as hex in the refused call. That its id is still unknown to the pool
    // shows that the call left nothing behind there.
    EXPECT_EQ(FailureOf("generateblock", "[\"raw(51)\", [" + Quoted(missing) + "]]"),
              (Failure{-5, "Transaction " + missing + " not in mempool."}));
    EXPECT_EQ(m_chain->Height(), 111);
}

TEST_F(MatureChainRpcTest, TemplatesListPoolTransactionsWithTheirCosts) {
    const CAmount fee = 20000;
    const CTransactionRef parent = m_chain->SpendCoinbase(1, fee);
    const CTransactionRef child = testlib::RegtestFixture::Spend(
        {COutPoint(parent->GetHash(), 0)}, {m_chain->CoinbaseValue(1) - 2 * fee});
    Admit(parent);
    Admit(child);
    const UniValue tmpl = Call("getblocktemplate", R"([{"rules": ["segwit", "mweb"]}])");
    const UniValue& txs = tmpl["transactions"];
    ASSERT_EQ(txs.size(), 2u) << tmpl.write();
    struct Expected {
        // A reference to the test's own pointers, which outlive the list.
        const CTransactionRef& tx;
        std::string depends;
    };
    // "depends" counts from 1 in the order of the template's list: the parent is number 1, so the
    // child names 1. The parent spends a coinbase from the chain and so depends on nothing listed.
    const std::vector<Expected> expected{{parent, "[]"}, {child, "[1]"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const UniValue& entry = txs[i];
        EXPECT_EQ(entry["txid"].get_str(), expected[i].tx->GetHash().ToHex());
        EXPECT_EQ(entry["data"].get_str(), TransactionToHex(*expected[i].tx));
        EXPECT_EQ(entry["depends"].write(), expected[i].depends);
        EXPECT_EQ(entry["fee"].get_int64(), fee);
        EXPECT_EQ(entry["sigops"].get_int64(), 0);
        EXPECT_EQ(entry["weight"].get_int64(), TxWeight(*expected[i].tx));
    }
    // Unlike generateblock, the template adds the fees to the coinbase: the value for height 111
    // plus 2 * 20000.
    EXPECT_EQ(tmpl["coinbasevalue"].get_int64(), m_chain->CoinbaseValue(111) + 2 * fee);
}

TEST_F(MatureChainRpcTest, TheCachedTemplateIsRebuiltAtMostEveryFiveSecondsUnderChurn) {
    const std::string request = R"([{"rules": ["segwit", "mweb"]}])";
    const int64_t start = GetMockTimeSeconds();
    // The steps below are set relative to the mocked clock, so it must already be in use; 0 would
    // mean that real time runs.
    ASSERT_GT(start, 0);
    EXPECT_EQ(Call("getblocktemplate", request)["transactions"].size(), 0u);
    struct Step {
        int64_t seconds;  // after the first template
        int admitted;     // before the call
        size_t listed;
    };
    int next_coinbase = 1;
    // A changed pool brings a rebuild only when the last build is more than five seconds old.
    // Built at 0, the template is kept at 1 and at exactly 5, then rebuilt at 6 with both spends.
    // That starts a new count: at 8 and 11 the third spend is still missing, and at 12 it appears.
    for (const Step& step :
         std::vector<Step>{{1, 1, 0}, {5, 1, 0}, {6, 0, 2}, {8, 1, 2}, {11, 0, 2}, {12, 0, 3}}) {
        for (int i = 0; i < step.admitted; ++i) Admit(m_chain->SpendCoinbase(next_coinbase++));
        SetMockTimeSeconds(start + step.seconds);
        EXPECT_EQ(Call("getblocktemplate", request)["transactions"].size(), step.listed)
            << step.seconds;
    }
    // A new tip rebuilds at once.
    SetMockTimeSeconds(start + 12);
    Admit(m_chain->SpendCoinbase(next_coinbase++));
    // The fixture's block takes nothing from the pool, so the pool still holds all four spends.
    // The last rebuild was at second 12, so at 13 only the new tip can bring the fourth into the
    // list.
    m_chain->MineBlock();
    SetMockTimeSeconds(start + 13);
    EXPECT_EQ(Call("getblocktemplate", request)["transactions"].size(), 4u);
}

// A chain state unloaded and built again in the process (the block map's
// storage mapped anew, which tends to put the new tip's entry where the old
// tip's was) gets a template on its own tip, though the pool is unchanged
// and the last build is not five seconds old.
TEST_F(MatureChainRpcTest, AChainStateBuiltAgainGetsATemplateOnItsOwnTip) {
    const std::string request = R"([{"rules": ["segwit", "mweb"]}])";
    Admit(m_chain->SpendCoinbase(1));
    const UniValue before = Call("getblocktemplate", request);
    EXPECT_EQ(before["previousblockhash"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    // The old state must be gone before the new one is built, and assigning alone would build the
    // second first. From here on m_genesis belongs to the old index and must not be used.
    m_chain.reset();
    m_chain = std::make_unique<testlib::RegtestFixture>();
    // Blocks of other times (each block is at least 150 s after its
    // parent), so other hashes, at the same heights; their coinbases are
    // those of the chain before, which the pooled spend needs.
    SetMockTimeSeconds(GetMockTimeSeconds() + 1000);
    m_chain->MineBlocks(110);
    const UniValue after = Call("getblocktemplate", request);
    const CBlockIndex* tip = m_chain->Tip();
    EXPECT_NE(after["previousblockhash"].get_str(), before["previousblockhash"].get_str());
    EXPECT_EQ(after["previousblockhash"].get_str(), tip->GetBlockHash().ToHex());
    EXPECT_EQ(after["height"].get_int(), 111);
    EXPECT_EQ(after["mintime"].get_int64(), tip->MedianPastTime() + 1);
    // The pool belongs to the node context and not to the chain state, so the spend admitted
    // before the change is still there to be listed.
    EXPECT_EQ(after["transactions"].size(), 1u);
}

// A chain whose next block is the first with the extension block.
class ExtensionChainRpcTest : public GenesisChainRpcTest {
protected:
    void SetUp() override {
        GenesisChainRpcTest::SetUp();
        // Tip at 431, so the next template is for height 432, the first with an extension block.
        m_chain->MineBlocks(431);
    }
};

TEST_F(ExtensionChainRpcTest, TemplatesCarryTheExtensionBlockAndGenerateBlockRefuses) {
    // Three rounds cover the first extension block and two that follow another one. The block
    // generated at the end of each round moves the tip, so the next round gets a template for a
    // new height.
    for (int round = 0; round < 3; ++round) {
        const UniValue tmpl = Call("getblocktemplate", R"([{"rules": ["segwit", "mweb"]}])");
        EXPECT_EQ(tmpl["height"].get_int(), 432 + round);
        ASSERT_TRUE(tmpl.exists("mweb")) << round;
        EXPECT_FALSE(tmpl["mweb"].get_str().empty());
        const UniValue& txs = tmpl["transactions"];
        // Ends the test on an empty list, since size() - 1 below would wrap around.
        ASSERT_GE(txs.size(), 1u);
        // The transaction that binds the extension block to the main block comes last in the list,
        // even when the pool is empty.
        CMutableTransaction hogex;
        ASSERT_TRUE(
            DecodeTransactionHex(hogex, txs[txs.size() - 1]["data"].get_str(), false, true));
        EXPECT_TRUE(hogex.m_isHogEx);
        ASSERT_FALSE(hogex.vout.empty());
        const CScript& hog_script = hogex.vout[0].scriptPubKey;
        // One opcode for the version (0x58, OP_8), one push of 32 bytes (0x20) and the 32 bytes
        // make 34.
        EXPECT_EQ(hog_script.size(), 34u);
        EXPECT_EQ(hog_script[0], 0x58);
        EXPECT_EQ(hog_script[1], 0x20);
        EXPECT_TRUE(hog_script.IsHogExAddressScript());
        EXPECT_LE(g_lastTemplateMwebWeight.value_or(0), 20000u);
        EXPECT_EQ(Call("generatetodescriptor", "[1, \"raw(51)\"]").size(), 1u);
        EXPECT_EQ(m_chain->Height(), 432 + round);
    }
    const Failure refused = FailureOf("generateblock", "[\"raw(51)\", []]");
    EXPECT_EQ(refused.code, -1) << refused;
    // The command builds on an empty block that should hold just the coinbase. From height 432 on
    // there is also the extension's transaction, so the quoted condition fails and the command
    // stops before mining; the height stays at 434.
    EXPECT_NE(refused.message.find("block.vtx.size() == 1"), std::string::npos) << refused;
    EXPECT_EQ(m_chain->Height(), 434);
}

// Blocks whose extension block fails on connection, proposed and
// submitted: each answer names its reason at once and the node goes on; a
// block refused because its copy may be altered is taken from its right
// copy, one refused for what its hash commits to stays refused.
TEST_F(ExtensionChainRpcTest, BlocksRefusedOnConnectionAreAnsweredAndTheNodeGoesOn) {
    mwtest::MwebTxFactory factory;
    mwtest::BuiltMwebTx pegin;
    m_chain->MineBlock(testlib::PegInContents(*m_chain, factory, 1, 40 * COIN, pegin));
    m_chain->MineBlock();
    // A submission still running after the limit is asked to stop; the
    // test then stops before the next block it mines, which the refused
    // block would hold too.
    bool stuck = false;
    // Once a submission has overrun its limit, the || skips the later ones. Their answer stays
    // null and reads "null", just as for an accepted block, so the check of stuck near the end is
    // what tells the two apart.
    const auto submit = [&](const CBlock& block) {
        UniValue answer;
        stuck = stuck || !testlib::EndsWithin(std::chrono::seconds(20), [&] {
            answer = Call("submitblock", "[\"" + BlockHex(block) + "\"]");
        });
        return answer.isNull() ? std::string("null") : answer.get_str();
    };
    const auto propose = [&](const CBlock& block) {
        return Call("getblocktemplate", R"([{"mode": "proposal", "data": ")" + BlockHex(block) +
                                            R"("}])")
            .get_str();
    };
    const auto best = [&] { return Call("getbestblockhash").get_str(); };

    const auto missing = testlib::SpendOfAMissingCoin(*m_chain, factory);
    const std::string tip = best();
    // Proposed first and then submitted: the same answer from both shows that the proposal left no
    // mark that would turn the second one into a duplicate.
    EXPECT_EQ(propose(*missing), "mweb-connect-failed");
    EXPECT_EQ(submit(*missing), "mweb-connect-failed");
    EXPECT_EQ(best(), tip);

    const auto right = m_chain->MakeBlock();
    const auto altered = testlib::WithMadeUpInput(*right);
    // The altered copy is refused, but the refusal must not be kept against the block's hash. The
    // right copy two lines on would otherwise be answered as a known invalid block instead of
    // being connected.
    EXPECT_EQ(submit(*altered), "mweb-connect-failed");
    EXPECT_EQ(best(), tip);
    EXPECT_EQ(submit(*right), "null");
    EXPECT_EQ(best(), right->GetHash().ToHex());
    EXPECT_EQ(submit(*right), "duplicate");

    const auto greedy = testlib::KeepingAUnit(m_chain->MakeBlock());
    EXPECT_EQ(propose(*greedy), "bad-txns-mweb-fee-mismatch");
    EXPECT_EQ(submit(*greedy), "bad-txns-mweb-fee-mismatch");
    // The opposite case: the fault is in what the hash commits to, so no other copy could be
    // valid. The entry is marked as failed and the repeat is answered from the index.
    EXPECT_EQ(submit(*greedy), "duplicate-invalid");
    EXPECT_EQ(best(), right->GetHash().ToHex());
    ASSERT_FALSE(stuck) << "the node kept connecting a submitted block";
    // Mining on top of the right block shows that the refused ones left the chain state usable.
    EXPECT_EQ(Call("generatetodescriptor", "[1, \"raw(51)\"]").size(), 1u);
}

}  // namespace
