// From an exchange with the node to what the client prints and its exit
// status: every failure kind, a call's error and its result forms.

#include <cli/reply.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// ReadReply takes the address as ready-made text, and the expected messages below spell it out
// literally, so changing it here means changing each of them.
constexpr const char* ADDRESS = "127.0.0.1:19443";

// Leaves `failure` at its default, which has to stand for an exchange that went through: only then
// does ReadReply judge the status and the body.
HttpExchange Reply(int status, const std::string& body) {
    HttpExchange exchange;
    exchange.status = status;
    exchange.body = body;
    return exchange;
}

// Sets no status or body. With an empty `reason` the expected message drops the parentheses
// altogether: "(EOF reached)" follows the address in one NO_CONNECTION row and nothing does in the
// other.
HttpExchange Failed(HttpExchange::Failure failure, const std::string& reason) {
    HttpExchange exchange;
    exchange.failure = failure;
    exchange.reason = reason;
    return exchange;
}

// Covers what ReadReply rejects by itself, before there is any JSON to hand to CallReplyOutcome.
// The text is compared whole, line breaks included, so a reworded message has to be changed here
// as well.
TEST(ClientReply, FailuresOfTheExchangeAndOfTheReplysForm) {
    using F = HttpExchange::Failure;
    const struct {
        // The status is enough for 401 and 403, which become AUTH with an empty body. For 200, 404
        // and 503 the body decides, and the status is only quoted in the message.
        HttpExchange exchange;
        // The form that was asked for: one object when false, an array of reply objects when true.
        // Hence {"result":1} fails as a batch and [{"result":1}] fails as a single call, though
        // each would fit the other.
        bool batch;
        ClientStatus status;
        // Body text is made printable and short before it is quoted: the tab in "Not\tfound" and
        // the bytes 01 and ff each turn into "?", and 300 characters are cut to 200 with "..."
        // added.
        std::string err;
        // True in the NO_CONNECTION rows alone. After a lost connection or a timeout the call may
        // already have run, so sending it again could run it twice.
        bool transient;
    } cases[] = {
        {Failed(F::NO_CONNECTION, ""), false, ClientStatus::UNREACHABLE,
         "error: Could not connect to the server 127.0.0.1:19443\n\nMake sure the node "
         "(tarnvaled or tarnvale-qt) is running with -server and that you are connecting to the "
         "correct RPC port.\n",
         true},
        {Failed(F::NO_CONNECTION, "EOF reached"), true, ClientStatus::UNREACHABLE,
         "error: Could not connect to the server 127.0.0.1:19443 (EOF reached)\n\nMake sure the "
         "node (tarnvaled or tarnvale-qt) is running with -server and that you are connecting to "
         "the correct RPC port.\n",
         true},
        {Failed(F::CONNECTION_LOST, "EOF reached"), false, ClientStatus::CONNECTION_LOST,
         "error: the connection to the server 127.0.0.1:19443 ended before its reply (EOF "
         "reached).\n\nThe node may have run the call; it was not sent again. Check whether it "
         "took effect before sending it again.\n",
         false},
        {Failed(F::CONNECTION_LOST, ""), true, ClientStatus::CONNECTION_LOST,
         "error: the connection to the server 127.0.0.1:19443 ended before its reply.\n\nThe "
         "node may have run the call; it was not sent again. Check whether it took effect "
         "before sending it again.\n",
         false},
        {Failed(F::TIMEOUT, "timeout reached"), false, ClientStatus::REPLY_TIMEOUT,
         "error: no reply from the server 127.0.0.1:19443 within 900 seconds (see "
         "-rpcclienttimeout).\n\nThe node may have run the call; it was not sent again. Check "
         "whether it took effect before sending it again.\n",
         false},
        {Failed(F::NOT_HTTP, "error while reading header, or invalid header"), false,
         ClientStatus::NOT_JSON_RPC,
         "error: the answer of the server 127.0.0.1:19443 is not an HTTP reply (error while "
         "reading header, or invalid header)\n",
         false},
        {Reply(401, ""), false, ClientStatus::AUTH,
         "error: Authorization failed: the server 127.0.0.1:19443 refused the credentials "
         "(incorrect rpcuser or rpcpassword, or the cookie file of another run)\n",
         false},
        {Reply(403, ""), true, ClientStatus::AUTH,
         "error: the server 127.0.0.1:19443 does not allow this user the call (HTTP 403, see its "
         "-rpcwhitelist)\n",
         false},
        {Reply(404, "<html>Not\tfound</html>"), false, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 404): "
         "<html>Not?found</html>\n",
         false},
        {Reply(200, std::string(300, 'x')), false, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 200): " +
             std::string(200, 'x') + "...\n",
         false},
        {Reply(503, "Work queue depth exceeded"), false, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 503): "
         "Work queue depth exceeded\n",
         false},
        // JSON, but not a reply object; or not the batch asked for.
        {Reply(200, R"({"id":1})"), false, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 200): "
         "{\"id\":1}\n",
         false},
        {Reply(200, R"([{"result":1}])"), false, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 200): "
         "[{\"result\":1}]\n",
         false},
        {Reply(200, R"({"result":1})"), true, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 200): "
         "{\"result\":1}\n",
         false},
        {Reply(200, R"([{"result":1},2])"), true, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 200): "
         "[{\"result\":1},2]\n",
         false},
        {Reply(200, std::string("\x01\xff", 2)), false, ClientStatus::NOT_JSON_RPC,
         "error: the reply of the server 127.0.0.1:19443 is not JSON-RPC (HTTP status 200): "
         "??\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // The 900 is the timeout in seconds; among these rows it shows only in the TIMEOUT
        // message.
        const ReplyReading reading = ReadReply(c.exchange, ADDRESS, 900, c.batch);
        // Has to be an ASSERT, since the next lines dereference the optional. It leaves the whole
        // test, so the rows after a failing one are not run.
        ASSERT_TRUE(reading.failure.has_value());
        EXPECT_EQ(reading.failure->status, c.status);
        EXPECT_EQ(reading.failure->err, c.err);
        EXPECT_EQ(reading.failure->out, "");
        EXPECT_EQ(reading.transient, c.transient);
    }
}

// An error sent by the node is no `failure` of the reading: code -8 under HTTP 500 passes
// ReadReply, and only CallReplyOutcome turns it into RPC_ERROR.
TEST(ClientReply, ErrorsAndResultsAsPrinted) {
    const struct {
        // Does not settle the outcome: 404 with an HTML body is rejected in the test above, while
        // 404 with a JSON error object is accepted here.
        int http_status;
        std::string body;
        ClientStatus status;
        // A string result is printed without quotes or escapes and with a line break after it, so
        // "" gives a bare line break while null prints nothing. Other values are printed as JSON,
        // objects and arrays indented by two spaces a level.
        std::string out;
        // The form with code and message needs both to be usable. An error that is plain text, or
        // whose code is "x", is printed as its JSON after "error: ".
        std::string err;
    } cases[] = {
        // The node answers errors with 404 and 500: still replies.
        {500, R"({"result":null,"error":{"code":-8,"message":"Block height out of range"},"id":1})",
         ClientStatus::RPC_ERROR, "",
         "error code: -8\nerror message:\nBlock height out of range\n"},
        {404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"},"id":1})",
         ClientStatus::RPC_ERROR, "", "error code: -32601\nerror message:\nMethod not found\n"},
        {500, R"({"error":{"code":-1,"message":"two\nlines"}})", ClientStatus::RPC_ERROR, "",
         "error code: -1\nerror message:\ntwo\nlines\n"},
        {500, R"({"error":"just text"})", ClientStatus::RPC_ERROR, "", "error: \"just text\"\n"},
        {500, R"({"error":{"code":"x"}})", ClientStatus::RPC_ERROR, "",
         "error: {\"code\":\"x\"}\n"},
        {200, R"({"result":"raw \"text\"","error":null,"id":1})", ClientStatus::OK,
         "raw \"text\"\n", ""},
        {200, R"({"result":"","error":null,"id":1})", ClientStatus::OK, "\n", ""},
        {200, R"({"result":null,"error":null,"id":1})", ClientStatus::OK, "", ""},
        {200, R"({"result":12,"error":null,"id":1})", ClientStatus::OK, "12\n", ""},
        {200, R"({"result":true,"error":null,"id":1})", ClientStatus::OK, "true\n", ""},
        {200, R"({"result":{"a":[1,"b"],"c":{}},"error":null,"id":1})", ClientStatus::OK,
         "{\n  \"a\": [\n    1,\n    \"b\"\n  ],\n  \"c\": {\n  }\n}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const ReplyReading reading = ReadReply(Reply(c.http_status, c.body), ADDRESS, 900, false);
        // The streamed message is evaluated only when the assertion fails, which is when `failure`
        // holds a value to dereference.
        ASSERT_FALSE(reading.failure.has_value()) << reading.failure->err;
        EXPECT_FALSE(reading.transient);
        const ClientOutcome outcome = CallReplyOutcome(reading.json);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

// Code -28 sets `transient` while `failure` stays empty, so a caller that looks only at `failure`
// would take the warmup error for the final answer.
TEST(ClientReply, TheWarmupAnswerIsWaitedOut) {
    const std::string warmup =
        R"({"result":null,"error":{"code":-28,"message":"Loading block index..."},"id":1})";
    const ReplyReading call = ReadReply(Reply(500, warmup), ADDRESS, 900, false);
    ASSERT_FALSE(call.failure.has_value());
    EXPECT_TRUE(call.transient);
    // The JSON is kept although the reading is transient, so the error can still be printed if the
    // caller stops waiting.
    EXPECT_EQ(CallReplyOutcome(call.json).err,
              "error code: -28\nerror message:\nLoading block index...\n");

    // One warmup error marks the whole batch transient, even beside an element that has its
    // result.
    const ReplyReading batch = ReadReply(
        Reply(200, R"([{"result":1,"error":null,"id":0},)" + warmup + "]"), ADDRESS, 900, true);
    ASSERT_FALSE(batch.failure.has_value());
    EXPECT_TRUE(batch.transient);

    // Neither HTTP 500 nor the presence of an error makes a reply transient; the code does, and
    // -18 is not such a code.
    const ReplyReading other = ReadReply(
        Reply(500, R"({"error":{"code":-18,"message":"Requested wallet does not exist"}})"),
        ADDRESS, 900, false);
    EXPECT_FALSE(other.transient);
}

// A host that contains colons is put in brackets. Without them "::1" and 25034 would run together
// as "::1:25034", which reads as an address with no port.
TEST(ClientReply, AddressText) {
    EXPECT_EQ(AddressText("127.0.0.1", 19443), "127.0.0.1:19443");
    EXPECT_EQ(AddressText("::1", 25034), "[::1]:25034");
    EXPECT_EQ(AddressText("node.example", 1), "node.example:1");
}

}  // namespace
