// BanTableModel: the node's banned subnets as the node window's ban list
// shows them, from a snapshot of the ban list; refreshed when built, when
// sorted, when the node reports a change and after the window bans or
// unbans.
//
// Thread safety: GUI thread only.
#ifndef TARNVALE_QT_BANTABLEMODEL_H
#define TARNVALE_QT_BANTABLEMODEL_H

#include <banman.h>
#include <interfaces/node.h>
#include <netaddress.h>

#include <QAbstractTableModel>
#include <QStringList>
#include <utility>
#include <vector>

using BanRow = std::pair<CNetSubnet, BanEntry>;

// The model's rows: the last copy of the ban list in display order and the
// sort the view asked for.
struct BanTableCache {
    std::vector<BanRow> rows;
    int sort_column{-1};  // -1: the ban list's order
    Qt::SortOrder sort_order{Qt::AscendingOrder};

    void reload(interfaces::Node& node);
};

class BanTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum BanColumn { IpNetmask = 0, BannedUntil = 1 };

    BanTableModel(interfaces::Node& node, QObject* parent);

    bool isNonEmpty() const { return !m_cache.rows.empty(); }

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
    BanTableCache m_cache;
};

#endif  // TARNVALE_QT_BANTABLEMODEL_H
