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

class BanTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum BanColumn { IpNetmask = 0, BannedUntil = 1 };

    BanTableModel(interfaces::Node& node, QObject* parent);

    bool isNonEmpty() const { return !m_rows.empty(); }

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
    std::vector<BanRow> m_rows;
    int m_sort_column{-1};
    Qt::SortOrder m_sort_order{Qt::AscendingOrder};
};

#endif  // TARNVALE_QT_BANTABLEMODEL_H
