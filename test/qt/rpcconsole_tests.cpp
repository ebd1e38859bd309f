// The node window over a scripted node: the console's history and echo,
// the information labels, the traffic graph's sampling and grid, and the
// peers tab's bans, selection and detail panel; a picture of each tab.
#include <gtest/gtest.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/gui_shot.h>
#include <qt/peers_node.h>
#include <qt/peertablemodel.h>
#include <qt/qt_test_support.h>
#include <qt/rpcconsole.h>
#include <qt/trafficgraphwidget.h>

#include <QCompleter>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSignalSpy>
#include <QSlider>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <string>
#include <vector>

#include "ui_debugwindow.h"

namespace {

class WindowNode : public PeersNode {
public:
    std::vector<std::pair<std::string, int64_t>> banned;
    std::vector<std::string> disconnected;
    int64_t received{0};
    int64_t sent{0};

    bool BanAddress(const CNetAddress& address, int64_t seconds) override {
        banned.emplace_back(address.ToText(), seconds);
        // Keyed by the single-address subnet, so banning one address twice leaves one entry in the
        // table while `banned` records both calls.
        bans[CNetSubnet::SingleAddress(address)] = BanEntry(0, 1000 + seconds);
        return true;
    }
    // True only when an entry was removed; a subnet that is not in the table gives false.
    bool LiftBan(const CNetSubnet& subnet) override { return bans.erase(subnet) > 0; }
    // Only records the request. The peer stays in `peers`, so the peers table keeps its rows after
    // a ban and a test has to erase the peer itself.
    bool DisconnectPeersAtAddress(const CNetAddress& address) override {
        disconnected.push_back(address.ToText());
        return true;
    }
    int64_t BytesReceivedTotal() override { return received; }
    int64_t BytesSentTotal() override { return sent; }
    // Only the combined flag value 3 counts peers, and either direction alone gives 0. That is why
    // the information tab reads "3 (In: 0 / Out: 0)" with three peers added.
    size_t PeerCount(int flags) override { return flags == 3 ? peers.size() : 0; }
    bool IsNetworkActive() override { return true; }
    std::vector<std::string> RpcCommandNames() override { return {"getblockcount", "stop"}; }
    // Answers getnetworkinfo with the subversion that ends up in the user agent label; any other
    // method replies 7, whatever its parameters.
    UniValue ExecuteRpcCommand(const std::string& method, const UniValue&,
                               const std::string&) override {
        if (method == "getnetworkinfo") {
            UniValue info(UniValue::VOBJ);
            info.pushKV("subversion", "/Tarnvale:0.21.3/");
            return info;
        }
        return UniValue(7);
    }
    void AddAt(int64_t id, const std::string& ip, int64_t ping_us, const std::string& agent) {
        PeerStats& stats = Add(id, ip + ":1000", ping_us, agent);
        stats.m_addr = PeerAddressRecord(ParseNumericService(ip, 1000), 0);
        stats.m_version = 70016;
    }
};

struct Window {
    // Declared first because the model and the console both take the node in their constructors.
    // Members are destroyed in reverse order, so the node outlives them both.
    WindowNode node;
    std::unique_ptr<ClientModel> model;
    std::unique_ptr<RPCConsole> console;

    Window() {
        // The pings are not in id order: sorted by descending ping the ids run 2, 3, 1. The second
        // agent holds markup to show whether labels render it.
        node.AddAt(1, "127.0.0.2", 3000, "/one/");
        node.AddAt(2, "127.0.0.3", 9000, "<b>x</b>");
        node.AddAt(3, "127.0.0.4", 5000, "/three/");
        model = std::make_unique<ClientModel>(node, nullptr);
        console = std::make_unique<RPCConsole>(node, nullptr);
        console->attachClientModel(model.get(), 12, 1700000000, 1.0);
    }
    ~Window() {
        // Detach while the model is still alive, then destroy the console before the model and
        // node go.
        console->attachClientModel(nullptr);
        console.reset();
    }
    Ui::RPCConsole& ui() { return console->form(); }
    // Calls the return-pressed slot directly, so the line is handled before Submit returns and no
    // key events or focus are needed.
    void Submit(const QString& line) {
        ui().lineEdit->setText(line);
        console->on_lineEdit_returnPressed();
    }
    // Replaces the selection with the given rows. Each one is added with Select, so several rows
    // accumulate. Row numbers refer to the table's current sort order, not to peer ids.
    void SelectPeerRows(std::initializer_list<int> rows) {
        ui().peerWidget->selectionModel()->clearSelection();
        for (const int row : rows) {
            ui().peerWidget->selectionModel()->select(
                model->peerTableModelHandle()->index(row, 0),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
};

TEST(NodeWindowConsole, HistoryEchoAndBrowsing) {
    Window w;
    QSignalSpy requests(w.console.get(), &RPCConsole::cmdRequest);
    // 51 different lines against a history of 50: "getblockhash 0" is dropped and "getblockhash 1"
    // becomes the oldest.
    for (int i = 0; i <= 50; ++i) w.Submit(QStringLiteral("getblockhash %1").arg(i));
    ASSERT_EQ(w.console->commandHistory().size(), 50);
    EXPECT_EQ(w.console->commandHistory().first(), "getblockhash 1");
    // Re-running moves the entry to the end.
    w.Submit("getblockhash 7");
    EXPECT_EQ(w.console->commandHistory().size(), 50);
    EXPECT_EQ(w.console->commandHistory().last(), "getblockhash 7");
    // The unfiltered line goes to the executor, the filtered one is kept.
    for (const char* line : {"walletpassphrase \"pw\" 3", "walletPassphrase(\"pw\",3)",
                             "createwallet w false false pw", "importdescriptors []"}) {
        w.Submit(line);
        EXPECT_EQ(requests.last()[0].toString(), line);
        EXPECT_TRUE(requests.last()[1].toString().isNull());
        EXPECT_TRUE(w.console->commandHistory().last().endsWith(QString::fromUtf8("(…)")))
            << w.console->commandHistory().last().toStdString();
    }
    // The echo in the message area must use the filtered line too, or the passphrase would stay on
    // screen.
    EXPECT_FALSE(w.ui().messagesWidget->toPlainText().contains("\"pw\""));

    // Text not yet submitted is kept while browsing. Two steps back reach the createwallet entry,
    // one forward returns to importdescriptors, and one more goes past the newest entry and
    // restores "typed".
    w.ui().lineEdit->setText("typed");
    w.console->browseHistory(-1);
    EXPECT_EQ(w.ui().lineEdit->text(), QString::fromUtf8("importdescriptors(…)"));
    w.console->browseHistory(-1);
    w.console->browseHistory(1);
    w.console->browseHistory(1);
    EXPECT_EQ(w.ui().lineEdit->text(), "typed");

    // A line the scanner refuses is not sent and stays in the field.
    const int sent = requests.count();
    // Installed before the submit because the error box opens during that call and has to be
    // accepted from inside it.
    ModalAnswer answer([](QWidget* box) {
        EXPECT_EQ(static_cast<QMessageBox*>(box)->text(), "Error: Invalid Syntax");
        static_cast<QMessageBox*>(box)->accept();
    });
    w.Submit("getblockhash 0,,1");
    EXPECT_TRUE(answer.Answered());
    EXPECT_EQ(requests.count(), sent);
    EXPECT_EQ(w.ui().lineEdit->text(), "getblockhash 0,,1");

    // The clear button keeps the history.
    QTest::mouseClick(w.ui().clearButton, Qt::LeftButton);
    EXPECT_EQ(w.console->commandHistory().size(), 50);
}

TEST(NodeWindowConsole, CompletesCommandsAndTheirHelp) {
    Window w;
    EXPECT_TRUE(w.ui().lineEdit->isEnabled());
    const QAbstractItemModel* words = w.ui().lineEdit->completer()->model();
    QStringList all;
    for (int row = 0; row < words->rowCount(); ++row) all << words->index(row, 0).data().toString();
    // Every command appears alone and with "help " in front, plus the console's own help-console.
    // The list is sorted, and a space sorts before a hyphen, so "help stop" precedes
    // "help-console".
    EXPECT_EQ(all, (QStringList{"getblockcount", "help getblockcount", "help stop", "help-console",
                                "stop"}));
}

// The size stays within 4 to 40. A step past either end changes nothing, and a step back inside
// the range works again.
TEST(NodeWindowConsole, FontSizeLimits) {
    Window w;
    w.console->setFontSize(40);
    w.console->fontBigger();
    EXPECT_EQ(w.console->consoleFontSize(), 40);
    w.console->setFontSize(4);
    w.console->fontSmaller();
    EXPECT_EQ(w.console->consoleFontSize(), 4);
    w.console->fontBigger();
    EXPECT_EQ(w.console->consoleFontSize(), 5);
}

TEST(NodeWindowInformation, LabelsMempoolAndGraphRange) {
    Window w;
    EXPECT_EQ(w.ui().clientUserAgent->text(), "/Tarnvale:0.21.3/");
    EXPECT_EQ(w.ui().clientUserAgent->textFormat(), Qt::PlainText);
    EXPECT_EQ(w.ui().numberOfBlocks->text(), "12");
    EXPECT_EQ(w.ui().numberOfConnections->text(), "3 (In: 0 / Out: 0)");
    EXPECT_EQ(w.ui().networkName->text(), "main");
    EXPECT_EQ(w.ui().berkeleyDBVersion->text(), "Berkeley DB (stub)");
    // Units are decimal, switching to MB at 1000000 bytes. The digits are cut rather than rounded:
    // 999999 bytes is 999.999 KB and shows as 999.99, not 1000.00.
    const struct {
        size_t bytes;
        const char* text;
    } sizes[] = {{0, "0.00 KB"}, {999999, "999.99 KB"}, {1000000, "1.00 MB"}, {1234567, "1.23 MB"}};
    for (const auto& s : sizes) {
        w.console->setMempoolSize(5, s.bytes);
        EXPECT_EQ(w.ui().mempoolSize->text(), s.text);
    }
    EXPECT_EQ(w.ui().sldGraphRange->value(), 6);
    // One slider step is 5 minutes and the interval grows in proportion: 5 minutes is 300000 ms,
    // or 800 samples of 375 ms. Step 288 is 1440 minutes, so 108000 ms a sample.
    const struct {
        int slider;
        int interval_ms;
    } ranges[] = {{1, 375}, {6, 2250}, {288, 108000}};
    for (const auto& r : ranges) {
        // QSlider emits valueChanged only on a real change, so the slider first moves to another
        // value. That way the second call always triggers the update, even for 6, the starting
        // position.
        w.ui().sldGraphRange->setValue(r.slider == 6 ? 7 : 6);
        w.ui().sldGraphRange->setValue(r.slider);
        EXPECT_EQ(w.ui().trafficGraph->sampleIntervalMs(), r.interval_ms);
        EXPECT_EQ(w.ui().trafficGraph->graphRangeMinutes(), r.slider * 5);
    }
    w.console->updateAlerts("a warning");
    EXPECT_FALSE(w.ui().label_alerts->isHidden());
}

// The colour of the grid at (x, y) of the graph's picture.
QRgb PixelAt(TrafficGraphWidget& graph, int x, int y) { return graph.grab().toImage().pixel(x, y); }

TEST(TrafficGraph, SamplesGridAndClear) {
    WindowNode node;
    ClientModel model(node, nullptr);
    TrafficGraphWidget graph;
    graph.resize(200, 120);
    graph.setGraphRangeMins(5);  // 375 ms a sample
    graph.attachClientModel(&model);
    // Plain black before any traffic.
    EXPECT_EQ(PixelAt(graph, 100, 70), qRgb(0, 0, 0));
    // 9600 bytes in 375 ms: 25 KB/s.
    node.received = 9600;
    // Called directly instead of waiting for time to pass. The rate uses the nominal interval:
    // 9600 / 1024 = 9.375 KB over 0.375 s gives 25.
    graph.updateRates();
    EXPECT_FLOAT_EQ(graph.maximumRate(), 25.0f);
    // h = 100: the 10 KB/s lines at y 70 and 30, the 1 KB/s lines every 4
    // pixels in the darker gray, none at 10 and 20.
    const QRgb gray = QColor(Qt::gray).rgb();
    const QRgb dark = QColor(Qt::gray).darker(200).rgb();
    // With a maximum of 25 over 100 pixels, a rate r is drawn at y = 110 - 4r: 10 gives 70, 20
    // gives 30, 1 gives 106 and 11 gives 66. Row 68 lies between two lines and stays black.
    EXPECT_EQ(PixelAt(graph, 100, 70), gray);
    EXPECT_EQ(PixelAt(graph, 100, 30), gray);
    EXPECT_EQ(PixelAt(graph, 100, 106), dark);
    EXPECT_EQ(PixelAt(graph, 100, 66), dark);
    EXPECT_EQ(PixelAt(graph, 100, 68), qRgb(0, 0, 0));
    EXPECT_TRUE(GuiShot(graph, "trafficgraph-25kbs"));

    // With the sample above this makes 851, more than the series may hold, so the oldest ones must
    // be dropped in both directions.
    for (int i = 0; i < 850; ++i) graph.updateRates();
    EXPECT_EQ(graph.incomingSamples().size(), TrafficGraphWidget::SAMPLE_COUNT);
    EXPECT_EQ(graph.outgoingSamples().size(), TrafficGraphWidget::SAMPLE_COUNT);
    // After a clear the first sample counts only what came since.
    node.received += 1000;
    // The clear has to take the current totals as its new baseline. The 1000 bytes before it are
    // then ignored, and the 384 after it give 0.375 KB in 0.375 s, which is 1 KB/s.
    graph.clear();
    node.received += 384;
    graph.updateRates();
    ASSERT_EQ(graph.incomingSamples().size(), 1);
    EXPECT_FLOAT_EQ(graph.incomingSamples().front(), 384.0f / 1024 * 1000 / 375);
}

TEST(NodeWindowPeers, BanUnbanSelectionAndDetails) {
    Window w;
    Ui::RPCConsole& ui = w.ui();
    EXPECT_TRUE(ui.banlistWidget->isHidden());
    EXPECT_TRUE(ui.detailWidget->isHidden());

    // The user agent shows as the text it is.
    w.SelectPeerRows({1});
    EXPECT_FALSE(ui.detailWidget->isHidden());
    EXPECT_EQ(ui.peerSubversion->text(), "<b>x</b>");
    // With automatic format detection a QLabel would render the tags, letting a remote peer style
    // the window through its user agent.
    EXPECT_EQ(ui.peerSubversion->textFormat(), Qt::PlainText);
    EXPECT_EQ(ui.peerHeading->text(), "127.0.0.3:1000 (node id: 2)");
    EXPECT_EQ(ui.peerPermissions->text(), "N/A");

    // The followed peer stays selected when the table re-sorts.
    w.model->peerTableModelHandle()->sort(PeerTableModel::Ping, Qt::DescendingOrder);
    const QModelIndexList selected = ui.peerWidget->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected.first().row(), 0);
    EXPECT_EQ(selected.first().data().toLongLong(), 2);

    // Two peers banned for an hour; the ban list shows them after one refresh.
    int refreshes = 0;
    QObject::connect(w.model->banTableModelHandle(), &QAbstractItemModel::layoutChanged,
                     [&] { ++refreshes; });
    w.SelectPeerRows({0, 2});
    w.console->banSelectedNode(3600);
    EXPECT_EQ(w.node.banned, (std::vector<std::pair<std::string, int64_t>>{{"127.0.0.3", 3600},
                                                                           {"127.0.0.2", 3600}}));
    EXPECT_EQ(w.node.disconnected, (std::vector<std::string>{"127.0.0.3", "127.0.0.2"}));
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(w.model->banTableModelHandle()->rowCount(), 2);
    EXPECT_FALSE(ui.banlistWidget->isHidden());
    // Banning also drops the peer selection, so the detail panel closes and the heading returns to
    // its prompt.
    EXPECT_TRUE(ui.detailWidget->isHidden());
    EXPECT_EQ(ui.peerHeading->text(), "Select a peer to view detailed information.");

    ui.banlistWidget->selectRow(0);
    w.console->unbanSelectedNode();
    // Row 0 is selected again because the first unban removed its entry and the remaining ban is
    // now in that row. The list hides once the last ban is gone.
    ui.banlistWidget->selectRow(0);
    w.console->unbanSelectedNode();
    EXPECT_TRUE(w.node.bans.empty());
    EXPECT_TRUE(ui.banlistWidget->isHidden());

    // A followed peer that leaves clears the selection.
    w.SelectPeerRows({0});
    // The node's own list is still in the order of adding, so index 1 is id 2, the same peer that
    // the sorted table shows in row 0.
    w.node.peers.erase(w.node.peers.begin() + 1);  // id 2
    w.model->peerTableModelHandle()->refresh();
    EXPECT_TRUE(ui.peerWidget->selectionModel()->selectedRows().isEmpty());
    EXPECT_TRUE(ui.detailWidget->isHidden());
}

TEST(NodeWindow, PictureOfEachTab) {
    Window w;
    // Gives the console tab a reply to show, and the selected row below opens the detail panel on
    // the peers tab.
    w.console->message(RPCConsole::Reply, "{\n  \"blocks\": 12\n}");
    w.SelectPeerRows({0});
    for (const auto tab : {RPCConsole::TabTypes::InformationTab, RPCConsole::TabTypes::ConsoleTab,
                           RPCConsole::TabTypes::TrafficTab, RPCConsole::TabTypes::PeersTab}) {
        w.console->setTabFocus(tab);
        w.console->show();
        // The picture's name carries the tab's numeric value, so reordering the enum changes which
        // name belongs to which tab.
        EXPECT_TRUE(
            GuiShot(*w.console, QStringLiteral("nodewindow-%1").arg(static_cast<int>(tab))));
    }
    // The ampersand is Qt's mnemonic marker: it underlines the P and is part of the caption
    // string.
    EXPECT_EQ(w.console->tabCaption(RPCConsole::TabTypes::PeersTab), "&Peers");
    EXPECT_EQ(RPCConsole::tabKeySequence(RPCConsole::TabTypes::TrafficTab), QKeySequence("Ctrl+N"));
    w.console->hide();
}

}  // namespace
