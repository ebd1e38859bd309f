// A real regtest tarnvaled for the benchmarks that measure a node over
// loopback: the tarnvaled beside the benchmark's binary, in a scratch data
// directory, with RPC on a free port under the user "bench"; it answers a
// call before the constructor returns, and is stopped with "stop" (killed by
// its pid if that fails) when destroyed. A `launcher` (a profiler's command
// line) runs it when given, and is what is killed then.
#ifndef TARNVALE_BENCH_REGTEST_NODE_H
#define TARNVALE_BENCH_REGTEST_NODE_H

#include <lib/child_process.h>
#include <lib/http_client.h>
#include <unistd.h>
#include <univalue.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace benchhttp {

constexpr const char* NODE_AUTH = "bench:bench-password";

class RegtestNode {
public:
    // Throws: std::runtime_error when the node does not answer in 60 s.
    explicit RegtestNode(const std::vector<std::string>& extra_args = {},
                         const std::vector<std::string>& launcher = {}) {
        std::string model =
            (std::filesystem::temp_directory_path() / "tarnvale_node_bench_XXXXXX").string();
        if (!mkdtemp(model.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = model;
        port = testlib::FreeLoopbackPort();
        const std::filesystem::path binary =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnvaled";
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(),
                    {binary.string(), "-regtest", "-server", "-listen=0", "-printtoconsole=0",
                     "-datadir=" + m_dir, "-rpcport=" + std::to_string(port), "-rpcuser=bench",
                     "-rpcpassword=bench-password"});
        argv.insert(argv.end(), extra_args.begin(), extra_args.end());
        m_process = std::make_unique<testlib::ChildProcess>(argv);
        const std::string probe =
            testlib::HttpPost("/", NODE_AUTH, R"({"method":"getblockcount"})");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            testlib::HttpConnection conn(port);
            if (conn.Connected() && conn.Exchange(probe).status == 200) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("tarnvaled did not answer in time");
    }
    ~RegtestNode() {
        testlib::HttpConnection conn(port);
        if (!conn.Connected() ||
            conn.Exchange(testlib::HttpPost("/", NODE_AUTH, R"({"method":"stop"})")).status !=
                200) {
            m_process->Kill();
        }
        m_process->Wait();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    RegtestNode(const RegtestNode&) = delete;
    RegtestNode& operator=(const RegtestNode&) = delete;

    uint16_t port{0};

private:
    std::string m_dir;
    std::unique_ptr<testlib::ChildProcess> m_process;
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
