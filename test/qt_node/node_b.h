// Node B of the GUI node tests: a tarnvaled -regtest child with its RPC
// server on loopback (cookie login), connected to the in-process node only,
// so that what the GUI sends reaches another node over the peer protocol.
// Ended by its pid when it goes. Not thread-safe: one test thread drives it.
#ifndef TARNVALE_TEST_QT_NODE_NODE_B_H
#define TARNVALE_TEST_QT_NODE_NODE_B_H

#include <fs.h>
#include <lib/child_process.h>
#include <lib/free_port.h>
#include <lib/http_client.h>
#include <univalue.h>
#include <util/scratch_dir.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace guinode {

class NodeB {
public:
    explicit NodeB(uint16_t node_port) : m_rpc_port(testlib::FreeLoopbackPort()) {
        m_process = std::make_unique<testlib::ChildProcess>(std::vector<std::string>{
            TARNVALED_PATH, "-regtest", "-datadir=" + fs::PathToString(m_dir.Path()),
            "-printtoconsole=0", "-server=1", "-rpcbind=127.0.0.1", "-rpcallowip=127.0.0.1",
            "-rpcport=" + std::to_string(m_rpc_port), "-listen=0",
            "-connect=127.0.0.1:" + std::to_string(node_port), "-dnsseed=0", "-discover=0",
            "-listenonion=0", "-upnp=0", "-fallbackfee=0.0002"});
    }

    // Waits until the RPC server answers.
    bool WaitReady() {
        return WaitFor([&] {
            try {
                Rpc("getblockcount");
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
    }

    // Raises the RPC error's message.
    UniValue Rpc(const std::string& method, const std::string& params = "[]",
                 const std::string& wallet = "") {
        std::ifstream cookie_file(fs::PathToString(m_dir.Path() / "regtest" / ".cookie"));
        std::string cookie;
        std::getline(cookie_file, cookie);
        if (cookie.empty()) throw std::runtime_error("no cookie yet");
        testlib::HttpConnection connection(m_rpc_port);
        if (!connection.Connected()) throw std::runtime_error("not listening");
        const std::string body =
            R"({"jsonrpc":"1.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
        const testlib::HttpReply reply = connection.Exchange(testlib::HttpPost(
            wallet.empty() ? "/" : "/wallet/" + wallet, cookie, body, /*close=*/true));
        UniValue value;
        if (reply.status == 0 || !value.read(reply.body)) throw std::runtime_error("no reply");
        const UniValue& error = find_value(value, "error");
        if (!error.isNull()) throw std::runtime_error(find_value(error, "message").get_str());
        return find_value(value, "result");
    }

    // The wait for a transaction from the in-process node. It announces to
    // B, which connected to it, at its next trickle, an exponential delay of
    // mean 5 s: two minutes pass first with a chance of e^-24 = 4e-11 (a
    // minute's wait missed it with 6e-6).
    static constexpr int RELAY_SECONDS = 120;

    // Waits until `txid` (hex) is in B's memory pool.
    bool InPool(const std::string& txid) {
        return WaitFor(
            [&] {
                const UniValue pool = Rpc("getrawmempool");
                for (size_t i = 0; i < pool.size(); ++i)
                    if (pool[i].get_str() == txid) return true;
                return false;
            },
            RELAY_SECONDS);
    }

    template <typename Pred>
    static bool WaitFor(Pred pred, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    ScratchDir m_dir;
    uint16_t m_rpc_port;
    std::unique_ptr<testlib::ChildProcess> m_process;
};

}  // namespace guinode

#endif  // TARNVALE_TEST_QT_NODE_NODE_B_H
