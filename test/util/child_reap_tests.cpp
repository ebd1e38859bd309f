// testlib::ReapWithin, the bounded wait for a child asked to end: a child
// that ends is reaped with its status; one that ignores the request or is
// stopped (SIGSTOP) is killed once the limit has passed, so its caller goes
// on; one that has ended already is reaped at once; an id that is not a
// child any more is neither waited for nor killed.
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

namespace {

using std::chrono::milliseconds;

// What a forked child does; only async-signal-safe calls.
using Behaviour = void (*)();

void OnTermExit(int) { _exit(0); }

// SIGTERM's action set, then let in (the parent forks with it blocked).
void OnTerm(void (*action)(int)) {
    signal(SIGTERM, action);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

void ExitsOnRequest() {
    OnTerm(OnTermExit);
    for (;;) pause();
}
void IgnoresRequest() {
    OnTerm(SIG_IGN);
    for (;;) pause();
}
// Would end on the request, but is stopped before it comes.
void Stopped() {
    signal(SIGTERM, OnTermExit);
    raise(SIGSTOP);
    OnTerm(OnTermExit);
    for (;;) pause();
}
void ExitsAtOnce() { _exit(3); }

// What the parent waits for before it asks the child to end.
enum class Before {
    Nothing,
    // The child has stopped (waitpid WUNTRACED).
    StoppedChild,
    // The child has exited, not yet reaped (waitid WNOWAIT).
    ExitedChild,
    // The child has been reaped already: its id is no child any more.
    Reaped,
};

struct Case {
    const char* name;
    Behaviour behaviour;
    Before before;
    testlib::ChildEnd::Way way;
    // DescribeWaitStatus of the reaped child; unused when not ours.
    std::string status;
    std::string error;
    // Whether the wait takes the whole limit.
    bool waits_out_the_limit;
};

TEST(ChildReap, ChildAskedToEndIsReapedWithinTheLimit) {
    constexpr milliseconds LIMIT{400};
    using Way = testlib::ChildEnd::Way;
    const std::string killed = "did not end within 400 ms; killed";
    const Case cases[] = {
        {"exits on request", ExitsOnRequest, Before::Nothing, Way::Ended, "exit status 0", "",
         false},
        {"ignores the request", IgnoresRequest, Before::Nothing, Way::Killed, "killed by signal 9",
         killed, true},
        {"stopped", Stopped, Before::StoppedChild, Way::Killed, "killed by signal 9", killed, true},
        {"ended already", ExitsAtOnce, Before::ExitedChild, Way::Ended, "exit status 3", "", false},
        {"reaped already", ExitsAtOnce, Before::Reaped, Way::NotOurs, "", "could not be waited for",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The request must not come before the child's handler is set.
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &term, &old), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            c.behaviour();
            _exit(1);
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int status = 0;
        siginfo_t info{};
        switch (c.before) {
            case Before::Nothing:
                break;
            case Before::StoppedChild:
                ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
                ASSERT_TRUE(WIFSTOPPED(status));
                break;
            case Before::ExitedChild:
                ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
                break;
            case Before::Reaped:
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                break;
        }
        // An id reaped already may be another process's now: no request.
        if (c.before != Before::Reaped) kill(pid, SIGTERM);
        const auto start = std::chrono::steady_clock::now();
        // A wait without a limit would not come back: the child is then
        // killed here, so the test fails rather than hangs.
        std::future<testlib::ChildEnd> waited =
            std::async(std::launch::async, [&] { return testlib::ReapWithin(pid, LIMIT); });
        if (waited.wait_for(LIMIT + std::chrono::seconds(10)) != std::future_status::ready) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the wait outlasted its limit";
        }
        const testlib::ChildEnd end = waited.get();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(end.way, c.way);
        EXPECT_EQ(end.Error(), c.error);
        EXPECT_EQ(end.EndedInTime(), c.way == Way::Ended);
        if (c.way != Way::NotOurs) {
            EXPECT_EQ(testlib::DescribeWaitStatus(end.status), c.status);
        }
        if (c.waits_out_the_limit) {
            EXPECT_GE(took, LIMIT);
        } else {
            EXPECT_LT(took, LIMIT);
        }
        EXPECT_LT(took, LIMIT + std::chrono::seconds(5));
        // Reaped: no child of that id is left to wait for.
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// ChildProcess::WaitWithin reaps through the same wait and remembers it: a
// second wait, and the destructor, touch the id no more.
TEST(ChildReap, ChildProcessWaitsWithinTheLimit) {
    constexpr milliseconds LIMIT{300};
    testlib::ChildProcess sleeper({"/bin/sleep", "60"});
    const pid_t pid = sleeper.Pid();
    const testlib::ChildEnd end = sleeper.WaitWithin(LIMIT);
    EXPECT_EQ(end.way, testlib::ChildEnd::Way::Killed);
    EXPECT_EQ(end.Error(), "did not end within 300 ms; killed");
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    const testlib::ChildEnd again = sleeper.WaitWithin(LIMIT);
    EXPECT_TRUE(again.EndedInTime());
    EXPECT_EQ(testlib::DescribeWaitStatus(again.status), "killed by signal 9");

    testlib::ChildProcess quick({"/bin/true"});
    EXPECT_EQ(testlib::DescribeWaitStatus(quick.WaitWithin(std::chrono::seconds(10)).status),
              "exit status 0");
}

}  // namespace
