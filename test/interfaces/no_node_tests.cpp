// The node and chain interfaces over a context that lacks the node's
// components (before start-up made them, after shutdown released them):
// every operation answers with false, 0, an empty result or the genesis
// fallbacks and changes nothing. Also what needs no running node: the
// user-interface subscriptions, empty and throwing callbacks, RPC commands
// registered through the chain interface and their -18 hand-off, and the
// in-process RPC errors.
#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <interfaces/in_process_node.h>
#include <interfaces/node.h>
#include <net.h>
#include <net_processing.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <shutdown_request.h>
#include <validation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Thirty-two bytes of 0x11: a non-null hash that is equal on each call, so a test can name the
// same block or outpoint twice.
uint256 SomeHash() { return uint256::FromBytes(std::vector<unsigned char>(32, 0x11)); }

// Gives each test a node and a chain interface over one NodeContext that is only
// default-constructed. The context is declared before the interfaces made from it, so it is
// destroyed after them.
class NoNodeTest : public ::testing::Test {
protected:
    // The network must be selected before a test reads ActiveChainParams, as the genesis fallbacks
    // and the progress estimate do.
    void SetUp() override {
        SelectNetwork(ChainBaseParams::REGTEST);
        m_node = interfaces::CreateNodeInterface(&m_context);
        m_chain = interfaces::CreateChainInterface(m_context);
    }
    // The shutdown request is not held in the fixture's members, so one left pending would carry
    // over into the next test run in this process.
    void TearDown() override { CancelShutdownRequest(); }

    NodeContext m_context;
    std::unique_ptr<interfaces::Node> m_node;
    std::unique_ptr<interfaces::Chain> m_chain;
};

TEST_F(NoNodeTest, StatusFallsBackToGenesisWithoutAChain) {
    const CBlock& genesis = ActiveChainParams().GenesisBlock();
    // Height -1 stands for no block at all, since the genesis block itself has height 0. The hash
    // and time nevertheless fall back to those of genesis, so a caller gets usable values before a
    // chain exists.
    EXPECT_EQ(m_node->ActiveChainHeight(), -1);
    EXPECT_EQ(m_node->ActiveTipHash(), genesis.GetHash());
    EXPECT_EQ(m_node->ActiveTipTime(), static_cast<int64_t>(genesis.nTime));
    EXPECT_EQ(m_node->VerificationProgressEstimate(), 0.0);
    EXPECT_FALSE(m_node->IsMwebActive());
    EXPECT_TRUE(m_node->InInitialBlockDownload());

    // 77 and 88 mark the caller's variables: a failed query must leave both as they were, and a
    // stray write of 0 or of the genesis values would show.
    int height = 77;
    int64_t time = 88;
    EXPECT_FALSE(m_node->BestHeaderTip(height, time));
    EXPECT_EQ(height, 77);
    EXPECT_EQ(time, 88);
}

TEST_F(NoNodeTest, MissingComponentsGiveNothing) {
    EXPECT_EQ(m_node->PeerCount(3), 0u);
    // The list starts with one entry, so the check below proves that the failed call clears old
    // contents rather than leaving an empty list alone.
    interfaces::PeerStatsList stats;
    stats.emplace_back(PeerStats{}, true, PeerStateStats{});
    EXPECT_FALSE(m_node->CollectPeerStatistics(stats));
    EXPECT_TRUE(stats.empty());
    interfaces::BanList bans;
    EXPECT_FALSE(m_node->BannedList(bans));
    CNetAddress loopback;
    ASSERT_TRUE(ResolveHostAddress("127.0.0.1", loopback, false));
    EXPECT_FALSE(m_node->BanAddress(loopback, 0));
    EXPECT_FALSE(m_node->LiftBan(CNetSubnet::SingleAddress(loopback)));
    EXPECT_FALSE(m_node->DisconnectPeersAtAddress(loopback));
    EXPECT_FALSE(m_node->DisconnectPeerById(1));
    EXPECT_EQ(m_node->BytesReceivedTotal(), 0);
    EXPECT_EQ(m_node->BytesSentTotal(), 0);
    EXPECT_EQ(m_node->MempoolTransactionCount(), 0u);
    EXPECT_EQ(m_node->MempoolMemoryUsage(), 0u);
    // Switching the network on without a connection manager raises no error, but it is not
    // remembered either: the state read back is still inactive.
    m_node->SwitchNetworkActivity(true);
    EXPECT_FALSE(m_node->IsNetworkActive());
    // The value 5 marks the caller's record. A lookup that finds nothing must leave that canonical
    // output in place.
    TxOutputRef output(COutPoint(SomeHash(), 0), CTxOut(5, CScript()));
    EXPECT_FALSE(m_node->LookUpUnspentOutput(COutPoint(SomeHash(), 0), output));
    EXPECT_EQ(output.m_txout->nValue, 5);
    // Unlike the queries above, this one has no empty answer to give, so a missing wallet client
    // is reported by an exception.
    EXPECT_THROW(m_node->WalletClientRef(), std::runtime_error);

    // Without a context at all the context-bound operations refuse too.
    m_node->AttachContext(nullptr);
    EXPECT_EQ(m_node->NodeContextRef(), nullptr);
    EXPECT_EQ(m_node->PeerCount(3), 0u);
    EXPECT_THROW(m_node->SetUpLogging(), std::runtime_error);
    // Detaching is reversible: once the context is attached again the node hands out the same
    // pointer as at the start.
    m_node->AttachContext(&m_context);
    EXPECT_EQ(m_node->NodeContextRef(), &m_context);
}

// The target pointer is optional: with null the call must still answer a zero fee rate, without
// writing through the pointer.
TEST_F(NoNodeTest, EstimateWithoutTargetPointerWritesNothing) {
    EXPECT_EQ(m_node->EstimateFeeRate(6, true, nullptr), FeeRate(0));
    // Starting at -5 separates the 0 that the call writes when it has no estimate from a variable
    // it never touched.
    int target = -5;
    m_node->EstimateFeeRate(6, false, &target);
    EXPECT_EQ(target, 0);
}

TEST_F(NoNodeTest, ChainQueriesOnAnEmptyChain) {
    EXPECT_FALSE(m_chain->TipHeight());
    EXPECT_TRUE(m_chain->TipLocator().IsNull());
    EXPECT_FALSE(m_chain->HasBlockDataAtHeight(0));
    // A height the chain does not hold answers "none" instead of stopping.
    for (int height : {-1, 0, 5}) EXPECT_FALSE(m_chain->HashAtHeight(height)) << height;
    EXPECT_FALSE(m_chain->HeightOfBlock(SomeHash()));
    // The locator holds a single hash that the chain does not know, so there is no fork point, not
    // even genesis, to report.
    EXPECT_FALSE(m_chain->LocatorForkHeight(CBlockLocator({SomeHash()})));
    EXPECT_FALSE(m_chain->FirstBlockHeightAtTimeAndHeight(0, 0, nullptr));
    // The FoundBlock below names this variable as the place for the height. The last check of the
    // test sees -7 again, so a block that is not found writes nothing there.
    int height = -7;
    EXPECT_FALSE(m_chain->findBlock(SomeHash(), interfaces::FoundBlock().height(height)));
    // Starts false and must come back true: a starting block that is not in the active chain is
    // reported as reorganised away, even when the chain is empty. The result alone would not tell
    // this from a block that merely has no successor yet.
    bool reorg = false;
    EXPECT_FALSE(m_chain->NextBlockAfter(SomeHash(), 0, {}, &reorg));
    EXPECT_TRUE(reorg);
    EXPECT_FALSE(m_chain->HasBlocksInRange(SomeHash(), 0, std::nullopt));
    EXPECT_EQ(m_chain->VerificationProgressOf(SomeHash()), 0.0);
    EXPECT_EQ(height, -7);
}

TEST_F(NoNodeTest, MempoolOperationsWithoutAPool) {
    CMutableTransaction signalling;
    signalling.vin.emplace_back(COutPoint(SomeHash(), 0));
    // 0xfffffffd is the highest sequence number that signals replaceability under BIP 125, while
    // the 0xffffffff given to the copy below does not signal.
    signalling.vin[0].nSequence = 0xfffffffd;
    CMutableTransaction final_tx = signalling;
    final_tx.vin[0].nSequence = 0xffffffff;
    // A transaction's own signal can be read without a pool, so the answer is definite. Without
    // that signal an unconfirmed ancestor might still make it replaceable, and with no pool to
    // search for one the state stays undetermined.
    EXPECT_EQ(m_chain->RbfStateOf(CTransaction(signalling)), RbfState::Replaceable);
    EXPECT_EQ(m_chain->RbfStateOf(CTransaction(final_tx)), RbfState::Undetermined);
    EXPECT_FALSE(m_chain->HasMempoolDescendants(SomeHash()));
    // Starting at 9 shows that the zeros are written by the call; leaving the arguments alone
    // would fail the checks.
    size_t ancestors = 9, descendants = 9;
    m_chain->TransactionAncestry(SomeHash(), ancestors, descendants);
    EXPECT_EQ(ancestors, 0u);
    EXPECT_EQ(descendants, 0u);
    // This check passes where other calls refuse: without a pool there are no unconfirmed
    // relatives to count against a limit.
    EXPECT_TRUE(m_chain->CheckPackageLimits(MakeTransactionRef(signalling)));
    EXPECT_EQ(m_chain->MempoolMinFeeRate(), FeeRate(0));
    // Starting at 0 shows that the limits of 25 are filled in even though there is no pool to take
    // them from.
    unsigned int ancestor_limit = 0, descendant_limit = 0;
    m_chain->PackageLimits(ancestor_limit, descendant_limit);
    EXPECT_EQ(ancestor_limit, 25u);
    EXPECT_EQ(descendant_limit, 25u);
    // A refused submission must also say why, so an empty text would fail the test even with the
    // right return value.
    std::string error;
    EXPECT_FALSE(m_chain->SubmitTransaction(MakeTransactionRef(final_tx), 0, false, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(m_chain->CanBroadcastNow());
}

// The request is made through the node interface alone, yet the chain interface reports it too,
// because both read the same flag. TearDown withdraws it.
TEST_F(NoNodeTest, ShutdownRequestWithoutServerOnlySetsTheFlag) {
    EXPECT_FALSE(m_node->IsShutdownPending());
    m_node->RequestNodeShutdown();
    EXPECT_TRUE(m_node->IsShutdownPending());
    EXPECT_TRUE(m_chain->IsShutdownPending());
}

// Every subscription of the node interface: the values arrive, the last
// answer of a question wins, and nothing arrives once the handler is
// disconnected or destroyed.
TEST_F(NoNodeTest, SubscriptionsDeliverUntilTheirHandlerGoes) {
    // A single log shared by the callbacks and by emit_all, so comparing it checks the order of
    // delivery as well as the values. The callbacks capture it by reference, and it is declared
    // before the handlers so that it outlives them.
    std::vector<std::string> seen;
    auto init =
        m_node->SubscribeInitMessage([&](const std::string& m) { seen.push_back("init " + m); });
    auto box = m_node->SubscribeMessageBox(
        [&](const bilingual_str& m, const std::string& caption, unsigned int style) {
            seen.push_back("box " + m.m_original + "|" + caption + "|" + std::to_string(style));
            return true;
        });
    // Two listeners give opposite answers to one question. Both are called, in the order they
    // subscribed, and the later one's yes is what the emitter receives.
    auto question_no = m_node->SubscribeQuestion(
        [&](const bilingual_str&, const std::string&, const std::string&, unsigned int) {
            seen.push_back("question first");
            return false;
        });
    auto question_yes = m_node->SubscribeQuestion(
        [&](const bilingual_str& m, const std::string& plain, const std::string&, unsigned int) {
            seen.push_back("question " + m.m_original + "|" + plain);
            return true;
        });
    auto progress = m_node->SubscribeShowProgress([&](const std::string& t, int p, bool r) {
        seen.push_back("progress " + t + " " + std::to_string(p) + (r ? " resumable" : ""));
    });
    auto count = m_node->SubscribeConnectionCount(
        [&](int n) { seen.push_back("count " + std::to_string(n)); });
    auto active =
        m_node->SubscribeNetworkActive([&](bool a) { seen.push_back(a ? "active" : "inactive"); });
    auto alert = m_node->SubscribeAlertChanged([&] { seen.push_back("alert"); });
    auto banned = m_node->SubscribeBannedListChanged([&] { seen.push_back("banned"); });

    // Fires the eight signals subscribed above with fixed arguments and logs the answer to the
    // question itself. Running it once before and once after the handlers end shows the difference
    // that the handlers make.
    const auto emit_all = [&] {
        g_node_ui_signals.EmitInitMessage("Loading");
        g_node_ui_signals.EmitMessageBox(bilingual_str{"careful", "careful"}, "Caption",
                                         StyleWarning);
        const bool answer = g_node_ui_signals.EmitQuestion(bilingual_str{"rebuild?", "rebuild?"},
                                                           "plain", "", StyleError);
        seen.push_back(answer ? "answer yes" : "answer no");
        g_node_ui_signals.EmitShowProgress("Rescanning", 40, true);
        g_node_ui_signals.EmitConnectionCountChanged(3);
        g_node_ui_signals.EmitNetworkActiveChanged(false);
        g_node_ui_signals.EmitAlertChanged();
        g_node_ui_signals.EmitBannedListChanged();
    };
    emit_all();
    // Eight signals give ten entries, because the question accounts for three: one from each of
    // its listeners and one for the answer returned to the emitter.
    const std::vector<std::string> expected = {
        "init Loading",   "box careful|Caption|" + std::to_string(StyleWarning),
        "question first", "question rebuild?|plain",
        "answer yes",     "progress Rescanning 40 resumable",
        "count 3",        "inactive",
        "alert",          "banned"};
    EXPECT_EQ(seen, expected);

    seen.clear();
    // Some handlers are disconnected while still alive and others are destroyed without a
    // Disconnect. Delivery must end in both cases, and the two question listeners end one in each
    // way.
    init->Disconnect();
    box.reset();
    question_yes->Disconnect();
    question_no.reset();
    progress->Disconnect();
    progress.reset();  // after Disconnect: harmless
    count.reset();
    active->Disconnect();
    alert.reset();
    banned->Disconnect();
    emit_all();
    // The one entry left is written by emit_all itself, so no listener was reached. A question
    // that nobody answers counts as no.
    EXPECT_EQ(seen, std::vector<std::string>{"answer no"});
}

TEST_F(NoNodeTest, TipSubscriptionsCarryTheTipRecord) {
    const uint256 hash = SomeHash();
    CBlockIndex index;
    // The index stores a pointer to the hash and not a copy, so the local variable must stay alive
    // for as long as the index is used.
    index.phashBlock = &hash;
    index.nHeight = 12;
    index.nTime = 1700000000;
    // The transaction count is written under cs_main. With 40 transactions up to this block, the
    // progress estimate checked below comes out above 0.
    WITH_LOCK(cs_main, index.nChainTx = 40);
    // Keeps the three arguments of one tip callback, so that they can be checked after the
    // emission has returned.
    struct Seen {
        SynchronizationState state;
        interfaces::BlockTip tip;
        double progress;
    };
    std::vector<Seen> blocks, headers;
    auto block_handler =
        m_node->handleNotifyBlockTip([&](SynchronizationState s, interfaces::BlockTip t, double p) {
            blocks.push_back({s, t, p});
        });
    auto header_handler = m_node->handleNotifyHeaderTip(
        [&](SynchronizationState s, interfaces::BlockTip t, double p) {
            headers.push_back({s, t, p});
        });
    // The two emissions carry different states, so a header tip that reached the block listener,
    // or the reverse, would show in the checks below.
    g_node_ui_signals.EmitBlockTip(SynchronizationState::POST_INIT, &index);
    g_node_ui_signals.EmitHeaderTip(SynchronizationState::INIT_DOWNLOAD, &index);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(blocks[0].state, SynchronizationState::POST_INIT);
    EXPECT_EQ(blocks[0].tip.block_height, 12);
    EXPECT_EQ(blocks[0].tip.block_time, 1700000000);
    EXPECT_EQ(blocks[0].tip.block_hash, hash);
    // The expected value is computed from the same index, with cs_main held for the call as it was
    // for writing the transaction count.
    EXPECT_EQ(blocks[0].progress, WITH_LOCK(cs_main, EstimateVerificationProgress(
                                                         ActiveChainParams().TxStats(), &index)));
    EXPECT_GT(blocks[0].progress, 0.0);
    EXPECT_EQ(headers[0].state, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_EQ(headers[0].tip.block_hash, hash);
    // A header tip reports no verification progress: it carries 0.0 although the block tip for the
    // very same index had an estimate above 0.
    EXPECT_EQ(headers[0].progress, 0.0);

    // One handler ends by destruction and the other by Disconnect. The sizes staying at 1 show
    // that neither listener saw the second pair of emissions.
    block_handler.reset();
    header_handler->Disconnect();
    g_node_ui_signals.EmitBlockTip(SynchronizationState::POST_INIT, &index);
    g_node_ui_signals.EmitHeaderTip(SynchronizationState::POST_INIT, &index);
    EXPECT_EQ(blocks.size(), 1u);
    EXPECT_EQ(headers.size(), 1u);
}

// An empty callback is refused when the subscription is made, not when the
// node first emits (perhaps under the main lock); a callback that throws
// never reaches the emitter.
TEST_F(NoNodeTest, EmptyCallbacksAreRefusedAndThrowingOnesContained) {
    EXPECT_THROW(m_node->SubscribeInitMessage(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeMessageBox(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeQuestion(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeShowProgress(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeConnectionCount(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeNetworkActive(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeAlertChanged(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->SubscribeBannedListChanged(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->handleNotifyBlockTip(nullptr), std::invalid_argument);
    EXPECT_THROW(m_node->handleNotifyHeaderTip(nullptr), std::invalid_argument);
    // The chain interface refuses an empty subscriber with the same exception type as the node
    // interface.
    EXPECT_THROW(m_chain->SubscribeNotifications(nullptr), std::invalid_argument);

    const uint256 hash = SomeHash();
    CBlockIndex index;
    // The tip record takes its block hash from the index, so even this otherwise bare index needs
    // one to point to.
    index.phashBlock = &hash;
    int after = 0;
    // The throwing listener subscribes first. The counter reaching 1 therefore shows that the
    // exception is not only kept from the emitter but also does not cost the listeners behind it
    // their call.
    auto thrower =
        m_node->handleNotifyBlockTip([](SynchronizationState, interfaces::BlockTip, double) {
            throw std::runtime_error("listener bug");
        });
    auto counter = m_node->handleNotifyBlockTip(
        [&](SynchronizationState, interfaces::BlockTip, double) { ++after; });
    EXPECT_NO_THROW(g_node_ui_signals.EmitBlockTip(SynchronizationState::POST_INIT, &index));
    EXPECT_EQ(after, 1);
}

// Ending the RPC warm-up happens once per process, and a node started by
// a later test of this binary ends it again: these tests run in children.
class RegisteredRpcTest : public NoNodeTest {
protected:
    // Ends the warm-up if it is still on and then runs the body, all in the child, so the parent's
    // warm-up state does not change. Capturing the body by reference is sound because RunInChild
    // waits for the child before it returns.
    void InChild(const std::function<void()>& body) {
        ifacetest::RunInChild([&] {
            if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
            body();
        });
    }
    // Builds a command row whose handler stores what the body returns and reports the request as
    // handled. An exception from the body, such as one from Raise, passes straight through. The
    // body is captured by copy, so the row does not depend on the argument's lifetime.
    static CRPCCommand Command(const std::string& name,
                               std::function<UniValue(const JSONRPCRequest&)> body) {
        return CRPCCommand(
            "test", name,
            [body](const JSONRPCRequest& request, UniValue& result, bool) {
                result = body(request);
                return true;
            },
            {}, 0);
    }
    // Does not return: it throws the error object with the given code. The declared result type
    // lets a command's lambda end in a return of this call and still yield the UniValue that
    // Command expects.
    static UniValue Raise(int code) {
        throw MakeRpcErrorObject(code, "error " + std::to_string(code));
    }
    // Runs the method with no parameters and turns the outcome into a number: the code of a thrown
    // error object, or 0 when a command answered. Just UniValue errors are caught; on the calling
    // thread another exception travels on to RunInChild, which records it as a failure.
    int CodeOf(const std::string& method) {
        try {
            m_node->ExecuteRpcCommand(method, UniValue(UniValue::VARR), "/wallet/w");
        } catch (const UniValue& error) {
            return find_value(error, "code").get_int();
        }
        return 0;
    }
};

TEST_F(RegisteredRpcTest, WalletNotFoundHandsTheRequestOn) {
    InChild([&] {
        const CRPCCommand missing =
            Command("ifacewallet", [](const JSONRPCRequest&) { return Raise(-18); });
        const CRPCCommand other_error =
            Command("ifaceother", [](const JSONRPCRequest&) { return Raise(-8); });
        const CRPCCommand serving = Command("ifacewallet", [](const JSONRPCRequest& request) {
            return UniValue("served " + request.strRequestUri);
        });
        const CRPCCommand after_other =
            Command("ifaceother", [](const JSONRPCRequest&) { return UniValue("never"); });
        // Rows under one name are tried in the order of registration. For ifacewallet the first
        // raises -18 and the second serves; for ifaceother the first raises -8, so the row behind
        // it must not run.
        auto first = m_chain->RegisterRpcCommand(missing);
        auto second = m_chain->RegisterRpcCommand(serving);
        auto other = m_chain->RegisterRpcCommand(other_error);
        auto other_next = m_chain->RegisterRpcCommand(after_other);

        // The reply is built from the request's URI, so this also shows that the second row
        // receives the request as the caller sent it.
        EXPECT_EQ(m_node->ExecuteRpcCommand("ifacewallet", UniValue(UniValue::VARR), "/wallet/w")
                      .get_str(),
                  "served /wallet/w");
        // Only -18 passes the request on.
        EXPECT_EQ(CodeOf("ifaceother"), -8);

        // The last command's -18 reaches the caller.
        second.reset();
        // With the serving row gone, only the one that raises -18 is left under this name. There
        // is nothing to hand the request to, so its own error comes out and not the one for an
        // unknown method.
        EXPECT_EQ(CodeOf("ifacewallet"), -18);

        // A disconnected registration is no longer in the table.
        first->Disconnect();
        first->Disconnect();
        // -32601 is the JSON-RPC code for a method that does not exist. Getting it in place of -18
        // proves that the last row under the name has gone.
        EXPECT_EQ(CodeOf("ifacewallet"), -32601);
        const std::vector<std::string> names = m_node->RpcCommandNames();
        // Removing the rows of one name leaves the other name listed.
        EXPECT_NE(std::find(names.begin(), names.end(), "ifaceother"), names.end());
    });
}

// A wallet's unload disconnects its rows while HTTP workers may be running
// them: a request runs the command or finds the method gone, never
// anything else. Each round's row serves a request before it is
// disconnected, with the requests still coming.
class RpcHandlerThreads : public RegisteredRpcTest {};

// Three threads call the command without pause while this thread adds and removes its row 200
// times. Each completed call is counted as served, as missing (-32601) or as other, and other must
// end at 0.
TEST_F(RpcHandlerThreads, DisconnectBesideRunningRequests) {
    InChild([&] {
        const CRPCCommand serving =
            Command("ifacechurn", [](const JSONRPCRequest&) { return UniValue("served"); });
        constexpr int ROUNDS = 200;
        // Kept to the end: a request that took a row before its
        // disconnection may still be running it.
        std::vector<std::unique_ptr<interfaces::Handler>> handlers;
        std::atomic<bool> done{false};
        std::atomic<long> served{0}, missing{0}, other{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                while (!done.load()) {
                    // Only error objects are caught here. An exception of another type leaving the
                    // thread function would end the child through std::terminate, which the parent
                    // reports as a failure.
                    try {
                        const UniValue result =
                            m_node->ExecuteRpcCommand("ifacechurn", UniValue(UniValue::VARR), "/");
                        // The conditional expression yields one of the two counters itself, not a
                        // copy, so the increment is an atomic one on the shared variable.
                        ++(result.isStr() && result.get_str() == "served" ? served : other);
                    } catch (const UniValue& error) {
                        ++(find_value(error, "code").get_int() == -32601 ? missing : other);
                    }
                }
            });
        }
        // One deadline covers all the rounds together and lies well within RunInChild's default
        // alarm of 240 seconds. If requests stop being served, the waits end and the checks below
        // report it before the alarm can kill the child.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int round = 0; round < ROUNDS; ++round) {
            // Read before the row is registered. Each round then waits for the count to pass this
            // value, so 200 rounds that do not meet the deadline add up to at least 200 served
            // requests.
            const long served_before = served.load();
            handlers.push_back(m_chain->RegisterRpcCommand(serving));
            while (served.load() == served_before && std::chrono::steady_clock::now() < deadline) {
                // Gives the processor to the requesting threads, whose progress this loop is
                // waiting for.
                std::this_thread::yield();
            }
            handlers.back()->Disconnect();
        }
        done = true;
        // The threads use the counters and the command's captures by reference, so they must end
        // before those locals do. Joining also makes the totals read below final.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(other.load(), 0);
        EXPECT_GE(served.load(), ROUNDS);
        EXPECT_EQ(CodeOf("ifacechurn"), -32601);
        // Disconnected twice (here and at destruction) drops nothing more.
        handlers.front()->Disconnect();
        EXPECT_EQ(CodeOf("ifacechurn"), -32601);
    });
}

TEST_F(RegisteredRpcTest, UnknownMethodIsNotFound) {
    // No row was ever registered under this name, and the code is the same as for a name whose
    // rows have all been disconnected.
    InChild([&] { EXPECT_EQ(CodeOf("nosuchcommand"), -32601); });
}

TEST_F(RegisteredRpcTest, RpcTimersNeedAnInterface) {
    InChild([&] {
        // A timer that ignores the delay and runs the function inside CreateTimer, so the test
        // does not have to wait for a clock.
        struct Timer : RPCTimerInterface {
            const char* KindName() override { return "test"; }
            RPCTimerBase* CreateTimer(std::function<void()> func, int64_t) override {
                func();
                return new RPCTimerBase();
            }
        } timer;
        bool ran = false;
        // With no timer interface installed there is nothing to schedule with, and the call throws
        // an error object instead of dropping the function silently.
        EXPECT_THROW(m_chain->RunRpcLater(
                         "t", [&] { ran = true; }, 1),
                     UniValue);
        m_node->InstallRpcTimerIfNone(&timer);
        m_chain->RunRpcLater(
            "t", [&] { ran = true; }, 1);
        // Can be checked at once, because this timer has already run the function by the time
        // RunRpcLater returns.
        EXPECT_TRUE(ran);
        // The timer is a local object, so its registration must be withdrawn before the scope
        // ends. Afterwards scheduling is refused again, as it was at the start.
        m_node->RemoveRpcTimer(&timer);
        EXPECT_THROW(m_chain->RunRpcLater(
                         "t", [] {}, 1),
                     UniValue);
    });
}

}  // namespace
