// A real regtest node in this process, started and stopped only through the
// node interface as the GUI does (the front door of start-up, then
// RunBaseInitialisation, RunMainInitialisation and InterruptAndShutDown),
// over a scratch data directory; and RunInChild, which gives each node its
// own forked process.
//
// Why children: option registration, the RPC server's stop and the
// process-wide chain state happen once per process, so every start of a
// node (a restart too) runs in a child of its own. The child reports its
// gtest failures on the shared standard output and exits non-zero when it
// had any; the parent fails when the child did, died, or outlived its
// alarm.
//
// Thread safety: a test drives its node from its own thread; helpers that
// wait (testlib::WaitUntil) poll.
#ifndef TARNVALE_TEST_INTERFACES_IN_PROCESS_NODE_H
#define TARNVALE_TEST_INTERFACES_IN_PROCESS_NODE_H

#include <arpa/inet.h>
#include <fs.h>
#include <gtest/gtest.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/node.h>
#include <lib/block_factory.h>
#include <lib/free_port.h>
#include <net/connman_test_util.h>
#include <netinet/in.h>
#include <node/node_context.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <univalue.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ifacetest {

// Runs `body` in a forked child and fails the calling test when the child
// failed. Call with no other thread running.
inline void RunInChild(const std::function<void()>& body, unsigned int timeout_seconds = 240) {
    // Only what fails in the child counts for its exit status.
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << "fork failed";
    if (pid == 0) {
        alarm(timeout_seconds);
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the child threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the child threw a non-standard exception";
        }
        std::fflush(stdout);
        std::fflush(stderr);
        bool failed = false;
        for (int i = parts_before; i < result->total_part_count(); ++i) {
            failed = failed || result->GetTestPartResult(i).failed();
        }
        _exit(failed ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                : "child exit status " + std::to_string(WEXITSTATUS(status)));
}

using testlib::FreeLoopbackPort;

// The witness script OP_TRUE, its P2WSH output script and the descriptor
// that mines to it.
inline CScript TrueWitnessScript() { return testlib::TrueScript(); }
inline CScript TrueP2wshScript() {
    const std::vector<uint8_t> program = testlib::TrueWitnessProgram();
    return CScript(program.begin(), program.end());
}
inline std::string TrueP2wshDescriptor() {
    return "raw(" + BytesToHex(testlib::TrueWitnessProgram()) + ")";
}

// A spend of each (outpoint, value) to one P2WSH-of-OP_TRUE output worth
// their sum minus `fee`; `sequence` on every input.
inline CTransactionRef SpendTrueOutputs(const std::vector<std::pair<COutPoint, CAmount>>& inputs,
                                        CAmount fee, uint32_t sequence = 0xffffffff) {
    CMutableTransaction tx;
    CAmount total = 0;
    for (const auto& [outpoint, value] : inputs) {
        CTxIn in(outpoint);
        in.nSequence = sequence;
        const CScript witness_script = TrueWitnessScript();
        in.witness.stack.emplace_back(witness_script.begin(), witness_script.end());
        tx.vin.push_back(std::move(in));
        total += value;
    }
    tx.vout.emplace_back(total - fee, TrueP2wshScript());
    return MakeTransactionRef(std::move(tx));
}

// The coinbase output 0 of the active block at `height`, with its value.
inline std::pair<COutPoint, CAmount> CoinbaseOutput(interfaces::Chain& chain, int height) {
    CBlock block;
    const std::optional<uint256> hash = chain.HashAtHeight(height);
    EXPECT_TRUE(hash);
    EXPECT_TRUE(chain.findBlock(*hash, interfaces::FoundBlock().data(block)));
    EXPECT_FALSE(block.vtx.empty());
    return {COutPoint(block.vtx[0]->GetHash(), 0), block.vtx[0]->vout[0].nValue};
}

class InProcessNode {
public:
    // `datadir` must exist; `extra_args` follow the test's defaults (regtest,
    // no console output, listening on a free loopback port).
    explicit InProcessNode(const fs::path& datadir, std::vector<std::string> extra_args = {})
        : m_datadir(datadir), m_port(FreeLoopbackPort()), m_extra_args(std::move(extra_args)) {}
    // A node still running (a test that failed half way) is shut down.
    ~InProcessNode() { Stop(); }
    InProcessNode(const InProcessNode&) = delete;
    InProcessNode& operator=(const InProcessNode&) = delete;

    // The front door, then the base and main initialisation through the
    // interface. Returns: false at the first failing step.
    bool Start(interfaces::BlockAndHeaderTipInfo* tip_info = nullptr) {
        return StartBase() && m_node->RunMainInitialisation(tip_info);
    }
    // The front door and the base initialisation only.
    bool StartBase() {
        std::vector<std::string> argv = {
            "tarnvaled",         "-regtest",   "-datadir=" + fs::PathToString(m_datadir),
            "-printtoconsole=0", "-listen=1",  "-bind=127.0.0.1:" + std::to_string(m_port),
            "-discover=0",       "-dnsseed=0", "-listenonion=0"};
        argv.insert(argv.end(), m_extra_args.begin(), m_extra_args.end());
        std::vector<const char*> pointers;
        for (const std::string& arg : argv) pointers.push_back(arg.c_str());
        RegisterNodeOptions(m_context);
        ArgsManager& args = *m_context.args;
        if (!ParseArguments(args, static_cast<int>(pointers.size()), pointers.data())) return false;
        if (!ReadConfigAndSelectNetwork(args)) return false;
        if (!InitSettings(args)) return false;
        m_node = interfaces::CreateNodeInterface(&m_context);
        m_node->SetUpLogging();
        m_node->ApplyParameterInteraction();
        return m_node->RunBaseInitialisation();
    }
    void Stop() {
        if (m_node) m_node->InterruptAndShutDown();
    }

    interfaces::Node& Node() { return *m_node; }
    interfaces::Chain& Chain() { return *m_context.chain_interface; }
    NodeContext& Context() { return m_context; }
    uint16_t Port() const { return m_port; }
    fs::path NetworkDir() const { return m_datadir / "regtest"; }

    // An RPC command run in process; `params` is a JSON array.
    UniValue Rpc(const std::string& method, const std::string& params = "[]") {
        UniValue values;
        if (!values.read(params)) throw std::runtime_error("bad JSON: " + params);
        return m_node->ExecuteRpcCommand(method, values, "");
    }
    // Mines `count` blocks to the P2WSH-of-OP_TRUE script (or `descriptor`).
    UniValue Mine(int count, const std::string& descriptor = TrueP2wshDescriptor()) {
        return Rpc("generatetodescriptor",
                   "[" + std::to_string(count) + ", \"" + descriptor + "\"]");
    }

private:
    fs::path m_datadir;
    uint16_t m_port;
    std::vector<std::string> m_extra_args;
    NodeContext m_context;
    std::unique_ptr<interfaces::Node> m_node;
};

}  // namespace ifacetest

#endif  // TARNVALE_TEST_INTERFACES_IN_PROCESS_NODE_H
