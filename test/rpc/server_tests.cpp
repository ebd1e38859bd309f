/*
 * Runs small test commands through the process-wide RPC command table and checks exact results,
 * error codes and messages, then does the same for warm-up, timers, settings and the start and
 * stop of the server. Each command is an RPCHelpMan builder wrapped in a CRPCCommand row; a
 * fixture adds the rows for its suite, and tests call them by name through Execute or a batch.
 * RpcErrorOf turns what a call throws into a code and message, with code 0 when it returned. The
 * table, the shutdown request, the timer interface and the forced options are shared by the whole
 * process, so tests that change them undo the change before they end.
 */
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <lib/held_command.h>
#include <lib/rpc_warmup_scope.h>
#include <rpc/rpc_test_util.h>
#include <rpc/server.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using rpctest::Json;
using rpctest::Request;
using rpctest::RpcErrorOf;
using rpctest::RpcFailure;

namespace {

// A command with three arguments that echoes its positional parameters.
RPCHelpMan echo3() {
    // Returning the parameters as received lets a test read from the result where Execute put each
    // named one. The second argument has two names for one position, and the third lets a call
    // leave a gap before it.
    return RPCHelpMan{
        "echo3",
        "Echoes.\n",
        {
            {"first", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, ""},
            {"verbosity|verbose", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED, ""},
            {"third", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, ""},
        },
        RPCResult{RPCResult::Type::ELIDED, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue { return request.params; },
    };
}

// Required, optional, required.
RPCHelpMan needs3() {
    // The required argument behind an optional one means that the optional one cannot simply be
    // left off: ["a"] is refused, ["a",1,"c"] is accepted.
    return RPCHelpMan{
        "needs3",
        "Needs its ends.\n",
        {
            {"a", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, ""},
            {"b", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED, ""},
            {"c", RPCArg::Type::TEXT, RPCArg::Presence::REQUIRED, ""},
        },
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return NullUniValue; },
    };
}

RPCHelpMan fails() {
    return RPCHelpMan{
        "fails",
        "Fails.\n",
        {},
        RPCResult{RPCResult::Type::NOTHING, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            // A plain C++ exception, not a JSON error object: Execute has to turn it into code -1
            // with this text as the message.
            throw std::runtime_error("it broke");
        },
    };
}

RPCHelpMan secret() {
    return RPCHelpMan{"secret",
                      "Hidden command.\n",
                      {},
                      RPCResult{RPCResult::Type::NOTHING, "", ""},
                      RPCExampleText{""},
                      [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue { return 1; }};
}

// For each of echo3's arguments: [what it got, where the call wrote it].
RPCHelpMan written3() {
    return RPCHelpMan{
        "written3",
        "Finds its parameters.\n",
        {
            {"first", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, ""},
            {"verbosity|verbose", RPCArg::Type::NUMBER, RPCArg::Presence::OPTIONAL_NAMED, ""},
            {"third", RPCArg::Type::TEXT, RPCArg::Presence::OPTIONAL_NAMED, ""},
        },
        RPCResult{RPCResult::Type::ELIDED, "", ""},
        RPCExampleText{""},
        [](const RPCHelpMan& help, const JSONRPCRequest& request) -> UniValue {
            UniValue found(UniValue::VARR);
            // Runs over the three declared arguments, not over the parameters given, so the result
            // has three pairs even for a call without params. The size test below keeps the index
            // in range and gives null for what the call left off.
            for (size_t i = 0; i < 3; ++i) {
                UniValue pair(UniValue::VARR);
                pair.push_back(i < request.params.size() ? request.params[i] : NullUniValue);
                // The name goes along with the position because a call with named parameters is
                // searched by name. For the second argument it matters that both alternatives are
                // known: {"verbose":true} is found as "true".
                const auto written = ParamSourceText(request, i, help.GetArgNames()[i]);
                // The text is copied into a string of its own, so the result does not refer to the
                // request's text. Null here means that no text was found.
                pair.push_back(written ? UniValue(std::string(*written)) : NullUniValue);
                found.push_back(pair);
            }
            return found;
        },
    };
}

// The table is handed pointers to these rows, so they live at namespace scope and stay valid from
// the suite's set-up to its tear-down. The argument names repeat those of the help, in the same
// order.
const CRPCCommand g_echo3{"test", "echo3", &echo3, {"first", "verbosity|verbose", "third"}};
const CRPCCommand g_written3{
    "test", "written3", &written3, {"first", "verbosity|verbose", "third"}};
const CRPCCommand g_needs3{"test", "needs3", &needs3, {"a", "b", "c"}};
const CRPCCommand g_fails{"test", "fails", &fails, {}};
// The category is what hides the command: "hidden" keeps it out of the general help listing, while
// help for "secret" by name still shows it.
const CRPCCommand g_secret{"hidden", "secret", &secret, {}};

// Set-up and tear-down both walk this one list, so a row added here is also dropped again.
const CRPCCommand* const g_test_rows[] = {&g_echo3, &g_written3, &g_needs3, &g_fails, &g_secret};

// The test rows in the process's table for the suite, out of warm-up for
// each test.
class ServerTest : public ::testing::Test {
protected:
    // Runs once per suite, not per test. A suite derived from this fixture runs it again, which is
    // why the tear-down must drop the rows: otherwise each name would hold its row twice. The
    // server must not be running here, since appendCommand throws while it is.
    static void SetUpTestSuite() {
        for (const CRPCCommand* row : g_test_rows) g_rpcCommandTable.appendCommand(row->name, row);
    }
    // A row is dropped by name and pointer together, so a different row under the same name is not
    // taken for it.
    static void TearDownTestSuite() {
        for (const CRPCCommand* row : g_test_rows) g_rpcCommandTable.DropCommand(row->name, row);
    }
    // During warm-up Execute answers code -28 for each method, so without this call no command of
    // the tests would run.
    void SetUp() override { m_warmup.End(); }

    testlib::RpcWarmupScope m_warmup;
};

TEST(RpcWarmup, EveryMethodAnswersTheStatusUntilWarmupEnds) {
    testlib::RpcWarmupScope warmup;
    warmup.Restart();
    std::string status;
    EXPECT_TRUE(QueryRpcWarmup(&status));
    EXPECT_EQ(status, "RPC server started");
    UpdateRpcWarmupStatus("Loading block index...");
    EXPECT_TRUE(QueryRpcWarmup(&status));
    EXPECT_EQ(status, "Loading block index...");
    // The unknown method belongs in the list: it also gets -28 and not -32601, which shows that
    // warm-up is checked before the name is looked up.
    for (const char* method : {"help", "stop", "uptime", "nosuchmethod"}) {
        EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request(method)); }),
                  (RpcFailure{-28, "Loading block index..."}))
            << method;
    }
    EndRpcWarmup();
    // The status pointer may be null when just the flag is wanted.
    EXPECT_FALSE(QueryRpcWarmup(nullptr));
    EXPECT_TRUE(g_rpcCommandTable.Execute(Request("uptime")).isNum());
    // Ended, warm-up stays over: a second end changes nothing.
    EndRpcWarmup();
    EXPECT_FALSE(QueryRpcWarmup(nullptr));
}

TEST_F(ServerTest, NamedParametersBecomePositional) {
    struct Case {
        std::string params;
        std::string positional;  // or the -8 message
    };
    // Skipped positions before the last given one become null and nothing is added after it:
    // "third" alone lands at index 2, giving [null,null,"z"], while "first" alone gives ["x"].
    // When both names of one argument are given, the first alternative is taken and the other is
    // left over, so it is reported as unknown.
    const Case cases[] = {
        {R"({})", "[]"},
        {R"({"first":"x"})", R"(["x"])"},
        {R"({"verbosity":2})", "[null,2]"},
        {R"({"verbose":true})", "[null,true]"},
        {R"({"third":"z"})", R"([null,null,"z"])"},
        {R"({"third":"z","first":"x"})", R"(["x",null,"z"])"},
        {R"({"nope":1})", "Unknown named parameter nope"},
        {R"({"verbosity":1,"verbose":0})", "Unknown named parameter verbose"},
    };
    for (const Case& c : cases) {
        JSONRPCRequest request = Request("echo3", c.params);
        UniValue result;
        const RpcFailure failure = RpcErrorOf([&] { result = g_rpcCommandTable.Execute(request); });
        // Code 0 means that the call returned, so the expected string is read as the echoed
        // parameters; with another code it is the message of a -8 error.
        if (failure.code == 0) {
            EXPECT_EQ(result.write(), c.positional) << c.params;
        } else {
            EXPECT_EQ(failure, (RpcFailure{-8, c.positional})) << c.params;
        }
    }
}

// A command finds where the call wrote each parameter it gets: the body or
// its own call of a batch, the params the call is read with, the member at
// the position or the named one it gets. The text found reads as the value.
TEST_F(ServerTest, ACommandFindsTheTextOfEachParameterItGets) {
    struct Case {
        std::string body;
        std::vector<std::optional<std::string>> written;  // per argument
        size_t call = 0;                                  // in a batch
    };
    const auto none = std::nullopt;
    const std::vector<Case> cases = {
        {R"({"method":"written3","params":[ "a\u0062" , 2]})", {R"("a\u0062")", "2", none}},
        {R"({"id":{"params":["no"]},"method":"written3","params":["yes"],"jsonrpc":"x"})",
         {R"("yes")", none, none}},
        // The first params, as the call is read with them.
        {R"({"method":"written3","params":["first"],"params":["second"]})",
         {R"("first")", none, none}},
        {R"({"method":"written3","params":{"third":"z", "first" : [1]}})", {"[1]", none, R"("z")"}},
        // Named: the last of a name, the first name of the alternatives.
        {R"({"method":"written3","params":{"first":"one","first":"two"}})",
         {R"("two")", none, none}},
        {R"({"method":"written3","params":{"verbose":true}})", {none, "true", none}},
        {R"({"method":"written3","params":{"fir\u0073t":"x"}})", {R"("x")", none, none}},
        // A batch: the call's own.
        {R"([{"method":"written3","params":["zero"]},{"method":"written3","params":["one",1]}])",
         {R"("one")", "1", none},
         1},
        {R"([{"method":"written3","params":["zero"]},{"method":"written3"}])",
         {none, none, none},
         1},
    };
    for (const Case& c : cases) {
        const UniValue found = rpctest::ResultOfBody(c.body, c.call);
        // An ASSERT, because the loop below indexes three pairs.
        ASSERT_EQ(found.size(), 3u) << c.body;
        for (size_t i = 0; i < 3; ++i) {
            const UniValue& written = found[i][1];
            EXPECT_EQ(written.isNull() ? std::nullopt : std::optional(written.get_str()),
                      c.written[i])
                << c.body << " " << i;
            if (!written.isNull()) {
                EXPECT_EQ(Json(written.get_str()).write(), found[i][0].write());
            }
        }
    }
    // Without a text, nothing.
    EXPECT_FALSE(ParamSourceText(Request("written3", R"(["a"])"), 0, "first"));
}

TEST_F(ServerTest, ArgumentCountsAndFailuresBecomeMinusOne) {
    // With a wrong number of arguments the error message is the command's whole help text, so it
    // is built once here for comparison. The calls below give none, one and four arguments to a
    // command that takes three.
    const std::string help = needs3().HelpText();
    for (const char* params : {"[]", R"(["a"])", R"(["a",1,"c","d"])"}) {
        EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request("needs3", params)); }),
                  (RpcFailure{-1, help}))
            << params;
    }
    EXPECT_NO_THROW(g_rpcCommandTable.Execute(Request("needs3", R"(["a",1,"c"])")));
    EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request("fails")); }),
              (RpcFailure{-1, "it broke"}));
    // The error comes from reading the number 5 as a string inside the command, and reaches the
    // caller as -1 like other ordinary exceptions.
    EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request("help", "[5]")); }),
              (RpcFailure{-1, "JSON value is not a string as expected"}));
    // Method names are matched by case: "help" exists, "Help" does not.
    EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request("Help")); }),
              (RpcFailure{-32601, "Method not found"}));
}

TEST_F(ServerTest, RowsUnderOneNameAreTriedInOrderUntilOneHandles) {
    // Collects the `last` flag of each handler in call order. With two rows the first sees false
    // and the second true, so the vector ends as {false, true}.
    std::vector<bool> seen_last;
    // Returning false says that this row did not handle the request, and the table goes on to the
    // next row of the name.
    auto declining = [&](const JSONRPCRequest&, UniValue&, bool last) {
        seen_last.push_back(last);
        return false;
    };
    auto handling = [&](const JSONRPCRequest&, UniValue& result, bool last) {
        seen_last.push_back(last);
        result = "second";
        return true;
    };
    const CRPCCommand first{"test", "twice", declining, {}, 1};
    const CRPCCommand second{"test", "twice", handling, {}, 2};
    g_rpcCommandTable.appendCommand("twice", &first);
    g_rpcCommandTable.appendCommand("twice", &second);
    EXPECT_EQ(g_rpcCommandTable.Execute(Request("twice")).get_str(), "second");
    EXPECT_EQ(seen_last, (std::vector<bool>{false, true}));

    // The first drop finds the row and returns true; the repeat finds nothing and returns false
    // without disturbing the other row.
    EXPECT_TRUE(g_rpcCommandTable.DropCommand("twice", &second));
    EXPECT_FALSE(g_rpcCommandTable.DropCommand("twice", &second));
    // Now the only row declines.
    EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request("twice")); }).code, -32601);
    // Both rows and the lambdas they call are locals, so they must be out of the table before the
    // test returns.
    EXPECT_TRUE(g_rpcCommandTable.DropCommand("twice", &first));
    // The name stays in the list after its last row is gone, yet a request for it is answered as
    // an unknown method. Code that lists names must not take a listed name as proof that a row
    // exists.
    const std::vector<std::string> names = g_rpcCommandTable.ListCommandNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "twice"), names.end());
    EXPECT_EQ(RpcErrorOf([&] { g_rpcCommandTable.Execute(Request("twice")); }).code, -32601);
    EXPECT_FALSE(g_rpcCommandTable.DropCommand("never", &first));
}

TEST_F(ServerTest, BatchRepliesInRequestOrder) {
    JSONRPCRequest templ(rpctest::TestContext());
    templ.strAuthUser = "u";
    // An empty batch is not an error here: it gives an empty array, with the newline that ends
    // each batch reply.
    EXPECT_EQ(ExecuteJsonRpcBatch(templ, Json("[]")), "[]\n");
    // Five members, three of them failing in different ways: 5 is no object, "nosuch" has no row
    // and "fails" throws. A failure becomes that member's own reply, and the ones behind it still
    // run. The last member has no params, which the command sees as an empty array.
    const std::string replies =
        ExecuteJsonRpcBatch(templ, Json(R"([{"method":"echo3","params":["a"],"id":1},5,
                       {"method":"nosuch","id":"x"},{"method":"fails","id":null},
                       {"method":"echo3","id":2}])"));
    // The whole text is compared, so the order of the keys, the explicit nulls and the final
    // newline are checked too. The member that is no object has no id to return and gets null.
    EXPECT_EQ(
        replies,
        R"([{"result":["a"],"error":null,"id":1},)"
        R"({"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null},)"
        R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"x"},)"
        R"({"result":null,"error":{"code":-1,"message":"it broke"},"id":null},)"
        R"({"result":[],"error":null,"id":2}])"
        "\n");
}

TEST_F(ServerTest, RunningCommandsAreListedOldestFirstUntilTheyEnd) {
    const CRPCCommand& row = testlib::HeldCommand::Row();
    g_rpcCommandTable.appendCommand("hold", &row);
    std::thread worker(
        [] { EXPECT_EQ(g_rpcCommandTable.Execute(Request("hold")).get_str(), "released"); });
    // Without this wait getrpcinfo could run before the worker's command has started, and the list
    // would lack "hold".
    ASSERT_TRUE(testlib::HeldCommand::WaitUntilHolding());
    const UniValue info = g_rpcCommandTable.Execute(Request("getrpcinfo"));
    const UniValue& active = find_value(info, "active_commands");
    // The second entry is getrpcinfo itself: it is running while it builds the list, and it began
    // after "hold".
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(find_value(active[0], "method").get_str(), "hold");
    EXPECT_EQ(find_value(active[1], "method").get_str(), "getrpcinfo");
    EXPECT_GE(find_value(active[1], "duration").get_int64(), 0);
    EXPECT_TRUE(find_value(info, "logpath").isStr());
    // Release must come before the join, since the worker is blocked in its command until then.
    // The join in turn makes sure that the command has ended before the list is read again.
    testlib::HeldCommand::Release();
    worker.join();
    // Kept as a value and not a reference, because the reply it is taken from is a temporary that
    // is gone after this statement.
    const UniValue after =
        find_value(g_rpcCommandTable.Execute(Request("getrpcinfo")), "active_commands");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(find_value(after[0], "method").get_str(), "getrpcinfo");
    // A command that throws leaves the list too.
    EXPECT_EQ(RpcErrorOf([] { g_rpcCommandTable.Execute(Request("fails")); }).code, -1);
    EXPECT_EQ(
        find_value(g_rpcCommandTable.Execute(Request("getrpcinfo")), "active_commands").size(), 1u);
    g_rpcCommandTable.DropCommand("hold", &row);
}

TEST_F(ServerTest, HelpListsByCategoryAndShowsHiddenOnlyByName) {
    const std::string listing = g_rpcCommandTable.Execute(Request("help")).get_str();
    // rfind with position 0 can match only at the start, so this is a prefix test: the Control
    // group must open the listing.
    EXPECT_EQ(listing.rfind("== Control ==\ngetrpcinfo\nhelp ( \"command\" )\nstop\nuptime\n", 0),
              0u)
        << listing;
    // The rows were added as echo3, written3, needs3, fails, but the listing is sorted by name, so
    // fails follows echo3. Optional arguments stand in parentheses, text ones in quotes, and an
    // argument with two names shows the first.
    EXPECT_NE(listing.find("\n\n== Test ==\necho3 ( \"first\" verbosity \"third\" )\nfails\n"),
              std::string::npos)
        << listing;
    EXPECT_EQ(listing.find("secret"), std::string::npos);
    EXPECT_NE(listing.back(), '\n');

    EXPECT_EQ(g_rpcCommandTable.Execute(Request("help", R"(["secret"])")).get_str(),
              "secret\nHidden command.\n\nResult:\nnull    (json null)\n");
    const std::string help_help =
        g_rpcCommandTable.Execute(Request("help", R"(["help"])")).get_str();
    EXPECT_NE(help_help.find("1. command    (string, optional, default=all commands) The command "
                             "to get help on"),
              std::string::npos)
        << help_help;
    const std::string stop_help =
        g_rpcCommandTable.Execute(Request("help", R"(["stop"])")).get_str();
    // "stop" accepts a wait, as the next test uses it, but its help text does not mention it.
    EXPECT_EQ(stop_help.find("wait"), std::string::npos) << stop_help;
    // An unknown command name given to help is an ordinary string result, not an RPC error.
    EXPECT_EQ(g_rpcCommandTable.Execute(Request("help", R"(["nosuch"])")).get_str(),
              "help: unknown command: nosuch");
}

TEST_F(ServerTest, StopRepliesAfterItsBoundedWait) {
    struct Case {
        std::string params;
        int64_t min_millis;
        int64_t max_millis;
    };
    // The wait is in milliseconds, and just a positive number causes one: zero, a negative number
    // and the string "1000" return at once. The lower bounds lie 10 ms under the wait, 290 for
    // 300, which leaves room for small clock differences; the upper ones leave room for a busy
    // machine.
    const Case cases[] = {
        {"[]", 0, 500},          {"[0]", 0, 500},      {"[-5]", 0, 500},
        {R"(["1000"])", 0, 500}, {"[300]", 290, 2000}, {"[1000]", 990, 3000},
    };
    for (const Case& c : cases) {
        // Clears the request of the round before, so that the pending shutdown seen below comes
        // from this call.
        CancelShutdownRequest();
        const int64_t start = SystemTimeMillis();
        EXPECT_EQ(g_rpcCommandTable.Execute(Request("stop", c.params)).get_str(),
                  "Tarnvale Core stopping");
        EXPECT_TRUE(IsShutdownPending()) << c.params;
        const int64_t elapsed = SystemTimeMillis() - start;
        EXPECT_GE(elapsed, c.min_millis) << c.params;
        EXPECT_LT(elapsed, c.max_millis) << c.params;
    }
    // The shutdown is requested before the wait is read.
    CancelShutdownRequest();
    // 4294967296 is 2 to the power 32, beyond a 32-bit integer, so reading the wait throws. The
    // caller gets an error, and the shutdown is pending all the same.
    EXPECT_EQ(RpcErrorOf([] { g_rpcCommandTable.Execute(Request("stop", "[4294967296]")); }),
              (RpcFailure{-1, "JSON integer out of range"}));
    EXPECT_TRUE(IsShutdownPending());
    CancelShutdownRequest();
}

TEST(RpcStop, WaitIsBounded) {
    struct Case {
        int64_t requested;
        int64_t slept;  // 0 or less: no sleep
    };
    // Only the upper end is cut: 10001 becomes 10000, while -5 comes back unchanged. A caller must
    // therefore test for a positive value before it sleeps.
    const Case cases[] = {{-5, -5},       {0, 0},         {1000, 1000},
                          {10000, 10000}, {10001, 10000}, {2147483647, 10000}};
    for (const Case& c : cases) EXPECT_EQ(BoundedStopWaitMillis(c.requested), c.slept);
}

TEST_F(ServerTest, UptimeFollowsTheMockClock) {
    const int64_t real = g_rpcCommandTable.Execute(Request("uptime")).get_int64();
    EXPECT_GE(real, 0);
    EXPECT_LT(real, 600);
    // Uptime was 0 or more before, so moving the clock 1000 seconds ahead must give at least 1000,
    // without the test having to sleep.
    SetMockTimeSeconds(CurrentTimeSeconds() + 1000);
    EXPECT_GE(g_rpcCommandTable.Execute(Request("uptime")).get_int64(), 1000);
    SetMockTimeSeconds(0);
}

// A timer interface that keeps its timers for the test to fire.
class ManualTimers : public RPCTimerInterface {
public:
    // The server keeps its timers after the test: they count through a
    // counter they share, never through the interface.
    struct Timer : RPCTimerBase {
        Timer(std::shared_ptr<int> live, std::function<void()> f)
            : m_live(std::move(live)), func(std::move(f)) {
            // Counts through the member: the parameter has been moved from and is null by now.
            ++*m_live;
        }
        // This is how a test notices that the server destroyed a timer: Live() goes down by one.
        ~Timer() override { --*m_live; }
        std::shared_ptr<int> m_live;
        std::function<void()> func;
    };
    const char* KindName() override { return "manual"; }
    // The timer is allocated here and passes to the caller, which destroys it. The callback is
    // stored and not started, so it runs when a test calls func itself.
    RPCTimerBase* CreateTimer(std::function<void()> func, int64_t millis) override {
        last_millis = millis;
        auto* timer = new Timer(m_live, std::move(func));
        latest = timer;
        return timer;
    }
    int Live() const { return *m_live; }
    int64_t last_millis{0};
    // Not owned. It is valid only until the server destroys that timer, for instance when another
    // is scheduled under the same name.
    Timer* latest{nullptr};

private:
    std::shared_ptr<int> m_live = std::make_shared<int>(0);
};

TEST_F(ServerTest, NamedTimersReplaceEachOther) {
    // Expects that no earlier test left an interface installed; with one in place this call would
    // succeed.
    EXPECT_EQ(RpcErrorOf([] {
                  ScheduleRpcTimer(
                      "t", [] {}, 1);
              }),
              (RpcFailure{-32603, "No timer handler registered for RPC"}));
    ManualTimers timers;
    ManualTimers other;
    InstallRpcTimerInterfaceIfNone(&timers);
    InstallRpcTimerInterfaceIfNone(&other);  // one is set already
    int fired = 0;
    ScheduleRpcTimer(
        "t", [&] { fired += 1; }, 3);
    // Timers are scheduled in seconds and created in milliseconds: 3 becomes 3000. It also shows
    // that the second install did not displace the first interface.
    EXPECT_EQ(timers.last_millis, 3000);
    ScheduleRpcTimer(
        "t", [&] { fired += 10; }, 2);
    EXPECT_EQ(timers.Live(), 1);  // the first was destroyed, so it never fires
    // Fired by hand. The sum tells which callbacks ran: 10 is the second alone, 1 would be the
    // first and 11 both.
    timers.latest->func();
    EXPECT_EQ(fired, 10);
    RemoveRpcTimerInterface(&other);  // not the installed one: no effect
    ScheduleRpcTimer(
        "u", [] {}, 1);
    // "u" is a new name, so it is added beside "t" instead of replacing it. The removal just
    // before named an interface that was not installed, so `timers` still serves.
    EXPECT_EQ(timers.Live(), 2);
    RemoveRpcTimerInterface(&timers);
    EXPECT_EQ(RpcErrorOf([] {
                  ScheduleRpcTimer(
                      "v", [] {}, 1);
              }).code,
              -32603);
    ReplaceRpcTimerInterface(&other);
    // The interfaces are locals, so none may stay installed when the test ends.
    RemoveRpcTimerInterface(&other);
}

// The GUI installs and removes its timer interface while RPC threads may
// schedule timers: the interface is read under the timers' lock, so a
// scheduling thread sees one interface or none, never one half removed.
// A row added and dropped over and over (as a wallet's rows come and go)
// while other threads run requests of its name, list the names and read
// the help: a request finds the row or not, and nothing else.
class RpcTableThreads : public ServerTest {};

TEST_F(RpcTableThreads, RowsComeAndGoWhileRequestsRun) {
    const auto answer = [](const JSONRPCRequest&, UniValue& result, bool) {
        result = "churned";
        return true;
    };
    const CRPCCommand churn{"test", "churn", answer, {}, 3};
    constexpr int ROUNDS = 2000;
    std::atomic<bool> done{false};
    // Each request ends in one of three counts: found with the right answer, missing with -32601,
    // or other for a different result or error. The last must stay at 0.
    std::atomic<long> found{0}, missing{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!done.load()) {
                try {
                    const UniValue result = g_rpcCommandTable.Execute(Request("churn"));
                    if (result.isStr() && result.get_str() == "churned") {
                        ++found;
                    } else {
                        ++other;
                    }
                } catch (const UniValue& error) {
                    if (find_value(error, "code").get_int() == -32601) {
                        ++missing;
                    } else {
                        ++other;
                    }
                }
                // Thread 0 also lists the names, thread 1 also builds the help, and thread 2 does
                // nothing but send requests. The results are dropped: these calls are here to read
                // the table while it changes.
                if (t == 0) (void)g_rpcCommandTable.ListCommandNames();
                if (t == 1) (void)g_rpcCommandTable.HelpText("", Request("help"));
            }
        });
    }
    // At least ROUNDS changes, and on until the requests number as many.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < ROUNDS || found.load() + missing.load() + other.load() < ROUNDS; ++i) {
        g_rpcCommandTable.appendCommand("churn", &churn);
        EXPECT_TRUE(g_rpcCommandTable.DropCommand("churn", &churn));
        // The way out on a machine too slow to reach the count: the loop ends, and the check on
        // the number of requests fails instead of the test hanging.
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    // Must be set before the joins, as the threads loop until they see it. They use this
    // function's locals by reference, so they have to be joined before it returns.
    done = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(found.load() + missing.load(), ROUNDS);
    EXPECT_EQ(RpcErrorOf([] { g_rpcCommandTable.Execute(Request("churn")); }).code, -32601);
    // After all the changes the name must still be usable: a row added now is found and answers.
    g_rpcCommandTable.appendCommand("churn", &churn);
    EXPECT_EQ(g_rpcCommandTable.Execute(Request("churn")).get_str(), "churned");
    EXPECT_TRUE(g_rpcCommandTable.DropCommand("churn", &churn));
}

TEST(RpcTimerThreads, SchedulingMeetsReplacementAndRemoval) {
    ManualTimers timers;
    constexpr int ROUNDS = 2000;
    std::atomic<bool> scheduling{false};
    std::atomic<bool> done{false};
    // Swaps the interface in and out while the main thread schedules. Each round ends with a
    // removal, so none is installed once this thread is done.
    std::thread swapper([&] {
        // Not before the scheduling thread runs: started first on a busy
        // machine, the swaps could all be over before its first attempt.
        while (!scheduling) std::this_thread::yield();
        for (int i = 0; i < ROUNDS; ++i) {
            ReplaceRpcTimerInterface(&timers);
            RemoveRpcTimerInterface(&timers);
        }
        done = true;
    });
    // Plain integers are enough, since only the main thread touches them. How the attempts divide
    // between the two depends on timing, so just their sum is checked.
    int scheduled = 0;
    int refused = 0;
    // Lets the swapper start. The loop below tests its condition at the end, so at least one
    // attempt is made even if the swaps finish first.
    scheduling = true;
    do {
        try {
            ScheduleRpcTimer(
                "race", [] {}, 1);
            ++scheduled;
        } catch (const UniValue&) {
            ++refused;
        }
    } while (!done);
    // Joined before the checks, so that the last removal has happened, and before `timers` goes
    // out of scope.
    swapper.join();
    EXPECT_FALSE(HasRpcTimerInterface());
    EXPECT_GT(scheduled + refused, 0);
    // Each timer replaced the one before it under the same name.
    EXPECT_LE(timers.Live(), 1);
}

TEST(RpcSettings, DeprecatedMethodsAndSerialVersion) {
    gArgs.ForceOption("-deprecatedrpc", "getpeerinfo");
    // The option's value has to match the method name exactly: neither another case nor a shorter
    // beginning of the name is enough.
    EXPECT_TRUE(IsDeprecatedRpcMethodEnabled("getpeerinfo"));
    EXPECT_FALSE(IsDeprecatedRpcMethodEnabled("GetPeerInfo"));
    EXPECT_FALSE(IsDeprecatedRpcMethodEnabled("getpeer"));

    struct Case {
        const char* value;  // nullptr: not given
        int flags;
    };
    // Each higher version leaves out fewer parts: 0 sets both flags, 1 only the MWEB one, 2 none.
    // Without the option the result is the same as for 2.
    const Case cases[] = {{"0", SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB},
                          {"1", SERIALIZE_NO_MWEB},
                          {"2", 0},
                          {nullptr, 0}};
    for (const Case& c : cases) {
        // Cleared for each case, or the value "2" of the case before would still be forced when
        // the unset one is checked.
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        if (c.value) gArgs.ForceOption("-rpcserialversion", c.value);
        EXPECT_EQ(SerializationFlagsForRpc(), c.flags) << (c.value ? c.value : "unset");
    }
    gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
}

// The started and stopped slots stay connected for the rest of the process
// (the server keeps every slot): they only count, and tests compare counts.
std::atomic<int> g_started_calls{0};
std::atomic<int> g_stopped_calls{0};

// Starts and stops of the server over a scratch regtest data directory, for
// the cookie file that a stop removes; the server is left stopped, and out
// of the servers-stopping step, as a start leaves it.
class RpcLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        // Done once per process: slots connected again by each test would count every start and
        // stop several times.
        std::call_once(once, [] {
            ConnectRpcStartedSignal([] { ++g_started_calls; });
            ConnectRpcStoppedSignal([] { ++g_stopped_calls; });
        });
        // The data directory and network are set first and the cached path is cleared after them,
        // so that the next lookup uses the new values.
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        SelectBaseNetwork(ChainBaseParams::REGTEST);
        ClearDataDirectoryCache();
        m_warmup.End();
        CancelShutdownRequest();
    }
    void TearDown() override {
        // A test that failed half-way leaves no server running.
        if (IsRPCRunning()) {
            InterruptRPC();
            StopRPC();
        }
        CancelShutdownRequest();
        // The forced options go before the cache is cleared; in the other order a lookup in
        // between could store this test's directory again.
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        ClearDataDirectoryCache();
    }

    // Milliseconds that "stop" with the wait `params` took.
    static int64_t StopMillis(const std::string& params) {
        // The time covers the whole call, so it includes the sleep as well as the work of the
        // command. The wait is given as the params array in JSON text, such as "[300]".
        const int64_t start = SystemTimeMillis();
        EXPECT_EQ(g_rpcCommandTable.Execute(Request("stop", params)).get_str(),
                  "Tarnvale Core stopping");
        return SystemTimeMillis() - start;
    }

    ScratchDir m_dir;
    testlib::RpcWarmupScope m_warmup;
};

TEST_F(RpcLifecycle, RunningFlagRefusesRegistrationAndStopsOncePerStart) {
    // Shares its name with a row of the other suite, which has dropped its own at tear-down.
    // Static, so the pointer stays valid wherever the test ends.
    static const CRPCCommand late{"test", "secret", &secret, {}};
    ASSERT_FALSE(IsRPCRunning()) << "a test left the server running";
    // The counters grow through the whole process, so the checks use the difference from these
    // values.
    const int started = g_started_calls;
    const int stopped = g_stopped_calls;
    StartRpcServer();
    EXPECT_TRUE(IsRPCRunning());
    EXPECT_EQ(g_started_calls - started, 1);
    EXPECT_NO_THROW(CheckRpcStillRunning());
    EXPECT_THROW(g_rpcCommandTable.appendCommand("secret", &late), NonFatalCheckError);
    // The interrupt alone clears the running flag and makes the check throw -9; the stopped signal
    // is counted with the stop.
    InterruptRPC();
    EXPECT_FALSE(IsRPCRunning());
    EXPECT_EQ(RpcErrorOf([] { CheckRpcStillRunning(); }), (RpcFailure{-9, "Shutting down"}));
    StopRPC();
    // Repeated on purpose: after the first stop, another stop or interrupt must not signal again,
    // so the count stays at 1.
    StopRPC();
    InterruptRPC();
    EXPECT_EQ(g_stopped_calls - stopped, 1);
    // A second server in the same process is interrupted and stopped again,
    // and refuses registration only while it runs.
    StartRpcServer();
    EXPECT_TRUE(IsRPCRunning());
    EXPECT_EQ(g_started_calls - started, 2);
    InterruptRPC();
    EXPECT_FALSE(IsRPCRunning());
    StopRPC();
    StopRPC();
    EXPECT_EQ(g_stopped_calls - stopped, 2);
    EXPECT_NO_THROW(g_rpcCommandTable.appendCommand("secret", &late));
    EXPECT_TRUE(g_rpcCommandTable.DropCommand("secret", &late));
}

TEST_F(RpcLifecycle, StopWaitEndsWhenTheServersStopUntilTheNextStart) {
    // A wait of ten seconds, cut short by the shutdown's servers-stopping
    // step a moment after it began; a wait begun after that step does not
    // sleep either, until the server starts again.
    StartRpcServer();
    const int64_t start = SystemTimeMillis();
    std::thread stopper([] { StopMillis("[10000]"); });
    // Gives the command time to enter its sleep, so that the next call has a wait to cut short.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EndStopCommandWaits();
    stopper.join();
    // The limit lies far below the ten seconds asked for, so passing it means that the sleep was
    // cut.
    EXPECT_LT(SystemTimeMillis() - start, 3000);
    EXPECT_LT(StopMillis("[10000]"), 3000);
    EXPECT_TRUE(IsShutdownPending());
    InterruptRPC();
    StopRPC();
    // Interrupting and stopping the server does not bring the waits back; the start below does.
    EXPECT_LT(StopMillis("[10000]"), 3000);

    StartRpcServer();
    // After the new start a wait of 300 ms is slept in full again.
    EXPECT_GE(StopMillis("[300]"), 290);
    InterruptRPC();
    StopRPC();
}

}  // namespace
