// The output and UTXO-set commands through the command table on a real
// regtest chain state: gettxout with and without the pool, the set
// statistics, the scan with its status, abort and interruption, the
// snapshot file with its safety against leftovers, links and a second dump,
// the block statistics against values worked out from the block, and the
// block filters of the index.
#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <gtest/gtest.h>
#include <index/blockfilterindex.h>
#include <key.h>
#include <lib/block_factory.h>
#include <lib/leveldb_fault_env.h>
#include <lib/node_rpc_tables.h>
#include <lib/peg_in_block.h>
#include <lib/pool_admit.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <mw/mw_chain_util.h>
#include <node/coinstats.h>
#include <node/node_context.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/client.h>
#include <rpc/server.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <streams.h>
#include <sync.h>
#include <txdb.h>
#include <txmempool.h>
#include <unistd.h>
#include <univalue.h>
#include <util/datadir.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;

// Wraps the text in double quotes so that it can be pasted into a JSON parameter list. Nothing is
// escaped, so the text must hold no quote, backslash or control character; hex hashes, command
// names and the data directory's paths are what the tests pass.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Reads to the end of the stream in binary mode. A file that cannot be opened gives an empty
// vector and no error, so comparing the result with non-empty bytes also catches a file that is
// not there.
std::vector<unsigned char> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lets a walk stop at its first interruption check until the test lets it
// go on: what a call does while another one walks.
class WalkGate {
public:
    // Called by the walking thread at each interruption check. The first call marks the gate as
    // reached, wakes the test and blocks until Open; later calls of the same walk return at once.
    // If Open came first, the predicate already holds and the call does not block at all.
    void operator()() REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        if (m_passed) return;
        m_reached = true;
        m_cv.notify_all();
        // The wait gives up the mutex while it blocks, which is what lets WaitReached and Open
        // take it. The predicate covers spurious wakeups as well as an Open that ran before this
        // thread got here.
        m_cv.wait(lock, [this]() REQUIRES(m_mutex) { return m_open; });
        // Set only after the wait, so a second thread that arrives while the first is held would
        // be held too. Once it is set, the gate stays open for good.
        m_passed = true;
    }
    // Returns at once if the walk is already held. There is no timeout: a call that ends without
    // reaching an interruption check leaves the test waiting here, so the call behind the gate
    // must be one that gets that far.
    void WaitReached() REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        m_cv.wait(lock, [this]() REQUIRES(m_mutex) { return m_reached; });
    }
    // Opening is permanent, since nothing resets the flags. A gate therefore serves one walk, and
    // each test that needs one makes its own.
    void Open() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    // Guards the three flags, which only ever go from false to true. Both kinds of waiter, the
    // walk and the test, share the one condition variable, hence notify_all and a predicate of its
    // own for each.
    Mutex m_mutex;
    std::condition_variable m_cv;
    bool m_reached GUARDED_BY(m_mutex) = false;
    bool m_open GUARDED_BY(m_mutex) = false;
    bool m_passed GUARDED_BY(m_mutex) = false;
};

// The chain, a pool and the node context that the commands look up are built anew for each test.
// The calls go through the command table as a client's would, and the tests compare the answers
// with what the fixture's own chain state says.
class OutputsRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    // The base is constructed before m_context, so it can do no more here than bind to it. Calls
    // start only in the test bodies, when the member exists.
    OutputsRpcTest() : RpcTableCalls(m_context) {}
    static void SetUpTestSuite() { testlib::RegisterNodeRpcTablesOnce(); }
    // The chain comes first, because the context then points at the global chain manager that the
    // fixture has brought up. With 101 blocks a spend in block 102 may use the coinbases of
    // heights 1 and 2, the second being exactly 100 blocks deep. The pool transactions spend bare
    // OP_TRUE outputs, which are no standard type, so the standardness rule is switched off.
    void SetUp() override {
        m_chain = std::make_unique<testlib::RegtestFixture>();
        m_chain->MineBlocks(101);
        m_node.chainman = &g_chainman;
        m_node.mempool = std::make_unique<CTxMemPool>();
        g_require_standard = false;
    }
    // Undoes SetUp in reverse, so that the pool and the context's pointer are gone before the
    // chain state. The standardness flag is a global: left at false it would change the policy for
    // later tests in the same process.
    void TearDown() override {
        g_require_standard = true;
        m_node.mempool.reset();
        m_node.chainman = nullptr;
        m_chain.reset();
    }

    // An ASSERT in a helper returns from the helper only. A transaction the pool refuses marks the
    // test as failed, but the test's body goes on after the call.
    void Admit(const CTransactionRef& tx) {
        ASSERT_TRUE(testlib::AdmitToPool(*m_node.mempool, tx));
    }
    // Counts the coins through the fixture and not through a command, which gives the tests a
    // number independent of the answers they check.
    size_t CoinCount() { return m_chain->Snapshot().coins.size(); }

    std::unique_ptr<testlib::RegtestFixture> m_chain;
    NodeContext m_node;
    // Refers to m_node, so it must be declared after it. The commands see the context as it is at
    // the time of the call: a test can drop the pool or replace the interruption point between two
    // calls.
    util::Ref m_context{m_node};
};

// --- Definitions ---

TEST_F(OutputsRpcTest, HelpShowsTheArgumentsAndResultsOfEachDefinition) {
    // Each row lists fragments of one command's help in the order they must appear, from the usage
    // line through the arguments and results to the examples.
    const struct {
        const char* command;
        std::vector<std::string> texts;  // in this order
    } cases[] = {
        {"dumptxoutset",
         {"dumptxoutset \"path\"\n", "\nWrite the serialized UTXO set to disk.\n",
          "(string, required) path to the output file. If relative, will be prefixed by "
          "datadir.",
          "\"coins_written\"", "\"base_hash\"", "\"base_height\"", "\"path\"",
          "> tarnvale-cli dumptxoutset utxo.dat"}},
        {"gettxout",
         {"gettxout \"txid\" n ( include_mempool )", "(boolean, optional, default=true)",
          "\"bestblock\"", "\"confirmations\"", "\"value\"", "\"scriptPubKey\"", "\"asm\"",
          "\"reqSigs\"", "\"addresses\"", "\"coinbase\"", "\nGet unspent transactions\n",
          "listunspent", "\nView the details\n", "gettxout \"txid\" 1", "\nAs a JSON-RPC call\n",
          "\"params\": [\"txid\", 1]"}},
        {"scantxoutset",
         {"scantxoutset \"action\" ( [scanobjects,...] )",
          "EXPERIMENTAL warning: this call may be removed or changed in future releases.",
          "    addr(<address>)                      Outputs whose scriptPubKey",
          "    sh(multi(<n>,<pubkey>,<pubkey>,...)) P2SH-multisig outputs",
          "doc/descriptors.md file.\n",
          "(json array) Array of scan objects. Required for \"start\" action\n",
          "\"range\": n or [n,n],    (numeric or array, optional, default=1000)", "\"success\"",
          "\"txouts\"", "\"height\"", "\"bestblock\"", "\"unspents\"", "\"desc\"",
          "\"total_amount\""}},
        {"getblockstats",
         {"getblockstats hash_or_height ( stats )",
          "(string or numeric, required) The block hash or height of the target block",
          "(json array, optional, default=all values) Values to plot (see result below)",
          "\"avgfee\"",
          "\"avgfeerate\"",
          "\"avgtxsize\"",
          "\"blockhash\"",
          "\"feerate_percentiles\"",
          "The 10th percentile feerate",
          "The 90th percentile feerate",
          "\"height\"",
          "\"ins\"",
          "\"maxfee\"",
          "\"maxfeerate\"",
          "\"maxtxsize\"",
          "\"medianfee\"",
          "\"mediantime\"",
          "\"mediantxsize\"",
          "\"minfee\"",
          "\"minfeerate\"",
          "\"mintxsize\"",
          "\"outs\"",
          "\"subsidy\"",
          "\"swtotal_size\"",
          "\"swtotal_weight\"",
          "\"swtxs\"",
          "\"time\"",
          "\"total_out\"",
          "\"total_size\"",
          "\"total_weight\"",
          "\"totalfee\"",
          "\"txs\"",
          "\"utxo_increase\"",
          "\"utxo_size_inc\"",
          "'[\"minfeerate\",\"avgfeerate\"]'",
          "getblockstats 1000 "}},
        {"gettxoutsetinfo",
         {"gettxoutsetinfo ( \"hash_type\" )", "(string, optional, default=hash_serialized_2)",
          "\"height\"", "\"bestblock\"", "\"transactions\"", "\"txouts\"", "\"bogosize\"",
          "\"hash_serialized_2\"", "\"disk_size\"", "\"total_amount\""}},
        {"getblockfilter",
         {"getblockfilter \"blockhash\" ( \"filtertype\" )",
          "\nRetrieve a BIP 157 content filter for a particular block.\n", "\"filter\"",
          "\"header\""}},
    };
    for (const auto& c : cases) {
        const std::string help = Call("help", "[" + Quoted(c.command) + "]").get_str();
        size_t at = 0;
        // The search goes on after the end of the previous match, so fragments out of order fail
        // even when all are present, and one stretch of text cannot serve two entries.
        for (const std::string& text : c.texts) {
            const size_t found = help.find(text, at);
            // This has to stop the test: with found at npos the next start would wrap around, for
            // example npos + 5 = 4, and the search would begin again near the front.
            ASSERT_NE(found, std::string::npos) << c.command << ": " << text << "\n" << help;
            at = found + text.size();
        }
    }
    // The row categories: dumptxoutset is hidden, the rest listed.
    const std::string listing = Call("help").get_str();
    for (const char* name :
         {"gettxout", "gettxoutsetinfo", "scantxoutset", "getblockstats", "getblockfilter"}) {
        // The newline before the name and the space after it make this a match of a whole command
        // name at the start of a line. Without the space, the line of gettxoutsetinfo would
        // satisfy the search for gettxout.
        EXPECT_NE(listing.find(std::string("\n") + name + " "), std::string::npos) << name;
    }
    // Hidden means left out of the listing only; the help asked for by name, checked above, is
    // still given.
    EXPECT_EQ(listing.find("dumptxoutset"), std::string::npos);
}

TEST_F(OutputsRpcTest, ArgumentCountsAreChecked) {
    // Covers both directions: too few arguments for the commands with required ones, and one too
    // many for dumptxoutset and gettxoutsetinfo.
    const struct {
        const char* command;
        const char* params;
    } refused[] = {
        {"gettxout", "[\"00\"]"}, {"dumptxoutset", "[]"},  {"dumptxoutset", "[\"a\", \"b\"]"},
        {"scantxoutset", "[]"},   {"getblockstats", "[]"}, {"gettxoutsetinfo", "[1, 2]"},
        {"getblockfilter", "[]"},
    };
    for (const auto& c : refused) {
        const Failure failure = FailureOf(c.command, c.params);
        EXPECT_EQ(failure.code, -1) << c.command << " " << c.params;
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test. The message of a wrong argument count begins with the command's usage, not
        // with a sentence about the error.
        EXPECT_EQ(failure.message.rfind(c.command, 0), 0u) << failure;
    }
}

// The console's road: its words converted by the client's table give the
// answers of the JSON forms.
TEST_F(OutputsRpcTest, ConsoleWordsGiveTheJsonAnswers) {
    const std::string txid = m_chain->CoinbaseOutput(1).hash.ToHex();
    const std::string tip = m_chain->Tip()->GetBlockHash().ToHex();
    // The client's table decides for each parameter whether a word is parsed as JSON or taken as a
    // string. The height and the block hash share one parsed parameter, so the hash must carry its
    // own quotes; the txid and the hash type are plain strings and go without.
    const struct {
        const char* method;
        std::vector<std::string> words;
        std::string json;
    } cases[] = {
        {"gettxout", {txid, "0", "false"}, "[" + Quoted(txid) + ", 0, false]"},
        {"getblockstats",
         {"101", R"j(["minfeerate","avgfeerate"])j"},
         R"j([101, ["minfeerate", "avgfeerate"]])j"},
        {"getblockstats", {Quoted(tip)}, "[" + Quoted(tip) + "]"},
        {"scantxoutset", {"start", R"j(["raw(51)"])j"}, R"j(["start", ["raw(51)"]])j"},
        {"gettxoutsetinfo", {"none"}, R"j(["none"])j"},
    };
    for (const auto& c : cases) {
        JSONRPCRequest request(m_context);
        request.strMethodName = c.method;
        request.params = ConvertRpcParameters(c.method, c.words);
        // The two answers are compared as written JSON, so a difference in a type or in the order
        // of the keys would show, not only one in the values.
        EXPECT_EQ(g_rpcCommandTable.Execute(request).write(), Call(c.method, c.json).write())
            << c.method;
    }
    // The path stays a string even when it looks like a number, which makes a file named 123
    // possible. The block hash of getblockfilter is a plain string too, unlike the one of
    // getblockstats.
    EXPECT_EQ(ConvertRpcParameters("dumptxoutset", {"123"}).write(), R"j(["123"])j");
    EXPECT_EQ(ConvertRpcParameters("getblockfilter", {tip, "basic"}).write(),
              "[" + Quoted(tip) + ",\"basic\"]");
    // In the named form each word is split at its equals sign, and the value is then converted by
    // the same rules: 101 becomes a number and the list a JSON array.
    EXPECT_EQ(ConvertNamedRpcParameters("getblockstats", {"hash_or_height=101", "stats=[\"txs\"]"})
                  .write(),
              R"j({"hash_or_height":101,"stats":["txs"]})j");
}

TEST_F(OutputsRpcTest, TheCommandsNeedTheNodeContext) {
    const std::string txid = Quoted(m_chain->CoinbaseOutput(1).hash.ToHex());
    const struct {
        const char* method;
        std::string params;
    } cases[] = {
        {"gettxout", "[" + txid + ", 0]"},
        {"gettxoutsetinfo", "[]"},
        {"scantxoutset", R"j(["start", []])j"},
        {"dumptxoutset", R"j(["nocontext.dat"])j"},
        {"getblockstats", "[1]"},
    };
    // A reference that holds no object. Each command has to notice this before it does any work,
    // and report it as an internal error instead of using a context that is not there.
    util::Ref empty;
    for (const auto& c : cases) {
        JSONRPCRequest request(empty);
        request.strMethodName = c.method;
        request.params = Json(c.params);
        EXPECT_EQ(FailureOfCall([&] { g_rpcCommandTable.Execute(request); }),
                  (Failure{-32603, "Node context not found"}))
            << c.method;
    }
    // The refused dump must not have created its file. The next call has its context back and
    // fails for a different reason, the type of its path.
    EXPECT_FALSE(fs::exists(GetDataDirectory(true) / "nocontext.dat"));
    EXPECT_EQ(FailureOf("dumptxoutset", "[1]"),
              (Failure{-1, "JSON value is not a string as expected"}));
    // Null says that no scan is running: the start that was refused above left no reservation
    // behind.
    EXPECT_TRUE(Call("scantxoutset", R"j(["status"])j").isNull());
}

// --- gettxout ---

TEST_F(OutputsRpcTest, GetTxOutDescribesAConfirmedCoinbaseOutput) {
    const COutPoint coinbase = m_chain->CoinbaseOutput(1);
    const std::string txid = coinbase.hash.ToHex();
    const UniValue out = Call("gettxout", "[" + Quoted(txid) + ", 0]");
    EXPECT_EQ(out.getKeys(), (std::vector<std::string>{"bestblock", "confirmations", "value",
                                                       "scriptPubKey", "coinbase"}));
    EXPECT_EQ(out["bestblock"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    // Confirmations count the output's own block: 101 - 1 + 1 = 101 for height 1 under a tip at
    // 101.
    EXPECT_EQ(out["confirmations"].get_int(), 101);
    EXPECT_EQ(out["value"].write(), "50.00000000");
    EXPECT_EQ(out["scriptPubKey"]["hex"].get_str(), "51");
    EXPECT_TRUE(out["coinbase"].get_bool());
    // The newest block counts as one confirmation; the same without the pool.
    const std::string newest = m_chain->CoinbaseOutput(101).hash.ToHex();
    EXPECT_EQ(Call("gettxout", "[" + Quoted(newest) + ", 0, false]")["confirmations"].get_int(), 1);

    // Outputs that do not exist.
    for (const std::string& params :
         {"[" + Quoted(txid) + ", 5]", "[" + Quoted(txid) + ", -1]",
          "[" + Quoted(std::string(64, '1')) + ", 0]", "[" + Quoted(txid) + ", 5, false]"}) {
        // An output that is not found is answered with null and not with an error. That holds for
        // an index past the outputs, a negative index and an unknown transaction, with the pool
        // and without it.
        EXPECT_TRUE(Call("gettxout", params).isNull()) << params;
    }
}

TEST_F(OutputsRpcTest, GetTxOutSeesThePoolOnlyWhenAsked) {
    const COutPoint spent = m_chain->CoinbaseOutput(2);
    const CTransactionRef spend = m_chain->SpendCoinbase(2, 2000);
    Admit(spend);
    // The array is left open on purpose; each call below adds its own third argument and the
    // closing bracket.
    const std::string spent_params = "[" + Quoted(spent.hash.ToHex()) + ", 0";
    // The coin is still in the UTXO set, but a pool transaction spends it, so it is gone whenever
    // the pool is looked at. Leaving the argument out, true and null all mean that.
    EXPECT_TRUE(Call("gettxout", spent_params + "]").isNull());
    EXPECT_TRUE(Call("gettxout", spent_params + ", true]").isNull());
    EXPECT_TRUE(Call("gettxout", spent_params + ", null]").isNull());
    // Without the pool the spend is invisible, and the coin of height 2 shows 101 - 2 + 1 = 100
    // confirmations.
    EXPECT_EQ(Call("gettxout", spent_params + ", false]")["confirmations"].get_int(), 100);

    const std::string pooled = "[" + Quoted(spend->GetHash().ToHex()) + ", 0";
    const UniValue out = Call("gettxout", pooled + "]");
    // An output that exists only in the pool has no block, so it reports zero confirmations. The
    // best block is still the tip that the answer was given under.
    EXPECT_EQ(out["confirmations"].get_int(), 0);
    EXPECT_EQ(out["bestblock"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    EXPECT_FALSE(out["coinbase"].get_bool());
    // 50 coins less the fee of 2000 base units: 50 - 0.00002 = 49.99998.
    EXPECT_EQ(out["value"].write(), "49.99998000");
    EXPECT_TRUE(Call("gettxout", pooled + ", false]").isNull());
}

TEST_F(OutputsRpcTest, GetTxOutRefusesBadArguments) {
    const std::string txid = m_chain->CoinbaseOutput(1).hash.ToHex();
    // The length is judged before the characters: "abcd" is sound hex but only 4 long, while the
    // 64 letters g have the right length and fail as hex. Each case thus reaches a message of its
    // own.
    EXPECT_EQ(FailureOf("gettxout", "[\"abcd\", 0]"),
              (Failure{-8, "txid must be of length 64 (not 4, for 'abcd')"}));
    EXPECT_EQ(
        FailureOf("gettxout", "[" + Quoted(std::string(64, 'g')) + ", 0]"),
        (Failure{-8, "txid must be hexadecimal string (not '" + std::string(64, 'g') + "')"}));
    EXPECT_EQ(FailureOf("gettxout", "[" + Quoted(txid) + ", \"0\"]").code, -1);
    EXPECT_EQ(FailureOf("gettxout", "[" + Quoted(txid) + ", 0, 1]").code, -1);
    // Without a pool the default form cannot be answered and is refused, not quietly narrowed to
    // the confirmed set. With include_mempool at false the pool is not needed and the call still
    // works.
    m_node.mempool.reset();
    EXPECT_EQ(FailureOf("gettxout", "[" + Quoted(txid) + ", 0]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
    EXPECT_FALSE(Call("gettxout", "[" + Quoted(txid) + ", 0, false]").isNull());
}

// --- gettxoutsetinfo ---

TEST_F(OutputsRpcTest, SetStatisticsDescribeTheFlushedSet) {
    const UniValue info = Call("gettxoutsetinfo");
    EXPECT_EQ(info.getKeys(),
              (std::vector<std::string>{"height", "bestblock", "transactions", "txouts", "bogosize",
                                        "hash_serialized_2", "disk_size", "total_amount"}));
    // The fixture's view of the same chain state gives the expected figures. Each of the 101
    // blocks left one coinbase transaction with unspent outputs, and 101 * 50 makes the total of
    // 5050.
    const testlib::ChainStateSnapshot snapshot = m_chain->Snapshot();
    EXPECT_EQ(info["height"].get_int(), 101);
    EXPECT_EQ(info["bestblock"].get_str(), snapshot.tip.ToHex());
    EXPECT_EQ(info["txouts"].get_int64(), static_cast<int64_t>(snapshot.coins.size()));
    EXPECT_EQ(info["transactions"].get_int64(), 101);
    EXPECT_EQ(info["total_amount"].write(), "5050.00000000");

    CoinSetStats stats;
    // The same statistics worked out straight from the coins database. That is a fair comparison
    // only because the call above has flushed the cache into it. The lock covers fetching the
    // pointer, not the walk.
    ASSERT_TRUE(GetUTXOStats(WITH_LOCK(cs_main, &m_chain->State().CoinsDB()), stats,
                             CoinStatsHashKind::HashSerialized));
    EXPECT_EQ(info["hash_serialized_2"].get_str(), stats.hash_serialized.ToHex());
    EXPECT_EQ(Call("gettxoutsetinfo", "[null]")["hash_serialized_2"].get_str(),
              stats.hash_serialized.ToHex());
    EXPECT_EQ(Call("gettxoutsetinfo", "[\"hash_serialized_2\"]").write(), info.write());

    // With "none" the hash is left out of the answer altogether, not returned empty; the other
    // keys keep their order and values.
    const UniValue none = Call("gettxoutsetinfo", "[\"none\"]");
    EXPECT_EQ(none.getKeys(),
              (std::vector<std::string>{"height", "bestblock", "transactions", "txouts", "bogosize",
                                        "disk_size", "total_amount"}));
    EXPECT_EQ(none["bogosize"].get_int64(), info["bogosize"].get_int64());

    // A spend in the cache only: the flush comes first, also before a bad
    // hash type is refused.
    m_chain->MineBlock({m_chain->SpendCoinbase(1, 1000)});
    EXPECT_EQ(FailureOf("gettxoutsetinfo", "[\"sha256\"]"),
              (Failure{-8, "sha256 is not a valid hash_type"}));
    // The call was refused, yet the store has caught up with the tip. This is what shows that the
    // flush ran before the hash type was judged.
    EXPECT_EQ(WITH_LOCK(cs_main, &m_chain->State().CoinsDB())->GetBestBlock(),
              m_chain->Tip()->GetBlockHash());
    const UniValue after = Call("gettxoutsetinfo");
    EXPECT_EQ(after["height"].get_int(), 102);
    EXPECT_NE(after["hash_serialized_2"].get_str(), info["hash_serialized_2"].get_str());
    // The new block adds 50 coins. Its spend loses a fee of 1000 base units that the coinbase does
    // not claim, so the total is 5050 + 50 - 0.00001 = 5099.99999.
    EXPECT_EQ(after["total_amount"].write(), "5099.99999000");
}

// A flush that fails under the set statistics (the block index's store
// failing its write, as after a read of a damaged table) refuses the call
// with the store's error and stops the node in order, where the walk once
// went on over a store no flush had reached and ended on an assertion.
TEST_F(OutputsRpcTest, FailedFlushRefusesTheSetStatistics) {
    testlib::LevelDBFaultEnv env;
    // The working store is set aside and a faulty one takes its place in the global. Putting the
    // first one back destroys the faulty one, which must happen while env, declared before it,
    // still exists.
    std::unique_ptr<CBlockTreeDB> kept = std::move(g_block_tree_db);
    const fs::path faulty = GetDataDirectory(true) / "faulty";
    g_block_tree_db = std::make_unique<CBlockTreeDB>(faulty, 1 << 20, false, false, &env);
    // Entries to write: a block connected since the last flush.
    m_chain->MineBlock();
    // Armed only now, when the store is open and the block is connected, so that the write that
    // fails is the one of the call's own flush.
    env.Arm(testlib::LevelDBFaultEnv::Point::APPEND, 1);
    const Failure failure = FailureOf("gettxoutsetinfo");
    env.Disarm();
    EXPECT_TRUE(env.Failed());
    EXPECT_EQ(failure.code, -20);
    // Only the two ends of the message are fixed, the node's wording in front and the database's
    // path behind; the text between them comes from the storage layer.
    EXPECT_EQ(failure.message.rfind("Failed to flush the chain state: System error while "
                                    "flushing: Fatal LevelDB error: ",
                                    0),
              0u)
        << failure.message;
    EXPECT_NE(failure.message.find("(database " + fs::PathToString(faulty) + ")"),
              std::string::npos)
        << failure.message;
    // The failure must do both: answer the caller with an error and ask the node to stop, marked
    // as a stop for an error.
    EXPECT_TRUE(IsShutdownPending());
    EXPECT_TRUE(ShutdownWasForError());
    // The request is global state. Left pending, it would make the last call of this test and the
    // walks of later tests end early.
    CancelShutdownRequest();
    g_block_tree_db = std::move(kept);
    // With the working store back the same call succeeds, and at 102 it includes the block whose
    // index entry could not be written before.
    EXPECT_EQ(Call("gettxoutsetinfo")["height"].get_int(), 102);
}

TEST_F(OutputsRpcTest, APendingShutdownEndsEveryWalk) {
    // Past the scan's first check at 8192 coins.
    std::vector<CAmount> values(9000, 500000);
    m_chain->MineBlock({testlib::RegtestFixture::Spend({m_chain->CoinbaseOutput(1)}, values)});
    RequestShutdown();
    const Failure shutting_down{-9, "Shutting down"};
    // The request is already pending when each walk starts, so each ends at its first interruption
    // check, with the same code and message for all three commands.
    EXPECT_EQ(FailureOf("gettxoutsetinfo"), shutting_down);
    EXPECT_EQ(FailureOf("scantxoutset", "[\"start\", []]"), shutting_down);
    EXPECT_EQ(FailureOf("dumptxoutset", "[\"cut.dat\"]"), shutting_down);
    CancelShutdownRequest();
    const fs::path target = GetDataDirectory(true) / "cut.dat";
    // A dump writes under the name with ".incomplete" and takes the final name only when it is
    // whole. The cut dump therefore leaves its leftover but no file that could be mistaken for a
    // full snapshot.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(fs::path(fs::PathToString(target) + ".incomplete")));
    // Neither walk kept its reservation.
    EXPECT_TRUE(Call("scantxoutset", "[\"status\"]").isNull());
    EXPECT_TRUE(Call("scantxoutset", "[\"start\", []]")["success"].get_bool());
    // The leftover from the cut dump does not stand in the way of a new one to the same path, and
    // the new one holds every coin.
    EXPECT_EQ(Call("dumptxoutset", "[\"cut.dat\"]")["coins_written"].get_int64(),
              static_cast<int64_t>(CoinCount()));
}

TEST_F(OutputsRpcTest, AnUnreadableCoinFailsTheWalksThatMustBeWhole) {
    // Flushed first, so that the database holds the real coins beside which the damaged record is
    // then placed.
    m_chain->State().ForceFlushStateToDisk();
    // A coin record whose value ends inside its first VarInt.
    const COutPoint damaged(uint256S(std::string(64, '7')), 3);
    // In 0x80 the top bit says that another byte follows, and the value ends there, so the coin
    // cannot be decoded. The key is a valid one, which makes the walk meet the record in its turn
    // among the real coins.
    ASSERT_TRUE(WITH_LOCK(cs_main, &m_chain->State().CoinsDB())
                    ->Store()
                    .WriteKeyValue(CoinKey(damaged), uint8_t{0x80}));
    const Failure unreadable{-32603, "Unable to read UTXO set"};
    // A total, a hash or a snapshot over part of the set would be wrong without looking wrong, so
    // these two calls fail as a whole.
    EXPECT_EQ(FailureOf("gettxoutsetinfo"), unreadable);
    EXPECT_EQ(FailureOf("dumptxoutset", "[\"bad.dat\"]"), unreadable);
    const fs::path target = GetDataDirectory(true) / "bad.dat";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(fs::path(fs::PathToString(target) + ".incomplete")));
    // The scan reports what it walked before the record, as incomplete.
    const UniValue scan = Call("scantxoutset", R"j(["start", ["raw(51)"]])j");
    EXPECT_FALSE(scan["success"].get_bool());
    // The walk goes in key order, so how many coins lie before the record depends on their ids.
    // The bound says no more than that the damaged record itself is not counted.
    EXPECT_LT(scan["txouts"].get_int64(), static_cast<int64_t>(CoinCount()) + 1);
}

// --- scantxoutset ---

TEST_F(OutputsRpcTest, ScanFindsTheOutputsOfDescriptors) {
    // With no scan running, status answers null and abort answers false; neither is an error.
    EXPECT_TRUE(Call("scantxoutset", "[\"status\"]").isNull());
    EXPECT_FALSE(Call("scantxoutset", "[\"abort\"]").get_bool());

    // No descriptors means nothing can match, but the walk still covers the whole set. The count
    // of coins therefore agrees with the set statistics while the list of matches is empty.
    const UniValue all = Call("scantxoutset", "[\"start\", []]");
    EXPECT_EQ(all.getKeys(), (std::vector<std::string>{"success", "txouts", "height", "bestblock",
                                                       "unspents", "total_amount"}));
    EXPECT_TRUE(all["success"].get_bool());
    EXPECT_EQ(all["txouts"].get_int64(),
              Call("gettxoutsetinfo", "[\"none\"]")["txouts"].get_int64());
    EXPECT_EQ(all["height"].get_int(), 101);
    EXPECT_EQ(all["bestblock"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    EXPECT_EQ(all["unspents"].size(), 0u);
    EXPECT_EQ(all["total_amount"].write(), "0.00000000");

    // Every coinbase pays OP_TRUE; the same script twice matches once.
    const UniValue found =
        Call("scantxoutset", R"j(["start", ["raw(51)", {"desc": "raw(51)", "range": 5}]])j");
    EXPECT_TRUE(found["success"].get_bool());
    const UniValue& unspents = found["unspents"];
    // The script was asked for twice, once as a string and once as an object with a range, yet
    // there are 101 matches and not 202.
    ASSERT_EQ(unspents.size(), 101u);
    std::map<std::string, int> heights;
    for (size_t i = 0; i < unspents.size(); ++i) {
        const UniValue& u = unspents[i];
        EXPECT_EQ(u.getKeys(), (std::vector<std::string>{"txid", "vout", "scriptPubKey", "desc",
                                                         "amount", "height"}));
        EXPECT_EQ(u["scriptPubKey"].get_str(), "51");
        EXPECT_EQ(u["desc"].get_str().rfind("raw(51)", 0), 0u) << u["desc"].get_str();
        EXPECT_EQ(u["amount"].write(), "50.00000000");
        heights[u["txid"].get_str()] = u["height"].get_int();
        // Ordered by the id's bytes in internal order.
        if (i > 0) {
            // The printed id is the internal bytes reversed, so comparing the strings would give
            // another order. Parsing them back compares the bytes in the order of the database
            // keys.
            EXPECT_LT(uint256S(unspents[i - 1]["txid"].get_str()), uint256S(u["txid"].get_str()));
        }
    }
    for (int height = 1; height <= 101; ++height) {
        // Looking up an id that the scan did not return creates an entry of 0, which equals no
        // height from 1 to 101. An output left out therefore fails here too.
        EXPECT_EQ(heights[m_chain->CoinbaseOutput(height).hash.ToHex()], height);
    }
    EXPECT_EQ(found["total_amount"].write(), "5050.00000000");
    // The progress of the last scan stays, and nothing runs.
    EXPECT_TRUE(Call("scantxoutset", "[\"status\"]").isNull());
}

TEST_F(OutputsRpcTest, ScanRefusesBadRequests) {
    // The action is matched exactly, case included. A start without a second argument and a start
    // with an explicit null are told apart: the first lacks an argument, the second has one of the
    // wrong type.
    const struct {
        const char* params;
        Failure failure;
    } cases[] = {
        {R"j(["Start", []])j", {-8, "Invalid command"}},
        {R"j(["STATUS"])j", {-8, "Invalid command"}},
        {R"j(["start"])j", {-1, "scanobjects argument is required for the start action"}},
        {R"j([1])j", {-3, "Expected type string, got number"}},
        {R"j(["start", {}])j", {-3, "Expected type array, got object"}},
        {R"j(["start", null])j", {-3, "Expected type array, got null"}},
        {R"j(["start", [1]])j", {-8, "Scan object needs to be either a string or an object"}},
        {R"j(["start", [{"range": 3}]])j", {-8, "Descriptor needs to be provided in scan object"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureOf("scantxoutset", c.params), c.failure) << c.params;
    }
    // Only the code is compared, because the message is the descriptor parser's own.
    EXPECT_EQ(FailureOf("scantxoutset", R"j(["start", ["nonsense(1)"]])j").code, -5);
    // None of them left a scan reserved.
    EXPECT_TRUE(Call("scantxoutset", R"j(["start", []])j")["success"].get_bool());
}

TEST_F(OutputsRpcTest, AScanInProgressReportsRefusesAndStopsOnAbort) {
    // A transaction of 9000 outputs gives a walk past its first check.
    std::vector<CAmount> values(9000, 500000);
    m_chain->MineBlock({testlib::RegtestFixture::Spend({m_chain->CoinbaseOutput(1)}, values)});
    // The callback holds a share of the gate, so the gate lives as long as anything can still call
    // it.
    auto gate = std::make_shared<WalkGate>();
    m_node.rpc_interruption_point = [gate] { (*gate)(); };

    // The launch policy matters: a deferred call would run only at get(), on this same thread, and
    // WaitReached would never return.
    auto scan = std::async(std::launch::async,
                           [&] { return Call("scantxoutset", R"j(["start", ["raw(51)"]])j"); });
    gate->WaitReached();
    // The scan is held at its check and still has its reservation, so status gives an object with
    // a progress from 0 to 99 instead of null, and a second start is refused.
    const UniValue status = Call("scantxoutset", "[\"status\"]");
    ASSERT_TRUE(status.isObject());
    EXPECT_EQ(status.getKeys(), std::vector<std::string>{"progress"});
    EXPECT_GE(status["progress"].get_int(), 0);
    EXPECT_LT(status["progress"].get_int(), 100);
    EXPECT_EQ(FailureOf("scantxoutset", R"j(["start", []])j"),
              (Failure{-8, "Scan already in progress, use action \"abort\" or \"status\""}));
    // True means that there was a scan to abort. The scan itself learns of it only after the gate
    // opens, when it goes on from its check.
    EXPECT_TRUE(Call("scantxoutset", "[\"abort\"]").get_bool());
    gate->Open();
    const UniValue result = scan.get();
    EXPECT_FALSE(result["success"].get_bool());
    // The scan was held at its first check, after 8192 coins, and it stops there. The coins seen
    // so far are reported, with success at false because the walk did not finish.
    EXPECT_EQ(result["txouts"].get_int64(), 8192);
    // Replaced by a function that does nothing, not by an empty one, since calling an empty
    // std::function throws.
    m_node.rpc_interruption_point = [] {};

    // The abort was meant for that scan alone.
    const UniValue next = Call("scantxoutset", R"j(["start", []])j");
    // An abort that stayed set would end this scan early as well. It runs to the end and counts
    // every coin, so each start begins with the abort cleared.
    EXPECT_TRUE(next["success"].get_bool());
    EXPECT_EQ(next["txouts"].get_int64(), static_cast<int64_t>(CoinCount()));
    EXPECT_FALSE(Call("scantxoutset", "[\"abort\"]").get_bool());
}

TEST_F(OutputsRpcTest, ScanNamesTheBlockOfTheWalkedStore) {
    // The cache is ahead of the store until the scan's own flush.
    m_chain->MineBlocks(2);
    const UniValue result = Call("scantxoutset", R"j(["start", []])j");
    // The answer names 103, the block that the flush brought into the store, and the store's own
    // best block must agree with it. Naming a block the walked coins do not belong to would make
    // the result misleading.
    EXPECT_EQ(result["height"].get_int(), 103);
    EXPECT_EQ(result["bestblock"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    EXPECT_EQ(WITH_LOCK(cs_main, &m_chain->State().CoinsDB())->GetBestBlock(),
              m_chain->Tip()->GetBlockHash());
}

// --- dumptxoutset ---

struct SnapshotFile {
    uint256 base;
    // What the header claims, kept apart from the number of records actually read so that the two
    // can be compared.
    uint64_t count = 0;
    uint32_t chain_tx = 0;
    std::map<COutPoint, Coin> coins;
    std::vector<std::pair<COutPoint, std::vector<unsigned char>>> raw;  // coin bytes
};

// Decodes the header and then takes records until the bytes run out, without trusting the header's
// count. A file cut inside a record, or with foreign bytes behind the last one, makes the reader
// throw or a check fail.
SnapshotFile ReadSnapshot(const fs::path& path) {
    const std::vector<unsigned char> bytes = FileBytes(path);
    SnapshotFile file;
    VectorReader in(SERIALIZE_TYPE_DISK, 210300, bytes);
    in >> file.base >> file.count >> file.chain_tx;
    while (!in.empty()) {
        const size_t before = in.size();
        COutPoint outpoint;
        Coin coin;
        in >> outpoint;
        // The offset is the total less what is still unread. The header takes 32 + 8 + 4 = 44
        // bytes and an outpoint 36, so the first coin begins at byte 80.
        const size_t coin_start = bytes.size() - in.size();
        AsCoinRecord(coin).ReadFromStream(in);
        const size_t coin_end = bytes.size() - in.size();
        EXPECT_LT(in.size(), before);
        file.raw.emplace_back(outpoint, std::vector<unsigned char>(bytes.begin() + coin_start,
                                                                   bytes.begin() + coin_end));
        // Inserting fails on a key that is already there, so an outpoint written twice is noticed.
        EXPECT_TRUE(file.coins.emplace(outpoint, coin).second);
    }
    return file;
}

TEST_F(OutputsRpcTest, DumpWritesTheWholeSetUnderItsHeader) {
    const UniValue result = Call("dumptxoutset", "[\"utxo.dat\"]");
    EXPECT_EQ(result.getKeys(),
              (std::vector<std::string>{"coins_written", "base_hash", "base_height", "path"}));
    const fs::path target = GetDataDirectory(true) / "utxo.dat";
    EXPECT_EQ(result["path"].get_str(), fs::PathToString(target));
    EXPECT_TRUE(fs::path(result["path"].get_str()).is_absolute());
    // The temporary name must be gone after a dump that succeeded: the file was moved to its
    // target, not copied.
    EXPECT_FALSE(fs::exists(fs::path(fs::PathToString(target) + ".incomplete")));

    const testlib::ChainStateSnapshot expected = m_chain->Snapshot();
    const SnapshotFile file = ReadSnapshot(target);
    EXPECT_EQ(file.base, m_chain->Tip()->GetBlockHash());
    EXPECT_EQ(result["base_hash"].get_str(), file.base.ToHex());
    EXPECT_EQ(result["base_height"].get_int(), 101);
    EXPECT_EQ(file.chain_tx, WITH_LOCK(cs_main, m_chain->Tip()->nChainTx));
    EXPECT_EQ(file.count, expected.coins.size());
    EXPECT_EQ(file.coins.size(), expected.coins.size());
    EXPECT_EQ(result["coins_written"].get_int64(), static_cast<int64_t>(file.count));
    // The counts are equal and the map's keys are distinct, so finding each outpoint of the file
    // in the expected set proves the two sets the same.
    for (const auto& [outpoint, coin] : file.coins) {
        EXPECT_EQ(expected.coins.count(outpoint), 1u) << outpoint.ToString();
    }
    // The coinbase of height 100: code 2 * 100 + 1 = 201 (VarInt 0x80 0x49),
    // 50 coins packed to 50, and OP_TRUE as length 1 + 6 and its byte.
    const COutPoint coinbase_100 = m_chain->CoinbaseOutput(100);
    const auto raw = std::find_if(file.raw.begin(), file.raw.end(),
                                  [&](const auto& r) { return r.first == coinbase_100; });
    ASSERT_NE(raw, file.raw.end());
    // The VarInt reads back as (0 + 1) * 128 + 0x49 = 128 + 73 = 201. The amount is 5 * 10^9 base
    // units, packed as 1 + (5 - 1) * 10 + 9 = 50, which is 0x32.
    EXPECT_EQ(raw->second, (std::vector<unsigned char>{0x80, 0x49, 0x32, 0x07, 0x51}));

    // A second dump to the path is refused and leaves the file alone.
    const std::vector<unsigned char> before = FileBytes(target);
    EXPECT_EQ(FailureOf("dumptxoutset", "[\"utxo.dat\"]"),
              (Failure{-8, fs::PathToString(target) +
                               " already exists. If you are sure this is what you want, move it "
                               "out of the way first"}));
    // The refusal must come before anything is opened for writing; a target truncated first and
    // refused afterwards would have lost its bytes.
    EXPECT_EQ(FileBytes(target), before);
}

TEST_F(OutputsRpcTest, DumpNeverWritesThroughLinksOrLeftovers) {
    const fs::path dir = GetDataDirectory(true);
    const fs::path victim = dir / "victim";
    { std::ofstream(victim) << "keep"; }

    // A link planted at the temporary name is removed, not followed.
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "a.dat.incomplete").c_str()), 0);
    EXPECT_GT(Call("dumptxoutset", "[\"a.dat\"]")["coins_written"].get_int64(), 0);
    // Had the dump opened the link, the victim would now hold a snapshot. The final file is not a
    // link either, since it came from a newly created temporary file.
    EXPECT_EQ(FileBytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    EXPECT_FALSE(fs::is_symlink(dir / "a.dat"));

    // A link at the target, dangling or not, is an existing entry.
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "b.dat").c_str()), 0);
    // A plain existence test follows links, so a dangling one looks like nothing at all. The
    // refusal shows that the entry itself is what counts.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "c.dat").c_str()), 0);
    EXPECT_EQ(FailureOf("dumptxoutset", "[\"b.dat\"]").code, -8);
    EXPECT_EQ(FailureOf("dumptxoutset", "[\"c.dat\"]").code, -8);
    EXPECT_EQ(FileBytes(victim), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));
    // Nothing was created at the place the dangling link points to.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // A leftover file of an interrupted dump is replaced by a whole one.
    { std::ofstream(dir / "d.dat.incomplete") << std::string(100000, 'x'); }
    Call("dumptxoutset", "[\"d.dat\"]");
    // The leftover of 100000 bytes is much longer than a snapshot of about a hundred small coins.
    // If it were overwritten without being cut, the reader would run into the x bytes behind the
    // last record.
    EXPECT_EQ(ReadSnapshot(dir / "d.dat").coins.size(), CoinCount());
    EXPECT_FALSE(fs::exists(dir / "d.dat.incomplete"));

    // An absolute path is taken as it is; one whose directory is missing
    // fails at once.
    const fs::path absolute = dir / "abs.dat";
    EXPECT_EQ(
        Call("dumptxoutset", "[" + Quoted(fs::PathToString(absolute)) + "]")["path"].get_str(),
        fs::PathToString(absolute));
    const Failure missing = FailureOf("dumptxoutset", "[\"nodir/e.dat\"]");
    EXPECT_EQ(missing.code, -1) << missing;
    // The message names the temporary file, since that is the one that could not be opened.
    EXPECT_NE(missing.message.find("e.dat.incomplete"), std::string::npos) << missing;
}

TEST_F(OutputsRpcTest, OneDumpAtATime) {
    auto gate = std::make_shared<WalkGate>();
    m_node.rpc_interruption_point = [gate] { (*gate)(); };
    // Unlike the scan, the dump reaches an interruption check even with the 101 coins of the bare
    // chain, so no large transaction is needed to hold it.
    auto first =
        std::async(std::launch::async, [&] { return Call("dumptxoutset", "[\"x.dat\"]"); });
    gate->WaitReached();
    const Failure second = FailureOf("dumptxoutset", "[\"x.dat\"]");
    EXPECT_EQ(second, (Failure{-8, "A UTXO set dump is already in progress"}));
    // The limit is one dump for the node, not one for each path: another target is refused in the
    // same words.
    EXPECT_EQ(FailureOf("dumptxoutset", "[\"y.dat\"]"), second);
    gate->Open();
    EXPECT_EQ(first.get()["coins_written"].get_int64(), static_cast<int64_t>(CoinCount()));
    m_node.rpc_interruption_point = [] {};
    const fs::path dir = GetDataDirectory(true);
    EXPECT_EQ(ReadSnapshot(dir / "x.dat").coins.size(), CoinCount());
    // The refused dump left no trace under either name, so the reservation is tested before the
    // file is made.
    EXPECT_FALSE(fs::exists(dir / "y.dat"));
    EXPECT_FALSE(fs::exists(dir / "y.dat.incomplete"));
}

TEST_F(OutputsRpcTest, DumpDescribesTheStoreWhileBlocksArrive) {
    auto gate = std::make_shared<WalkGate>();
    m_node.rpc_interruption_point = [gate] { (*gate)(); };
    const uint256 base = m_chain->Tip()->GetBlockHash();
    // Counted before the dump starts, because the fixture's count will include the new blocks by
    // the time the file is read.
    const size_t coins = CoinCount();
    auto dump = std::async(std::launch::async, [&] { return Call("dumptxoutset", "[\"z.dat\"]"); });
    gate->WaitReached();
    // The main lock is free during the walk.
    m_chain->MineBlocks(3);
    // Flushing writes the new coins into the very database being walked. The dump may not show
    // them, so it must read from a view that was fixed at its start.
    m_chain->State().ForceFlushStateToDisk();
    gate->Open();
    const UniValue result = dump.get();
    m_node.rpc_interruption_point = [] {};
    EXPECT_EQ(result["base_hash"].get_str(), base.ToHex());
    const SnapshotFile file = ReadSnapshot(GetDataDirectory(true) / "z.dat");
    // The header, its count and the coins all describe the chain before the three blocks. A mix,
    // such as the old hash over newer coins, would make a snapshot that matches no block.
    EXPECT_EQ(file.base, base);
    EXPECT_EQ(file.coins.size(), coins);
    EXPECT_EQ(file.count, coins);
}

// --- getblockstats ---

TEST(BlockStatsHelpers, MediansAndPercentiles) {
    // An even count gives the mean of the middle two, cut towards zero: 1 and 2 give 3 / 2 = 1, -3
    // and -2 give -5 / 2 = -2. No values at all give 0. The inputs are partly unsorted, since
    // ordering them is the helper's job.
    const struct {
        std::vector<int64_t> values;
        int64_t median;
    } medians[] = {
        {{}, 0}, {{7}, 7}, {{1, 2}, 1}, {{3, 1, 2}, 2}, {{-3, -2}, -2}, {{10, 40, 20, 30}, 25},
    };
    for (auto c : medians) EXPECT_EQ(TruncatedMedian(c.values), c.median);

    using Rates = std::vector<std::pair<CAmount, int64_t>>;
    // The results are the rates at which the running weight, in order of rate, reaches 10, 25, 50,
    // 75 and 90 percent. With weights 10, 10, 10, 10 and 60 the sums are 10, 20, 30, 40 and 100,
    // so the rates are 1, 3, 5, 5 and 5. Reaching a threshold exactly is enough: 400 of 800 still
    // gives the lower rate at 50 percent.
    const struct {
        Rates rates;
        int64_t total_weight;
        std::array<CAmount, 5> expected;
    } percentiles[] = {
        {{}, 0, {0, 0, 0, 0, 0}},
        {{{20, 400}, {10, 400}}, 800, {10, 10, 10, 20, 20}},
        {{{5, 100}}, 100, {5, 5, 5, 5, 5}},
        {{{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 60}}, 100, {1, 3, 5, 5, 5}},
        // Weights of zero fill nothing until the sum reaches a threshold.
        {{{0, 0}, {7, 0}}, 0, {0, 0, 0, 0, 0}},
        {{{9, 0}, {3, 100}}, 100, {3, 3, 3, 3, 3}},
    };
    for (auto c : percentiles) {
        EXPECT_EQ(FeeRatePercentiles(c.rates, c.total_weight), c.expected);
    }
    int64_t size = 0;
    // An output takes 8 bytes for the amount, a length prefix and the script: 8 + 1 + 0 = 9. At
    // 252 script bytes the prefix is still one byte, 8 + 1 + 252 = 261; at 253 it grows to three,
    // 8 + 3 + 253 = 264. The helper adds to size, which is why it is set back to 0 each time.
    CTxOut output(1, CScript());
    AddTxOutSerializedSize(size, output);
    EXPECT_EQ(size, 9);
    output.scriptPubKey = CScript();
    for (int i = 0; i < 252; ++i) output.scriptPubKey << OP_TRUE;
    size = 0;
    AddTxOutSerializedSize(size, output);
    EXPECT_EQ(size, 261);
    output.scriptPubKey << OP_TRUE;
    size = 0;
    AddTxOutSerializedSize(size, output);
    EXPECT_EQ(size, 264);
}

TEST_F(OutputsRpcTest, BlockStatisticsOfKnownFees) {
    // Two spends of one input and one output each: equal weights, and fees
    // that make the rates 10 and 20.
    const CTransactionRef probe = m_chain->SpendCoinbase(1, 0);
    // The fees are to be derived from the weight, so a spend without a fee is weighed first.
    // Amounts have a fixed width, and the asserts below confirm that the fee does not change the
    // weight.
    const int64_t weight = TxWeight(*probe);
    // A rate is the fee times 4 divided by the weight, cut to a whole number, so the fee is
    // rounded up. For a weight of 401, (4010 + 3) / 4 = 1003 and 4012 / 401 = 10; rounding down to
    // 1002 would give 4008 / 401 = 9.
    const CAmount fee_a = (10 * weight + 3) / 4;
    const CAmount fee_b = (20 * weight + 3) / 4;
    const CTransactionRef a = m_chain->SpendCoinbase(1, fee_a);
    const CTransactionRef b = m_chain->SpendCoinbase(2, fee_b);
    ASSERT_EQ(TxWeight(*a), weight);
    ASSERT_EQ(TxWeight(*b), weight);
    testlib::BlockContents contents;
    contents.txs = {a, b};
    contents.coinbase_bonus = fee_a + fee_b;
    const std::shared_ptr<const CBlock> block = m_chain->MineBlock(contents);
    const CBlockIndex* entry = m_chain->Tip();

    int64_t size_inc = 0;
    int64_t outs = 0;
    for (const CTransactionRef& tx : block->vtx) {
        for (const CTxOut& out : tx->vout) {
            // Each created output counts its serialized size plus a fixed 41, and the coinbase's
            // outputs are included.
            AddTxOutSerializedSize(size_inc, out);
            size_inc += 41;
            ++outs;
        }
    }
    // The two spent coinbase outputs leave the set again. Each is 8 + 1 + 1 = 10 bytes with the
    // one-byte script, so 51 comes off for each and 102 in all.
    for (int spends = 0; spends < 2; ++spends) {
        int64_t spent = 0;
        AddTxOutSerializedSize(spent, CTxOut(50 * COIN, testlib::TrueScript()));
        size_inc -= spent + 41;
    }
    const int64_t size = a->TotalSerializedSize();
    const CAmount totalfee = fee_a + fee_b;
    const CAmount total_out = a->GetValueOut() + b->GetValueOut();
    // The map sorts its keys, which is also the order the answer must have. The coinbase counts in
    // txs, outs and the UTXO figures, but not in fees, sizes, weights, ins or total_out: txs is 3
    // while total_size is two spends.
    const std::map<std::string, std::string> expected{
        {"avgfee", std::to_string(totalfee / 2)},
        {"avgfeerate", std::to_string(totalfee * 4 / (2 * weight))},
        {"avgtxsize", std::to_string(size)},
        {"blockhash", Quoted(entry->GetBlockHash().ToHex())},
        {"feerate_percentiles", "[10,10,10,20,20]"},
        {"height", "102"},
        {"ins", "2"},
        {"maxfee", std::to_string(fee_b)},
        {"maxfeerate", "20"},
        {"maxtxsize", std::to_string(size)},
        {"medianfee", std::to_string((fee_a + fee_b) / 2)},
        {"mediantime", std::to_string(entry->MedianPastTime())},
        {"mediantxsize", std::to_string(size)},
        {"minfee", std::to_string(fee_a)},
        {"minfeerate", "10"},
        {"mintxsize", std::to_string(size)},
        {"outs", std::to_string(outs)},
        {"subsidy", std::to_string(50 * COIN)},
        {"swtotal_size", "0"},
        {"swtotal_weight", "0"},
        {"swtxs", "0"},
        {"time", std::to_string(entry->GetBlockTime())},
        {"total_out", std::to_string(total_out)},
        {"total_size", std::to_string(2 * size)},
        {"total_weight", std::to_string(2 * weight)},
        {"totalfee", std::to_string(totalfee)},
        {"txs", "3"},
        {"utxo_increase", std::to_string(outs - 2)},
        {"utxo_size_inc", std::to_string(size_inc)},
    };
    const UniValue stats = Call("getblockstats", "[102]");
    std::vector<std::string> keys;
    for (const auto& [key, value] : expected) keys.push_back(key);
    EXPECT_EQ(stats.getKeys(), keys);
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(stats[key].write(), value) << key;
        // Each statistic alone: the same value.
        const UniValue alone = Call("getblockstats", "[102, [" + Quoted(key) + "]]");
        EXPECT_EQ(alone.getKeys(), std::vector<std::string>{key});
        EXPECT_EQ(alone[key].write(), value) << key << " alone";
    }
    EXPECT_EQ(Call("getblockstats", "[" + Quoted(entry->GetBlockHash().ToHex()) + "]").write(),
              stats.write());
    // An empty list and null both mean all statistics, not none.
    EXPECT_EQ(Call("getblockstats", "[102, []]").write(), stats.write());
    EXPECT_EQ(Call("getblockstats", "[102, null]").write(), stats.write());
    const UniValue pair =
        Call("getblockstats", R"j([102, ["minfeerate", "avgfeerate", "minfeerate"]])j");
    // The answer follows its own sorted order and holds each key once, whatever the order or
    // repetition in the request.
    EXPECT_EQ(pair.getKeys(), (std::vector<std::string>{"avgfeerate", "minfeerate"}));
}

// A selection reads and works out only what it needs; whatever it is, each
// value equals the same key of the full answer. The block holds a witness
// spend and a plain one, so every group has something to count.
TEST_F(OutputsRpcTest, SelectionsGiveTheFullAnswersValues) {
    const CScript p2wsh = CScript::FromBytes(testlib::TrueWitnessProgram());
    // Turns one coinbase into a witness output of 20 coins and a plain one of 29; the remaining
    // coin is the fee. The next block can then hold a real witness spend.
    const CTransactionRef fund =
        testlib::SpendTx({m_chain->CoinbaseOutput(1)},
                         {CTxOut(20 * COIN, p2wsh), CTxOut(29 * COIN, testlib::TrueScript())});
    m_chain->MineBlock({fund});
    CMutableTransaction witness_spend =
        testlib::SpendMutable({COutPoint(fund->GetHash(), 0)}, {CTxOut(20 * COIN - 7000, p2wsh)});
    // For a P2WSH output the last item of the witness stack is the script whose hash the program
    // holds, here the single opcode 0x51. Nothing else is needed, as that script alone leaves
    // true.
    witness_spend.vin[0].witness.stack.push_back({0x51});
    m_chain->MineBlock({MakeTransactionRef(std::move(witness_spend)),
                        m_chain->SpendCoinbase(2, 3000), m_chain->SpendCoinbase(3, 500)});
    const std::string height = std::to_string(m_chain->Height());
    const UniValue full = Call("getblockstats", "[" + height + "]");
    // If the block did not hold exactly one witness spend among its four transactions, the
    // comparisons below could pass on zeros without testing anything.
    ASSERT_EQ(full["swtxs"].get_int(), 1);
    ASSERT_EQ(full["txs"].get_int(), 4);
    // The rows mix statistics with different needs: the index entry, the outputs, the spent coins,
    // the sizes and the weights. The last rows combine them, so that something left out for one
    // key would show in another.
    const std::vector<std::vector<std::string>> selections = {
        {"height", "time"},
        {"blockhash", "mediantime", "subsidy"},
        {"ins", "outs", "txs", "utxo_increase"},
        {"total_out"},
        {"utxo_size_inc", "height"},
        {"avgfee", "maxfee", "minfee", "totalfee", "medianfee"},
        {"avgfeerate", "feerate_percentiles", "maxfeerate", "minfeerate"},
        {"avgtxsize", "maxtxsize", "mediantxsize", "mintxsize", "total_size"},
        {"swtotal_size", "swtotal_weight", "swtxs", "total_weight"},
        {"swtxs", "time"},
        {"medianfee", "mediantxsize", "feerate_percentiles", "txs"},
    };
    for (const std::vector<std::string>& selection : selections) {
        std::string names;
        for (const std::string& name : selection)
            names += (names.empty() ? "" : ", ") + Quoted(name);
        SCOPED_TRACE(names);
        const UniValue answer = Call("getblockstats", "[" + height + ", [" + names + "]]");
        std::vector<std::string> sorted = selection;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(answer.getKeys(), sorted);
        for (const std::string& name : selection) {
            EXPECT_EQ(answer[name].write(), full[name].write()) << name;
        }
    }
}

TEST_F(OutputsRpcTest, BlockStatisticsOfACoinbaseOnlyBlock) {
    const UniValue stats = Call("getblockstats", "[50]");
    // There is no transaction but the coinbase, so these have nothing to count. The minimums must
    // be 0 as well, not some large starting value that no transaction has lowered.
    for (const char* zero : {"avgfee", "avgtxsize", "avgfeerate", "medianfee", "mediantxsize",
                             "minfee", "minfeerate", "mintxsize", "maxfee", "ins", "totalfee",
                             "total_out", "total_size", "total_weight", "swtxs"}) {
        EXPECT_EQ(stats[zero].write(), "0") << zero;
    }
    EXPECT_EQ(stats["feerate_percentiles"].write(), "[0,0,0,0,0]");
    EXPECT_EQ(stats["txs"].get_int(), 1);
    // The fixture's list starts at height 1, so index 49 is the block of height 50.
    const CBlock& block = *m_chain->ActiveBlocks()[49];
    int64_t size_inc = 0;
    for (const CTxOut& out : block.vtx[0]->vout) {
        AddTxOutSerializedSize(size_inc, out);
        size_inc += 41;
    }
    EXPECT_EQ(stats["outs"].get_int64(), static_cast<int64_t>(block.vtx[0]->vout.size()));
    // A coinbase spends no coin, so the set grows by exactly the outputs created.
    EXPECT_EQ(stats["utxo_increase"].get_int64(), stats["outs"].get_int64());
    EXPECT_EQ(stats["utxo_size_inc"].get_int64(), size_inc);
}

TEST_F(OutputsRpcTest, BlockStatisticsRefusals) {
    // A second block on the tip's parent has the same height and equal work, so the one seen first
    // stays the tip. The node then knows a block that is not in its active chain, which one of the
    // cases needs.
    const std::shared_ptr<const CBlock> stale = m_chain->MakeBlock({}, m_chain->Tip()->pprev);
    m_chain->Process(stale);
    ASSERT_NE(m_chain->Tip()->GetBlockHash(), stale->GetHash());
    const struct {
        std::string params;
        Failure failure;
    } cases[] = {
        {"[0]", {-1, "Can't read undo data from disk"}},
        {"[-1]", {-8, "Target block height -1 is negative"}},
        {"[102]", {-8, "Target block height 102 after current tip 101"}},
        {"[" + Quoted(std::string(64, '0')) + "]", {-5, "Block not found"}},
        {"[\"00\"]", {-8, "hash_or_height must be of length 64 (not 2, for '00')"}},
        {"[" + Quoted(stale->GetHash().ToHex()) + "]", {-8, "Block is not in chain regtest"}},
        {R"j([1, ["height", "nope"]])j", {-8, "Invalid selected statistic nope"}},
        {R"j([1, [1]])j", {-1, "JSON value is not a string as expected"}},
        {R"j([1, "height"])j", {-1, "JSON value is not an array as expected"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FailureOf("getblockstats", c.params), c.failure) << c.params;
    }
    // 4294967296 is 2^32 and does not fit a 32-bit height. It must be refused and not wrap around
    // to 0, which would name the genesis block.
    EXPECT_EQ(FailureOf("getblockstats", "[4294967296]").code, -1);
    // Genesis has no undo record, which the index tells: every selection
    // fails alike, also one that would read neither the block nor the undo
    // record.
    for (const char* params : {R"j([0, ["height", "time", "txs"]])j", R"j([0, ["height"]])j",
                               R"j([0, ["blockhash", "mediantime", "subsidy", "time"]])j"}) {
        EXPECT_EQ(FailureOf("getblockstats", params),
                  (Failure{-1, "Can't read undo data from disk"}))
            << params;
    }
}

TEST_F(OutputsRpcTest, BlockStatisticsFailOnADamagedUndoFile) {
    const CBlockIndex* entry = m_chain->Tip();
    uint32_t undo_pos;
    {
        LOCK(cs_main);
        undo_pos = entry->nUndoPos;
    }
    // The record must be in the file before it is changed there.
    m_chain->State().ForceFlushStateToDisk();
    const fs::path undo = GetDataDirectory(true) / "blocks" / "rev00000.dat";
    ASSERT_TRUE(fs::exists(undo));
    std::fstream file(undo, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(undo_pos);
    const char byte = static_cast<char>(file.get());
    // A file stream needs a seek between reading and writing, and get() has also moved on by one
    // byte. Going back writes the changed byte over the one just read, and that single bit is
    // enough to break the checksum.
    file.seekp(undo_pos);
    file.put(static_cast<char>(byte ^ 0x01));
    file.close();
    // The undo record is read when the selection needs it (and for a name
    // that is no statistic, which then fails for the read as it always did).
    for (const char* params : {"[101]", R"j([101, ["totalfee"]])j", R"j([101, ["minfeerate"]])j",
                               R"j([101, ["utxo_size_inc"]])j", R"j([101, ["height", "nope"]])j"}) {
        EXPECT_EQ(FailureOf("getblockstats", params),
                  (Failure{-1, "Can't read undo data from disk"}))
            << params;
    }
    // The other statistics do not depend on it, and are answered.
    const UniValue unharmed = Call("getblockstats", R"j([101, ["txs", "height", "outs"]])j");
    EXPECT_EQ(unharmed["txs"].get_int(), 1);
    EXPECT_EQ(unharmed["height"].get_int(), 101);
    EXPECT_EQ(unharmed["outs"].get_int(),
              static_cast<int>(m_chain->ActiveBlocks()[100]->vtx[0]->vout.size()));
    // Only the tip's record was touched; the block before it still gives its full statistics.
    EXPECT_EQ(Call("getblockstats", "[100]")["txs"].get_int(), 1);
}

// An undo record that passes its checksum (another block's on the same
// parent, or a rewritten one) but does not fit the block is refused as
// damaged data: each case is the block's own record changed in one field,
// written back with a checksum that holds. Before, such a record made the
// fee check report a bug ("Internal bug detected"), or was summed past the
// range of an amount, or named a transaction it lacks.
TEST_F(OutputsRpcTest, BlockStatisticsRefuseUndoDataThatDoesNotFitTheBlock) {
    constexpr CAmount FEE = 1000;
    testlib::BlockContents contents;
    contents.txs = {m_chain->SpendCoinbase(1, FEE)};
    contents.coinbase_bonus = FEE;
    m_chain->MineBlock(contents);
    const CBlockIndex* entry = m_chain->Tip();
    m_chain->State().ForceFlushStateToDisk();
    // Every case starts from this copy of the block's own record. The asserts pin its shape, one
    // transaction with one spent coin, because the changes below index into it.
    BlockUndoRecord sound;
    ASSERT_TRUE(UndoReadFromDisk(sound, entry));
    ASSERT_EQ(sound.m_tx_undos.size(), 1u);
    ASSERT_EQ(sound.m_tx_undos[0].m_spent_coins.size(), 1u);
    FlatFilePos pos;
    {
        LOCK(cs_main);
        // The index points at the record's body. The 4 bytes in front hold its length, and the
        // rewriting starts there because the length changes with some of the cases.
        pos = FlatFilePos(entry->nFile, entry->nUndoPos - 4);
    }
    const uint256 parent = entry->pprev->GetBlockHash();
    // Writes what the reader expects from that position: the length in little endian, the record,
    // then a checksum over the parent block's hash followed by the record. The hash must go in
    // before the bytes, or the checksum would not hold. The tip's record was the last one written,
    // so a longer one overwrites no other block's.
    const auto rewrite = [&](const BlockUndoRecord& undo) {
        CDataStream bytes(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
        bytes << undo;
        HashingWriter hasher(SERIALIZE_TYPE_HASHING, UNDO_CHECKSUM_VERSION);
        hasher.write(parent.data(), parent.size());
        hasher.write(bytes.data(), bytes.size());
        const uint256 checksum = hasher.GetHash();
        unsigned char size[4];
        WriteLE32(size, static_cast<uint32_t>(bytes.size()));
        FILE* file = OpenUndoFile(pos);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(size, 1, sizeof(size), file), sizeof(size));
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(std::fwrite(checksum.data(), 1, checksum.size(), file), checksum.size());
        ASSERT_EQ(std::fclose(file), 0);
    };
    // One change to the record and the full refusal it must lead to. The count cases name the
    // numbers that disagree; the amount cases end in the general message alone.
    struct Case {
        const char* name;
        std::function<void(BlockUndoRecord&)> change;
        std::string refusal;
    };
    const std::string misfit = "Undo data on disk does not match the block";
    const Case cases[] = {
        // The read against the block names the misfit.
        {"no record for the transaction", [](BlockUndoRecord& u) { u.m_tx_undos.clear(); },
         misfit + ": it has 0 transaction records for 2 transactions"},
        {"a record too many", [](BlockUndoRecord& u) { u.m_tx_undos.push_back(u.m_tx_undos[0]); },
         misfit + ": it has 2 transaction records for 2 transactions"},
        {"no coin for the input", [](BlockUndoRecord& u) { u.m_tx_undos[0].m_spent_coins.clear(); },
         misfit + ": its record of transaction 1 has 0 coins for 1 inputs"},
        {"a coin too many",
         [](BlockUndoRecord& u) {
             u.m_tx_undos[0].m_spent_coins.push_back(u.m_tx_undos[0].m_spent_coins[0]);
         },
         misfit + ": its record of transaction 1 has 2 coins for 1 inputs"},
        // The sums refuse amounts that break them.
        {"a coin past the money range",
         [](BlockUndoRecord& u) { u.m_tx_undos[0].m_spent_coins[0].out.nValue = MAX_MONEY + 1; },
         misfit},
        {"a coin worth less than the outputs",
         [](BlockUndoRecord& u) { u.m_tx_undos[0].m_spent_coins[0].out.nValue = FEE - 1; }, misfit},
    };
    const std::string params = "[" + std::to_string(entry->nHeight) + R"j(, ["totalfee"]])j";
    for (const Case& c : cases) {
        // Changed on a copy, so the cases do not add up.
        BlockUndoRecord damaged = sound;
        c.change(damaged);
        rewrite(damaged);
        // The record itself reads: its checksum holds.
        BlockUndoRecord read;
        // Shows that the checksum is not what stops the call: the record reads by itself, and the
        // refusal comes from holding it against the block or from the sums.
        ASSERT_TRUE(UndoReadFromDisk(read, entry)) << c.name;
        EXPECT_EQ(FailureOf("getblockstats", params), (Failure{-1, c.refusal})) << c.name;
    }
    rewrite(sound);
    // With the block's own record back, the fee is again the 1000 base units the spend left.
    EXPECT_EQ(Call("getblockstats", params)["totalfee"].get_int64(), FEE);
}

// A stored block whose bytes changed under its header (the header hash
// still the entry's) is refused by getblock and getblockstats with the
// damage named, and the node answers on; among the changes one that leaves
// the first transaction without the coinbase's null input, which the
// statistics once took as a transaction with undo data (reading before the
// start of the undo records). The sound bytes back, both answer again.
TEST_F(OutputsRpcTest, DamagedStoredBlockIsRefusedWithTheDamageNamed) {
    constexpr CAmount FEE = 1000;
    testlib::BlockContents contents;
    contents.txs = {m_chain->SpendCoinbase(1, FEE)};
    contents.coinbase_bonus = FEE;
    const auto block = m_chain->MineBlock(contents);
    const CBlockIndex* entry = m_chain->Tip();
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = FilePositionsOf(*entry).data;
    }
    CDataStream bytes(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    bytes << *block;
    const std::vector<uint8_t> sound(bytes.begin(), bytes.end());
    // Overwrites the stored block in place. Each record passed in has the length of the first one,
    // so neither a length field nor the data behind it needs a change.
    const auto rewrite = [&](const std::vector<uint8_t>& record) {
        FILE* file = OpenBlockFile(pos);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(record.data(), 1, record.size(), file), record.size());
        ASSERT_EQ(std::fclose(file), 0);
    };
    // The coinbase's input index: the header, the count, the version, the
    // witness marker and flag, the input count and the null outpoint's hash.
    ASSERT_TRUE(block->vtx[0]->HasWitness());
    // Comes to 80 + 1 + 4 + 2 + 1 + 32 = 120. A null input's index is 0xffffffff; flipping the low
    // bit of its first byte makes it 0xfffffffe, and the first transaction no longer looks like a
    // coinbase.
    const size_t coinbase_index = 80 + 1 + 4 + 2 + 1 + 32;
    ASSERT_EQ(sound[coinbase_index], 0xff);
    // The coinbase's reserved value: its witness, outside its id, before its
    // lock time.
    CDataStream coinbase(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    coinbase << *block->vtx[0];
    // Counted back from the end of the coinbase, which starts at byte 81: 4 bytes of lock time and
    // before them the 32 bytes of the reserved value.
    const size_t reserved_value = 80 + 1 + coinbase.size() - 4 - 32;
    const std::string hash = Quoted(block->GetHash().ToHex());
    const std::string height = std::to_string(entry->nHeight);
    const std::string damaged = "Block data on disk is damaged: ";
    // The first two changes touch bytes that enter a transaction's id, so the merkle root gives
    // them away. The third lies in a witness, which ids do not cover, and only the witness
    // commitment can tell.
    const struct {
        const char* name;
        size_t at;
        const char* damage;
    } cases[] = {
        {"the coinbase's input index", coinbase_index,
         "its transactions do not match its merkle root"},
        {"the spend's output value", sound.size() - 20,
         "its transactions do not match its merkle root"},
        {"the coinbase's reserved value", reserved_value,
         "its witness data does not match the coinbase's commitment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> changed = sound;
        // Each case flips one bit of a fresh copy, so the cases stay independent.
        changed[c.at] ^= 0x01;
        rewrite(changed);
        const std::string refusal =
            damaged + c.damage + " (restart with -reindex to fetch it again from peers)";
        EXPECT_EQ(FailureOf("getblock", "[" + hash + "]"), (Failure{-1, refusal}));
        // The raw form has to check the block too; handing out its bytes unchecked would pass the
        // damage on to the caller.
        EXPECT_EQ(FailureOf("getblock", "[" + hash + ", 0]"), (Failure{-1, refusal}));
        EXPECT_EQ(FailureOf("getblockstats", "[" + height + "]"), (Failure{-1, refusal}));
        EXPECT_EQ(FailureOf("getblockstats", "[" + height + R"j(, ["totalfee", "ins"]])j"),
                  (Failure{-1, refusal}));
        // The refusals are errors of single calls: the node keeps running and still knows its
        // height.
        EXPECT_EQ(Call("getblockcount").get_int(), entry->nHeight);
    }
    rewrite(sound);
    EXPECT_EQ(Call("getblock", "[" + hash + "]")["hash"].get_str(), block->GetHash().ToHex());
    EXPECT_EQ(Call("getblockstats", "[" + height + R"j(, ["totalfee"]])j")["totalfee"].get_int64(),
              FEE);
}

// --- getblockfilter ---

TEST_F(OutputsRpcTest, BlockFiltersComeFromTheIndex) {
    const std::string tip = Quoted(m_chain->Tip()->GetBlockHash().ToHex());
    // The command does not build filters on demand. Without an index of the type it refuses, and a
    // type it does not know is a different error from a known one that is not enabled.
    EXPECT_EQ(FailureOf("getblockfilter", "[" + tip + "]"),
              (Failure{-1, "Index is not enabled for filtertype basic"}));
    EXPECT_EQ(FailureOf("getblockfilter", "[" + tip + ", \"extended\"]"),
              (Failure{-5, "Unknown filtertype"}));
    EXPECT_EQ(FailureOf("getblockfilter", "[\"xyz\"]").code, -8);

    ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20, true));
    BlockFilterIndex* index = FindBlockFilterIndex(BlockFilterType::Basic);
    // Not started: still catching up, so a missing filter is no damage.
    EXPECT_EQ(FailureOf("getblockfilter", "[" + tip + "]"),
              (Failure{-1,
                       "Filter not found. Block filters are still in the process of being "
                       "indexed."}));
    index->Start();
    // The index catches up on its own, so the test polls, for 2000 * 5 ms = 10 seconds at most.
    // The assert after the loop tells a timeout from success.
    for (int i = 0; i < 2000 && !index->IsSynced(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(index->IsSynced());
    m_chain->MineBlock({m_chain->SpendCoinbase(2, 1000)});
    // A block connected after the index has caught up reaches it through the validation signals.
    // Waiting for them to drain makes sure that block 102 is indexed before its filter is asked
    // for.
    m_chain->SyncSignals();

    uint256 previous;
    const std::vector<std::shared_ptr<const CBlock>> blocks = m_chain->ActiveBlocks();
    for (int height : {1, 2, 102}) {
        const CBlock& block = *blocks[height - 1];
        const CBlockIndex* entry = m_chain->Lookup(block.GetHash());
        BlockUndoRecord undo;
        ASSERT_TRUE(UndoReadFromDisk(undo, entry));
        // The expected filter is built here from the block and its undo record, which supplies the
        // spent scripts, and so does not rest on what the index stored.
        const CompactBlockFilter expected(BlockFilterType::Basic, block, undo);
        const UniValue answer =
            Call("getblockfilter", "[" + Quoted(block.GetHash().ToHex()) + ", null]");
        EXPECT_EQ(answer.getKeys(), (std::vector<std::string>{"filter", "header"}));
        EXPECT_EQ(answer["filter"].get_str(), BytesToHex(expected.EncodedFilter()));
        // A filter header is chained to the one of the block before. Among the heights 1, 2 and
        // 102 only 2 directly follows one already visited, so only there is the previous header at
        // hand.
        if (height == 2) {
            EXPECT_EQ(answer["header"].get_str(), expected.ChainHeader(previous).ToHex());
        }
        previous = uint256S(answer["header"].get_str());
    }
    // A block that was never connected.
    const std::shared_ptr<const CBlock> stale = m_chain->MakeBlock({}, m_chain->Tip()->pprev);
    m_chain->Process(stale);
    // The node knows this block, so the message differs from the one for an unknown hash: its
    // filter is absent because it never joined the active chain.
    EXPECT_EQ(FailureOf("getblockfilter", "[" + Quoted(stale->GetHash().ToHex()) + "]"),
              (Failure{-5, "Filter not found. Block was not connected to active chain."}));
    EXPECT_EQ(FailureOf("getblockfilter", "[" + Quoted(std::string(64, '0')) + "]"),
              (Failure{-5, "Block not found"}));
    index->Stop();
    DropAllBlockFilterIndexes();
}

// A synced index whose stored filter was damaged, so that it no longer
// reads or no longer is the filter the index hashed: the index answers as
// caught up (also once stopped), so the missing filter is damage, not
// delay.
TEST_F(OutputsRpcTest, ADamagedStoredFilterIsIndexCorruption) {
    const uint256 tip_hash = m_chain->Tip()->GetBlockHash();
    const std::string tip = "[" + Quoted(tip_hash.ToHex()) + "]";
    const fs::path file =
        GetDataDirectory(true) / "indexes" / "blockfilter" / "basic" / "fltr00000.dat";
    const Failure corruption{
        -32603, "Filter not found. This error is unexpected and indicates index corruption."};
    // Each damage is done to a fresh copy of the stored records.
    const struct {
        const char* what;
        // Gets the bytes of the whole file and the offset of the tip's record. There the block
        // hash takes 32 bytes and the filter's length one, so the element count is at +33 and the
        // coded bits begin at +34. Cutting to +34 keeps the count but none of the bits it
        // promises.
        std::function<void(std::vector<unsigned char>&, size_t record)> damage;
    } cases[] = {
        {"the file cut before the record",
         [](std::vector<unsigned char>& bytes, size_t record) { bytes.resize(record); }},
        {"the record cut inside its filter",
         [](std::vector<unsigned char>& bytes, size_t record) { bytes.resize(record + 34); }},
        // One element more than the Golomb-Rice bits hold.
        {"the element count raised",
         [](std::vector<unsigned char>& bytes, size_t record) { ++bytes[record + 33]; }},
        // A remainder bit of the first element: the bits still decode, to
        // another filter than the one the index hashed.
        {"a coded bit flipped",
         [](std::vector<unsigned char>& bytes, size_t record) { bytes[record + 34] ^= 0x01; }},
    };
    // Drops the index on every way out of the test, also when an ASSERT returns early from the
    // loop. The indexes are global and would otherwise be met by the tests that follow.
    struct DropIndexes {
        ~DropIndexes() { DropAllBlockFilterIndexes(); }
    } drop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's index has to go before another of the same type is created.
        DropAllBlockFilterIndexes();
        ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20, true, true));
        BlockFilterIndex* index = FindBlockFilterIndex(BlockFilterType::Basic);
        index->Start();
        for (int i = 0; i < 2000 && !index->IsSynced(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(index->IsSynced());
        const UniValue good = Call("getblockfilter", tip);
        index->Stop();
        // A stopped index still answers, with the same filter and header. Stopping it first also
        // means that nothing writes to the file while the test changes it.
        EXPECT_EQ(Call("getblockfilter", tip).write(), good.write());

        // The record of the tip: its block hash, the filter's length and
        // the filter, whose first byte is the element count.
        const std::vector<unsigned char> stored = FileBytes(file);
        const std::vector<unsigned char> key(tip_hash.begin(), tip_hash.end());
        // The file holds the hash in its internal byte order, so the search uses the raw bytes and
        // not the printed form, which is reversed.
        const auto at = std::search(stored.begin(), stored.end(), key.begin(), key.end());
        ASSERT_NE(at, stored.end());
        const size_t record = static_cast<size_t>(at - stored.begin());
        // Confirms the assumed layout before anything is damaged: from +33 on, the stored bytes
        // are the filter just answered. Two hex digits stand for one byte, hence the halved
        // length.
        ASSERT_EQ(BytesToHex(std::vector<unsigned char>(
                      at + 33, at + 33 + good["filter"].get_str().size() / 2)),
                  good["filter"].get_str());
        std::vector<unsigned char> damaged = stored;
        c.damage(damaged, record);
        {
            // Opened with truncation, since some cases make the file shorter. The block ends the
            // stream's life, so the bytes are on disk before the call reads them.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(damaged.data()),
                      static_cast<std::streamsize>(damaged.size()));
        }
        EXPECT_EQ(FailureOf("getblockfilter", tip), corruption);
    }
}

}  // namespace

namespace {

// --- Past the extension block's activation ---

// A chain through activation (height 432) with a peg-in and, two blocks
// later, a peg-out released by the HogEx.
class ExtensionOutputsRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    ExtensionOutputsRpcTest() : RpcTableCalls(m_context) {}
    static void SetUpTestSuite() {
        StartEccSigning();
        testlib::RegisterNodeRpcTablesOnce();
    }
    static void TearDownTestSuite() { StopEccSigning(); }
    // After 431 plain blocks the peg-in goes into block 432, an empty block follows, and the
    // peg-out is in 434. The amounts balance: 40 coins come in, 10 stay in the extension block, 30
    // less 1000 base units are pegged out and 1000 are the fee, which the third coinbase claims.
    // No pool is set up, as the commands called here do not need one.
    void SetUp() override {
        m_chain = std::make_unique<testlib::RegtestFixture>();
        m_chain->MineBlocks(431);
        mwtest::MwebTxFactory factory;
        mwtest::BuiltMwebTx pegin;
        m_pegin_block =
            m_chain->MineBlock(testlib::PegInContents(*m_chain, factory, 1, 40 * COIN, pegin));
        m_chain->MineBlock();
        m_pegout_amount = 30 * COIN - 1000;
        const mwtest::BuiltMwebTx spend =
            factory.Spend(pegin.coins, {10 * COIN}, 1000,
                          {PegOutCoin(m_pegout_amount, testlib::TrueWitnessProgram())});
        testlib::BlockContents third;
        third.mweb_txs = {spend.tx};
        third.coinbase_bonus = 1000;
        m_pegout_block = m_chain->MineBlock(third);
        m_node.chainman = &g_chainman;
    }
    void TearDown() override {
        m_node.chainman = nullptr;
        m_chain.reset();
    }
    std::unique_ptr<testlib::RegtestFixture> m_chain;
    std::shared_ptr<const CBlock> m_pegin_block;
    std::shared_ptr<const CBlock> m_pegout_block;
    CAmount m_pegout_amount = 0;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

TEST_F(ExtensionOutputsRpcTest, PegOutCoinsCarryTheirFlagInTheSnapshot) {
    // The integrating transaction is the last of its block. It must have two outputs here, the
    // locked total and the single peg-out, because the checks below take them by index.
    const CTransaction& hogex = *m_pegout_block->vtx.back();
    ASSERT_TRUE(hogex.m_isHogEx);
    ASSERT_EQ(hogex.vout.size(), 2u);
    const int height = m_chain->Height();
    const UniValue result = Call("dumptxoutset", "[\"ext.dat\"]");
    const SnapshotFile file = ReadSnapshot(GetDataDirectory(true) / "ext.dat");
    EXPECT_EQ(file.coins.size(), m_chain->Snapshot().coins.size());
    EXPECT_EQ(result["coins_written"].get_int64(), static_cast<int64_t>(file.coins.size()));

    // Finds the coin's stored bytes and decodes only their first VarInt, the code that packs
    // height and flags. Reading the code itself shows where a flag is stored, which the decoded
    // coin would not.
    const auto code_of = [&](const COutPoint& outpoint) {
        const auto raw = std::find_if(file.raw.begin(), file.raw.end(),
                                      [&](const auto& r) { return r.first == outpoint; });
        EXPECT_NE(raw, file.raw.end()) << outpoint.ToString();
        std::vector<unsigned char> bytes =
            raw == file.raw.end() ? std::vector<unsigned char>{} : raw->second;
        VectorReader in(SERIALIZE_TYPE_DISK, 210300, bytes);
        return ReadVarInt<uint32_t>(in);
    };
    // The HogEx's first output is the locked total, every later one a
    // peg-out: 2 * height, plus 2^31.
    EXPECT_EQ(code_of(COutPoint(hogex.GetHash(), 0)), static_cast<uint32_t>(2 * height));
    EXPECT_EQ(code_of(COutPoint(hogex.GetHash(), 1)), 2u * height + (1u << 31));
    EXPECT_TRUE(file.coins.at(COutPoint(hogex.GetHash(), 1)).IsPegOut());
    EXPECT_EQ(file.coins.at(COutPoint(hogex.GetHash(), 1)).out.nValue, m_pegout_amount);

    // The set statistics count the HogEx outputs like any other.
    const UniValue info = Call("gettxoutsetinfo", "[\"none\"]");
    EXPECT_EQ(info["txouts"].get_int64(), static_cast<int64_t>(file.coins.size()));
}

TEST_F(ExtensionOutputsRpcTest, BlockStatisticsCountTheIntegratingTransaction) {
    for (const std::shared_ptr<const CBlock>& block : {m_pegin_block, m_pegout_block}) {
        const CBlockIndex* entry = m_chain->Lookup(block->GetHash());
        const UniValue stats = Call("getblockstats", "[" + std::to_string(entry->nHeight) + "]");
        int64_t weight = 0, size = 0, ins = 0;
        // Starts behind the coinbase, which the totals leave out. The HogEx at the end is counted
        // like an ordinary transaction, while txs covers the whole list.
        for (size_t i = 1; i < block->vtx.size(); ++i) {
            weight += TxWeight(*block->vtx[i]);
            size += block->vtx[i]->TotalSerializedSize();
            ins += static_cast<int64_t>(block->vtx[i]->vin.size());
        }
        EXPECT_EQ(stats["txs"].get_int64(), static_cast<int64_t>(block->vtx.size()));
        EXPECT_EQ(stats["total_weight"].get_int64(), weight) << entry->nHeight;
        EXPECT_EQ(stats["total_size"].get_int64(), size) << entry->nHeight;
        EXPECT_EQ(stats["ins"].get_int64(), ins) << entry->nHeight;
        for (const UniValue& rate : stats["feerate_percentiles"].getValues()) {
            // The HogEx moves value in and out of the extension block, and none of that may
            // surface as a negative fee rate.
            EXPECT_GE(rate.get_int64(), 0);
        }
    }
}

// The weight rule itself: a transaction with an extension part weighs its
// peg-outs at four times their output size and 164 per peg-in on top of
// its canonical sizes; one with only the extension part, its peg-outs.
TEST_F(ExtensionOutputsRpcTest, WeightsOfTransactionsWithAnExtensionPart) {
    mwtest::MwebTxFactory factory;
    const mwtest::BuiltMwebTx pegin = factory.PegIn({5 * COIN}, 1000);
    const PegOutCoin pegout(2 * COIN, testlib::TrueWitnessProgram());
    // The amounts balance again: 5 coins in, 3 less 1000 base units kept, 2 pegged out and a fee
    // of 1000.
    const mwtest::BuiltMwebTx spend = factory.Spend(pegin.coins, {3 * COIN - 1000}, 1000, {pegout});
    // For the 34-byte script of this program the output is 8 + 1 + 34 = 43 bytes, so the expected
    // weight is 4 * 43 = 172.
    const int64_t pegout_weight =
        4 * static_cast<int64_t>(SerializedSize(
                CTxOut(pegout.GetAmount(), CScript::FromBytes(pegout.GetScriptPubKey())), 70017));

    CMutableTransaction only;
    only.m_mwebTx = spend.tx;
    // With nothing but the extension part the transaction's own fields weigh nothing, and only the
    // peg-out counts. Without a peg-out, as in the next case, the weight is 0.
    EXPECT_EQ(TxWeight(CTransaction(only)), pegout_weight);
    CMutableTransaction none_out;
    none_out.m_mwebTx = factory.Spend(spend.coins, {3 * COIN - 2000}, 1000).tx;
    EXPECT_EQ(TxWeight(CTransaction(none_out)), 0);

    CMutableTransaction pays = testlib::SpendMutable({m_chain->CoinbaseOutput(2)},
                                                     {CTxOut(COIN, testlib::PaddedTrueScript())});
    // Weighed before the extension part is attached to the same transaction, so the difference is
    // due to that part alone: one peg-in, 164.
    const int64_t plain = TxWeight(CTransaction(pays));
    pays.m_mwebTx = pegin.tx;
    EXPECT_EQ(TxWeight(CTransaction(pays)), plain + 164);
}

}  // namespace
