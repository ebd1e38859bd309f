// A payment link handed to a running tarnvale-qt: by a second tarnvale-qt
// started with the link (UriHandOverBySecondInstance) and by a bare process
// that only sends the string over the local socket (UriHandOverBareSocket),
// in one run, both to the same running instance. The time is from the start
// of the sending process to its exit: the second instance must stay within
// 2 s and within 5x the bare hand-over.
//
// The running instance is a regtest tarnvale-qt on the offscreen platform,
// with its home, settings, runtime and temporary folders in a scratch
// directory, stopped by its pid at the end.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brief_counts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path BinDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A regtest address is not needed: the running instance answers any string.
const char* const kUri = "tarnvale:rtv1qbench?amount=0.001&label=Shop";

class RunningInstance {
public:
    RunningInstance() {
        std::string dir = (fs::temp_directory_path() / "tarnvale_handover_XXXXXX").string();
        if (!mkdtemp(dir.data())) throw std::runtime_error("no scratch directory");
        m_home = dir;
        for (const char* sub : {".config", "runtime", "tmp", "data"})
            fs::create_directories(m_home / sub);
        fs::permissions(m_home / "runtime", fs::perms::owner_all);
        m_env = {"HOME=" + m_home.string(), "XDG_CONFIG_HOME=" + (m_home / ".config").string(),
                 "XDG_RUNTIME_DIR=" + (m_home / "runtime").string(),
                 "TMPDIR=" + (m_home / "tmp").string(), "QT_QPA_PLATFORM=offscreen"};
        if (const char* path = std::getenv("PATH")) m_env.push_back(std::string("PATH=") + path);
        m_args = {"-regtest", "-datadir=" + (m_home / "data").string(), "-listen=0"};
        m_pid = Spawn(BinDir() / "tarnvale-qt", m_args);
        // Listening once its socket shows up in its temporary folder.
        for (int i = 0; i < 600 && m_server_name.empty(); ++i) {
            for (const auto& entry : fs::directory_iterator(m_home / "tmp")) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("TarnvaleQt", 0) == 0) m_server_name = name;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (m_server_name.empty()) throw std::runtime_error("tarnvale-qt did not listen");
    }
    ~RunningInstance() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(m_home, ec);
    }

    pid_t Spawn(const fs::path& program, const std::vector<std::string>& args) const {
        std::vector<std::string> all = {program.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = m_env;
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            return -1;
        }
        return pid;
    }

    // Seconds from the start of `program` to its exit; negative on failure.
    double TimeRun(const fs::path& program, const std::vector<std::string>& args) const {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = Spawn(program, args);
        if (pid <= 0) return -1;
        int status = 0;
        ::waitpid(pid, &status, 0);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
    }

    const std::vector<std::string>& args() const { return m_args; }
    const std::string& serverName() const { return m_server_name; }

private:
    fs::path m_home;
    std::vector<std::string> m_env;
    std::vector<std::string> m_args;
    std::string m_server_name;
    pid_t m_pid{-1};
};

RunningInstance& Instance() {
    static RunningInstance instance;
    return instance;
}

void Measure(benchmark::State& state, const fs::path& program,
             const std::vector<std::string>& args) {
    for (auto _ : state) {
        const double seconds = Instance().TimeRun(program, args);
        if (seconds < 0) {
            state.SkipWithError("the hand-over failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}

void UriHandOverBareSocket(benchmark::State& state) {
    Measure(state, BinDir() / "bench_local_socket_send", {Instance().serverName(), kUri});
}

void UriHandOverBySecondInstance(benchmark::State& state) {
    std::vector<std::string> args = Instance().args();
    args.push_back(kUri);
    Measure(state, BinDir() / "tarnvale-qt", args);
}

}  // namespace

BENCHMARK(UriHandOverBareSocket)
    ->UseManualTime()
    ->Iterations(benchutil::Count(20))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(UriHandOverBySecondInstance)
    ->UseManualTime()
    ->Iterations(benchutil::Count(20))
    ->Unit(benchmark::kMillisecond);
