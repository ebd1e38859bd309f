// A payment link handed to a running tarnvale-qt: by a second tarnvale-qt
// started with the link (UriHandOverBySecondInstance) and by a bare process
// that only sends the string over the local socket (UriHandOverBareSocket),
// in one run, both to the same running instance. The time is from the start
// of the sending process to its exit: the second instance must stay within
// 2 s and within 5x the bare hand-over.
//
// The running instance is a regtest tarnvale-qt on the offscreen platform,
// with its home, settings, runtime and temporary folders in a scratch
// directory, stopped by its pid at the end. Each sending process is waited
// for within the suite's limit (ChildLimit): one that hangs is killed and
// is its benchmark's error.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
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
    // At exit, with no benchmark to report to: a hang in the shutdown is
    // said on stderr.
    ~RunningInstance() {
        if (m_pid <= 0) return;
        const std::string error = benchutil::EndAndReap(m_pid, SIGTERM).Error();
        if (!error.empty()) std::fprintf(stderr, "tarnvale-qt, asked to end, %s\n", error.c_str());
    }

    // Seconds from the start of `program` to its exit, or why it failed (it
    // did not start, ended with an error, or had not ended within the
    // suite's limit and was killed).
    struct Run {
        double seconds{-1};
        std::string error;
    };
    Run TimeRun(const fs::path& program, const std::vector<std::string>& args) const {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = m_home.Spawn(program, args);
        if (pid <= 0) return {-1, "the hand-over did not start"};
        const testlib::ChildEnd end = benchutil::EndAndReap(pid, 0);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!end.EndedInTime()) return {-1, "the hand-over " + end.Error()};
        if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
            return {-1, "the hand-over failed (" + testlib::DescribeWaitStatus(end.status) + ")"};
        }
        return {elapsed.count(), ""};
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
        const RunningInstance::Run run = Instance().TimeRun(program, args);
        if (!run.error.empty()) {
            state.SkipWithError(run.error.c_str());
            return;
        }
        state.SetIterationTime(run.seconds);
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
