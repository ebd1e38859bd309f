// The node context: what its destructor releases, in which order, and what
// it leaves alone; and the refusal to free a scheduler that a thread still
// services.
#include <arpa/inet.h>
#include <banman.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <lib/stub_chain.h>
#include <net.h>
#include <net_processing.h>
#include <netaddress.h>
#include <node/node_context.h>
#include <scheduler.h>
#include <txmempool.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Log = std::vector<std::string>;

// Appends its name to the log when destroyed.
struct Probe {
    // A reference, so the log must outlive its probes; the tests therefore declare it before the
    // node context.
    Log& log;
    std::string name;
    ~Probe() { log.push_back(name); }
};

class ProbeChain : public testlib::StubChain {
public:
    // `on_release` lets a test look at outside state at the moment the chain interface is
    // released.
    explicit ProbeChain(Log& log, std::function<void()> on_release = {})
        : m_probe{log, "chain interface"}, m_on_release(std::move(on_release)) {}
    // A destructor's body runs before the members are destroyed, so the callback fires before
    // "chain interface" is logged.
    ~ProbeChain() override {
        if (m_on_release) m_on_release();
    }

private:
    Probe m_probe;
    std::function<void()> m_on_release;
};

class ProbeClient : public interfaces::ChainClient {
public:
    ProbeClient(Log& log, const std::string& name) : m_probe{log, name} {}
    // No expected log holds a "called" entry, so a context that called this while releasing its
    // clients would fail the comparison.
    void registerRpcs() override { m_probe.log.push_back(m_probe.name + " called"); }
    bool checkWalletSettings() override { return true; }
    bool loadConfiguredWallets() override { return true; }
    void startScheduledTasks(CScheduler&) override {}
    void flushWallets() override {}
    void closeWallets() override {}
    void setTestTime(int64_t) override {}

private:
    Probe m_probe;
};

// A function that owns a probe, as the RPC server's check or a task would.
std::function<void()> ProbeFunction(Log& log, const std::string& name) {
    // std::function needs a copyable target. Copies of the lambda share this one probe, so the
    // name is logged once, when the last copy goes.
    std::shared_ptr<Probe> probe(new Probe{log, name});
    return [probe] {};
}

TEST(NodeContextTest, AFreshContextHoldsNothingAndItsInterruptionPointDoesNothing) {
    NodeContext node;
    EXPECT_EQ(node.connman, nullptr);
    EXPECT_EQ(node.mempool, nullptr);
    EXPECT_EQ(node.peer_manager, nullptr);
    EXPECT_EQ(node.chainman, nullptr);
    EXPECT_EQ(node.banman, nullptr);
    EXPECT_EQ(node.args, nullptr);
    EXPECT_EQ(node.chain_interface, nullptr);
    EXPECT_TRUE(node.chain_client_list.empty());
    EXPECT_EQ(node.wallet_client, nullptr);
    EXPECT_EQ(node.scheduler, nullptr);
    // Has to hold before the call below, since calling an empty std::function throws
    // std::bad_function_call.
    ASSERT_TRUE(node.rpc_interruption_point);
    EXPECT_NO_THROW(node.rpc_interruption_point());
}

// Probes log the release of five members. The ban manager carries no probe, so its file stands in:
// it must be absent when the chain interface goes and present once the scope has closed.
TEST(NodeContextTest, TheDestructorReleasesInItsFixedOrder) {
    ScratchDir dir;
    const fs::path ban_file = dir.Path() / "banlist.dat";
    Log log;
    // Starts as true so that the check below also fails if the callback never runs.
    bool ban_file_written_before_chain_interface = true;
    SetMockTimeSeconds(1700000000);
    {
        NodeContext node;
        node.args = &gArgs;
        node.banman = std::make_unique<BanMan>(ban_file, nullptr, 60);
        // A ban that has expired by the time the manager goes: its sweep
        // then rewrites the file, which shows when the manager was released.
        in_addr ip{};
        ip.s_addr = htonl(0x01020304);
        node.banman->BanAddress(CNetAddress::FromInAddr(ip), 1);
        SetMockTimeSeconds(1700000100);
        // Removes what has been written so far; otherwise the file's presence later would prove
        // nothing about the release.
        fs::remove(ban_file);
        node.chain_interface = std::make_unique<ProbeChain>(
            log, [&] { ban_file_written_before_chain_interface = fs::exists(ban_file); });
        node.chain_client_list.push_back(std::make_unique<ProbeClient>(log, "client 1"));
        node.chain_client_list.push_back(std::make_unique<ProbeClient>(log, "client 2"));
        node.scheduler = std::make_unique<CScheduler>();
        // The scheduler owns its queued tasks, so their probes go with it.
        node.scheduler->ScheduleAfter(ProbeFunction(log, "scheduler"), 3600 * 1000);
        node.rpc_interruption_point = ProbeFunction(log, "interruption point");
    }
    // Reset only after the scope has closed, because the ban manager's last sweep needs the later
    // mock time to find the ban expired.
    SetMockTimeSeconds(0);
    EXPECT_EQ(log,
              (Log{"interruption point", "scheduler", "client 1", "client 2", "chain interface"}));
    EXPECT_FALSE(ban_file_written_before_chain_interface);
    EXPECT_TRUE(fs::exists(ban_file)) << "the ban manager is released last";
}

// Splits the releases in two: the manual steps must log the client and the scheduler, and the
// destructor must then cope with those members already empty and log just the other two.
TEST(NodeContextTest, AfterAShutdownOnlyTheChainInterfaceAndTheInterruptionPointRemain) {
    Log log;
    ArgsManager args;
    {
        NodeContext node;
        node.args = &args;
        node.chain_interface = std::make_unique<ProbeChain>(log);
        node.chain_client_list.push_back(std::make_unique<ProbeClient>(log, "client"));
        node.scheduler = std::make_unique<CScheduler>();
        node.scheduler->ScheduleAfter(ProbeFunction(log, "scheduler"), 3600 * 1000);
        node.rpc_interruption_point = ProbeFunction(log, "interruption point");

        // What the shutdown sequence takes down, in its order.
        node.chain_client_list.clear();
        node.scheduler.reset();
        // The context only points at the arguments, so the pointer is cleared and nothing is
        // logged for it.
        node.args = nullptr;
        EXPECT_EQ(log, (Log{"client", "scheduler"}));
        // Emptied so that the last comparison shows the destructor's work alone; a second "client"
        // or "scheduler" would stand out there.
        log.clear();
    }
    EXPECT_EQ(log, (Log{"interruption point", "chain interface"}));
}

TEST(NodeContextDeathTest, DestroyingAContextWhoseSchedulerRunsIsAnInternalError) {
    // The statement runs in a child process. There `servicing` is declared before `node`, so the
    // context is destroyed first, with the loop still running. In the reverse order the joinable
    // thread's destructor would call std::terminate first, and the expected message would not
    // appear.
    EXPECT_DEATH(
        {
            std::thread servicing;
            NodeContext node;
            node.scheduler = std::make_unique<CScheduler>();
            servicing = std::thread([&] { node.scheduler->RunTaskLoop(); });
            while (!node.scheduler->AreThreadsServicingQueue()) {
                // Leaving the block before the loop has started could destroy the context while
                // its scheduler still looks idle.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        },
        "the node context is destroyed before its shutdown");
}

// Counterpart of the death test: the same running loop, but stopped and joined before the context
// goes.
TEST(NodeContextTest, AStoppedSchedulerIsReleasedNormally) {
    NodeContext node;
    node.scheduler = std::make_unique<CScheduler>();
    std::thread servicing([&] { node.scheduler->RunTaskLoop(); });
    // Makes sure the loop was really entered, so that the check after the join shows a change from
    // true to false.
    while (!node.scheduler->AreThreadsServicingQueue()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    node.scheduler->Stop();
    // The thread uses `node` by reference and must end before it. Joining is also required because
    // destroying a joinable std::thread terminates the process.
    servicing.join();
    EXPECT_FALSE(node.scheduler->AreThreadsServicingQueue());
}

}  // namespace
