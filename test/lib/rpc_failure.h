// What the RPC tests share: the code and message of a failed command as one
// comparable value, the failure a call ends with, and JSON test texts parsed
// or refused.
#ifndef TARNVALE_TEST_LIB_RPC_FAILURE_H
#define TARNVALE_TEST_LIB_RPC_FAILURE_H

#include <univalue.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace testlib {

// {0, ""} stands for success.
struct Failure {
    int code{0};
    std::string message;
    bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
    return os << "{" << f.code << ", \"" << f.message << "\"}";
}

// The code and message of the error object `fn` throws; {0, ""} when it
// returns. Any other exception fails the test by passing through.
template <typename Fn>
Failure FailureOfCall(Fn&& fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (const UniValue& error) {
        return {find_value(error, "code").get_int(), find_value(error, "message").get_str()};
    }
    return {};
}

// Throws: std::runtime_error for a text that is not JSON (a fault of the test).
inline UniValue Json(const std::string& text) {
    UniValue value;
    if (!value.read(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_RPC_FAILURE_H
