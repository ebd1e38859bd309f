// A real regtest tarnvaled for the benchmarks that measure a node over
// loopback: the tarnvaled beside the benchmark's binary, in a scratch data
// directory (a copy of `seed` when one is given), with RPC on a free port
// under the user "bench"; it answers a call before the constructor returns.
// The benchmark that owns it stops it (Stop) and reports what went wrong:
// a node that does not take "stop" is killed by its pid, one that has not
// ended within the suite's limit for its children (ChildLimit) is killed
// then, so a node that hangs in its shutdown is that benchmark's error and
// the run goes on. The destructor stops a node not stopped yet the same
// way, saying so only on stderr (a node shared by benchmarks, kept until
// exit, has no benchmark to report to). A `launcher` (a profiler's command
// line) runs it when given, and is what is killed then. Beside it, the
// calls that wait for a node started otherwise (a GUI program) and stop it.
#ifndef TARNVALE_BENCH_REGTEST_NODE_H
#define TARNVALE_BENCH_REGTEST_NODE_H

#include <lib/child_process.h>
#include <lib/http_client.h>
#include <unistd.h>
#include <univalue.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "program_home.h"

namespace benchhttp {

constexpr const char* NODE_AUTH = "bench:bench-password";

// What "getblockcount" answers on `port` within `timeout_seconds`; -1 when
// nothing answers it.
inline int BlockCount(uint16_t port, int timeout_seconds = 5) {
    testlib::HttpConnection conn(port, timeout_seconds);
    if (!conn.Connected()) return -1;
    const testlib::HttpReply reply =
        conn.Exchange(testlib::HttpPost("/", NODE_AUTH, R"({"method":"getblockcount"})"));
    UniValue value;
    if (reply.status != 200 || !value.read(reply.body) || !value["result"].isNum()) return -1;
    return value["result"].get_int();
}

// Asks BlockCount every `every` until it is at least `at_least` or
// `timeout` has passed; the count then, or nullopt.
inline std::optional<int> WaitForBlockCount(uint16_t port, int at_least,
                                            std::chrono::milliseconds every,
                                            std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const int count = BlockCount(port);
        if (count >= at_least) return count;
        std::this_thread::sleep_for(every);
    }
    return std::nullopt;
}

// Asks the node on `port` to stop; false when it did not take the call
// (the caller kills it then).
inline bool RequestStop(uint16_t port) {
    testlib::HttpConnection conn(port, 5);
    return conn.Connected() &&
           conn.Exchange(testlib::HttpPost("/", NODE_AUTH, R"({"method":"stop"})")).status == 200;
}

// Why a program that serves RPC, asked to stop with RequestStop (`asked`:
// it took the call; killed otherwise), did not end as asked, from how the
// wait for its end came out; empty when it ended within the limit. Said on
// stderr as well, as a child's work's error is.
inline std::string StopError(const std::string& program, bool asked, const testlib::ChildEnd& end) {
    std::string error;
    if (!asked) {
        error =
            program + " did not take the stop request (" +
            (end.way == testlib::ChildEnd::Way::NotOurs ? end.Error()
                                                        : testlib::DescribeWaitStatus(end.status)) +
            ")";
    } else if (!end.EndedInTime()) {
        error = program + ", asked to stop, " + end.Error();
    }
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    return error;
}

// Stops the program `pid` that serves RPC on `rpc_port` (RequestStop, or
// SIGKILL when it does not take the call) and reaps it within `limit`;
// StopError's answer.
inline std::string StopAndReap(const std::string& program, pid_t pid, uint16_t rpc_port,
                               std::chrono::milliseconds limit = benchutil::ChildLimit()) {
    const bool asked = RequestStop(rpc_port);
    return StopError(program, asked, benchutil::EndAndReap(pid, asked ? 0 : SIGKILL, limit));
}

class RegtestNode {
public:
    // Throws: std::runtime_error when the seed cannot be copied or the node
    // does not answer in 120 s.
    explicit RegtestNode(const std::vector<std::string>& extra_args = {},
                         const std::vector<std::string>& launcher = {},
                         const std::filesystem::path& seed = {}) {
        const std::filesystem::path dir = benchutil::ScratchCopy(seed, "tarnvale_node_bench");
        if (dir.empty()) {
            throw std::runtime_error(seed.empty() ? "no scratch directory"
                                                  : "cannot copy " + seed.string());
        }
        m_dir = dir.string();
        port = testlib::FreeLoopbackPort();
        const std::filesystem::path binary = benchutil::BesideBinary("tarnvaled");
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(),
                    {binary.string(), "-regtest", "-server", "-listen=0", "-printtoconsole=0",
                     "-datadir=" + m_dir, "-rpcport=" + std::to_string(port), "-rpcuser=bench",
                     "-rpcpassword=bench-password"});
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        m_process = std::make_unique<testlib::ChildProcess>(argv);
        const std::optional<int> count =
            WaitForBlockCount(port, 0, std::chrono::milliseconds(50), std::chrono::seconds(120));
        if (!count) {
            m_process->Kill();
            m_process->Wait();
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            throw std::runtime_error("tarnvaled did not answer in time");
        }
        height = *count;
    }
    ~RegtestNode() {
        Stop();
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    // Stops the node as Stop does and copies its data directory to `to` (a
    // fixture to keep); the scratch directory goes. Throws:
    // std::runtime_error when the node did not end as asked or the copy
    // fails.
    void StopInto(const std::filesystem::path& to) {
        const std::string error = Stop();
        std::error_code ec;
        if (error.empty()) {
            std::filesystem::copy(m_dir, to, std::filesystem::copy_options::recursive, ec);
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
        m_dir.clear();
        if (!error.empty()) throw std::runtime_error(error);
        if (ec) throw std::runtime_error("cannot keep the node's data directory: " + ec.message());
    }

    // Stops the node ("stop"; killed when it does not take the call, or has
    // not ended within `limit`). Returns why it did not end as asked, empty
    // when it did; once stopped, empty.
    std::string Stop(std::chrono::milliseconds limit = benchutil::ChildLimit()) {
        if (m_stopped) return "";
        m_stopped = true;
        const bool asked = RequestStop(port);
        if (!asked) m_process->Kill();
        return StopError("tarnvaled", asked, m_process->WaitWithin(limit));
    }
    RegtestNode(const RegtestNode&) = delete;
    RegtestNode& operator=(const RegtestNode&) = delete;

    pid_t Pid() const { return m_process->Pid(); }

    uint16_t port{0};
    // The block count its first answer gave.
    int height{-1};

private:
    std::string m_dir;
    std::unique_ptr<testlib::ChildProcess> m_process;
    bool m_stopped{false};
};

// The "result" of one JSON-RPC call on `conn` (params: a JSON array).
// Throws: std::runtime_error on a status other than 200 or an unreadable reply.
inline UniValue RpcResult(testlib::HttpConnection& conn, const std::string& method,
                          const std::string& params) {
    const testlib::HttpReply reply = conn.Exchange(testlib::HttpPost(
        "/", NODE_AUTH, R"({"method":")" + method + R"(","params":)" + params + "}"));
    UniValue value;
    if (reply.status != 200 || !value.read(reply.body)) {
        throw std::runtime_error(method + " failed: " + reply.body);
    }
    return value["result"];
}

}  // namespace benchhttp

#endif  // TARNVALE_BENCH_REGTEST_NODE_H
