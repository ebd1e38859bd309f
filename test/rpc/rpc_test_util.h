// Helpers of the RPC tests: the error object a call throws, requests built
// from JSON text, and the end of warm-up that most tests need.
#ifndef TARNVALE_TEST_RPC_RPC_TEST_UTIL_H
#define TARNVALE_TEST_RPC_RPC_TEST_UTIL_H

#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace rpctest {

// What an RPC call threw.
struct RpcFailure {
    int code{0};
    std::string message;
    bool operator==(const RpcFailure&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const RpcFailure& f) {
    return os << "{" << f.code << ", \"" << f.message << "\"}";
}

// The code and message of the error object fn throws; {0, ""} when fn
// returns. Any other exception fails the test by passing through.
template <typename Fn>
RpcFailure RpcErrorOf(Fn&& fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (const UniValue& error) {
        return {find_value(error, "code").get_int(), find_value(error, "message").get_str()};
    }
    return {};
}

inline UniValue Json(const std::string& text) {
    UniValue value;
    if (!value.read(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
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

// Warm-up ends once per process; tests that execute commands call this.
inline void LeaveWarmup() {
    if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
}

}  // namespace rpctest

#endif  // TARNVALE_TEST_RPC_RPC_TEST_UTIL_H
