// A program of the benchmarks started as a user starts it (tarnvale-qt,
// tarnvaled) in a scratch home of its own: settings, runtime and temporary
// folders and a data directory under one directory, removed afterwards.
// The started program's environment points at them and at the offscreen
// platform; the benchmark's own environment stays as it was. A program is
// ended through EndAndReap, which waits for it a limited time and kills it
// after that, so one that hangs cannot hold up the run.
#ifndef TARNVALE_BENCH_PROGRAM_HOME_H
#define TARNVALE_BENCH_PROGRAM_HOME_H

#include <lib/child_process.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "brief_counts.h"

namespace benchutil {

// A program beside the benchmark's binary.
inline std::filesystem::path BesideBinary(const std::string& program) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / program;
}

// A new directory under the temporary directory, named `prefix` and a
// unique suffix, holding a copy of `from` (nothing when it is empty);
// empty when it could not be made. The caller removes it.
inline std::filesystem::path ScratchCopy(const std::filesystem::path& from,
                                         const std::string& prefix) {
    std::string model = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (!mkdtemp(model.data())) return {};
    if (from.empty()) return model;
    std::error_code ec;
    std::filesystem::copy(from, model, std::filesystem::copy_options::recursive, ec);
    if (ec) {
        std::filesystem::remove_all(model, ec);
        return {};
    }
    return model;
}

class ProgramHome {
public:
    // Throws: std::runtime_error when the directory cannot be made.
    ProgramHome() {
        std::string dir =
            (std::filesystem::temp_directory_path() / "tarnvale_program_home_XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("no scratch directory");
        m_home = dir;
        for (const char* sub : {".config", "runtime", "tmp", "data"})
            std::filesystem::create_directories(m_home / sub);
        std::filesystem::permissions(m_home / "runtime", std::filesystem::perms::owner_all);
        m_env = {"HOME=" + m_home.string(), "XDG_CONFIG_HOME=" + (m_home / ".config").string(),
                 "XDG_RUNTIME_DIR=" + (m_home / "runtime").string(), "TMPDIR=" + Tmp().string(),
                 "QT_QPA_PLATFORM=offscreen"};
        if (const char* path = std::getenv("PATH")) m_env.push_back(std::string("PATH=") + path);
    }
    ~ProgramHome() {
        std::error_code ec;
        std::filesystem::remove_all(m_home, ec);
    }
    ProgramHome(const ProgramHome&) = delete;
    ProgramHome& operator=(const ProgramHome&) = delete;

    std::filesystem::path Data() const { return m_home / "data"; }
    std::filesystem::path Tmp() const { return m_home / "tmp"; }

    // `program` started with `args` in this home; its pid, or -1.
    pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args) const {
        std::vector<std::string> all = {program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = m_env;
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        // Forked rather than spawned, so that the program dies with the
        // benchmark as every other child of the suite does.
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            testlib::ChildProcess::DieWithParent(parent);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }

private:
    std::filesystem::path m_home;
    std::vector<std::string> m_env;
};

// Sends the program `pid` `signal` (none for 0: it was asked to end
// otherwise, or ends by itself) and reaps it, waiting for it to end for at
// most `limit` and killing it then.
inline testlib::ChildEnd EndAndReap(pid_t pid, int signal,
                                    std::chrono::milliseconds limit = ChildLimit()) {
    if (signal != 0) ::kill(pid, signal);
    return testlib::ReapWithin(pid, limit);
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_PROGRAM_HOME_H
