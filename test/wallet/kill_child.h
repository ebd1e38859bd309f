// What the wallet's kill tests share with the children they kill: the file
// format a child's command line names, the counter that ends a child before
// one of its database steps, a child's quiet log, the parent's run of a
// child to its end with every line it printed, and the fresh copies of the
// directories a child works on.
//
// Errors: RunChildToEnd throws std::runtime_error when the child cannot be
// started (lib/child_process.h).
#ifndef TARNVALE_TEST_WALLET_KILL_CHILD_H
#define TARNVALE_TEST_WALLET_KILL_CHILD_H

#include <fs.h>
#include <lib/child_process.h>
#include <logging.h>
#include <wallet/database_interface.h>

#include <sys/wait.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace killchild {

// "bdb" or "sqlite"; nothing for any other name.
inline std::optional<DatabaseFormatKind> FormatOf(const std::string& name) {
    if (name == "bdb") return DatabaseFormatKind::FORMAT_BDB;
    if (name == "sqlite") return DatabaseFormatKind::FORMAT_SQLITE;
    return std::nullopt;
}

// Every changing call a wallet sends its database is one step, counted from
// 0; the call whose number is the kill step never happens (-1: none).
class StepCounter {
public:
    explicit StepCounter(long kill_at) : m_kill_at(kill_at) {}
    void Step() {
        if (m_steps == m_kill_at) std::raise(SIGKILL);
        ++m_steps;
    }
    long Steps() const { return m_steps; }

private:
    long m_kill_at;
    long m_steps{0};
};

// The log opened to neither console nor file; false when it cannot be.
inline bool OpenQuietLog() {
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_console = false;
    log_settings.to_file = false;
    logger.ChangeSettings(log_settings);
    return logger.OpenLogFile();
}

struct ChildRun {
    int status{0};
    std::vector<std::string> lines;
};

inline ChildRun RunChildToEnd(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    testlib::ChildProcess child(argv);
    ChildRun run;
    for (std::string line; child.ReadLine(line);) run.lines.push_back(line);
    run.status = child.Wait();
    return run;
}

inline bool ExitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// `to` made a fresh copy of `from`, for a child to work on.
inline void CopyDir(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
}

}  // namespace killchild

#endif  // TARNVALE_TEST_WALLET_KILL_CHILD_H
