// The console's command line over a scripted node that records every call:
// what runs (nesting, separators, quotes, result queries), what the history
// keeps of sensitive commands, the executor's replies, the wallet endpoint,
// and the RPC timer backend's long deadlines.
#include <gtest/gtest.h>
#include <qt/qt_test_support.h>
#include <qt/rpcexecutor.h>
#include <qt/stub_node.h>
#include <rpc/request.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One recorded call. The parameters are kept as JSON text, so a test can tell a number from a
// string: 0 is written bare, "0" with its quotes.
struct Call {
    std::string method;
    std::string params;
    std::string uri;
};

// getblockhash <n> → "hash<n>"; getblock → {"tx": [...], "height": 7};
// getblockcount → 5; echo → its parameters; anything else: Method not found.
class ScriptedNode : public StubNode {
public:
    std::vector<Call> calls;

    UniValue ExecuteRpcCommand(const std::string& method, const UniValue& params,
                               const std::string& uri) override {
        // Recorded before any answer or throw, so a method that fails still shows up in the list.
        calls.push_back({method, params.write(), uri});
        // The argument's JSON text is appended: the number 0 gives hash0, while a string "0" would
        // bring its quotes into the hash.
        if (method == "getblockhash") return UniValue("hash" + params[0].write());
        if (method == "getblockcount") return UniValue(5);
        if (method == "echo") return params;
        if (method == "getblock") {
            UniValue txs(UniValue::VARR);
            txs.push_back("txid0");
            txs.push_back("txid1");
            UniValue block(UniValue::VOBJ);
            block.pushKV("tx", txs);
            block.pushKV("height", 7);
            return block;
        }
        // Thrown as a UniValue, not as a std::exception, which is how callers tell a failed
        // command from the scanner's own std::runtime_error.
        throw MakeRpcErrorObject(-32601, "Method not found");
    }
};

// Joins the calls in the order they were made. The parameters are a JSON array set directly after
// the name, so two calls read as getblockhash[0] getblock["hash0",1], and no calls give an empty
// string.
std::string Methods(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& call : calls) out += (out.empty() ? "" : " ") + call.method + call.params;
    return out;
}

// One console line and what it must do. When error is set, parsed and result are not compared;
// calls is compared in both cases.
struct ExecuteCase {
    const char* line;
    bool parsed;         // the scanner's answer
    const char* result;  // the result text
    const char* calls;   // methods with their parameters, in order
    const char* error;   // a thrown scanner error instead, or null
};

TEST(ConsoleCommandLine, ScansAndRunsNestedCalls) {
    // Inner calls come first in the expected order. For getblock(getblockhash(0),1)[tx][0],
    // getblockhash replies hash0, that text becomes getblock's first argument, and the query then
    // picks txid0 from the reply. Whether an argument is recorded as a number depends on the
    // method and position: getblockhash(0) records 0, but getblock(1) records "1".
    const ExecuteCase cases[] = {
        {"getblockcount", true, "5", "getblockcount[]", nullptr},
        {"getblockhash 0", true, "hash0", "getblockhash[0]", nullptr},
        {"getblockhash(0)", true, "hash0", "getblockhash[0]", nullptr},
        {"getblockhash,0", true, "hash0", "getblockhash[0]", nullptr},
        {"getblock(getblockhash(0) 1)", true,
         "{\n  \"tx\": [\n    \"txid0\",\n    \"txid1\"\n  ],\n  \"height\": 7\n}",
         "getblockhash[0] getblock[\"hash0\",1]", nullptr},
        {"getblock(getblockhash(0),1)[tx][0]", true, "txid0",
         "getblockhash[0] getblock[\"hash0\",1]", nullptr},
        {"getblock(getblockhash(0),1)[height]", true, "7", "getblockhash[0] getblock[\"hash0\",1]",
         nullptr},
        // A missing key or index: null; an index past 32 bits too.
        {"getblock(getblockhash(0),1)[nope]", true, "null", "getblockhash[0] getblock[\"hash0\",1]",
         nullptr},
        {"getblock(getblockhash(0),1)[tx][99999999999]", true, "null",
         "getblockhash[0] getblock[\"hash0\",1]", nullptr},
        // A '[' inside the brackets restarts the key.
        {"getblock(1)[xx[tx][1]", true, "txid1", "getblock[\"1\"]", nullptr},
        {"getblock(1)[tx][x]", true, "", "getblock[\"1\"]", "Invalid result query"},
        {"getblockcount()[0]", true, "", "getblockcount[]", "Invalid result query"},
        // The space ends the method: the bracket is ignored.
        {"getblock (getblockhash 0)", true,
         "{\n  \"tx\": [\n    \"txid0\",\n    \"txid1\"\n  ],\n  \"height\": 7\n}",
         "getblock[\"getblockhash\",0]", nullptr},
        {"getblockcount() getblockcount()", true, "", "getblockcount[]", "Invalid Syntax"},
        {"getblockcount() getblockcount ", true, "5", "getblockcount[] getblockcount[]", nullptr},
        {"getblockhash 0,,1", true, "", "", "Invalid Syntax"},
        {"getblockhash 0, ,1", true, "hash0", "getblockhash[0,\"1\"]", nullptr},
        {"getblockhash(0,)", true, "", "", "Invalid Syntax"},
        {"()", true, "", "", "Invalid Syntax"},
        // Quotes and escapes.
        {"echo 'a b' \"c\\\"d\" \"e\\nf\" g\\ h '' \"\"", true,
         "[\n  \"a b\",\n  \"c\\\"d\",\n  \"e\\\\nf\",\n  \"g h\",\n  \"\",\n  \"\"\n]",
         "echo[\"a b\",\"c\\\"d\",\"e\\\\nf\",\"g h\",\"\",\"\"]", nullptr},
        // The backslash escapes the implied line end: nothing runs.
        {"getblockcount\\", true, "", "", nullptr},
        {"echo 'open", false, "", "", nullptr},
        {"echo \"open", false, "", "", nullptr},
        {"echo(\"a\\", false, "", "", nullptr},
        {"getblockcount()[tx", false, "", "getblockcount[]", nullptr},
        {"echo(1,", true, "", "", "Invalid Syntax"},
    };
    for (const ExecuteCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh node and an empty result for each line, so nothing carries over. This also lets
        // an unfinished line such as getblockcount()[tx show that its call ran while the result
        // stayed empty.
        ScriptedNode node;
        std::string result;
        if (c.error) {
            // A plain try block rather than EXPECT_THROW, because the error's text is compared
            // too. A UniValue thrown here would not be caught below and would fail the test.
            try {
                ParseConsoleCommandLine(&node, result, c.line, true);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            // False stands for a line that ends inside a quote or a result query. A line that is
            // complete but runs nothing, such as one ending in a backslash, still gives true.
            EXPECT_EQ(ParseConsoleCommandLine(&node, result, c.line, true), c.parsed);
            EXPECT_EQ(result, c.result);
        }
        // Checked after errors as well, since it shows when the error came: getblockcount()[0] has
        // already made its call when the query is refused, while getblockhash 0,,1 fails before
        // any call.
        EXPECT_EQ(Methods(node.calls), c.calls);
    }
}

// The innermost call answers 5, which reaches nosuch as the string "5". The error thrown there
// leaves the scanner unchanged, so the outer getblock is not run.
TEST(ConsoleCommandLine, FailedCallStopsTheLine) {
    ScriptedNode node;
    std::string result;
    EXPECT_THROW(ParseConsoleCommandLine(&node, result, "getblock(nosuch(getblockcount()))", true),
                 UniValue);
    EXPECT_EQ(Methods(node.calls), "getblockcount[] nosuch[\"5\"]");
}

TEST(ConsoleCommandLine, HistoryHidesSensitiveArguments) {
    // Names match in any letter case but are kept as typed, and the mark (…) is added even when no
    // arguments were given. Other commands stay word for word.
    const struct {
        const char* line;
        const char* filtered;
    } cases[] = {
        {"walletpassphrase \"pw\" 3", "walletpassphrase(…)"},
        {"walletpassphrase(\"pw\",3)", "walletpassphrase(…)"},
        {"WalletPassphrase pw 3", "WalletPassphrase(…)"},
        {"walletpassphrasechange old new", "walletpassphrasechange(…)"},
        {"encryptwallet secret", "encryptwallet(…)"},
        {"createwallet w false false \"pw\"", "createwallet(…)"},
        {"createwallet(w,false,false,pw)", "createwallet(…)"},
        {"CREATEWALLET w", "CREATEWALLET(…)"},
        {"importdescriptors '[{\"desc\":\"wpkh(priv)\"}]'", "importdescriptors(…)"},
        {"importDescriptors([])", "importDescriptors(…)"},
        {"importprivkey key", "importprivkey(…)"},
        {"importmulti []", "importmulti(…)"},
        {"sethdseed true seed", "sethdseed(…)"},
        {"signmessagewithprivkey key msg", "signmessagewithprivkey(…)"},
        {"signrawtransactionwithkey hex [key]", "signrawtransactionwithkey(…)"},
        {"walletpassphrase", "walletpassphrase(…)"},
        // Nested: only the name stays inside the outer call's brackets.
        {"echo(walletpassphrase(pw,3),1)", "echo(walletpassphrase(…),1)"},
        {"echo(walletpassphrase(getblockhash(0) 3) 1)", "echo(walletpassphrase(…) 1)"},
        // A sensitive command opening a new top level.
        {"getblockcount() walletpassphrase pw 3", "getblockcount() walletpassphrase(…)"},
        {"getblockhash 0", "getblockhash 0"},
        {"echo pw", "echo pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string result;
        std::string filtered;
        // With execution off no command is run, so a null node will do, even for the line that
        // nests getblockhash(0) among the hidden arguments.
        EXPECT_TRUE(ParseConsoleCommandLine(nullptr, result, c.line, false, &filtered));
        EXPECT_EQ(filtered, c.filtered);
    }
}

TEST(ConsoleCommandLine, WalletEndpointIsPercentEncoded) {
    ScriptedNode node;
    std::string result;
    // An empty name is not the same as no name: a pointer to it gives /wallet/, while the null
    // default of the third call below gives an empty endpoint.
    const std::string default_wallet;
    // Covers each kind of character: the space becomes %20, the slash %2F so that it cannot split
    // the path, and ä its two UTF-8 bytes, %C3%A4. The marks ~-._ pass through as they are.
    const std::string odd = "my wallet/ä~-._";
    ParseConsoleCommandLine(&node, result, "getblockcount", true, nullptr, &default_wallet);
    ParseConsoleCommandLine(&node, result, "getblockcount", true, nullptr, &odd);
    ParseConsoleCommandLine(&node, result, "getblockcount", true);
    // Fatal on a wrong count, because the lines below index into the list.
    ASSERT_EQ(node.calls.size(), 3u);
    EXPECT_EQ(node.calls[0].uri, "/wallet/");
    EXPECT_EQ(node.calls[1].uri, "/wallet/my%20wallet%2F%C3%A4~-._");
    EXPECT_EQ(node.calls[2].uri, "");
}

TEST(ConsoleExecutor, RepliesWithCategoryAndText) {
    const struct {
        const char* line;
        int category;
        // Compared as a prefix, so the long help text need not be repeated here.
        const char* reply_start;
        const char* calls;
    } cases[] = {
        {"getblockcount", CONSOLE_REPLY, "5", "getblockcount[]"},
        {"getblockhash 0,,1", CONSOLE_ERROR, "Error: Invalid Syntax", ""},
        {"echo 'open", CONSOLE_ERROR, "Parse error: unbalanced ' or \"", ""},
        {"nosuch", CONSOLE_ERROR, "Method not found (code -32601)", "nosuch[]"},
        {"()", CONSOLE_ERROR, "Error: Invalid Syntax", ""},
        {"help-console", CONSOLE_REPLY,
         "\nThis console accepts RPC commands using the standard syntax.\n", ""},
        // Only the exact line is the console's own help.
        {" help-console", CONSOLE_ERROR, "Method not found (code -32601)", "help-console[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptedNode node;
        RPCExecutor executor(node);
        // The spy has to be connected before the request. The count is read straight after it
        // without running an event loop, so the reply must be emitted during the call itself.
        QSignalSpy replies(&executor, &RPCExecutor::reply);
        executor.request(QString::fromUtf8(c.line), QString());
        ASSERT_EQ(replies.count(), 1);
        EXPECT_EQ(replies[0][0].toInt(), c.category);
        EXPECT_TRUE(replies[0][1].toString().startsWith(QString::fromUtf8(c.reply_start)))
            << replies[0][1].toString().toStdString();
        EXPECT_EQ(Methods(node.calls), c.calls);
    }
}

// An error object without the usual members is shown as its JSON text.
TEST(ConsoleExecutor, OddErrorObjectShownAsJson) {
    // The override is private here but can still be called through the base class, where the
    // access check is made.
    class OddNode : public StubNode {
        UniValue ExecuteRpcCommand(const std::string&, const UniValue&,
                                   const std::string&) override {
            UniValue error(UniValue::VOBJ);
            // The code is a string and there is no message, so the usual "text (code n)" form
            // cannot be built from this object.
            error.pushKV("code", "x");
            throw error;
        }
    } node;
    RPCExecutor executor(node);
    QSignalSpy replies(&executor, &RPCExecutor::reply);
    executor.request(QStringLiteral("anything"), QString());
    ASSERT_EQ(replies.count(), 1);
    EXPECT_EQ(replies[0][1].toString(), QStringLiteral("{\"code\":\"x\"}"));
}

// The steps a timer is armed with until its deadline, on a clock that
// advances by exactly each step.
std::vector<int64_t> ArmedSteps(int64_t delay_ms) {
    // A start other than 0 shows up any mix of delay and absolute time: a delay of 3000 must end
    // at 4000.
    int64_t now = 1000;
    const TimerDeadline deadline(now, delay_ms);
    std::vector<int64_t> steps;
    while (const std::optional<int> step = deadline.NextStep(now)) {
        // A step of 0 or less would not move the clock forward, and the loop would not end.
        if (*step <= 0) {
            ADD_FAILURE() << "armed with " << *step;
            break;
        }
        steps.push_back(*step);
        now += *step;
    }
    // The steps add up to the delay exactly, neither short of the deadline nor past it.
    EXPECT_EQ(now, 1000 + delay_ms);
    return steps;
}

TEST(RpcTimer, LongDelaysReArmInStepsBelowTwoToThe31) {
    constexpr int64_t MAX = 2147483647;
    EXPECT_EQ(ArmedSteps(3000), (std::vector<int64_t>{3000}));
    // 2^31 is one more than the largest int, hence a full step and then 1 ms.
    EXPECT_EQ(ArmedSteps(int64_t{1} << 31), (std::vector<int64_t>{MAX, 1}));
    // walletpassphrase's largest timeout, 1e8 s.
    std::vector<int64_t> expected(46, MAX);
    // 46 full steps make 98784247762 ms, which leaves 1215752238 ms, less than one more full step.
    expected.push_back(100000000000 - 46 * MAX);
    EXPECT_EQ(ArmedSteps(100000000000), expected);
    // A timer that fired late is due at once; one that fired early re-arms
    // for the rest.
    const TimerDeadline deadline(0, 5000);
    EXPECT_FALSE(deadline.NextStep(9000));
    // The clock is at 4990 of 5000, so 10 ms remain.
    EXPECT_EQ(deadline.NextStep(4990), 10);
}

TEST(RpcTimer, QtTimerKeepsLongDeadlinesAndFires) {
    QtRPCTimerInterface backend;
    EXPECT_STREQ(backend.KindName(), "Qt");
    // Shared by all three timers. The cancelled one adds 100 instead of 1, so a stray firing
    // cannot pass for the expected one.
    int fired = 0;
    // More than 2^31 ms: armed, for the first step.
    std::unique_ptr<RPCTimerBase> far(backend.CreateTimer([&] { ++fired; }, int64_t{1} << 31));
    const auto* far_timer = dynamic_cast<QtRPCTimerBase*>(far.get());
    ASSERT_NE(far_timer, nullptr);
    EXPECT_TRUE(far_timer->isArmed());
    // The whole delay does not fit in an int, so the interval is the largest int and the last
    // millisecond is left for a second step.
    EXPECT_EQ(far_timer->armedIntervalMs(), 2147483647);

    // A short one fires once; a destroyed one never.
    std::unique_ptr<RPCTimerBase> cancelled(backend.CreateTimer([&] { fired += 100; }, 20));
    std::unique_ptr<RPCTimerBase> soon(backend.CreateTimer([&] { ++fired; }, 30));
    // Destroyed before the event loop has run, so its timer had no chance to fire. At 20 ms it
    // would be due ahead of the 30 ms one.
    cancelled.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired == 1; }, 5000));
    // Leaves time for a second firing of the short timer, or a late one of the destroyed timer, to
    // show up in the count.
    QTest::qWait(100);
    EXPECT_EQ(fired, 1);
}

}  // namespace
