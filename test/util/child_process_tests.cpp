// A child started through testlib::ChildProcess ends when the process that
// started it dies without running its destructors (SIGKILL here, as an
// aborted test or benchmark binary would).
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/scratch_dir.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Whether `pid` still runs: it has a process entry that is not a zombie.
bool Runs(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t name_end = text.rfind(')');
    return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] != 'Z';
}

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
    // Unreadable, every process would look ended.
    ASSERT_TRUE(Runs(getpid())) << "/proc/" << getpid() << "/stat cannot be read";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // The copy of the test binary must not go back into the tests.
        try {
            close(fds[0]);
            testlib::ChildProcess sleeper({"/bin/sleep", "60"});
            const pid_t pid = sleeper.Pid();
            (void)!write(fds[1], &pid, sizeof(pid));
            raise(SIGKILL);
        } catch (...) {
        }
        _exit(1);
    }
    close(fds[1]);
    pid_t sleeper = -1;
    const bool told = read(fds[0], &sleeper, sizeof(sleeper)) == sizeof(sleeper);
    close(fds[0]);
    int status = 0;
    waitpid(starter, &status, 0);
    ASSERT_TRUE(told);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Runs(sleeper) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool ended = !Runs(sleeper);
    if (!ended) kill(sleeper, SIGKILL);
    EXPECT_TRUE(ended) << "the child outlived the process that started it";
}

// A setup's standard error file and working directory are the child's, and
// its core limit is raised to the hard one; without a setup it runs where
// the test runs.
TEST(ChildProcess, RunsWhereItsSetupSays) {
    const ScratchDir dir;
    const std::filesystem::path err = dir.Path() / "stderr";
    const std::string script = "pwd; grep 'core file' /proc/self/limits; echo to-stderr >&2";
    {
        testlib::ChildProcess child({"/bin/sh", "-c", script},
                                    {err.string(), dir.Path().string(), /*core_dumps=*/true});
        std::string line;
        ASSERT_TRUE(child.ReadLine(line));
        EXPECT_TRUE(std::filesystem::equivalent(line, dir.Path())) << line;
        ASSERT_TRUE(child.ReadLine(line));
        // "Max core file size  <soft>  <hard>  bytes"
        std::istringstream words(line.substr(line.find("size") + 4));
        std::string soft, hard;
        words >> soft >> hard;
        EXPECT_EQ(soft, hard) << line;
        EXPECT_EQ(child.Wait(), 0);
    }
    std::ifstream written(err);
    std::string text;
    EXPECT_TRUE(std::getline(written, text));
    EXPECT_EQ(text, "to-stderr");

    testlib::ChildProcess plain({"/bin/sh", "-c", "pwd"});
    std::string line;
    ASSERT_TRUE(plain.ReadLine(line));
    EXPECT_TRUE(std::filesystem::equivalent(line, std::filesystem::current_path())) << line;
    EXPECT_EQ(plain.Wait(), 0);
}

// A line read against a deadline: what came before it is read, and a child
// that writes nothing more times out instead of holding the test; a kill
// after the reap reaches nobody.
TEST(ChildProcess, ReadsALineBeforeADeadline) {
    testlib::ChildProcess child({"/bin/sh", "-c", "echo first; exec sleep 60"});
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
    std::string line;
    ASSERT_TRUE(child.ReadLineBefore(line, soon()));
    EXPECT_EQ(line, "first");
    EXPECT_FALSE(child.TimedOut());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.ReadLineBefore(line, started + std::chrono::milliseconds(200)));
    EXPECT_TRUE(child.TimedOut());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    child.Kill();
    const int status = child.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(child.ReadLineBefore(line, soon()));
    EXPECT_FALSE(child.TimedOut()) << "the end of the output is no time-out";
    child.Kill();
}

}  // namespace
