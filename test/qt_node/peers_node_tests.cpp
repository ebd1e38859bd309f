// The peers tab over a real regtest node with three tarnvaled children on
// loopback (each listening on an address of its own, reached by the node
// through "addnode"): the stable ping sort, a peer that leaves, the
// selection that follows its peer, bans of two selected peers for an hour
// and lifting them, checked through "listbanned".
#include <lib/child_process.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/peertablemodel.h>
#include <qt/rpcconsole.h>
#include <qt_node/gui_node.h>
#include <util/scratch_dir.h>
#include <util/time.h>

#include <QAction>
#include <QTableView>
#include <QTest>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ui_debugwindow.h"

namespace {

using guinode::RunGuiChild;
using ifacetest::FreeLoopbackPort;
using ifacetest::InProcessNode;

struct Child {
    std::string address;
    ScratchDir dir;
    std::unique_ptr<testlib::ChildProcess> process;
};

std::vector<int64_t> IdsInRows(const PeerTableModel& model) {
    std::vector<int64_t> ids;
    for (int row = 0; row < model.rowCount(); ++row)
        ids.push_back(std::get<0>(*model.entryAtRow(row)).m_id);
    return ids;
}

int64_t IdOfAddress(const PeerTableModel& model, const std::string& address) {
    for (int row = 0; row < model.rowCount(); ++row) {
        const PeerStats& stats = std::get<0>(*model.entryAtRow(row));
        if (stats.m_addr_name == address) return stats.m_id;
    }
    return -1;
}

// The context-menu entry of the window with that text.
QAction* Action(QWidget& window, const QString& text) {
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text() == text) return action;
    }
    ADD_FAILURE() << "no menu entry " << text.toStdString();
    static QAction none(nullptr);
    return &none;
}

void SelectRowsOf(QTableView& view, const PeerTableModel& model, const std::vector<int64_t>& ids) {
    view.selectionModel()->clearSelection();
    for (const int64_t id : ids) {
        view.selectionModel()->select(model.index(model.rowForPeerId(id), 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

TEST(PeersNode, SortLeaveFollowBanAndUnban) {
    ScratchDir dir;
    RunGuiChild(
        [&] {
            InProcessNode node(dir.Path());
            ASSERT_TRUE(node.Start());
            std::vector<std::unique_ptr<Child>> children;
            for (const char* ip : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
                auto child = std::make_unique<Child>();
                child->address = std::string(ip) + ":" + std::to_string(FreeLoopbackPort());
                child->process = std::make_unique<testlib::ChildProcess>(std::vector<std::string>{
                    TARNVALED_PATH, "-regtest", "-datadir=" + fs::PathToString(child->dir.Path()),
                    "-printtoconsole=0", "-server=0", "-listen=1", "-bind=" + child->address,
                    "-connect=0", "-dnsseed=0", "-discover=0", "-listenonion=0", "-upnp=0"});
                children.push_back(std::move(child));
            }
            ClientModel model(node.Node(), nullptr);
            PeerTableModel& peers = *model.peerTableModelHandle();
            // The children need a moment to listen.
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    for (const auto& child : children) {
                        if (IdOfAddress(peers, child->address) < 0) {
                            try {
                                node.Rpc("addnode", "[\"" + child->address + "\", \"onetry\"]");
                            } catch (...) {
                            }
                        }
                    }
                    peers.refresh();
                    if (peers.rowCount() != 3) return false;
                    // Each peer's first ping answered too: one answered
                    // during the refreshes below would rightly move its row.
                    for (int row = 0; row < 3; ++row) {
                        const PeerStats& stats = std::get<0>(*peers.entryAtRow(row));
                        if (stats.m_clean_user_agent.empty() ||
                            stats.m_min_ping_us == std::numeric_limits<int64_t>::max())
                            return false;
                    }
                    return true;
                },
                60000));

            // Stable over refreshes, and equal keys (one user agent for all
            // three) keep the node's order.
            peers.sort(PeerTableModel::Ping, Qt::DescendingOrder);
            const std::vector<int64_t> sorted = IdsInRows(peers);
            for (int i = 0; i < 20; ++i) {
                peers.refresh();
                EXPECT_EQ(IdsInRows(peers), sorted);
            }
            for (size_t i = 1; i < sorted.size(); ++i) {
                EXPECT_GE(std::get<0>(*peers.entryAtRow(i - 1)).m_min_ping_us,
                          std::get<0>(*peers.entryAtRow(i)).m_min_ping_us);
            }
            std::vector<PeerStatsEntry> in_node_order;
            node.Node().CollectPeerStatistics(in_node_order);
            std::vector<int64_t> node_order;
            for (const PeerStatsEntry& entry : in_node_order)
                node_order.push_back(std::get<0>(entry).m_id);
            for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                peers.sort(PeerTableModel::UserAgent, order);
                EXPECT_EQ(IdsInRows(peers), node_order);
            }

            RPCConsole console(node.Node(), nullptr);
            console.attachClientModel(&model, 0, 0, 1.0);
            Ui::RPCConsole& ui = console.form();

            // The selected peer stays selected when the table re-sorts.
            const int64_t followed = IdOfAddress(peers, children[1]->address);
            SelectRowsOf(*ui.peerWidget, peers, {followed});
            peers.sort(PeerTableModel::NodeId, Qt::DescendingOrder);
            peers.sort(PeerTableModel::NodeId, Qt::AscendingOrder);
            ASSERT_EQ(ui.peerWidget->selectionModel()->selectedRows().size(), 1);
            EXPECT_EQ(ui.peerWidget->selectionModel()->selectedRows().first().data().toLongLong(),
                      followed);

            // A child that leaves is dropped at the next refresh.
            const int64_t leaving = IdOfAddress(peers, children[2]->address);
            children[2]->process->Kill();
            children[2]->process->Wait();
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    peers.refresh();
                    return peers.rowCount() == 2;
                },
                30000));
            EXPECT_EQ(peers.rowForPeerId(leaving), -1);

            // Ban the two left for an hour.
            int refreshes = 0;
            QObject::connect(model.banTableModelHandle(), &QAbstractItemModel::layoutChanged,
                             [&] { ++refreshes; });
            SelectRowsOf(*ui.peerWidget, peers,
                         {IdOfAddress(peers, children[0]->address),
                          IdOfAddress(peers, children[1]->address)});
            const int64_t now = SystemTimeSeconds();
            Action(console, "Ban for 1 &hour")->trigger();
            EXPECT_EQ(refreshes, 1);
            EXPECT_EQ(model.banTableModelHandle()->rowCount(), 2);
            const UniValue banned = node.Rpc("listbanned");
            ASSERT_EQ(banned.size(), 2u);
            std::vector<std::string> subnets;
            for (size_t i = 0; i < banned.size(); ++i) {
                subnets.push_back(find_value(banned[i], "address").get_str());
                EXPECT_NEAR(find_value(banned[i], "banned_until").get_int64() - now, 3600, 5);
            }
            std::sort(subnets.begin(), subnets.end());
            EXPECT_EQ(subnets, (std::vector<std::string>{"127.0.0.2/32", "127.0.0.3/32"}));
            EXPECT_FALSE(ui.banlistWidget->isHidden());

            for (int i = 0; i < 2; ++i) {
                ui.banlistWidget->selectRow(0);
                Action(console, "&Unban")->trigger();
            }
            EXPECT_EQ(node.Rpc("listbanned").size(), 0u);
            EXPECT_EQ(model.banTableModelHandle()->rowCount(), 0);
            console.attachClientModel(nullptr);
        },
        300);
}

}  // namespace
