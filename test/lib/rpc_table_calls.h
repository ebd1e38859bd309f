// Calls through the process-wide command table, as the HTTP door and the
// console run them, for the command-set tests: a test fixture derives from
// RpcTableCalls and hands it the node context its calls carry (a member of
// the fixture may be passed before it is constructed; it is read only when
// a call runs).
#ifndef TARNVALE_TEST_LIB_RPC_TABLE_CALLS_H
#define TARNVALE_TEST_LIB_RPC_TABLE_CALLS_H

#include <gtest/gtest.h>
#include <lib/rpc_failure.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue.h>
#include <util/ref.h>

#include <string>
#include <vector>

namespace testlib {

class RpcTableCalls {
protected:
    explicit RpcTableCalls(const util::Ref& context) : m_calls_context(context) {}

    UniValue CallWith(const std::string& method, const UniValue& params) {
        JSONRPCRequest request(m_calls_context);
        request.strMethodName = method;
        request.params = params;
        return g_rpcCommandTable.Execute(request);
    }
    // Positional (array) or named (object) parameters as JSON text.
    UniValue Call(const std::string& method, const std::string& params = "[]") {
        return CallWith(method, Json(params));
    }
    // The code and message the call fails with; {0, ""} when it succeeds.
    Failure FailureOf(const std::string& method, const std::string& params) {
        return FailureOfCall([&] { Call(method, params); });
    }
    // Each call fails as its row says ({0, ""}: succeeds).
    struct FailureCase {
        std::string params;
        Failure failure;
    };
    void ExpectFailures(const std::string& method, const std::vector<FailureCase>& cases) {
        for (const FailureCase& c : cases) {
            EXPECT_EQ(FailureOf(method, c.params), c.failure) << method << " " << c.params;
        }
    }
    std::string HelpOf(const std::string& method) {
        return Call("help", "[\"" + method + "\"]").get_str();
    }

private:
    const util::Ref& m_calls_context;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_RPC_TABLE_CALLS_H
