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
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brief_counts.h"
#include "program_home.h"

namespace {

namespace fs = std::filesystem;

using benchutil::BesideBinary;

// A regtest address is not needed: the running instance answers any string.
const char* const kUri = "tarnvale:rtv1qbench?amount=0.001&label=Shop";

class RunningInstance {
public:
    RunningInstance() {
        m_args = {"-regtest", "-datadir=" + m_home.Data().string(), "-listen=0"};
        m_pid = m_home.Spawn(BesideBinary("tarnvale-qt"), m_args);
        // Listening once its socket shows up in its temporary folder.
        for (int i = 0; i < 600 && m_server_name.empty(); ++i) {
            for (const auto& entry : fs::directory_iterator(m_home.Tmp())) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("TarnvaleQt", 0) == 0) m_server_name = name;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (m_server_name.empty()) {
            if (m_pid > 0) benchutil::EndAndReap(m_pid, SIGKILL);
            throw std::runtime_error("tarnvale-qt did not listen");
        }
    }
    ~RunningInstance() {
        if (m_pid > 0) benchutil::EndAndReap(m_pid, SIGTERM);
    }

    // Seconds from the start of `program` to its exit; negative on failure.
    double TimeRun(const fs::path& program, const std::vector<std::string>& args) const {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = m_home.Spawn(program, args);
        if (pid <= 0) return -1;
        const int status = benchutil::EndAndReap(pid, 0);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed.count() : -1;
    }

    const std::vector<std::string>& args() const { return m_args; }
    const std::string& serverName() const { return m_server_name; }

private:
    benchutil::ProgramHome m_home;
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
    Measure(state, BesideBinary("bench_local_socket_send"), {Instance().serverName(), kUri});
}

void UriHandOverBySecondInstance(benchmark::State& state) {
    std::vector<std::string> args = Instance().args();
    args.push_back(kUri);
    Measure(state, BesideBinary("tarnvale-qt"), args);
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
