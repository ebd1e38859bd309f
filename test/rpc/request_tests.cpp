/*
 * Covers the life of one JSON-RPC call: reading it into a JSONRPCRequest, logging it, wiping its
 * parameters from memory and writing the reply, and finally putting batch replies back in order.
 * Valid calls go through Read, which hands back the filled request. Malformed calls run
 * ReadFromJson directly on a request kept outside the lambda, because the fields set before the
 * error are part of what is tested. Requests and replies are mostly compared as compact JSON text,
 * so member order and line ends count.
 */
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <rpc/request.h>
#include <rpc/rpc_test_util.h>
#include <util/log_capture.h>

#include <string>

using rpctest::Json;
using rpctest::RpcErrorOf;
using rpctest::RpcFailure;

namespace {

// An error from ReadFromJson leaves this function and takes the request with it, so it suits valid
// calls only.
JSONRPCRequest Read(const std::string& call) {
    JSONRPCRequest request(rpctest::TestContext());
    request.ReadFromJson(Json(call));
    return request;
}

TEST(JsonRpcRequest, ReadsEveryIdTypeAndParamsShape) {
    struct Case {
        std::string call;
        std::string id;      // written compactly
        std::string params;  // written compactly
    };
    // A missing id reads as null and may otherwise have any JSON type. Missing or null params
    // become an empty array, which spares commands a null check. Unknown members such as "extra"
    // are ignored.
    const Case cases[] = {
        {R"({"method":"m"})", "null", "[]"},
        {R"({"method":"m","id":"s","params":null})", R"("s")", "[]"},
        {R"({"method":"m","id":7,"params":[1,"a"]})", "7", R"([1,"a"])"},
        {R"({"method":"m","id":-1.5,"params":{"k":true}})", "-1.5", R"({"k":true})"},
        {R"({"method":"m","id":{"a":[1]}})", R"({"a":[1]})", "[]"},
        {R"({"method":"m","id":[null,false]})", "[null,false]", "[]"},
        {R"({"method":"m","id":true,"jsonrpc":"2.0","extra":5})", "true", "[]"},
    };
    for (const Case& c : cases) {
        const JSONRPCRequest request = Read(c.call);
        EXPECT_EQ(request.strMethodName, "m") << c.call;
        EXPECT_EQ(request.id.write(), c.id) << c.call;
        EXPECT_EQ(request.params.write(), c.params) << c.call;
    }
}

// Every text below the value is zeroed where it lies; the shape and the
// member names stay.
TEST(JsonRpcRequest, WipingZeroesEveryTextInPlace) {
    // The texts differ in length on purpose. Common string implementations keep short ones inside
    // the string object and the 27 characters of the passphrase on the heap, and both places have
    // to be overwritten. The number 12.5 is held as text too.
    UniValue value =
        Json(R"({"a":["a passphrase of some length",{"b":"cShortKey","n":12.5}],"c":"x"})");
    struct Text {
        const char* data;
        size_t size;
    };
    const std::vector<const UniValue*> leaves = {&value["a"][0], &value["a"][1]["b"],
                                                 &value["a"][1]["n"], &value["c"]};
    // Keeps the address and size of each text, not a copy, to compare with the same leaf after the
    // wipe. The leaf pointers stay valid only while the containers are not rebuilt.
    std::vector<Text> before;
    for (const UniValue* leaf : leaves) {
        before.push_back({leaf->getValStr().data(), leaf->getValStr().size()});
    }
    WipeJsonTexts(value);
    for (size_t i = 0; i < leaves.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& text = leaves[i]->getValStr();
        // An unchanged address shows that the buffer itself was overwritten. Assigning a new
        // string could leave the old characters behind in freed memory.
        EXPECT_EQ(text.data(), before[i].data);
        EXPECT_EQ(text, std::string(before[i].size, '\0'));
    }
    EXPECT_EQ(value.getKeys(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(value["a"][1].getKeys(), (std::vector<std::string>{"b", "n"}));
    EXPECT_TRUE(value["a"][1]["n"].isNum());
    // Scalars and empty containers are no trouble.
    for (const char* text : {"null", "true", "[]", "{}", "\"\"", "7"}) WipeJsonTexts(Json(text));
}

// A copy of a request wipes its own parameters when it ends, never the
// original's.
TEST(JsonRpcRequest, ACopyWipesOnlyItsOwnParameters) {
    const JSONRPCRequest original = Read(R"({"method":"walletpassphrase","params":["p",1]})");
    { const JSONRPCRequest copy = original; }
    // The copy went out of scope on the line above and wiped its texts. Had the two shared
    // storage, "p" would be zeroed here.
    EXPECT_EQ(original.params.write(), R"(["p",1])");
}

TEST(JsonRpcRequest, MalformedCallsKeepTheirId) {
    struct Case {
        std::string call;
        std::string message;
        std::string id;
    };
    // The id is taken before the method and params are looked at, so an error reply can still name
    // the call it answers. Only a call that is no object at all leaves it null.
    const Case cases[] = {
        {R"([1])", "Invalid Request object", "null"},
        {R"({"id":3})", "Missing method", "3"},
        {R"({"id":3,"method":null})", "Missing method", "3"},
        {R"({"id":"x","method":5})", "Method must be a string", R"("x")"},
        {R"({"id":4,"method":"m","params":"a"})", "Params must be an array or object", "4"},
        {R"({"id":4,"method":"m","params":2})", "Params must be an array or object", "4"},
        {R"({"id":4,"method":"m","params":false})", "Params must be an array or object", "4"},
    };
    for (const Case& c : cases) {
        JSONRPCRequest request(rpctest::TestContext());
        EXPECT_EQ(RpcErrorOf([&] { request.ReadFromJson(Json(c.call)); }),
                  (RpcFailure{-32600, c.message}))
            << c.call;
        EXPECT_EQ(request.id.write(), c.id) << c.call;
    }
    // A call refused for its params already has its method.
    JSONRPCRequest request(rpctest::TestContext());
    RpcErrorOf([&] { request.ReadFromJson(Json(R"({"method":"m","params":1})")); });
    EXPECT_EQ(request.strMethodName, "m");
}

TEST(JsonRpcRequest, LogsTheMethodSanitisedAndRunsItWhole) {
    // The RPC category has to be on before the call is read, since reading it is what writes the
    // log line.
    LogCategoriesOn rpc_log(LogCategory::RPC);
    LogCapture capture;
    JSONRPCRequest request(rpctest::TestContext());
    request.strAuthUser = "alice";
    request.strPeerAddress = "127.0.0.1:5";
    // Refused for its params, but logged first.
    EXPECT_EQ(RpcErrorOf([&] {
                  request.ReadFromJson(Json(R"({"method":"get\u0007info<script>","params":"x"})"));
              }).code,
              -32600);
    const std::string log = capture.NewText();
    // The method keeps the bell character and the angle brackets, so command lookup sees exactly
    // what was sent. The log line drops them, giving "getinfoscript".
    EXPECT_EQ(request.strMethodName, "get\ainfo<script>");
    // The line end straight after the user name is part of the match, so nothing may follow it.
    EXPECT_NE(log.find("ThreadRPCServer method=getinfoscript user=alice\n"), std::string::npos)
        << log;
    // Without -logips the peer address stays out of the log.
    EXPECT_EQ(log.find("127.0.0.1"), std::string::npos) << log;
}

TEST(JsonRpcReply, ResultOnlyWithoutErrorAndOneLineEnd) {
    const UniValue error = MakeRpcErrorObject(-8, "bad");
    EXPECT_EQ(error.write(), R"({"code":-8,"message":"bad"})");
    EXPECT_EQ(MakeRpcReplyText(UniValue(5), NullUniValue, UniValue("a")),
              "{\"result\":5,\"error\":null,\"id\":\"a\"}\n");
    // The result 5 is passed in along with an error and is written as null: an error displaces the
    // result.
    EXPECT_EQ(MakeRpcReplyText(UniValue(5), error, UniValue(1)),
              "{\"result\":null,\"error\":{\"code\":-8,\"message\":\"bad\"},\"id\":1}\n");
    EXPECT_EQ(MakeRpcRequestObject("m", Json("[1]"), UniValue(2)).write(),
              R"({"method":"m","params":[1],"id":2})");
}

TEST(JsonRpcReply, SortBatchRepliesBySlot) {
    // The id is the index of the slot, so the reply with id 0 moves to the front.
    const std::vector<UniValue> swapped = SortBatchReplies(Json(R"([{"id":1},{"id":0}])"));
    ASSERT_EQ(swapped.size(), 2u);
    EXPECT_EQ(swapped[0].write(), R"({"id":0})");
    EXPECT_EQ(swapped[1].write(), R"({"id":1})");

    // For a repeated id the later reply wins. The result still has one slot per reply, so slot 1,
    // which got none, stays null.
    const std::vector<UniValue> twice =
        SortBatchReplies(Json(R"([{"id":0,"a":1},{"id":0,"a":2}])"));
    EXPECT_EQ(twice[0].write(), R"({"id":0,"a":2})");
    EXPECT_TRUE(twice[1].isNull());

    struct Case {
        std::string replies;
        std::string message;
    };
    // Ids must lie between 0 and the batch size less one. In a batch of two, 2 is already too
    // large, and -1 is refused with the same message.
    const Case failures[] = {
        {R"({"id":0})", "Batch must be an array"},
        {R"([5])", "Batch member must be an object"},
        {R"([{"id":2},{"id":0}])", "Batch member id is larger than batch size"},
        {R"([{"id":-1}])", "Batch member id is larger than batch size"},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(testlib::WhatOf<std::runtime_error>([&] { SortBatchReplies(Json(c.replies)); }),
                  c.message)
            << c.replies;
    }
    EXPECT_THROW(SortBatchReplies(Json(R"([{"id":"0"}])")), std::runtime_error);
}

}  // namespace
