// The client model, the information tab and the console over a real
// regtest node: the tip throttle in initial download and after it, the
// connection directions, the proxy text, the labels against the node's own
// RPC answers, and command lines through the real executor.
#include <chainparams.h>
#include <lib/block_factory.h>
#include <lib/raw_peer.h>
#include <qt/clientmodel.h>
#include <qt/gui_shot.h>
#include <qt/rpcconsole.h>
#include <qt/rpcexecutor.h>
#include <qt_node/gui_node.h>
#include <rpc/server.h>
#include <streams.h>
#include <uint256.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <atomic>
#include <string>
#include <vector>

#include "ui_debugwindow.h"

namespace {

using guinode::Quoted;

// Submits a block at `height` on `prev` stamped `time`; its hash.
uint256 SubmitOldBlock(ifacetest::InProcessNode& node, int height, const uint256& prev,
                       int64_t time) {
    CBlock block =
        testlib::BlockOf(prev, static_cast<uint32_t>(time), {testlib::CoinbaseTx(height)});
    testlib::SolveBlock(block, ActiveChainParams().GetConsensus());
    CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    stream << block;
    const UniValue result = node.Rpc(
        "submitblock", Quoted(BytesToHex(std::span<const unsigned char>(
                           reinterpret_cast<const unsigned char*>(stream.data()), stream.size()))));
    EXPECT_TRUE(result.isNull()) << result.write();
    return block.GetHash();
}
using guinode::RunGuiChild;
using ifacetest::InProcessNode;

// The heights of the delivered block (not header) notifications, with the
// sync state of each.
std::vector<std::pair<int, SynchronizationState>> Blocks(const QSignalSpy& spy) {
    std::vector<std::pair<int, SynchronizationState>> out;
    for (const QList<QVariant>& args : spy) {
        if (!args[3].toBool())
            out.emplace_back(args[0].toInt(), args[4].value<SynchronizationState>());
    }
    return out;
}

int Headers(const QSignalSpy& spy) {
    int count = 0;
    for (const QList<QVariant>& args : spy) count += args[3].toBool() ? 1 : 0;
    return count;
}

TEST(ClientModelNode, TipsConnectionsAndSources) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Node& iface = node.Node();
        // Blocks stamped just after the genesis block keep the node in its
        // initial download.
        ASSERT_TRUE(iface.InInitialBlockDownload());
        const UniValue genesis =
            node.Rpc("getblockheader", Quoted(node.Rpc("getblockhash", "[0]").get_str()));
        const int64_t genesis_time = find_value(genesis, "time").get_int64();

        ClientModel model(iface, nullptr);
        QSignalSpy tips(&model, &ClientModel::numBlocksChanged);
        ClientModel::lastThrottledNotifyMillis(false) = 0;
        ClientModel::lastThrottledNotifyMillis(true) = 0;
        const uint256 first = SubmitOldBlock(
            node, 1, uint256S(find_value(genesis, "hash").get_str()), genesis_time + 60);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !Blocks(tips).empty(); }));
        // The delivery started the throttle's window; the next block comes
        // within it, however slowly this machine submits it.
        EXPECT_GT(ClientModel::lastThrottledNotifyMillis(false).load(), 0);
        ClientModel::lastThrottledNotifyMillis(false) = SystemTimeMillis() + 3600 * 1000;
        const uint256 second = SubmitOldBlock(node, 2, first, genesis_time + 120);
        // Headers are not held back during the download.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Headers(tips) == 2; }));
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.tipBlockHashCached() == second; }));
        ASSERT_TRUE(iface.InInitialBlockDownload());
        EXPECT_EQ(Blocks(tips), (std::vector<std::pair<int, SynchronizationState>>{
                                    {1, SynchronizationState::INIT_DOWNLOAD}}));
        EXPECT_EQ(model.cachedHeaderTip().height, 2);
        ClientModel::lastThrottledNotifyMillis(false) = 0;

        // Out of the download every block is delivered (block 3's own
        // delivery depends on the state it ended the download in).
        node.Mine(1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !iface.InInitialBlockDownload(); }));
        node.Mine(3);
        const auto after_download = [&] {
            std::vector<std::pair<int, SynchronizationState>> later;
            for (const auto& tip : Blocks(tips)) {
                if (tip.first > 3) later.push_back(tip);
            }
            return later;
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return after_download().size() == 3; }));
        EXPECT_EQ(after_download(), (std::vector<std::pair<int, SynchronizationState>>{
                                        {4, SynchronizationState::POST_INIT},
                                        {5, SynchronizationState::POST_INIT},
                                        {6, SynchronizationState::POST_INIT}}));

        // Directions: none, in, out, all, none.
        std::vector<int> counts;
        for (const int flags : {0, 1, 2, 3, 4}) counts.push_back(model.connectionCount(flags));
        EXPECT_EQ(counts, (std::vector<int>{0, 0, 0, 0, 0}));
        EXPECT_EQ(model.syncSourceKind(), SyncSource::None);
        testlib::RawPeer first_peer;
        testlib::RawPeer second_peer;
        ASSERT_TRUE(first_peer.Connect(node.Port(), "127.0.0.2"));
        ASSERT_TRUE(second_peer.Connect(node.Port(), "127.0.0.3"));
        QSignalSpy connections(&model, &ClientModel::numConnectionsChanged);
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.connectionCount(3) == 2; }, 10000));
        counts.clear();
        for (const int flags : {0, 1, 2, 3, 4}) counts.push_back(model.connectionCount(flags));
        EXPECT_EQ(counts, (std::vector<int>{0, 2, 0, 2, 0}));
        EXPECT_EQ(model.syncSourceKind(), SyncSource::Network);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !connections.isEmpty(); }));

        QString proxy = "unchanged";
        EXPECT_FALSE(model.proxyAddressText(proxy));
        EXPECT_EQ(proxy, "unchanged");
    });
}

// A reindex of 1,500 blocks with the client model attached before the main
// initialisation: the blocks come from the reindex even with a peer
// connected. (The throttle of each state is the unit tests' table: this
// node announces a reindexed chain in a tip or two.)
TEST(ClientModelNode, ReindexIsTheSourceWithPeersConnected) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        node.Mine(1500);
    });
    RunGuiChild([&] {
        InProcessNode node(dir.Path(), {"-reindex"});
        ASSERT_TRUE(node.StartBase());
        interfaces::Node& iface = node.Node();
        std::atomic<int> raised_headers{0};
        std::atomic<int> raised_blocks{0};
        const auto header_count = iface.handleNotifyHeaderTip(
            [&](SynchronizationState state, interfaces::BlockTip, double) {
                if (state == SynchronizationState::INIT_REINDEX) ++raised_headers;
            });
        const auto block_count = iface.handleNotifyBlockTip(
            [&](SynchronizationState state, interfaces::BlockTip, double) {
                if (state == SynchronizationState::INIT_REINDEX) ++raised_blocks;
            });
        ClientModel model(iface, nullptr);
        QSignalSpy tips(&model, &ClientModel::numBlocksChanged);
        ClientModel::lastThrottledNotifyMillis(false) = 0;
        ClientModel::lastThrottledNotifyMillis(true) = 0;
        ASSERT_TRUE(iface.RunMainInitialisation(nullptr));
        testlib::RawPeer peer;
        ASSERT_TRUE(peer.Connect(node.Port(), "127.0.0.2"));
        bool seen_reindex_source = false;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                if (iface.IsReindexing() && model.connectionCount(3) > 0) {
                    seen_reindex_source =
                        seen_reindex_source || model.syncSourceKind() == SyncSource::Reindex;
                }
                return iface.ActiveChainHeight() == 1500 && !iface.IsReindexing();
            },
            120000));
        QTest::qWait(50);
        int delivered_headers = 0;
        int delivered_blocks = 0;
        for (const QList<QVariant>& args : tips) {
            if (args[4].value<SynchronizationState>() != SynchronizationState::INIT_REINDEX)
                continue;
            ++(args[3].toBool() ? delivered_headers : delivered_blocks);
        }
        // This node announces the reindexed chain in few tips; none is
        // delivered that was not raised.
        EXPECT_GE(raised_blocks.load(), 1);
        EXPECT_LE(delivered_blocks, raised_blocks.load());
        EXPECT_LE(delivered_headers, raised_headers.load());
        EXPECT_TRUE(seen_reindex_source) << "the reindex ended before a peer was connected";
    });
}

TEST(ClientModelNode, ProxyTextWithProxy) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path(), {"-proxy=127.0.0.1:19050"});
        ASSERT_TRUE(node.Start());
        ClientModel model(node.Node(), nullptr);
        QString proxy;
        EXPECT_TRUE(model.proxyAddressText(proxy));
        EXPECT_EQ(proxy, "127.0.0.1:19050");
    });
}

TEST(ConsoleNode, CommandLinesThroughTheExecutor) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        const std::string genesis_tx =
            find_value(
                node.Rpc("getblock", "[\"" + node.Rpc("getblockhash", "[0]").get_str() + "\", 1]"),
                "tx")[0]
                .get_str();
        QThread thread;
        auto* executor = new RPCExecutor(node.Node());
        executor->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, executor, &QObject::deleteLater);
        thread.start();
        QSignalSpy replies(executor, &RPCExecutor::reply);
        const struct {
            const char* line;
            int category;
            std::string reply;
        } cases[] = {
            {"getblockcount", CONSOLE_REPLY, "0"},
            {"getblock(getblockhash(0),1)[tx][0]", CONSOLE_REPLY, genesis_tx},
            {"getblockhash 0,,1", CONSOLE_ERROR, "Error: Invalid Syntax"},
            {"getblockhash \"0", CONSOLE_ERROR, "Parse error: unbalanced ' or \""},
            {"nosuchmethod", CONSOLE_ERROR, "Method not found (code -32601)"},
            {"()", CONSOLE_ERROR, "Error: Invalid Syntax"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            replies.clear();
            QMetaObject::invokeMethod(executor, "request", Qt::QueuedConnection,
                                      Q_ARG(QString, c.line), Q_ARG(QString, QString()));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !replies.isEmpty(); }, 10000));
            EXPECT_EQ(replies[0][0].toInt(), c.category);
            EXPECT_EQ(replies[0][1].toString().toStdString(), c.reply);
        }
        thread.quit();
        thread.wait();
    });
}

// The node window offers its timer backend to the RPC server: deferred
// work of a command (a wallet's relock) then runs on Qt timers; withdrawn
// with the window.
TEST(ConsoleNode, TimerBackendRunsDeferredWork) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        {
            RPCConsole console(node.Node(), nullptr);
            bool fired = false;
            ScheduleRpcTimer(
                "relock", [&] { fired = true; }, 1);
            EXPECT_FALSE(fired);
            EXPECT_TRUE(QTest::qWaitFor([&] { return fired; }, 5000));
        }
        EXPECT_THROW(ScheduleRpcTimer(
                         "relock", [] {}, 1),
                     UniValue);
    });
}

// A wallet unlocked from the console for 3 s locks again on the window's
// timer backend, and the passphrases of the lines stay out of the history.
TEST(ConsoleNode, WalletPassphraseRelocksOnTheWindowsTimer) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        RPCConsole console(node.Node(), nullptr);
        Ui::RPCConsole& ui = console.form();
        QThread thread;
        auto* executor = new RPCExecutor(node.Node());
        executor->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, executor, &QObject::deleteLater);
        thread.start();
        QSignalSpy replies(executor, &RPCExecutor::reply);
        const auto run = [&](const QString& line) {
            replies.clear();
            QMetaObject::invokeMethod(executor, "request", Qt::QueuedConnection,
                                      Q_ARG(QString, line), Q_ARG(QString, QString()));
            EXPECT_TRUE(QTest::qWaitFor([&] { return !replies.isEmpty(); }, 20000))
                << line.toStdString();
            return replies.isEmpty()
                       ? std::make_pair(-1, QString())
                       : std::make_pair(replies[0][0].toInt(), replies[0][1].toString());
        };
        const auto unlocked_until = [&] {
            return find_value(node.Rpc("getwalletinfo"), "unlocked_until").get_int64();
        };
        EXPECT_EQ(run("createwallet w1 false false pw").first, CONSOLE_REPLY);
        EXPECT_EQ(unlocked_until(), 0);
        const auto unlock = run("walletpassphrase \"pw\" 3");
        EXPECT_EQ(unlock.first, CONSOLE_REPLY) << unlock.second.toStdString();
        EXPECT_GT(unlocked_until(), 0);
        // The relock runs on a Qt timer of this thread's event loop.
        EXPECT_TRUE(QTest::qWaitFor([&] { return unlocked_until() == 0; }, 10000));

        // The same lines typed into the window: the history keeps the
        // command's name only.
        for (const char* line : {"walletpassphrase \"pw\" 3", "createwallet(w2,false,false,pw2)"}) {
            ui.lineEdit->setText(line);
            console.on_lineEdit_returnPressed();
        }
        EXPECT_FALSE(ui.messagesWidget->toPlainText().contains("pw"));
        thread.quit();
        thread.wait();
    });
}

TEST(ConsoleNode, InformationTabAgainstTheNode) {
    ScratchDir dir;
    RunGuiChild([&] {
        InProcessNode node(dir.Path());
        interfaces::BlockAndHeaderTipInfo tip;
        ASSERT_TRUE(node.Start(&tip));
        node.Mine(3);
        const UniValue network = node.Rpc("getnetworkinfo");
        const UniValue chain = node.Rpc("getblockchaininfo");
        {
            ClientModel model(node.Node(), nullptr);
            RPCConsole console(node.Node(), nullptr);
            // The wallet client answers only once a model says the node is up.
            EXPECT_EQ(console.form().berkeleyDBVersion->text(), "N/A");
            console.attachClientModel(&model, node.Node().ActiveChainHeight(),
                                      node.Node().ActiveTipTime(), 1.0);
            Ui::RPCConsole& ui = console.form();
            EXPECT_EQ(ui.clientUserAgent->text().toStdString(),
                      find_value(network, "subversion").get_str());
            EXPECT_EQ(ui.networkName->text().toStdString(), find_value(chain, "chain").get_str());
            EXPECT_EQ(ui.numberOfBlocks->text().toInt(), find_value(chain, "blocks").get_int());
            EXPECT_EQ(ui.numberOfConnections->text(), "0 (In: 0 / Out: 0)");
            EXPECT_TRUE(ui.berkeleyDBVersion->text().startsWith("Berkeley DB 5.3"))
                << ui.berkeleyDBVersion->text().toStdString();
            EXPECT_EQ(ui.dataDir->text().toStdString(), fs::PathToString(node.NetworkDir()));
            // A command typed into the console comes back in the output.
            ui.lineEdit->setText("getblockcount");
            console.on_lineEdit_returnPressed();
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return ui.messagesWidget->toPlainText().contains(
                        QRegularExpression("\\b3\\s*$"));
                },
                10000));
            for (int tab = 0; tab < 4; ++tab) {
                console.setTabFocus(static_cast<RPCConsole::TabTypes>(tab));
                console.show();
                EXPECT_TRUE(GuiShot(console, QStringLiteral("nodewindow-regtest-%1").arg(tab)));
            }
            console.attachClientModel(nullptr);
        }
    });
}

}  // namespace
