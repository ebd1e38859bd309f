// Helpers of the RPC tests: the error object a call throws, requests built
// from JSON text, and the end of warm-up that most tests need.
#ifndef TARNVALE_TEST_RPC_RPC_TEST_UTIL_H
#define TARNVALE_TEST_RPC_RPC_TEST_UTIL_H

#include <lib/rpc_failure.h>
#include <rpc/json_reader.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace rpctest {

// What an RPC call threw, and the JSON test texts: the shared forms.
using RpcFailure = testlib::Failure;
using testlib::Json;

// The code and message of the error object fn throws; {0, ""} when fn
// returns. Any other exception fails the test by passing through.
template <typename Fn>
RpcFailure RpcErrorOf(Fn&& fn) {
    return testlib::FailureOfCall(std::forward<Fn>(fn));
}

// Requests of the tests refer to this context.
inline const util::Ref& TestContext() {
    static const util::Ref context;
    return context;
}

inline JSONRPCRequest Request(const std::string& method, const std::string& params_json = "[]") {
    JSONRPCRequest request(TestContext());
    request.strMethodName = method;
    request.params = Json(params_json);
    return request;
}

// The result of a body's call as the HTTP door runs it, the body's text
// given to the calls: of the body's one call, or of the batch's member
// `call` (null when that call failed). A lone call's failure passes through.
inline UniValue ResultOfBody(const std::string& body, size_t call = 0) {
    UniValue tree;
    if (!ReadJsonWithoutCopies(body, tree)) throw std::runtime_error("not JSON: " + body);
    JSONRPCRequest request(TestContext());
    request.strRequestText = body;
    if (tree.isArray()) return Json(ExecuteJsonRpcBatch(request, tree))[call]["result"];
    request.ReadFromJson(tree);
    return g_rpcCommandTable.Execute(request);
}

}  // namespace rpctest

#endif  // TARNVALE_TEST_RPC_RPC_TEST_UTIL_H
