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

    UniValue CallWithIn(const util::Ref& context, const std::string& method,
                        const UniValue& params) {
        JSONRPCRequest request(context);
        request.strMethodName = method;
        request.params = params;
        return g_rpcCommandTable.Execute(request);
    }
    UniValue CallWith(const std::string& method, const UniValue& params) {
        return CallWithIn(m_calls_context, method, params);
    }
    // Positional (array) or named (object) parameters as JSON text; "In":
    // with another node context than the fixture's.
    UniValue CallIn(const util::Ref& context, const std::string& method,
                    const std::string& params) {
        return CallWithIn(context, method, Json(params));
    }
    UniValue Call(const std::string& method, const std::string& params = "[]") {
        return CallIn(m_calls_context, method, params);
    }
    // The code and message the call fails with; {0, ""} when it succeeds.
    Failure FailureIn(const util::Ref& context, const std::string& method,
                      const std::string& params) {
        return FailureOfCall([&] { CallIn(context, method, params); });
    }
    Failure FailureOf(const std::string& method, const std::string& params = "[]") {
        return FailureIn(m_calls_context, method, params);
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
    // Rows of a table over several commands.
    struct CommandFailureCase {
        std::string method;
        std::string params;
        Failure failure;
    };
    void ExpectFailures(const std::vector<CommandFailureCase>& cases) {
        for (const CommandFailureCase& c : cases) {
            EXPECT_EQ(FailureOf(c.method, c.params), c.failure) << c.method << " " << c.params;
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
