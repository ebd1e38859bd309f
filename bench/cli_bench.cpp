// "getblockcount" from a real regtest tarnvaled, each call a new process as
// a script runs it: through tarnvale-cli beside the same request through
// curl, the plain HTTP client of this machine. Compare
// CliGetBlockCount/tarnvale_cli with CliGetBlockCount/curl (the target is at
// most 1.5 times its time). CliStartup/tarnvale_cli times the client's
// start alone (-version, no connection) beside CliStartup/curl (--version),
// so that tables the client has no use for show as start-up cost.
//
// The client reads the configuration file of a scratch data directory that
// has none, as a user's run reads one; both send the user and password on
// their command line. Each process is started with posix_spawn and reaped;
// its output is checked. The node is the tarnvaled beside this benchmark's
// binary, stopped with "stop" at exit (killed by its pid if it does not end).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "program_home.h"
#include "regtest_node.h"

extern char** environ;

namespace {

struct Spawned {
    int status{-1};
    std::string out;
};

// Runs `argv` to its end; its standard output kept, its standard error
// dropped.
Spawned RunProcess(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    Spawned result;
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) result.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

class CliNode {
public:
    CliNode() {
        m_datadir = benchutil::ScratchCopy({}, "tarnvale_cli_bench");
        if (m_datadir.empty()) throw std::runtime_error("no scratch directory");
        if (access(CURL, X_OK) != 0) throw std::runtime_error(std::string("no ") + CURL);
    }
    ~CliNode() {
        std::error_code ec;
        std::filesystem::remove_all(m_datadir, ec);
    }
    CliNode(const CliNode&) = delete;
    CliNode& operator=(const CliNode&) = delete;

    std::vector<std::string> CliCall() const {
        return {benchutil::BesideBinary("tarnvale-cli").string(),
                "-datadir=" + m_datadir.string(),
                "-regtest",
                "-rpcport=" + std::to_string(m_node.port),
                "-rpcuser=bench",
                "-rpcpassword=bench-password",
                "getblockcount"};
    }
    std::vector<std::string> CurlCall() const {
        return {CURL,
                "--silent",
                "--user",
                benchhttp::NODE_AUTH,
                "--data-binary",
                R"({"jsonrpc":"1.0","id":"bench","method":"getblockcount","params":[]})",
                "-H",
                "content-type: text/plain;",
                "http://127.0.0.1:" + std::to_string(m_node.port) + "/"};
    }

    static constexpr const char* CURL = "/usr/bin/curl";

private:
    benchhttp::RegtestNode m_node;
    std::filesystem::path m_datadir;
};

CliNode& Node() {
    static CliNode node;
    return node;
}

enum class Client { TARNVALE_CLI, CURL };

void CliGetBlockCount(benchmark::State& state, Client client) {
    const std::vector<std::string> argv =
        client == Client::TARNVALE_CLI ? Node().CliCall() : Node().CurlCall();
    const std::string expected = client == Client::TARNVALE_CLI
                                     ? "0\n"
                                     : R"({"result":0,"error":null,"id":"bench"})"
                                       "\n";
    for (auto _ : state) {
        const Spawned run = RunProcess(argv);
        if (run.status != 0 || run.out != expected) {
            state.SkipWithError(("unexpected answer: " + run.out).c_str());
            break;
        }
    }
}

void CliStartup(benchmark::State& state, Client client) {
    const std::vector<std::string> argv =
        client == Client::TARNVALE_CLI
            ? std::vector<std::string>{benchutil::BesideBinary("tarnvale-cli").string(), "-version"}
            : std::vector<std::string>{CliNode::CURL, "--version"};
    for (auto _ : state) {
        const Spawned run = RunProcess(argv);
        if (run.status != 0 || run.out.empty()) {
            state.SkipWithError("the program failed");
            break;
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(CliGetBlockCount, tarnvale_cli, Client::TARNVALE_CLI)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CliGetBlockCount, curl, Client::CURL)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CliStartup, tarnvale_cli, Client::TARNVALE_CLI)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CliStartup, curl, Client::CURL)->UseRealTime()->Unit(benchmark::kMillisecond);
