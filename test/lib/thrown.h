// The text of an exception a test expects, so that tables of cases can
// compare it with EXPECT_EQ.
#ifndef TARNVALE_TEST_LIB_THROWN_H
#define TARNVALE_TEST_LIB_THROWN_H

#include <ios>
#include <string>
#include <utility>

namespace testlib {

// The what() text of the E that fn throws, or "" when it returns. An
// exception of another type passes through and fails the test.
template <typename E, typename Fn>
std::string WhatOf(Fn&& fn) {
    try {
        std::forward<Fn>(fn)();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// The text of the stream failure fn throws, or "".
template <typename Fn>
std::string FailureOf(Fn&& fn) {
    return WhatOf<std::ios_base::failure>(std::forward<Fn>(fn));
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_THROWN_H
