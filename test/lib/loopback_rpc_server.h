// The node's real RPC servers in this process, as tarnvaled starts them:
// HTTP server, command table, JSON-RPC handler and HTTP threads, on a free
// loopback port over a scratch regtest data directory, with the cookie.
// The destructor runs the node's interrupt and stop steps. Warm-up is left
// to the caller. One server at a time per process (the servers' globals are
// the process's); one after another, each starts afresh.
#ifndef TARNVALE_TEST_LIB_LOOPBACK_RPC_SERVER_H
#define TARNVALE_TEST_LIB_LOOPBACK_RPC_SERVER_H

#include <chainparams.h>
#include <httprpc.h>
#include <httpserver.h>
#include <lib/http_client.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/system.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testlib {

class LoopbackRpcServer {
public:
    // `options` are forced before the start ("-rpcthreads", "1");
    // `before_launch` runs after set-up, before any thread (handlers, rows).
    // Throws: std::runtime_error when a step fails.
    explicit LoopbackRpcServer(const std::vector<std::pair<std::string, std::string>>& options,
                               const std::function<void()>& before_launch = {}) {
        std::string model =
            (std::filesystem::temp_directory_path() / "tarnvale_rpc_server_XXXXXX").string();
        if (!mkdtemp(model.data())) throw std::runtime_error("mkdtemp failed");
        m_dir = model;
        port = FreeLoopbackPort();
        gArgs.ForceOption("-datadir", m_dir);
        gArgs.ForceOption("-rpcport", std::to_string(port));
        for (const auto& [name, value] : options) gArgs.ForceOption(name, value);
        SelectNetwork("regtest");
        ClearDataDirectoryCache();
        std::filesystem::create_directories(std::filesystem::path(m_dir) / "regtest");
        if (!SetUpHttpServer()) throw std::runtime_error("SetUpHttpServer failed");
        if (before_launch) before_launch();
        StartRpcServer();
        if (!StartHTTPRPC(m_context, /*wallet_supported=*/true)) throw std::runtime_error("StartHTTPRPC failed");
        LaunchHttpServer();
        if (!ReadAuthCookie(&cookie)) throw std::runtime_error("no cookie");
    }
    ~LoopbackRpcServer() {
        HaltHttpServerIntake();
        HaltHttpRpc();
        InterruptRPC();
        ShutDownHttpRpc();
        StopRPC();
        ShutDownHttpServer();
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
    }
    LoopbackRpcServer(const LoopbackRpcServer&) = delete;
    LoopbackRpcServer& operator=(const LoopbackRpcServer&) = delete;

    const util::Ref& Context() const { return m_context; }

    uint16_t port{0};
    std::string cookie;

private:
    std::string m_dir;
    const util::Ref m_context;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_LOOPBACK_RPC_SERVER_H
