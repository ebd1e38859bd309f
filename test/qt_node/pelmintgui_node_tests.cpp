// The main window over a real regtest node: the connections icon with 0, 1,
// 4, 7 and 10 tarnvaled children connected to it on loopback, a click on it
// switching the node's network activity (as getnetworkinfo reports it), and
// a start-up warning of the node reaching a modal box with its original
// text; the block indicator and the overlay from the old genesis block to a
// block mined now.
#include <lib/child_process.h>
#include <qt/clientmodel.h>
#include <qt/guiutil_widgets.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/pelmintgui.h>
#include <qt/platformstyle.h>
#include <qt/syncstate.h>
#include <qt_node/gui_node.h>
#include <util/scratch_dir.h>

#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using guinode::RunGuiChild;
using ifacetest::InProcessNode;

struct Peer {
    ScratchDir dir;
    std::unique_ptr<testlib::ChildProcess> process;
};

// A tarnvaled that connects to the node and to nothing else.
std::unique_ptr<Peer> StartPeer(uint16_t node_port) {
    auto peer = std::make_unique<Peer>();
    peer->process = std::make_unique<testlib::ChildProcess>(std::vector<std::string>{
        TARNVALED_PATH, "-regtest", "-datadir=" + fs::PathToString(peer->dir.Path()),
        "-printtoconsole=0", "-server=0", "-listen=0",
        "-connect=127.0.0.1:" + std::to_string(node_port), "-dnsseed=0", "-discover=0",
        "-listenonion=0", "-upnp=0"});
    return peer;
}

TEST(WindowNode, ConnectionIconsNetworkSwitchAndInitWarning) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            interfaces::BlockAndHeaderTipInfo tip;
            ASSERT_TRUE(node.Start(&tip));
            const auto platform = PlatformStyle::forName("other");
            const auto chain = ChainStyle::forChain("regtest");
            PelmintGUI window(node.Node(), platform.get(), chain.get());
            ClientModel model(node.Node(), nullptr);
            window.attachClientModel(&model, &tip);
            window.show();
            EXPECT_EQ(window.windowTitle(), QStringLiteral("Tarnvale Core - [regtest]"));

            // At the old genesis block the window catches up behind the
            // overlay; a block mined now brings it up to date.
            auto* bar = window.findChild<QProgressBar*>(QStringLiteral("syncProgressBar"));
            auto* blocks =
                window.findChild<GUIUtil::ClickableLabel*>(QStringLiteral("labelBlocksIcon"));
            ASSERT_TRUE(bar && blocks);
            EXPECT_TRUE(bar->isVisible());
            EXPECT_TRUE(blocks->toolTip().startsWith(QStringLiteral("<nobr>Catching up...")));
            EXPECT_TRUE(window.modalOverlay()->isLayerVisible());
            node.Mine(1);
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    return blocks->toolTip().startsWith(QStringLiteral("<nobr>Up to date.<br>")) &&
                           !bar->isVisible() && !window.modalOverlay()->isLayerVisible();
                },
                10000));
            auto* control =
                window.findChild<GUIUtil::ClickableLabel*>(QStringLiteral("connectionsControl"));
            ASSERT_NE(control, nullptr);
            const auto shows = [&](const char* icon) {
                return control->pixmap(Qt::ReturnByValue).toImage() ==
                       platform->tintedIcon(QStringLiteral(":/icons/") + icon)
                           .pixmap(16, 16)
                           .toImage();
            };

            std::vector<std::unique_ptr<Peer>> peers;
            const struct {
                size_t peers;
                const char* icon;
            } steps[] = {{0, "connect_0"},
                         {1, "connect_1"},
                         {4, "connect_2"},
                         {7, "connect_3"},
                         {10, "connect_4"}};
            for (const auto& step : steps) {
                while (peers.size() < step.peers) peers.push_back(StartPeer(node.Port()));
                // The icon follows the node's count notifications; the tool
                // tip tells the count that the window last took (this binary
                // loads no translation, so the plural stays as written).
                const QString counted =
                    QStringLiteral("<nobr>%1 active connection(s)").arg(step.peers);
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] {
                        return node.Rpc("getconnectioncount").get_int() ==
                                   static_cast<int>(step.peers) &&
                               control->toolTip().startsWith(counted) && shows(step.icon);
                    },
                    60000))
                    << step.peers << " peers";
            }
            // A click switches the network off, the next on again.
            QTest::mouseClick(control, Qt::LeftButton);
            EXPECT_FALSE(find_value(node.Rpc("getnetworkinfo"), "networkactive").get_bool());
            EXPECT_TRUE(QTest::qWaitFor([&] { return shows("network_disabled"); }, 10000));
            EXPECT_TRUE(control->toolTip().contains(
                QStringLiteral("Click to enable network activity again.")));
            QTest::mouseClick(control, Qt::LeftButton);
            EXPECT_TRUE(find_value(node.Rpc("getnetworkinfo"), "networkactive").get_bool());
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return control->toolTip().contains(QStringLiteral("Click to disable")); },
                10000));

            // A start-up warning raised on a node thread, translated
            // differently: a modal warning box with the original as detail.
            QString title, text, details;
            QTimer answer;
            QObject::connect(&answer, &QTimer::timeout, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    title = box->windowTitle();
                    text = box->text();
                    details = box->detailedText();
                    box->accept();
                }
            });
            answer.start(10);
            std::atomic<bool> raised{false};
            std::thread warning([&] {
                NodeUiSignals::EmitInitWarning(
                    bilingual_str{"Low disk space", "Wenig Speicherplatz"});
                raised = true;
            });
            EXPECT_TRUE(QTest::qWaitFor([&] { return raised.load(); }, 10000));
            warning.join();
            EXPECT_EQ(title, QStringLiteral("Tarnvale Core - Warning"));
            EXPECT_EQ(text, QStringLiteral("Warning: Wenig Speicherplatz"));
            EXPECT_EQ(details, QStringLiteral("Original message:\nLow disk space"));

            window.detachNodeMessageHandlers();
            window.attachClientModel(nullptr);
            for (auto& peer : peers) {
                peer->process->Kill();
                peer->process->Wait();
            }
        },
        300);
}

}  // namespace
