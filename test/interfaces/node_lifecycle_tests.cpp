// A real regtest node started, run and stopped through the node interface:
// start-up messages, status slots against RPC, in-process RPC without
// "-server" (a block waiter woken by another thread's mining), the shutdown
// request, the files of a clean stop, and settings across a restart.
#include <chainparams.h>
#include <deploymentstatus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <interfaces/in_process_node.h>
#include <node/ui_interface.h>
#include <sync.h>
#include <sys/file.h>
#include <txorphanage.h>
#include <unistd.h>
#include <util/scratch_dir.h>
#include <validation.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using ifacetest::InProcessNode;
using ifacetest::RunInChild;

// The texts of the message boxes the node shows while it lives.
struct ShownMessages {
    ShownMessages()
        : subscription(interfaces::CreateNodeInterface()->SubscribeMessageBox(
              [this](const bilingual_str& m, const std::string&, unsigned int) {
                  texts.push_back(m.m_original);
                  return false;
              })) {}
    ShownMessages(const ShownMessages&) = delete;
    ShownMessages& operator=(const ShownMessages&) = delete;

    std::vector<std::string> texts;
    std::unique_ptr<interfaces::Handler> subscription;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(NodeLifecycle, StatusAgreesWithRpcFromStartToStop) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        std::vector<std::string> init_messages;
        auto messages = interfaces::CreateNodeInterface()->SubscribeInitMessage(
            [&](const std::string& m) { init_messages.push_back(m); });
        interfaces::BlockAndHeaderTipInfo tip_info;
        ASSERT_TRUE(node.Start(&tip_info));
        ASSERT_FALSE(init_messages.empty());
        EXPECT_EQ(init_messages.back(), "Done loading");
        EXPECT_EQ(tip_info.tip_height, 0);
        interfaces::Node& iface = node.Node();
        ASSERT_NE(node.Context().chain_interface, nullptr);
        EXPECT_FALSE(iface.IsReindexing());
        EXPECT_FALSE(iface.IsImporting());

        // Heights and hashes against RPC; what no command reports yet
        // against the chain state itself.
        const auto check_against_rpc = [&] {
            const int height = iface.ActiveChainHeight();
            EXPECT_EQ(height, node.Rpc("getblockcount").get_int());
            EXPECT_EQ(height, find_value(node.Rpc("getmininginfo"), "blocks").get_int());
            EXPECT_EQ(iface.ActiveTipHash().ToHex(), node.Rpc("getbestblockhash").get_str());
            EXPECT_EQ(iface.ActiveTipHash().ToHex(),
                      node.Rpc("getblockhash", "[" + std::to_string(height) + "]").get_str());
            EXPECT_EQ(node.Chain().TipHeight(), height);
            int header_height = -1;
            int64_t header_time = 0;
            ASSERT_TRUE(iface.BestHeaderTip(header_height, header_time));
            LOCK(cs_main);
            const CBlockIndex* tip = ChainActive().Tip();
            EXPECT_EQ(iface.ActiveTipTime(), tip->GetBlockTime());
            EXPECT_EQ(header_height, g_best_header->nHeight);
            EXPECT_EQ(header_time, g_best_header->GetBlockTime());
            EXPECT_EQ(iface.VerificationProgressEstimate(),
                      EstimateVerificationProgress(ActiveChainParams().TxStats(), tip));
            EXPECT_EQ(iface.InInitialBlockDownload(),
                      GetActiveChainstate().InInitialBlockDownload());
        };
        check_against_rpc();

        // The extension block is active for the block after height 431.
        node.Mine(430);
        check_against_rpc();
        EXPECT_FALSE(iface.IsMwebActive());
        node.Mine(1);
        EXPECT_TRUE(iface.IsMwebActive());
        node.Mine(2);
        check_against_rpc();
        EXPECT_FALSE(iface.InInitialBlockDownload());

        // A shutdown request through the interface ends the node's wait.
        std::thread requester([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            iface.RequestNodeShutdown();
        });
        EXPECT_TRUE(testlib::WaitUntil([&] { return iface.IsShutdownPending(); }));
        requester.join();
        node.Stop();
        EXPECT_EQ(node.Context().args, nullptr);
        EXPECT_EQ(node.Context().mempool, nullptr);
    });
    // The files of a clean stop: the peers, bans, pool and fee estimates
    // written, the PID file gone, and nothing left to replay.
    const fs::path net_dir = dir.Path() / "regtest";
    for (const char* name : {"banlist.dat", "peers.dat", "mempool.dat", "fee_estimates.dat"}) {
        EXPECT_TRUE(fs::exists(net_dir / name)) << name;
    }
    EXPECT_FALSE(fs::exists(net_dir / "tarnvaled.pid"));
    EXPECT_NE(ReadFile(net_dir / "debug.log").find("Shutdown: done"), std::string::npos);
}

// Deleting the peers at shutdown erases their orphans: the connections are
// closed under the orphan lock (after the main lock), so a holder of that
// lock keeps the shutdown at that step until it lets go.
TEST(NodeLifecycle, ShutdownClosesTheConnectionsUnderTheOrphanLock) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        std::future<void> stopped;
        {
            LOCK(g_orphans_lock);
            stopped = std::async(std::launch::async, [&] { node.Stop(); });
            // Begun, however long the stopping thread took to start; then
            // given a second to get past the lock, which it must not.
            EXPECT_TRUE(testlib::WaitUntil(
                [&] {
                    return ReadFile(node.NetworkDir() / "debug.log")
                               .find("Shutdown: In progress") != std::string::npos;
                },
                60000));
            EXPECT_EQ(stopped.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
            EXPECT_EQ(ReadFile(node.NetworkDir() / "debug.log").find("Shutdown: done"),
                      std::string::npos);
        }
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_NE(ReadFile(node.NetworkDir() / "debug.log").find("Shutdown: done"),
                  std::string::npos);
    });
}

// Another thread looks a coin up and reads the height while the node shuts
// down, which closes the coins views under the main lock: each lookup finds
// the coin while the views are open and nothing once they are closed.
TEST(NodeLifecycle, LookupsBesideShutdownFindTheCoinOrNothing) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        const std::string hash = node.Mine(1)[0].get_str();
        const UniValue block = node.Rpc("getblock", "[\"" + hash + "\", 1]");
        const COutPoint coinbase(uint256S(find_value(block, "tx")[0].get_str()), 0);
        interfaces::Node& iface = node.Node();
        TxOutputRef found(COutPoint(), CTxOut(-7, CScript()));
        ASSERT_TRUE(iface.LookUpUnspentOutput(coinbase, found));
        ASSERT_TRUE(found.m_txout.has_value());
        const CAmount value = found.m_txout->nValue;

        std::atomic<bool> stopped{false};
        std::atomic<int> finds{0}, misses_before_a_find{0}, wrong{0};
        std::thread looker([&] {
            bool missed = false;
            while (!stopped.load()) {
                TxOutputRef output(COutPoint(), CTxOut(-7, CScript()));
                if (iface.LookUpUnspentOutput(coinbase, output)) {
                    ++finds;
                    if (missed) ++misses_before_a_find;
                    if (!output.m_txout || output.m_txout->nValue != value) ++wrong;
                } else {
                    missed = true;
                }
                const int height = iface.ActiveChainHeight();
                if (height != 1 && height != -1) ++wrong;
            }
        });
        // Let it look a while before the views go.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (finds.load() < 100 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(finds.load(), 100);
        node.Stop();
        stopped = true;
        looker.join();
        EXPECT_EQ(misses_before_a_find.load(), 0);
        EXPECT_EQ(wrong.load(), 0);
        TxOutputRef after(COutPoint(), CTxOut(-7, CScript()));
        EXPECT_FALSE(iface.LookUpUnspentOutput(coinbase, after));
    });
}

// The base initialisation stops at its first failing step: with the data
// directory locked elsewhere no chain interface is made.
TEST(NodeLifecycle, BaseInitialisationStopsAtALockedDataDirectory) {
    ScratchDir dir;
    fs::create_directories(dir.Path() / "regtest");
    RunInChild([&] {
        // Another holder of the lock (flock belongs to the open file).
        const int fd = open(fs::PathToString(dir.Path() / "regtest" / ".lock").c_str(),
                            O_RDWR | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const ShownMessages shown;
        const std::vector<std::string>& errors = shown.texts;
        InProcessNode node(dir.Path());
        EXPECT_FALSE(node.StartBase());
        EXPECT_EQ(node.Context().chain_interface, nullptr);
        ASSERT_FALSE(errors.empty());
        EXPECT_NE(errors.back().find("Cannot obtain a lock on data directory"), std::string::npos)
            << errors.back();
        close(fd);
    });
}

// A step of the main initialisation that throws once the threads run (a
// setting its reader does not take) is an init error like a step that
// fails: the shutdown that follows takes the threads down, and the context
// goes without the assertion of a context destroyed running.
TEST(NodeLifecycle, ThrowingMainInitialisationStepIsAnInitError) {
    ScratchDir dir;
    fs::create_directories(dir.Path() / "regtest");
    {
        std::ofstream settings(dir.Path() / "regtest" / "settings.json");
        settings << R"({"reindex": 1})";
    }
    RunInChild([&] {
        const ShownMessages shown;
        const std::vector<std::string>& errors = shown.texts;
        {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.StartBase());
            EXPECT_FALSE(node.Node().RunMainInitialisation(nullptr));
            ASSERT_NE(node.Context().scheduler, nullptr);
            node.Stop();
            EXPECT_EQ(node.Context().scheduler, nullptr);
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Found value 1 for reindex in settings file " +
                                 fs::PathToString(dir.Path() / "regtest" / "settings.json") +
                                 ", where -reindex takes true, false or a text");
    });
}

TEST(NodeLifecycle, InProcessRpcWithoutServer) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        EXPECT_EQ(node.Rpc("getblockcount").get_int(), 0);
        const UniValue mined = node.Mine(2);
        ASSERT_EQ(mined.size(), 2u);
        EXPECT_EQ(node.Rpc("getblockcount").get_int(), 2);

        // The waiter returns when another thread mines, not at once. It
        // takes the tip it waits past when its command runs: the block is
        // mined only once the command is running, however long its thread
        // took to get there.
        std::future<UniValue> waited =
            std::async(std::launch::async, [&] { return node.Rpc("waitfornewblock", "[20000]"); });
        EXPECT_TRUE(testlib::WaitUntil(
            [&] {
                const UniValue active = find_value(node.Rpc("getrpcinfo"), "active_commands");
                for (size_t i = 0; i < active.size(); ++i) {
                    if (find_value(active[i], "method").get_str() == "waitfornewblock") return true;
                }
                return false;
            },
            60000));
        EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
        std::vector<interfaces::BlockTip> tips;
        Mutex tips_mutex;
        auto tip_handler = node.Node().handleNotifyBlockTip(
            [&](SynchronizationState, interfaces::BlockTip tip, double progress) {
                LOCK(tips_mutex);
                tips.push_back(tip);
                EXPECT_GT(progress, 0.0);
            });
        const UniValue third = node.Mine(1);
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        const UniValue result = waited.get();
        EXPECT_EQ(find_value(result, "hash").get_str(), third[0].get_str());
        EXPECT_EQ(find_value(result, "height").get_int(), 3);
        {
            LOCK(tips_mutex);
            ASSERT_EQ(tips.size(), 1u);
            EXPECT_EQ(tips[0].block_height, 3);
            EXPECT_EQ(tips[0].block_hash.ToHex(), third[0].get_str());
            EXPECT_EQ(tips[0].block_time, node.Node().ActiveTipTime());
        }
        node.Stop();
    });
}

// A setting written through the chain interface comes back after a restart
// from "settings.json"; a write that fails says so and leaves the file.
TEST(NodeLifecycle, SettingsSurviveARestart) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        UniValue value(UniValue::VOBJ);
        value.pushKV("wallets", "alpha");
        EXPECT_TRUE(node.Chain().WriteSetting("ifacetest", value));
        EXPECT_TRUE(node.Chain().WriteSetting("dropped", UniValue(7)));
        EXPECT_TRUE(node.Chain().WriteSetting("dropped", UniValue()));
        EXPECT_TRUE(node.Chain().ReadSetting("dropped").isNull());
        node.Stop();
    });
    const fs::path settings = dir.Path() / "regtest" / "settings.json";
    const std::string written = ReadFile(settings);
    EXPECT_NE(written.find("alpha"), std::string::npos) << written;
    EXPECT_EQ(written.find("dropped"), std::string::npos) << written;

    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        const UniValue read = node.Chain().ReadSetting("ifacetest");
        ASSERT_TRUE(read.isObject()) << read.write();
        EXPECT_EQ(find_value(read, "wallets").get_str(), "alpha");
        EXPECT_TRUE(node.Chain().ReadSetting("never").isNull());
        // The temporary file the write goes through cannot be made.
        fs::create_directories(node.NetworkDir() / "settings.json.tmp");
        EXPECT_FALSE(node.Chain().WriteSetting("ifacetest", UniValue("beta")));
        // Kept in memory, as the caller asked.
        EXPECT_EQ(node.Chain().ReadSetting("ifacetest").get_str(), "beta");
        fs::remove(node.NetworkDir() / "settings.json.tmp");
        node.Stop();
    });
    EXPECT_EQ(ReadFile(settings), written);
}

}  // namespace
