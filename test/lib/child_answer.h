// The answer of a child process, a fixed number of bytes it writes on a
// pipe, waited for a limited time: a child that hangs (a forked copy of a
// threaded process waiting for a thread the fork did not copy, a deadlock)
// becomes an error of its caller rather than stopping it for ever. The
// child is reaped in every case, and killed first when it has not ended by
// the time limit.
#ifndef TARNVALE_TEST_LIB_CHILD_ANSWER_H
#define TARNVALE_TEST_LIB_CHILD_ANSWER_H

#include <lib/child_process.h>
#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <string>

namespace testlib {

// Reads `size` bytes into `out` from `fd`, the read end of the pipe of the
// child `pid` (a child of this process; `fd` is left open), for at most
// `limit` from the call; then reaps the child, waiting for it until the
// same limit and killing it (SIGKILL) when it has not ended by then.
// Returns: empty when all `size` bytes came (the child's exit status does
// not matter then); otherwise why not: "no answer within N s; killed", or
// "ended without answering (exit status N)" for a child that closed the
// pipe first (died, or failed before answering).
inline std::string AwaitChildAnswer(pid_t pid, int fd, void* out, size_t size,
                                    std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    const auto left = [&] {
        return std::max<long long>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    };
    char* const bytes = static_cast<char*>(out);
    size_t got = 0;
    bool closed = false;
    while (got < size && !closed && left() > 0) {
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(std::min<long long>(left(), INT_MAX)));
        if (n <= 0) {
            closed = n < 0 && errno != EINTR;
            continue;
        }
        const ssize_t read_now = read(fd, bytes + got, size - got);
        if (read_now > 0) {
            got += static_cast<size_t>(read_now);
        } else {
            closed = read_now == 0 || (errno != EINTR && errno != EAGAIN);
        }
    }
    const bool answered = got == size;
    const bool timed_out = !answered && !closed;
    // An answered child, or one that closed its end, ends at once.
    const ChildEnd end = ReapWithin(
        pid, timed_out ? std::chrono::milliseconds(0) : std::chrono::milliseconds(left()));
    if (answered) return "";
    if (timed_out) return "no answer within " + DescribeLimit(limit) + "; killed";
    if (end.way == ChildEnd::Way::NotOurs) return "the child could not be waited for";
    return "ended without answering (" +
           (end.EndedInTime() ? DescribeWaitStatus(end.status)
                              : std::string("did not end; killed")) +
           ")";
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_CHILD_ANSWER_H
