// testlib::AwaitChildAnswer takes a child's answer, and turns a child that
// does not give it (hangs, dies first, stops halfway) into an error within
// its time limit, the child reaped (killed first when it still ran).
#include <gtest/gtest.h>
#include <lib/child_answer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>

namespace {

using std::chrono::milliseconds;

constexpr uint64_t ANSWER = 0x0123456789abcdefULL;

// What a forked child does with the write end of its pipe; only
// async-signal-safe calls.
using Behaviour = void (*)(int fd);

void Answers(int fd) {
    (void)!write(fd, &ANSWER, sizeof(ANSWER));
    _exit(0);
}
void AnswersThenHangs(int fd) {
    (void)!write(fd, &ANSWER, sizeof(ANSWER));
    for (;;) pause();
}
void Hangs(int) {
    for (;;) pause();
}
void AnswersHalfThenHangs(int fd) {
    (void)!write(fd, &ANSWER, sizeof(ANSWER) / 2);
    for (;;) pause();
}
void ExitsWithoutAnswer(int) { _exit(3); }
void DiesOfSignal(int) { raise(SIGKILL); }

struct Case {
    const char* name;
    Behaviour behaviour;
    // The expected error; empty for an answer.
    std::string error;
};

TEST(ChildAnswer, AnswerOrErrorWithinTheLimitAndTheChildReaped) {
    constexpr milliseconds LIMIT{500};
    const Case cases[] = {
        {"answers", Answers, ""},
        {"answers, never exits", AnswersThenHangs, ""},
        {"never answers", Hangs, "no answer within 500 ms; killed"},
        {"half an answer", AnswersHalfThenHangs, "no answer within 500 ms; killed"},
        {"exits first", ExitsWithoutAnswer, "ended without answering (exit status 3)"},
        {"killed first", DiesOfSignal, "ended without answering (killed by signal 9)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            c.behaviour(fds[1]);
            _exit(1);
        }
        close(fds[1]);
        uint64_t answer = 0;
        const auto start = std::chrono::steady_clock::now();
        // A wait without a limit would not come back: the child is then
        // killed here, so the test fails rather than hangs.
        std::future<std::string> waited = std::async(std::launch::async, [&] {
            return testlib::AwaitChildAnswer(pid, fds[0], &answer, sizeof(answer), LIMIT);
        });
        if (waited.wait_for(LIMIT + std::chrono::seconds(10)) != std::future_status::ready) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "the wait outlasted its limit";
        }
        const std::string error = waited.get();
        const auto took = std::chrono::steady_clock::now() - start;
        close(fds[0]);
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(answer, ANSWER);
        }
        EXPECT_LT(took, LIMIT + std::chrono::seconds(5));
        // Reaped: no child of that id is left to wait for.
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

}  // namespace
