// A child program started by fork and exec, its standard output read
// through a pipe. The object ends the child by its pid (SIGKILL) and reaps
// it when it goes away, so a failing test leaves no process behind; and the
// child is killed when the thread that started it ends, so that a test or
// benchmark ended by a signal or a crash does not leave it running either.
#ifndef TARNVALE_TEST_LIB_CHILD_PROCESS_H
#define TARNVALE_TEST_LIB_CHILD_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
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

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0) {
            DieWithParent(parent);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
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

    void Kill() { kill(m_pid, SIGKILL); }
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

    // The next line the child wrote (without its newline); false at the
    // end of its output.
    bool ReadLine(std::string& line) {
        line.clear();
        char c;
        ssize_t n;
        while ((n = read(m_out, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
            if (n < 0) continue;
            if (c == '\n') return true;
            line.push_back(c);
        }
        return !line.empty();
    }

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
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_CHILD_PROCESS_H
