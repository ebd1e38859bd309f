// A child program started by fork and exec, its standard output read
// through a pipe. The object ends the child by its pid (SIGKILL) and reaps
// it when it goes away, so a failing test leaves no process behind; and the
// child is killed when the thread that started it ends, so that a test or
// benchmark ended by a signal or a crash does not leave it running either.
// Its standard error and working directory are the test's unless a
// ChildSetup gives others. The descriptors it makes are closed on exec: a
// child started at the same time on another thread does not hold this
// one's pipe open.
// Beside it, the wait for a child's end within a time limit (ReapWithin),
// by which a child that hangs (in its shutdown, stopped by a signal)
// becomes an error of its caller rather than stopping it for ever.
#ifndef TARNVALE_TEST_LIB_CHILD_PROCESS_H
#define TARNVALE_TEST_LIB_CHILD_PROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testlib {

// How a child ended, from its wait status, as a phrase.
inline std::string DescribeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// A time limit as a phrase: "500 ms", "300 s".
inline std::string DescribeLimit(std::chrono::milliseconds limit) {
    return limit < std::chrono::seconds(1)
               ? std::to_string(limit.count()) + " ms"
               : std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                     " s";
}

// How a wait for a child's end came out.
struct ChildEnd {
    enum class Way {
        // It ended within the limit; `status` says how.
        Ended,
        // It had not ended by the limit: killed (SIGKILL) and reaped.
        Killed,
        // Not a child of this process (reaped already, or never ours):
        // neither waited for nor killed, for its id may be another's now.
        NotOurs,
    };
    Way way{Way::NotOurs};
    // The wait status when it was reaped.
    int status{0};
    // The limit it was given.
    std::chrono::milliseconds limit{0};

    bool EndedInTime() const { return way == Way::Ended; }
    // Empty when it ended within the limit; otherwise why not, as a phrase.
    std::string Error() const {
        switch (way) {
            case Way::Ended:
                return "";
            case Way::Killed:
                return "did not end within " + DescribeLimit(limit) + "; killed";
            case Way::NotOurs:
                break;
        }
        return "could not be waited for";
    }
};

// Reaps the child `pid`, waiting for it to end for at most `limit` (none:
// a child that has not ended yet is killed at once) and killing it then.
// A stopped child (SIGSTOP) does not end by itself and is killed too.
inline ChildEnd ReapWithin(pid_t pid, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    ChildEnd end;
    end.limit = limit;
    for (;;) {
        const pid_t r = waitpid(pid, &end.status, WNOHANG);
        if (r == pid) {
            end.way = ChildEnd::Way::Ended;
            return end;
        }
        if (r < 0 && errno != EINTR) {
            end.way = ChildEnd::Way::NotOurs;
            return end;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
    }
    end.way = ChildEnd::Way::Killed;
    return end;
}

// Where a child writes its standard error and where it runs.
struct ChildSetup {
    // A file created (or emptied) for the child's standard error; empty:
    // the test's own.
    std::string stderr_path;
    // The child's working directory, where a core dump lands under a
    // relative core pattern; empty: the test's.
    std::string working_dir;
    // Raises the child's soft core limit to the hard one, so that a crash
    // anywhere in it, even before its main, leaves a core.
    bool core_dumps = false;
};

class ChildProcess {
public:
    // Throws std::runtime_error when the pipe, the standard error file or
    // the fork cannot be made; a child that cannot run `argv` ends with
    // status 127.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildSetup& setup = {}) {
        // Everything is made before the fork: the copy of a threaded parent
        // may only make calls that take no lock another thread could have
        // held at the fork, and allocating, or a call a fault injector wraps
        // (close, open), takes some.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        int err = -1;
        if (!setup.stderr_path.empty()) {
            err = open(setup.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (err < 0) {
                close(fds[0]);
                close(fds[1]);
                throw std::runtime_error("cannot create " + setup.stderr_path);
            }
        }
        const char* dir = setup.working_dir.empty() ? nullptr : setup.working_dir.c_str();
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            DieWithParent(parent);
            // The copies lose close-on-exec; the originals close at the exec.
            if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
            if (err >= 0 && dup2(err, STDERR_FILENO) < 0) _exit(127);
            if (dir != nullptr && chdir(dir) != 0) _exit(127);
            if (setup.core_dumps) {
                rlimit core{};
                if (getrlimit(RLIMIT_CORE, &core) == 0) {
                    core.rlim_cur = core.rlim_max;
                    setrlimit(RLIMIT_CORE, &core);
                }
            }
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        if (err >= 0) close(err);
        if (m_pid < 0) {
            close(fds[0]);
            throw std::runtime_error("fork failed");
        }
        m_out = fds[0];
    }
    ~ChildProcess() {
        if (!m_reaped) {
            kill(m_pid, SIGKILL);
            Wait();
        }
        if (m_out >= 0) close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Nothing once reaped: the id may be another process's by then.
    void Kill() {
        if (!m_reaped) kill(m_pid, SIGKILL);
    }
    pid_t Pid() const { return m_pid; }

    // Called in a forked child: it is sent SIGKILL when the thread of
    // `parent` that forked it ends; it ends at once when `parent` is gone
    // already (died before the request was made).
    static void DieWithParent(pid_t parent) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    }

    // Reaps the child and returns its wait status.
    int Wait() {
        if (!m_reaped) {
            while (waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
            }
            m_reaped = true;
        }
        return m_status;
    }

    // Reaps the child within `limit` (ReapWithin); a child reaped already
    // counts as ended.
    ChildEnd WaitWithin(std::chrono::milliseconds limit) {
        if (m_reaped) return ChildEnd{ChildEnd::Way::Ended, m_status, limit};
        const ChildEnd end = ReapWithin(m_pid, limit);
        m_status = end.status;
        m_reaped = true;
        return end;
    }

    // The next line the child wrote (without its newline); false at the
    // end of its output.
    bool ReadLine(std::string& line) {
        return ReadLineBefore(line, std::chrono::steady_clock::time_point::max());
    }

    // ReadLine waiting until `deadline` at most: false then too, with
    // TimedOut() set and what came of the line in `line`.
    bool ReadLineBefore(std::string& line, std::chrono::steady_clock::time_point deadline) {
        line.clear();
        m_timed_out = false;
        for (;;) {
            if (deadline != std::chrono::steady_clock::time_point::max()) {
                // Rounded up: poll would otherwise wake before the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd readable{m_out, POLLIN, 0};
                const int ready =
                    left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) {
                    m_timed_out = true;
                    return false;
                }
            }
            char c;
            const ssize_t n = read(m_out, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return !line.empty();
            if (c == '\n') return true;
            line.push_back(c);
        }
    }
    bool TimedOut() const { return m_timed_out; }

    // Everything the child wrote; call after it ended.
    std::string Output() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = read(m_out, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
        return text;
    }

private:
    pid_t m_pid{-1};
    int m_out{-1};
    int m_status{0};
    bool m_reaped{false};
    bool m_timed_out{false};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_CHILD_PROCESS_H
