/*
 * Presents a copy of the node's ban list as a sortable two-column table. refresh() fetches the
 * whole list anew and sorts it by the remembered column, and sort() only records the wish and
 * calls refresh(). Each index carries a pointer into the copied rows, which data() follows, so an
 * index is good only until the next reload.
 */
#include <qt/bantablemodel.h>
#include <qt/tablemodelutil.h>

#include <QDateTime>
#include <QLocale>

namespace {

// Strict weak order of one column, ascending; subnets in the order of their
// texts, not of their addresses.
bool BanRowLess(int column, const BanRow& left, const BanRow& right) {
    switch (column) {
        case BanTableModel::IpNetmask:
            return left.first.ToText() < right.first.ToText();
        case BanTableModel::BannedUntil:
            return left.second.m_banned_until < right.second.m_banned_until;
    }
    // For any other column no row is less than another, which still is a valid order.
    return false;
}

}  // namespace

BanTableModel::BanTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node(node), m_columns{tr("IP/Netmask"), tr("Banned Until")} {
    refresh();
}

void BanTableCache::reload(interfaces::Node& node) {
    interfaces::BanList bans;
    node.BannedList(bans);
    // Replaces the whole vector, so every pointer into the old rows ends here; refresh() brackets
    // this with the layout signals.
    rows.assign(bans.begin(), bans.end());
    GUIUtil::sortRowsByColumn(rows, sort_column, sort_order, BanRowLess);
}

void BanTableModel::refresh() {
    Q_EMIT layoutAboutToBeChanged();
    m_cache.reload(m_node);
    Q_EMIT layoutChanged();
}

int BanTableModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(m_cache.rows.size());
}

int BanTableModel::columnCount(const QModelIndex&) const { return m_columns.size(); }

QVariant BanTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    const BanRow& row = *static_cast<const BanRow*>(index.internalPointer());
    switch (index.column()) {
        case IpNetmask:
            return QString::fromStdString(row.first.ToText());
        case BannedUntil: {
            QDateTime date = QDateTime::fromMSecsSinceEpoch(0);
            // The ban's end counts seconds from 1970: 86400 is shown as 2 January 1970, 00:00 UTC,
            // in local time.
            date = date.addSecs(row.second.m_banned_until);
            return QLocale::system().toString(date, QLocale::LongFormat);
        }
    }
    return {};
}

QVariant BanTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    return GUIUtil::columnTitle(m_columns, section, orientation, role);
}

QModelIndex BanTableModel::index(int row, int column, const QModelIndex&) const {
    if (row < 0 || row >= static_cast<int>(m_cache.rows.size())) return {};
    return createIndex(row, column, const_cast<BanRow*>(&m_cache.rows[row]));
}

Qt::ItemFlags BanTableModel::flags(const QModelIndex& index) const {
    return GUIUtil::selectableRowFlags(index);
}

void BanTableModel::sort(int column, Qt::SortOrder order) {
    // Kept in the cache so that later refreshes, such as after a ban, hold the view's order.
    m_cache.sort_column = column;
    m_cache.sort_order = order;
    refresh();
}
