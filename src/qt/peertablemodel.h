// PeerTableModel: the connected peers as the node window's peer list shows
// them, one row per peer, from a snapshot of the node's statistics that
// refresh() replaces as a whole (every 250 ms while the window shows it).
// A sort keeps rows with equal keys in the node's order, so that they do not
// jump between refreshes; the view keeps its selection through rowForPeerId.
//
// Thread safety: GUI thread only.
#ifndef TARNVALE_QT_PEERTABLEMODEL_H
#define TARNVALE_QT_PEERTABLEMODEL_H

#include <interfaces/node.h>
#include <net.h>
#include <net_processing.h>

#include <QAbstractTableModel>
#include <QStringList>
#include <QTimer>
#include <map>
#include <tuple>

using PeerStatsEntry = std::tuple<PeerStats, bool, PeerStateStats>;

// The model's rows: the last snapshot in display order, the sort the view
// asked for and where each peer id stands.
struct PeerTableCache {
    interfaces::PeerStatsList rows;
    int sort_column{-1};  // -1: the node's order
    Qt::SortOrder sort_order{Qt::AscendingOrder};
    std::map<int64_t, int> row_of_id;

    // Replaces the rows with the node's peers, sorted; the first row of a
    // repeated id is the one rowForPeerId finds.
    void reload(interfaces::Node& node);
};

class PeerTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum PeerColumn {
        NodeId = 0,
        NodeService = 1,
        Ping = 2,
        Sent = 3,
        Received = 4,
        UserAgent = 5
    };
    static constexpr int REFRESH_INTERVAL_MS = 250;

    PeerTableModel(interfaces::Node& node, QObject* parent);

    // The cached entry of `row`, valid until the next refresh; null outside.
    const PeerStatsEntry* entryAtRow(int row) const;
    // -1 when the peer is not in the rows.
    int rowForPeerId(int64_t id) const;
    void resumeRefreshTimer() { m_timer.start(); }
    void pauseRefreshTimer() { m_timer.stop(); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

public Q_SLOTS:
    void refresh();

private:
    interfaces::Node& m_node;
    const QStringList m_columns;
    PeerTableCache m_cache;
    QTimer m_timer;
};

#endif  // TARNVALE_QT_PEERTABLEMODEL_H
